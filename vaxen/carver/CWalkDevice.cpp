#include "carver/CWalkDevice.h"

#include <algorithm>

bool CWalkDevice::ReadSectors(void* buffer, int64_t firstSector, uint64_t sectorCount)
{
    if (!m_inner) return false;
    const bool ok = m_inner->ReadSectors(buffer, firstSector, sectorCount);
    if (firstSector < 0 || sectorCount == 0 || static_cast<uint64_t>(firstSector) > UINT64_MAX - sectorCount)
        return ok;
    const auto first = static_cast<uint64_t>(firstSector);
    const uint64_t end = first + sectorCount;
    // A failed read of many sectors says only that one of them failed: a later read of some of
    // them that succeeds clears those.
    if (!ok) {
        m_unreadable.Add(first, sectorCount);
        m_lastMet = true;
        return ok;
    }
    m_unreadable.Remove(first, sectorCount);
    m_lastMet = false;
    if (!m_known || m_known->Empty()) return ok;
    for (uint64_t at = m_known->NextBad(first, end); at < end; at = m_known->NextBad(at, end)) {
        const uint64_t runEnd = std::min(end, m_known->RunEnd(at));
        m_unreadable.Add(at, runEnd - at);
        m_lastMet = true;
        at = runEnd;
    }
    return ok;
}
