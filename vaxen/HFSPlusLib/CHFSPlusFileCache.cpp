#include "HFSPlusLib/CHFSPlusFileCache.h"

#include <algorithm>
#include <cstring>

#include "HFSPlusLib/CHFSPlusVolume.h"

CHFSPlusFileCache::CHFSPlusFileCache(CHFSPlusVolume* volume, uint32_t fileId, const HFSPlusForkData* fork)
    : CHFSPlusRawfile(volume, fileId, fork)
{
    if (IsFailure(m_lastError) || !volume || !fork) return;
    const uint64_t size = uint64_t{volume->GetBlockSize()} * fork->totalBlocks;
    if (size == 0 || size > kHFSMaxCachedFork || size > ExtentBytes()) return;
    m_cache.reset(new (std::nothrow) uint8_t[size]);
    if (!m_cache) return;
    if (ReadFromDisk(0, m_cache.get(), size) != size) {
        // A fork with unreadable sectors is cached all the same: it is read again in pieces, then
        // block by block, and the blocks that still fail are remembered and read as failures. Only
        // the nodes holding them are lost, and a stalling device is not asked again on every walk.
        const uint64_t block = volume->GetBlockSize();
        const uint64_t piece = block * 64;
        for (uint64_t at = 0; at < size; at += piece) {
            const uint64_t n = std::min(piece, size - at);
            if (ReadFromDisk(at, m_cache.get() + at, n) == n) continue;
            for (uint64_t b = at; b < at + n; b += block) {
                if (ReadFromDisk(b, m_cache.get() + b, block) == block) continue;
                std::memset(m_cache.get() + b, 0, block);
                if (!m_unreadable.empty() && m_unreadable.back().second == b)
                    m_unreadable.back().second = b + block;
                else
                    m_unreadable.emplace_back(b, b + block);
            }
        }
        m_lastError = 0;
    }
    m_cacheSize = size;
}

uint64_t CHFSPlusFileCache::Read(uint64_t offset, void* buffer, uint64_t length)
{
    if (m_cacheSize == 0 || offset >= m_cacheSize) return ReadFromDisk(offset, buffer, length);
    uint64_t n = std::min(m_cacheSize - offset, length);
    for (const auto& [from, to] : m_unreadable) {
        if (from < offset + n && offset < to) {
            // What lies before the unreadable bytes, and a failure.
            n = from > offset ? from - offset : 0;
            std::memcpy(buffer, m_cache.get() + offset, n);
            m_lastError = HFS_CODE(kHFSReasonShortRead);
            return n;
        }
    }
    std::memcpy(buffer, m_cache.get() + offset, n);
    m_lastError = 0;
    if (n == length) return n;
    // The part past the cache comes from the disk, so a read across its end is whole.
    return n + ReadFromDisk(offset + n, static_cast<uint8_t*>(buffer) + n, length - n);
}
