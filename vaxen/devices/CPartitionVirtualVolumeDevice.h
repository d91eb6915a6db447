#pragma once
// A window that presents itself as a volume: made by the device lists for a
// partition no system volume stands for, and by the HFS+ deep search for volumes
// it finds on a scanned device (which reads it without opening it). Its holder is
// an IVolumeDeviceData.

#include "devices/CWindowDevice.h"

class CPartitionVirtualVolumeDevice final : public CWindowDevice {
public:
    // Takes the parent's sector size when a parent is given.
    CPartitionVirtualVolumeDevice(IStorageDevice* parent, uint64_t firstSector, uint64_t sectorCount);

    // Takes an IVolumeDeviceData: sector size := the larger of the current and the
    // record's (as signed 32-bit values), sector count := the record's; kReasonMissingData otherwise.
    void SetDeviceData(IStorageDeviceData* data) override;
    StorageDeviceType GetDeviceType() const override { return kStorageDeviceVolume; }
    // The volume's record, or null when it has none.
    VolumeDeviceRecord* GetVolumeRecord() const;
};

// A new, unopened window volume over the parent of a partition device, with the
// partition record's first sector and count. Null when partitionDevice has no
// partition record, the record's state word is not 0 or it names no disk device.
CPartitionVirtualVolumeDevice* CreatePartitionVirtualVolumeDevice(IStorageDevice* partitionDevice);
