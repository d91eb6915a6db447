#pragma once
// Common body of the two window kinds: a range (first sector, sector count) of a
// parent device, read through the parent. The parent is not owned and must outlive
// the window.

#include <chrono>

#include "devices/IStorageDevice.h"
#include "devices/IStorageDeviceData.h"

class CWindowDevice : public IStorageDevice {
public:
    CWindowDevice(IStorageDevice* parent, uint64_t firstSector, uint64_t sectorCount);
    ~CWindowDevice() override;  // deletes the holder; the parent is not touched

    // Takes the sector size from the parent's disk record (kReasonMissingData and false
    // when the parent, its holder or its disk record is missing).
    bool Open(const char* path) override;
    bool Close() override;
    // Reads within the window: kReasonMissingData without a parent; kReasonBadArgument for a null buffer,
    // a negative first sector, one at or past the window end or a count larger than
    // the window. A read reaching past the end reads the sectors inside, zero-fills
    // the rest of the buffer and fails with reason kReasonCutAtEnd: the sectors past
    // the end are missing, never data. A failed parent read passes on the parent's
    // last error.
    bool ReadSectors(void* buffer, int64_t firstSector, uint64_t sectorCount) override;
    uint32_t GetSectorSize() const override { return m_sectorSize; }
    uint64_t GetSectorCount() const override { return m_sectorCount; }
    bool WriteSectors(const void* buffer, int64_t firstSector, uint64_t sectorCount) override;
    IStorageDeviceData* GetDeviceData() const override { return m_deviceData; }
    ResultCode GetLastError() const override { return m_lastError; }
    bool IsAccessible() const override { return true; }
    void SetDeviceIdentifier(const char*) override {}
    // Passes the part inside the window on to the parent; no last error.
    bool AdviseRead(int64_t firstSector, uint64_t sectorCount) override;
    // The parent's, inside the window, in the window's sectors.
    void AddKnownUnreadable(CBadSectorMap* into) const override;
    int64_t LongestUnansweredReadMs(int64_t* lastAnswer) const override
    {
        return m_parent ? m_parent->LongestUnansweredReadMs(lastAnswer) : 0;
    }
    bool AnsweredSince(std::chrono::steady_clock::time_point since) const override
    {
        return m_parent && m_parent->AnsweredSince(since);
    }
    void FlushWrites() const override
    {
        if (m_parent) m_parent->FlushWrites();
    }

    // First sector of the window in its parent.
    virtual uint64_t GetStartSector() const { return m_firstSector; }
    IStorageDevice* GetParent() const { return m_parent; }
    // True when [firstSector, firstSector + sectorCount) lies inside the window
    // (kReasonBadArgument otherwise).
    bool CheckRange(int64_t firstSector, uint64_t sectorCount);

protected:
    // Replaces the owned holder and clears the last error.
    void ReplaceDeviceData(IStorageDeviceData* data);

    ResultCode m_lastError = kResultOk;
    IStorageDevice* m_parent;
    uint32_t m_sectorSize = 512;
    uint64_t m_firstSector;
    uint64_t m_sectorCount;
    IStorageDeviceData* m_deviceData = nullptr;  // owned
};

// The sector of the outermost device that a sector of `device` is (windows add their start, one
// inside the other included); a device that is no window keeps its own numbers. Notes that name
// sectors use these, as the disk (or image) itself counts them.
inline uint64_t OutermostSectorOf(IStorageDevice* device, uint64_t sector)
{
    for (int depth = 0; depth < 8; ++depth) {
        auto* window = dynamic_cast<CWindowDevice*>(device);
        if (!window) break;
        sector += window->GetStartSector();
        device = window->GetParent();
    }
    return sector;
}
