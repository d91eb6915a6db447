#pragma once
// Reads the partition table of a whole-disk device: MBR with its chain of extended boot records, GPT,
// or the Apple partition map. Results use module kModulePartition.

#include <vector>

#include "base/ResultCode.h"
#include "partitions/PartitionTableEntry.h"

class IStorageDevice;

class IPartitionTableAnalyze {
public:
    virtual ~IPartitionTableAnalyze() = default;

    // Empties `entries` and fills it with the disk's partitions in the order the table lists them.
    // The device must be a whole disk (kStorageDeviceDisk) holding a DiskDeviceRecord whose state word
    // is 0; it is only read, never owned. A disk without a recognised table answers 0 with the list
    // empty. On a failure the entries found so far stay in the list. Entries that start at or past the
    // end of the disk are left out; lengths are cut at the disk's end.
    virtual ResultCode Analyze(IStorageDevice* device, std::vector<PartitionTableEntry>& entries) = 0;
};

// A new, stateless reader; the caller deletes it.
IPartitionTableAnalyze* CreatePartitionTableAnalyze();
