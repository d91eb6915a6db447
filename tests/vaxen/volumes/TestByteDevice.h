#pragma once
// A read-only test device over bytes in memory or over an image file, with a
// sector size of the test's choice. It behaves as the engine's descriptor
// devices do: a read that reaches past the end fills zeros and fails.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "devices/IStorageDevice.h"

namespace kvtest {

class TestByteDevice : public IStorageDevice {
public:
    // Over a copy of bytes (a trailing part sector is dropped).
    TestByteDevice(std::vector<uint8_t> bytes, uint32_t sectorSize)
        : m_bytes(std::move(bytes)), m_sectorSize(sectorSize), m_size(m_bytes.size())
    {
    }
    // Over an image file read with pread; ok() is false when it cannot be opened.
    TestByteDevice(const std::string& path, uint32_t sectorSize) : m_sectorSize(sectorSize)
    {
        m_fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (m_fd >= 0) m_size = static_cast<uint64_t>(lseek(m_fd, 0, SEEK_END));
    }
    ~TestByteDevice() override
    {
        if (m_fd >= 0) close(m_fd);
    }
    TestByteDevice(const TestByteDevice&) = delete;
    TestByteDevice& operator=(const TestByteDevice&) = delete;

    bool ok() const { return m_fd >= 0 || !m_bytes.empty(); }
    // Reads that touch this sector fail (zeros), to show the recognisers cope.
    void FailSector(uint64_t sector) { m_failing.push_back(sector); }
    uint64_t ReadCount() const { return m_reads; }

    bool Open(const char*) override { return true; }
    bool Close() override { return true; }
    bool ReadSectors(void* buffer, int64_t firstSector, uint64_t sectorCount) override
    {
        ++m_reads;
        const uint64_t length = sectorCount * m_sectorSize;
        std::memset(buffer, 0, length);
        if (firstSector < 0 || m_sectorSize == 0) return false;
        const uint64_t first = static_cast<uint64_t>(firstSector);
        for (uint64_t failing : m_failing) {
            if (failing >= first && failing - first < sectorCount) return false;
        }
        if (first > GetSectorCount() || sectorCount > GetSectorCount() - first) return false;
        const uint64_t offset = first * m_sectorSize;
        if (m_fd >= 0) {
            return pread(m_fd, buffer, length, static_cast<off_t>(offset)) == static_cast<ssize_t>(length);
        }
        std::memcpy(buffer, m_bytes.data() + offset, length);
        return true;
    }
    uint32_t GetSectorSize() const override { return m_sectorSize; }
    uint64_t GetSectorCount() const override { return m_sectorSize ? m_size / m_sectorSize : 0; }
    bool WriteSectors(const void*, int64_t, uint64_t) override { return false; }
    IStorageDeviceData* GetDeviceData() const override { return nullptr; }
    void SetDeviceData(IStorageDeviceData*) override {}
    StorageDeviceType GetDeviceType() const override { return kStorageDeviceVolume; }
    ResultCode GetLastError() const override { return kResultOk; }
    bool IsAccessible() const override { return true; }
    void SetDeviceIdentifier(const char*) override {}

private:
    std::vector<uint8_t> m_bytes;
    int m_fd = -1;
    uint32_t m_sectorSize;
    uint64_t m_size = 0;
    std::vector<uint64_t> m_failing;
    uint64_t m_reads = 0;
};

}  // namespace kvtest
