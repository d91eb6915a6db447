#pragma once
// The partition-table reader of a whole disk: detects the scheme on sector 0 and runs the MBR, GPT or
// Apple-map reader. Stateless; results use module kModulePartition.

#include <cstdint>
#include <vector>

#include "partitions/IPartitionTableAnalyze.h"
#include "partitions/PartitionTableRecords.h"

enum class PartitionTableScheme { kNone, kMbr, kGpt, kApple };

class CPartitionTableAnalyze final : public IPartitionTableAnalyze {
public:
    ResultCode Analyze(IStorageDevice* device, std::vector<PartitionTableEntry>& entries) override;

    // The scheme sector 0 shows: GPT when it carries 0x55 0xAA and the first MBR slot has type 0xEE,
    // else an Apple map when it begins with "ER", else MBR on 0x55 0xAA. Reason 8 for a sector size
    // below 512; a failed read answers the device's last error.
    static ResultCode DetectScheme(IStorageDevice* device, PartitionTableScheme* scheme);
    // Refuses (kReasonNotSupported) a disk whose sector 0 has an MBR slot of type 0x42 (a dynamic disk).
    static ResultCode CheckDynamicDisk(IStorageDevice* device);
    static ResultCode ReadMbr(IStorageDevice* device, std::vector<PartitionTableEntry>& entries);
    static ResultCode ReadGpt(IStorageDevice* device, std::vector<PartitionTableEntry>& entries);
    static ResultCode ReadAppleMap(IStorageDevice* device, std::vector<PartitionTableEntry>& entries);

    // Longest chain of extended boot records walked; a chain that links back to a record already
    // walked ends there.
    static constexpr unsigned kMaxExtendedRecords = 256;
    // Largest sector size read (a record claiming more is refused as not supported).
    static constexpr uint32_t kMaxSectorSize = 64 * 1024;
    // GPT entries of this many sectors or fewer are not listed.
    static constexpr uint64_t kGptMinimumListedSectors = 16384;

private:
    static ResultCode WalkExtendedChain(IStorageDevice* device, uint64_t extendedStart,
                                        uint32_t* indexCounter, std::vector<PartitionTableEntry>& entries);
};

// Reads one sector (or count sectors) into a fresh buffer; on failure answers the device's last error (or
// a failure of this module when the device kept none).
ResultCode ReadTableSectors(IStorageDevice* device, uint64_t firstSector, uint32_t count,
                            std::vector<uint8_t>& buffer);
