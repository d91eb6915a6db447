#pragma once
// One entry of a disk's partition table, as a window onto the whole-disk device.
// Its holder is an IPartitionDeviceData.

#include "devices/CWindowDevice.h"

class CPartitionDevice final : public CWindowDevice {
public:
    CPartitionDevice(IStorageDevice* parent, uint64_t firstSector, uint64_t sectorCount)
        : CWindowDevice(parent, firstSector, sectorCount)
    {
    }
    // Takes an IPartitionDeviceData: sector size := low 32 bits of the record's,
    // sector count := the record's; kReasonMissingData (geometry unchanged) otherwise.
    void SetDeviceData(IStorageDeviceData* data) override;
    StorageDeviceType GetDeviceType() const override { return kStorageDevicePartition; }
    // The partition's record, or null when it has none.
    PartitionDeviceRecord* GetPartitionRecord() const;
};

// A new, unopened partition device; the caller owns it.
CPartitionDevice* CreatePartitionDevice(IStorageDevice* parent, uint64_t firstSector, uint64_t sectorCount);
