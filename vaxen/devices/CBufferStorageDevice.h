#pragma once
// A ring of the most recent units (scan blocks) of a device held in memory. The
// RAW search reads it while it looks back for the ends of carved files; reads it
// cannot serve go to the backing device. Used by one thread only.

#include <memory>

#include "devices/IStorageDevice.h"

class CBufferStorageDevice final : public IStorageDevice {
public:
    CBufferStorageDevice() = default;
    ~CBufferStorageDevice() override = default;

    // Stores the geometry and allocates a zero-filled ring of unitCount x
    // sectorsPerUnit sectors. False (and not initialised) when a size is 0, the
    // ring would pass 4 GiB or the memory cannot be had.
    bool Init(IStorageDevice* backing, uint64_t windowStart, uint32_t sectorSize, uint32_t sectorsPerUnit,
              uint32_t unitCount);
    // Appends one unit (sectorsPerUnit x sectorSize bytes); once the ring is full the
    // oldest unit is overwritten and the window start moves on by one unit.
    void AppendSectors(const void* unit);
    bool IsFull() const;
    // First sector held.
    uint64_t GetStartSector() const { return m_windowStart; }

    bool Open(const char*) override { return true; }
    // Frees the ring; the device is not used afterwards.
    bool Close() override;
    // Copies a request that lies wholly inside the held sectors from the ring (in two
    // pieces when it wraps); anything else goes to the backing device (false when
    // there is none). A count of 0 is refused.
    bool ReadSectors(void* buffer, int64_t firstSector, uint64_t sectorCount) override;
    uint32_t GetSectorSize() const override { return m_sectorSize ? m_sectorSize : 512; }
    uint64_t GetSectorCount() const override { return m_sectorsHeld; }
    bool WriteSectors(const void*, int64_t, uint64_t) override { return false; }
    IStorageDeviceData* GetDeviceData() const override { return nullptr; }
    void SetDeviceData(IStorageDeviceData*) override {}
    StorageDeviceType GetDeviceType() const override { return kStorageDeviceMemory; }
    ResultCode GetLastError() const override { return kResultOk; }
    bool IsAccessible() const override { return true; }
    void SetDeviceIdentifier(const char*) override {}

private:
    std::unique_ptr<uint8_t[]> m_ring;
    uint64_t m_windowStart = 0;
    uint64_t m_sectorsHeld = 0;
    uint32_t m_ringPosition = 0;  // where the next unit goes; the oldest sector once full
    uint32_t m_sectorsPerUnit = 0;
    uint32_t m_unitCount = 0;
    uint32_t m_capacity = 0;  // sectors
    uint32_t m_initialised = 0;
    IStorageDevice* m_backing = nullptr;  // not owned
    uint32_t m_sectorSize = 512;
};
