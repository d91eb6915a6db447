#pragma once
// A ring of the most recent units (scan blocks) of a device held in memory. The
// RAW search reads it while it looks back for the ends of carved files; reads it
// cannot serve go to the backing device. Used by one thread only.
//
// Each unit is either a copy of its own or a block shared with the deep scan's cache
// (AppendShared), which the ring then holds instead of copying it: the cache reads no
// further block into memory the ring still holds.

#include <memory>
#include <vector>

#include "devices/IStorageDevice.h"

class CBufferStorageDevice final : public IStorageDevice {
public:
    CBufferStorageDevice() = default;
    ~CBufferStorageDevice() override = default;

    // Stores the geometry of a ring of unitCount x sectorsPerUnit sectors (units get
    // their memory as they are appended). False (and not initialised) when a size is 0
    // or the ring would pass 4 GiB.
    bool Init(IStorageDevice* backing, uint64_t windowStart, uint32_t sectorSize, uint32_t sectorsPerUnit,
              uint32_t unitCount);
    // Appends one unit (sectorsPerUnit x sectorSize bytes), copied; once the ring is full
    // the oldest unit is dropped and the window start moves on by one unit. A unit whose
    // memory cannot be had is not held: reads of it go to the backing device.
    void AppendSectors(const void* unit);
    // The same without a copy: the ring holds the unit's memory (sectorsPerUnit x
    // sectorSize bytes, never written) until the unit leaves the ring.
    void AppendShared(std::shared_ptr<const uint8_t[]> unit);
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
    // Sectors are addressed as on the backing device, and reads outside the ring go there: the
    // count is the backing device's (without one, up to the newest sector held). Walks that
    // bound a size by the count must not see only the ring's length.
    uint64_t GetSectorCount() const override
    {
        return m_backing ? m_backing->GetSectorCount() : m_windowStart + m_sectorsHeld;
    }
    // Sectors the ring holds from GetStartSector on.
    uint64_t GetSectorsHeld() const { return m_sectorsHeld; }
    bool WriteSectors(const void*, int64_t, uint64_t) override { return false; }
    IStorageDeviceData* GetDeviceData() const override { return nullptr; }
    void SetDeviceData(IStorageDeviceData*) override {}
    StorageDeviceType GetDeviceType() const override { return kStorageDeviceMemory; }
    ResultCode GetLastError() const override { return kResultOk; }
    bool IsAccessible() const override { return true; }
    void SetDeviceIdentifier(const char*) override {}

private:
    void Advance();

    std::vector<std::shared_ptr<const uint8_t[]>> m_units;  // by ring unit; null: not held
    std::vector<std::shared_ptr<uint8_t[]>> m_copies;       // by ring unit: its own copy's memory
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
