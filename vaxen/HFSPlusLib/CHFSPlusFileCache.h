#pragma once
// A special file's fork held in memory (the catalog), so that B-tree searches and walks copy nodes
// from memory. Forks over 256 MiB are not cached: reads go to the disk. Blocks that cannot be read
// are held as unreadable: a read that meets them gives the bytes before them and fails.

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "HFSPlusLib/CHFSPlusRawfile.h"

constexpr uint64_t kHFSMaxCachedFork = 0x10000000;  // 256 MiB

class CHFSPlusFileCache : public CHFSPlusRawfile {
public:
    CHFSPlusFileCache(CHFSPlusVolume* volume, uint32_t fileId, const HFSPlusForkData* fork);
    uint64_t Read(uint64_t offset, void* buffer, uint64_t length) override;
    bool IsCached() const { return m_cacheSize != 0; }

private:
    std::unique_ptr<uint8_t[]> m_cache;
    uint64_t m_cacheSize = 0;
    std::vector<std::pair<uint64_t, uint64_t>> m_unreadable;  // [from, to) fork bytes, in order
};
