#pragma once
// A whole disk, read through its device node "/dev/<kernel name>" (or an image
// file standing in for one). Its holder is an IDiskDeviceData.

#include <vector>

#include "devices/CRawDevice.h"

class CDiskDevice final : public CRawDevice {
public:
    explicit CDiskDevice(const char* path) : CRawDevice(path) {}

    // Takes an IDiskDeviceData: sector size := the record's (low 32 bits), sector
    // count := the record's. Reason 7 (geometry unchanged) for any other holder.
    void SetDeviceData(IStorageDeviceData* data) override;
    StorageDeviceType GetDeviceType() const override { return kStorageDeviceDisk; }

    // Records of the volumes the enumeration found on this disk.
    void AddVolumeRecord(const VolumeDeviceRecord& record) { m_volumeRecords.push_back(record); }
    // Copies them into volumes and returns their number.
    size_t GetVolumeRecords(std::vector<VolumeDeviceRecord>& volumes) const;
    // The disk's record, or null when it has none.
    DiskDeviceRecord* GetDiskRecord() const;

private:
    std::vector<VolumeDeviceRecord> m_volumeRecords;
};

// A new, unopened disk device on path; the caller owns it.
CDiskDevice* CreateDiskDevice(const char* path);
