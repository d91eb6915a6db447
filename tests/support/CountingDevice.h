#pragma once
// A device that passes every call on to another (the deep scan's cache, or a plain device) and
// counts the ReadSectors calls made of it: what a searcher asks of the device it is given.
// Header-only and free of GoogleTest.

#include <atomic>
#include <cstdint>

#include "devices/IStorageDevice.h"

namespace kvtest {

class CountingDevice : public IStorageDevice {
public:
    explicit CountingDevice(IStorageDevice* inner) : m_inner(inner) {}
    uint64_t ReadCount() const { return m_reads; }

    bool Open(const char* path) override { return m_inner->Open(path); }
    bool Close() override { return m_inner->Close(); }
    bool ReadSectors(void* buffer, int64_t firstSector, uint64_t sectorCount) override
    {
        ++m_reads;
        return m_inner->ReadSectors(buffer, firstSector, sectorCount);
    }
    uint32_t GetSectorSize() const override { return m_inner->GetSectorSize(); }
    uint64_t GetSectorCount() const override { return m_inner->GetSectorCount(); }
    bool WriteSectors(const void*, int64_t, uint64_t) override { return false; }
    IStorageDeviceData* GetDeviceData() const override { return m_inner->GetDeviceData(); }
    void SetDeviceData(IStorageDeviceData*) override {}
    StorageDeviceType GetDeviceType() const override { return m_inner->GetDeviceType(); }
    ResultCode GetLastError() const override { return m_inner->GetLastError(); }
    bool IsAccessible() const override { return m_inner->IsAccessible(); }
    void SetDeviceIdentifier(const char*) override {}
    bool AdviseRead(int64_t firstSector, uint64_t sectorCount) override
    {
        return m_inner->AdviseRead(firstSector, sectorCount);
    }
    const uint8_t* PeekSectors(int64_t firstSector, uint64_t sectorCount) override
    {
        return m_inner->PeekSectors(firstSector, sectorCount);
    }
    const uint8_t* PeekSectorsAsRead(int64_t firstSector, uint64_t sectorCount) override
    {
        return m_inner->PeekSectorsAsRead(firstSector, sectorCount);
    }
    uint64_t FilledWhenFailing(int64_t firstSector, uint64_t sectorCount) const override
    {
        return m_inner->FilledWhenFailing(firstSector, sectorCount);
    }

private:
    IStorageDevice* m_inner;
    std::atomic<uint64_t> m_reads{0};
};

}  // namespace kvtest
