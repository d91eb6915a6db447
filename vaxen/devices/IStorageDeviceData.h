#pragma once
// The geometry holder a device owns. Its single record describes the device as
// the enumeration found it; the kind of holder tells the kind of record. Find a
// record by casting the holder to one of the five kinds, e.g.
//   auto* disk = dynamic_cast<IDiskDeviceData*>(device->GetDeviceData());
//   DiskDeviceRecord* record = disk ? disk->GetRecord() : nullptr;  // null: missing data
// A holder owns its record: the factories take a record allocated with new and the
// holder deletes it.

#include "devices/DeviceRecords.h"
#include "devices/IStorageDevice.h"

class IStorageDeviceData {
public:
    virtual ~IStorageDeviceData() = default;
    // The record, null when none; owned by the holder.
    virtual DeviceRecord* GetRecord() const = 0;
    // Holds record in place of the current one, which is deleted. A record of
    // another kind is not taken (it is deleted and the holder keeps no record).
    virtual void SetRecord(DeviceRecord* record) = 0;
};

class IDiskDeviceData : public IStorageDeviceData {
public:
    DiskDeviceRecord* GetRecord() const override = 0;
};
class IPartitionDeviceData : public IStorageDeviceData {
public:
    PartitionDeviceRecord* GetRecord() const override = 0;
};
class IVolumeDeviceData : public IStorageDeviceData {
public:
    VolumeDeviceRecord* GetRecord() const override = 0;
};
class IEDIDeviceData : public IStorageDeviceData {
public:
    EdiImageHeader* GetRecord() const override = 0;
};
class IDmgDeviceData : public IStorageDeviceData {
public:
    DmgDeviceRecord* GetRecord() const override = 0;
};

// Factories: each takes ownership of record (which may be null) and returns a new
// holder that the caller owns until it hands it to a device.
IDiskDeviceData* CreateDiskDeviceData(DiskDeviceRecord* record);
IPartitionDeviceData* CreatePartitionDeviceData(PartitionDeviceRecord* record);
IVolumeDeviceData* CreateVolumeDeviceData(VolumeDeviceRecord* record);
IEDIDeviceData* CreateEdiDeviceData(EdiImageHeader* record);
IDmgDeviceData* CreateDmgDeviceData(DmgDeviceRecord* record);

// The record of a device's holder when the holder is of the kind asked for, else null.
template <typename Holder>
auto DeviceRecordOf(const IStorageDevice* device) -> decltype(static_cast<Holder*>(nullptr)->GetRecord())
{
    if (device == nullptr) return nullptr;
    auto* holder = dynamic_cast<Holder*>(device->GetDeviceData());
    return holder ? holder->GetRecord() : nullptr;
}
