#pragma once
// One pass over the machine's block devices: the whole disks, and per disk its
// partition-table entries and its volumes, each as a new, opened device with its
// record attached. The device lists (CEnumDeviceEx) are the only caller.

#include <memory>
#include <vector>

#include "base/ResultCode.h"

class IStorageDevice;

// Devices handed out by the enumeration belong to the list they are put into.
using StorageDeviceList = std::vector<std::unique_ptr<IStorageDevice>>;

class IEnumDevice {
public:
    virtual ~IEnumDevice() = default;

    // Empties the list and fills it with the disks, sorted by CompareStorageDevices.
    virtual void EnumDisks(StorageDeviceList& disks) = 0;
    // Empties the list and fills it with one partition device per entry of the
    // disk's partition table (one entry, index -1, for a disk without a table),
    // sorted. The partitions are windows onto the disk, which must outlive them.
    // Returns a module 0x03 code; on failure the partitions made so far stay in
    // the list, unsorted.
    virtual ResultCode EnumPartitions(IStorageDevice* disk, StorageDeviceList& partitions) = 0;
    // Empties the list and fills it with the disk's volumes as the kernel shows
    // them, sorted; does nothing more for a null disk. Also gives the disk a copy
    // of every volume's record.
    virtual void EnumVolumes(IStorageDevice* disk, StorageDeviceList& volumes) = 0;
};

// The process-wide enumerator over the real system ("/"); nothing calls it, the
// device lists make their own.
IEnumDevice* GetEnumDevice();
