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
        m_cache.reset();
        return;
    }
    m_cacheSize = size;
}

uint64_t CHFSPlusFileCache::Read(uint64_t offset, void* buffer, uint64_t length)
{
    if (m_cacheSize == 0 || offset >= m_cacheSize) return ReadFromDisk(offset, buffer, length);
    const uint64_t n = std::min(m_cacheSize - offset, length);
    std::memcpy(buffer, m_cache.get() + offset, n);
    m_lastError = 0;
    if (n == length) return n;
    // The part past the cache comes from the disk, so a read across its end is whole.
    return n + ReadFromDisk(offset + n, static_cast<uint8_t*>(buffer) + n, length - n);
}
