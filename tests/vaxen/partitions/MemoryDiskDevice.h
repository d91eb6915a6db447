#pragma once
// A whole disk held in memory, for the partition-table tests and fuzzing: type 0 with a DiskDeviceRecord
// whose sector size and count describe the bytes held (or whatever a test sets). Reads past the bytes
// held fill zeros and fail, as a disk read past its end does.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "devices/IStorageDevice.h"
#include "devices/IStorageDeviceData.h"

namespace kvtest {

class MemoryDiskDevice final : public IStorageDevice {
public:
    explicit MemoryDiskDevice(std::vector<uint8_t> bytes, uint32_t sectorSize = 512)
        : m_bytes(std::move(bytes)), m_sectorSize(sectorSize)
    {
        auto* record = new DiskDeviceRecord;
        record->sectorSize = sectorSize;
        record->sectorCount = sectorSize ? m_bytes.size() / sectorSize : 0;
        m_sectorCount = record->sectorCount;
        m_data = CreateDiskDeviceData(record);
    }
    ~MemoryDiskDevice() override { delete m_data; }

    bool Open(const char*) override { return true; }
    bool Close() override { return false; }
    bool ReadSectors(void* buffer, int64_t firstSector, uint64_t sectorCount) override
    {
        m_lastError = 0;
        ++m_reads;
        if (!buffer || firstSector < 0 || sectorCount == 0 || m_sectorSize == 0) {
            m_lastError = KV_RESULT(kModuleDevice, kReasonBadArgument);
            return false;
        }
        uint64_t offset = 0, length = 0;
        if (__builtin_mul_overflow(static_cast<uint64_t>(firstSector), m_sectorSize, &offset) ||
            __builtin_mul_overflow(sectorCount, m_sectorSize, &length)) {
            m_lastError = KV_RESULT(kModuleDevice, kReasonBadArgument);
            return false;
        }
        auto* out = static_cast<uint8_t*>(buffer);
        std::memset(out, 0, length);
        const uint64_t have =
            offset < m_bytes.size() ? std::min<uint64_t>(length, m_bytes.size() - offset) : 0;
        if (have) std::memcpy(out, m_bytes.data() + offset, have);
        if (have != length) {
            m_lastError = KV_RESULT(kModuleDevice, kReasonFailed);
            return false;
        }
        return true;
    }
    uint32_t GetSectorSize() const override { return m_sectorSize; }
    uint64_t GetSectorCount() const override { return m_sectorCount; }
    bool WriteSectors(const void*, int64_t, uint64_t) override { return false; }
    IStorageDeviceData* GetDeviceData() const override { return m_data; }
    void SetDeviceData(IStorageDeviceData* data) override
    {
        if (data != m_data) delete m_data;
        m_data = data;
    }
    StorageDeviceType GetDeviceType() const override { return m_type; }
    ResultCode GetLastError() const override { return m_lastError; }
    bool IsAccessible() const override { return true; }
    void SetDeviceIdentifier(const char*) override {}

    // Test controls.
    void SetSectorCount(uint64_t count) { m_sectorCount = count; }
    void SetType(StorageDeviceType type) { m_type = type; }
    DiskDeviceRecord* Record() const
    {
        auto* disk = dynamic_cast<IDiskDeviceData*>(m_data);
        return disk ? disk->GetRecord() : nullptr;
    }
    uint64_t Reads() const { return m_reads; }

private:
    std::vector<uint8_t> m_bytes;
    uint32_t m_sectorSize;
    uint64_t m_sectorCount = 0;
    IStorageDeviceData* m_data = nullptr;
    StorageDeviceType m_type = kStorageDeviceDisk;
    ResultCode m_lastError = 0;
    uint64_t m_reads = 0;
};

}  // namespace kvtest
