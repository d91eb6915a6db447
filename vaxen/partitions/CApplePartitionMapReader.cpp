/*
 * Lists the partitions of an Apple map by reading one sector at a time into a shared buffer. Read
 * must take the driver descriptor first, since ReadBlock needs its block size to turn block
 * numbers into sectors, and then block 1 for the entry count.
 */
#include "partitions/CApplePartitionMapReader.h"

#include <cstring>

#include "base/ByteOrder.h"
#include "devices/IStorageDevice.h"
#include "partitions/CPartitionTableAnalyze.h"
#include "partitions/PartitionTableRecords.h"

CApplePartitionMapReader::CApplePartitionMapReader(IStorageDevice* device) : m_device(device) {}

ResultCode CApplePartitionMapReader::ReadBlock(uint64_t block)
{
    uint64_t sector = 0;
    if (!CheckedMul(block, uint64_t{m_sectorsPerBlock}, &sector)) {
        return KV_RESULT(kModulePartition, kReasonBadArgument);
    }
    // Replaces the buffer's contents, and reads only the first sector of a block, however large
    // the block is.
    return ReadTableSectors(m_device, sector, 1, m_sector);
}

ResultCode CApplePartitionMapReader::Read(std::vector<PartitionTableEntry>& entries)
{
    entries.clear();
    if (!m_device) return KV_RESULT(kModulePartition, kReasonBadArgument);
    const uint32_t sectorSize = m_device->GetSectorSize();
    if (sectorSize == 0 || sectorSize % 512 != 0 || sectorSize > CPartitionTableAnalyze::kMaxSectorSize) {
        return KV_RESULT(kModulePartition, kReasonNotSupported);
    }
    m_sectorSize = static_cast<int32_t>(sectorSize);

    ResultCode result = ReadTableSectors(m_device, 0, 1, m_sector);
    if (IsFailure(result)) return result;
    AppleDriverDescriptor descriptor;
    if (ParseAppleDriverDescriptor(m_sector, descriptor) != ParseResult::kValid) {
        return KV_RESULT(kModulePartition, kReasonBadSignature);
    }
    // A block size of 2048 on 512-byte sectors gives 4, so map block 3 is read from sector 12.
    m_sectorsPerBlock = descriptor.blockSize / sectorSize;

    result = ReadBlock(1);
    if (IsFailure(result)) return result;
    AppleMapEntry first;
    if (ParseAppleMapEntry(m_sector, first) != ParseResult::kValid || first.mapEntryCount > kMaxMapEntries) {
        return KV_RESULT(kModulePartition, kReasonBadSignature);
    }
    m_mapEntryCount = first.mapEntryCount;

    const uint64_t diskSectors = m_device->GetSectorCount();
    // Starts at block 1 again, so the first entry is listed by the same path as the others.
    for (uint32_t k = 1; k <= m_mapEntryCount; ++k) {
        result = ReadBlock(k);
        // Leaves the loop rather than the function: the buffer is still freed, and the entries
        // found so far stay in the list beside the error result.
        if (IsFailure(result)) break;
        AppleMapEntry map;
        if (ParseAppleMapEntry(m_sector, map) != ParseResult::kValid) continue;
        // Blocks are turned into sectors in 64 bits, so large maps cannot wrap onto other places.
        const uint64_t firstSector = uint64_t{map.startBlock} * m_sectorsPerBlock;
        uint64_t count = uint64_t{map.blockCount} * m_sectorsPerBlock;
        if (firstSector >= diskSectors) continue;
        // A partition running past the disk's end is cut there; the test above keeps the
        // subtraction from wrapping.
        if (count > diskSectors - firstSector) count = diskSectors - firstSector;
        PartitionTableEntry entry;
        entry.index = k;
        entry.firstSector = firstSector;
        entry.sectorCount = count;
        static_assert(sizeof entry.appleType == sizeof map.type);
        std::memcpy(entry.appleType, map.type, sizeof entry.appleType);
        entries.push_back(entry);
    }
    m_sector.clear();
    m_sector.shrink_to_fit();
    return result;
}
