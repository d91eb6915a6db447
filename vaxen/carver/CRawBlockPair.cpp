/*
 * Provides a window over two neighbouring blocks and their spare zeros, backed by a mirrored
 * mapping or a plain heap buffer. Init tries the mapping first and falls back to the buffer; in
 * both layouts the previous block lies m_pair blocks after m_base. Advance does nothing until an
 * Init has succeeded.
 */
#include "carver/CRawBlockPair.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <new>

namespace {

constexpr uint32_t kSlots = 3;
constexpr uint32_t kMappedSlots = 5;  // A B C A B

}  // namespace

CRawBlockPair::~CRawBlockPair()
{
    Release();
}

void CRawBlockPair::Release()
{
    if (m_mappedBytes) munmap(m_base, m_mappedBytes);
    m_plain.reset();
    m_base = nullptr;
    m_mappedBytes = 0;
    m_blockBytes = 0;
    m_spareBytes = 0;
    m_pair = 0;
    m_mirrored = false;
}

bool CRawBlockPair::Init(size_t blockBytes, size_t spareBytes, bool allowMirror)
{
    // Runs before the size check, so a refused Init leaves the object empty too.
    Release();
    // Keeps blockBytes * 2 + spareBytes, the plain buffer's size, from overflowing.
    if (blockBytes == 0 || blockBytes > (SIZE_MAX - spareBytes) / 2) return false;
    m_blockBytes = blockBytes;
    m_spareBytes = spareBytes;
    const long page = sysconf(_SC_PAGESIZE);
    // The spare bytes lie in the slot after the current one, so they fit in a block.
    if (allowMirror && page > 0 && blockBytes % static_cast<size_t>(page) == 0 && spareBytes <= blockBytes &&
        blockBytes <= SIZE_MAX / kMappedSlots) {
        // Fresh memory-file pages read as zeros, so every slot starts cleared.
        const int fd = memfd_create("kv-carver-blocks", MFD_CLOEXEC);
        if (fd >= 0) {
            const size_t total = blockBytes * kMappedSlots;
            void* reserved = MAP_FAILED;
            if (ftruncate(fd, static_cast<off_t>(blockBytes * kSlots)) == 0)
                reserved = mmap(nullptr, total, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (reserved != MAP_FAILED) {
                auto* base = static_cast<uint8_t*>(reserved);
                // MAP_FIXED lands only inside the range reserved above, so it replaces no other
                // mapping. Both calls start at file offset 0, which makes slots 3 and 4 the same
                // memory as slots 0 and 1.
                const bool mapped = mmap(base, blockBytes * kSlots, PROT_READ | PROT_WRITE,
                                         MAP_SHARED | MAP_FIXED, fd, 0) != MAP_FAILED &&
                                    mmap(base + blockBytes * kSlots, blockBytes * (kMappedSlots - kSlots),
                                         PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0) != MAP_FAILED;
                if (mapped) {
                    m_base = base;
                    m_mappedBytes = total;
                    m_mirrored = true;
                } else {
                    munmap(reserved, total);
                }
            }
            // The mappings keep the memory file alive without the descriptor.
            close(fd);
        }
        if (m_mirrored) return true;
    }
    m_plain.reset(new (std::nothrow) uint8_t[blockBytes * 2 + spareBytes]());
    if (!m_plain) {
        m_blockBytes = 0;
        m_spareBytes = 0;
        return false;
    }
    m_base = m_plain.get();
    return true;
}

void CRawBlockPair::Advance()
{
    if (!m_base) return;
    if (!m_mirrored) {
        std::memcpy(m_base, m_base + m_blockBytes, m_blockBytes);
        return;
    }
    // From m_pair 1 this gives 2: previous is slot 2 (C), current slot 3 (A), spare slot 4 (B),
    // the last one mapped; the next step wraps to 0.
    m_pair = (m_pair + 1) % kSlots;
    // The slot after the new current one held the block before the previous one.
    std::memset(Current() + m_blockBytes, 0, m_spareBytes);
}
