/*
 * Maps a window's sector numbers onto its parent by adding the window's start, and clips what
 * would run past the window's end. Reads and read-ahead advice go down to the parent this way,
 * while its known unreadable sectors come back up with the start subtracted. Both directions need
 * equal sector sizes, so Open, which takes the size from the parent's disk record, comes before
 * reading. Writes are refused.
 */
#include "devices/CWindowDevice.h"

#include <algorithm>
#include <cstring>

#include "base/ByteOrder.h"
#include "devices/CBadSectorMap.h"

CWindowDevice::CWindowDevice(IStorageDevice* parent, uint64_t firstSector, uint64_t sectorCount)
    : m_parent(parent), m_firstSector(firstSector), m_sectorCount(sectorCount)
{
}

CWindowDevice::~CWindowDevice()
{
    delete m_deviceData;
}

// The path is ignored and the parent is not opened here; its holder must already be set. On
// failure the sector size stays as it was.
bool CWindowDevice::Open(const char*)
{
    m_lastError = kResultOk;
    auto* holder = m_parent ? dynamic_cast<IDiskDeviceData*>(m_parent->GetDeviceData()) : nullptr;
    DiskDeviceRecord* record = holder ? holder->GetRecord() : nullptr;
    if (!record) {
        m_lastError = KV_RESULT(kModuleDevice, kReasonMissingData);
        return false;
    }
    m_sectorSize = static_cast<uint32_t>(record->sectorSize);
    return true;
}

bool CWindowDevice::Close()
{
    m_lastError = kResultOk;
    return true;
}

bool CWindowDevice::CheckRange(int64_t firstSector, uint64_t sectorCount)
{
    uint64_t end;
    // The end is exclusive: in a window of 100 sectors, 10 from 90 end at 100 and pass, 11 do not.
    // A count of 0 passes if the start is inside. CheckedAdd catches a sum that would wrap to a
    // small end.
    if (firstSector < 0 || static_cast<uint64_t>(firstSector) >= m_sectorCount ||
        !CheckedAdd(static_cast<uint64_t>(firstSector), sectorCount, &end) || end > m_sectorCount) {
        m_lastError = KV_RESULT(kModuleDevice, kReasonBadArgument);
        return false;
    }
    return true;
}

bool CWindowDevice::ReadSectors(void* buffer, int64_t firstSector, uint64_t sectorCount)
{
    m_lastError = kResultOk;
    if (!m_parent) {
        m_lastError = KV_RESULT(kModuleDevice, kReasonMissingData);
        return false;
    }
    if (!buffer || firstSector < 0 || static_cast<uint64_t>(firstSector) >= m_sectorCount ||
        sectorCount == 0 || sectorCount > m_sectorCount) {
        m_lastError = KV_RESULT(kModuleDevice, kReasonBadArgument);
        return false;
    }
    // The parent fills its own sectors into the buffer: with another sector size it
    // would write past the caller's buffer or leave part of it unread.
    if (m_sectorSize == 0 || m_sectorSize != m_parent->GetSectorSize()) {
        m_lastError = KV_RESULT(kModuleDevice, kReasonBadArgument);
        return false;
    }
    const uint64_t first = static_cast<uint64_t>(firstSector);
    // The start is already known to be below the count, so the subtraction cannot wrap. For a
    // window of 100 sectors of 512 bytes starting at 2048, a read of 8 from 96 gives 4 inside,
    // parent sector 2144, 2048 bytes kept and 2048 zeroed.
    const uint64_t inside = std::min(sectorCount, m_sectorCount - first);
    uint64_t parentFirst, tailBytes, keptBytes;
    if (!CheckedAdd(m_firstSector, first, &parentFirst) || parentFirst > static_cast<uint64_t>(INT64_MAX) ||
        !CheckedMul(sectorCount - inside, uint64_t{m_sectorSize}, &tailBytes) ||
        !CheckedMul(inside, uint64_t{m_sectorSize}, &keptBytes)) {
        m_lastError = KV_RESULT(kModuleDevice, kReasonBadArgument);
        return false;
    }
    if (!m_parent->ReadSectors(buffer, static_cast<int64_t>(parentFirst), inside)) {
        m_lastError = m_parent->GetLastError();
        // A failed read must leave a failure code behind, even if the parent's last error does not
        // hold one.
        if (!IsFailure(m_lastError)) m_lastError = KV_RESULT(kModuleDevice, kReasonFailed);
        return false;
    }
    // Sectors past the window end are not the parent's to give: zeros, never stale bytes,
    // and the read says it was cut, so no caller takes the zeros for the disk's content.
    if (tailBytes) {
        std::memset(static_cast<uint8_t*>(buffer) + keptBytes, 0, tailBytes);
        m_lastError = KV_RESULT(kModuleDevice, kReasonCutAtEnd);
        return false;
    }
    return true;
}

bool CWindowDevice::AdviseRead(int64_t firstSector, uint64_t sectorCount)
{
    if (!m_parent || firstSector < 0 || static_cast<uint64_t>(firstSector) >= m_sectorCount ||
        sectorCount == 0 || m_sectorSize != m_parent->GetSectorSize())
        return false;
    const uint64_t first = static_cast<uint64_t>(firstSector);
    uint64_t parentFirst;
    if (!CheckedAdd(m_firstSector, first, &parentFirst) || parentFirst > static_cast<uint64_t>(INT64_MAX))
        return false;
    // A request past the end is shortened, not refused, since advice fills no buffer.
    return m_parent->AdviseRead(static_cast<int64_t>(parentFirst),
                                std::min(sectorCount, m_sectorCount - first));
}

bool CWindowDevice::WriteSectors(const void*, int64_t, uint64_t)
{
    m_lastError = KV_RESULT(kModuleDevice, kReasonNotSupported);
    return false;
}

void CWindowDevice::ReplaceDeviceData(IStorageDeviceData* data)
{
    m_lastError = kResultOk;
    // Setting the same holder again must not delete it, as it stays in use.
    if (data != m_deviceData) delete m_deviceData;
    m_deviceData = data;
}

void CWindowDevice::AddKnownUnreadable(CBadSectorMap* into) const
{
    if (!m_parent || !into || m_parent->GetSectorSize() != m_sectorSize) return;
    // The parent reports in its own sector numbers, so they are gathered apart and translated
    // before they reach the caller's map.
    CBadSectorMap parent;
    m_parent->AddKnownUnreadable(&parent);
    // A window whose end would overflow is taken to reach up to the largest sector number.
    const uint64_t end =
        m_firstSector + m_sectorCount < m_firstSector ? UINT64_MAX : m_firstSector + m_sectorCount;
    for (const auto& [first, last] : parent.Runs()) {
        const uint64_t from = std::max(first, m_firstSector);
        // A run's last sector is inclusive, hence the + 1. With a window of 100 sectors from 1000,
        // a run of 990 to 1004 is cut to 1000 up to 1005 and added as 5 sectors from 0.
        const uint64_t to = std::min(last + 1, end);
        if (from < to) into->Add(from - m_firstSector, to - from);
    }
}
