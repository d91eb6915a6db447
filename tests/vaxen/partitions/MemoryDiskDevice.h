#pragma once
// A whole disk held in memory, for the partition-table tests and fuzzing: a disk-type
// kvtest::MemoryDevice with a DiskDeviceRecord whose sector size and count describe the
// bytes held (or whatever a test sets afterwards).

#include <cstdint>
#include <vector>

#include "devices/IStorageDeviceData.h"
#include "support/MemoryDevice.h"

namespace kvtest {

class MemoryDiskDevice final : public MemoryDevice {
public:
    explicit MemoryDiskDevice(std::vector<uint8_t> bytes, uint32_t sectorSize = 512)
        : MemoryDevice(std::move(bytes), sectorSize, kStorageDeviceDisk)
    {
        AttachDiskRecord();
    }
    // The record of the attached holder, null once a test replaced it by another kind.
    DiskDeviceRecord* Record() const { return DeviceRecordOf<IDiskDeviceData>(this); }
};

}  // namespace kvtest
