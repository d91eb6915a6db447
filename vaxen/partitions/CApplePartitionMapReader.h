#pragma once
// Reads an Apple partition map: the driver descriptor in sector 0 gives the block size; map block 1 holds
// the first entry, whose count says how many map blocks follow (at most 31). Every entry is read from
// its own block; entries without the "PM" or "TS" signature are skipped but keep their block number.

#include <cstdint>
#include <vector>

#include "base/ResultCode.h"
#include "partitions/PartitionTableEntry.h"

class IStorageDevice;

class CApplePartitionMapReader {
public:
    static constexpr uint32_t kMaxMapEntries = 31;

    explicit CApplePartitionMapReader(IStorageDevice* device);
    // Empties entries and appends one per map entry, index = its map block number.
    ResultCode Read(std::vector<PartitionTableEntry>& entries);

private:
    ResultCode ReadBlock(uint64_t block);

    IStorageDevice* m_device;
    int32_t m_sectorSize = 0;
    uint32_t m_sectorsPerBlock = 0;
    std::vector<uint8_t> m_sector;  // one sector, held for one call of Read
    uint32_t m_mapEntryCount = 0;
};
