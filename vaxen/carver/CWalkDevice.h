#pragma once
// The device a carved candidate's walk reads through: every read goes on to the scan's device, and
// the sectors the walk could not have are noted, those whose last read failed and those the scan
// already knew to be unreadable (the look-back ring hands them out as the zeros the scan carved).
// So the searcher tells a walk that stopped because the disk gave nothing more (the candidate is
// still a file, whose end is a guess) from one that stopped at its own data (no file there).

#include <cstdint>

#include "devices/CBadSectorMap.h"
#include "devices/IStorageDevice.h"

class CWalkDevice final : public IStorageDevice {
public:
    // known may be null: no sector is known to be unreadable.
    CWalkDevice(IStorageDevice* inner, const CBadSectorMap* known) : m_inner(inner), m_known(known) {}

    // The sectors whose last read failed or that are known to be unreadable, of those read.
    const CBadSectorMap& Unreadable() const { return m_unreadable; }
    // Whether the walk's last read failed or met an unreadable sector: the walk stopped there.
    bool LastReadMetUnreadable() const { return m_lastMet; }

    bool Open(const char*) override { return true; }
    bool Close() override { return true; }
    bool ReadSectors(void* buffer, int64_t firstSector, uint64_t sectorCount) override;
    uint32_t GetSectorSize() const override { return m_inner ? m_inner->GetSectorSize() : 512; }
    uint64_t GetSectorCount() const override { return m_inner ? m_inner->GetSectorCount() : 0; }
    bool WriteSectors(const void*, int64_t, uint64_t) override { return false; }
    IStorageDeviceData* GetDeviceData() const override { return nullptr; }
    void SetDeviceData(IStorageDeviceData*) override {}
    StorageDeviceType GetDeviceType() const override { return kStorageDeviceMemory; }
    ResultCode GetLastError() const override { return m_inner ? m_inner->GetLastError() : kResultOk; }
    bool IsAccessible() const override { return true; }
    void SetDeviceIdentifier(const char*) override {}

private:
    IStorageDevice* m_inner;
    const CBadSectorMap* m_known;
    CBadSectorMap m_unreadable;
    bool m_lastMet = false;
};
