/*
 * One template joins a record type to its interface; GetRecord lends the pointer without giving up
 * ownership, so it holds only until SetRecord replaces the record or the holder is destroyed.
 */
#pragma once
// The five holder implementations: one owned record pointer each.

#include <memory>

#include "devices/IStorageDeviceData.h"

template <typename Interface, typename Record>
class CStorageDeviceData final : public Interface {
public:
    explicit CStorageDeviceData(Record* record) : m_record(record) {}
    Record* GetRecord() const override { return m_record.get(); }
    void SetRecord(DeviceRecord* record) override
    {
        // Owned from the start, so a record of another type is deleted on return; the holder then
        // has null, its previous record freed too.
        std::unique_ptr<DeviceRecord> taken(record);
        auto* typed = dynamic_cast<Record*>(record);
        if (typed) taken.release();
        m_record.reset(typed);
    }

private:
    std::unique_ptr<Record> m_record;
};

using CDiskDeviceData = CStorageDeviceData<IDiskDeviceData, DiskDeviceRecord>;
using CPartitionDeviceData = CStorageDeviceData<IPartitionDeviceData, PartitionDeviceRecord>;
using CVolumeDeviceData = CStorageDeviceData<IVolumeDeviceData, VolumeDeviceRecord>;
using CEdiDeviceData = CStorageDeviceData<IEDIDeviceData, EdiImageHeader>;
using CDmgDeviceData = CStorageDeviceData<IDmgDeviceData, DmgDeviceRecord>;
