#include "nodes/CKeptSectors.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <new>

void CKeptSectors::SetDevice(IStorageDevice* device)
{
    m_device = device;
    const uint32_t size = device && device->GetSectorSize() >= 512 ? device->GetSectorSize() : 512;
    if (size != m_sectorSize) Clear();
    m_sectorSize = size;
}

void CKeptSectors::Clear()
{
    m_runs.clear();
    m_last = m_runs.end();
    m_used = 0;
    m_sectors = 0;
    m_full = false;
}

std::map<uint64_t, CKeptSectors::Run>::const_iterator CKeptSectors::Find(uint64_t sector) const
{
    auto it = m_runs.upper_bound(sector);
    if (it == m_runs.begin()) return m_runs.end();
    --it;
    return sector - it->first < it->second.count ? it : m_runs.end();
}

bool CKeptSectors::IsAllZeros(std::span<const uint8_t> bytes)
{
    // Each byte equal to the one after it and the first 0: the library's comparison is far faster
    // than a loop over the bytes.
    return bytes.empty() ||
           (bytes[0] == 0 && std::memcmp(bytes.data(), bytes.data() + 1, bytes.size() - 1) == 0);
}

bool CKeptSectors::Holds(uint64_t sector) const
{
    return Find(sector) != m_runs.end();
}

bool CKeptSectors::Keep(uint64_t sector, std::span<const uint8_t> bytes)
{
    if (bytes.size() != m_sectorSize || sector > static_cast<uint64_t>(INT64_MAX)) return false;
    const bool zeros = IsAllZeros(bytes);
    const uint64_t byteCost = zeros ? 0 : m_sectorSize;
    // Sectors mostly come in ascending order: the run kept last grows.
    const bool extends = m_last != m_runs.end() && sector == m_last->first + m_last->second.count &&
                         m_last->second.zeros == zeros && m_last->second.count < kMaxRunSectors &&
                         (std::next(m_last) == m_runs.end() || std::next(m_last)->first != sector);
    if (!extends && Holds(sector)) return true;
    const uint64_t cost = byteCost + (extends ? 0 : kRunCost);
    if (m_used + cost > m_budget) {
        m_full = true;
        return false;
    }
    try {
        if (extends) {
            if (!zeros) m_last->second.bytes.insert(m_last->second.bytes.end(), bytes.begin(), bytes.end());
        } else {
            // The run before stops growing: its buffer gives back what it reserved.
            if (m_last != m_runs.end()) m_last->second.bytes.shrink_to_fit();
            Run run;
            run.zeros = zeros;
            if (!zeros) run.bytes.assign(bytes.begin(), bytes.end());
            m_last = m_runs.emplace(sector, std::move(run)).first;
        }
    } catch (const std::bad_alloc&) {
        m_full = true;
        return false;
    }
    ++m_last->second.count;
    ++m_sectors;
    m_used += cost;
    return true;
}

bool CKeptSectors::ReadSectors(void* buffer, int64_t firstSector, uint64_t sectorCount)
{
    if (!buffer || firstSector < 0 || sectorCount == 0 ||
        sectorCount > static_cast<uint64_t>(INT64_MAX - firstSector))
        return false;
    auto* out = static_cast<uint8_t*>(buffer);
    const uint64_t first = static_cast<uint64_t>(firstSector);
    const uint64_t end = first + sectorCount;
    auto it = m_runs.upper_bound(first);
    if (it != m_runs.begin() && first - std::prev(it)->first < std::prev(it)->second.count) --it;
    bool whole = true;
    for (uint64_t s = first; s < end;) {
        uint8_t* at = out + (s - first) * m_sectorSize;
        if (it != m_runs.end() && it->first <= s) {
            const Run& run = it->second;
            const uint64_t n = std::min(end, it->first + run.count) - s;
            if (run.zeros)
                std::memset(at, 0, n * m_sectorSize);
            else
                std::memcpy(at, run.bytes.data() + (s - it->first) * m_sectorSize, n * m_sectorSize);
            s += n;
            ++it;
            continue;
        }
        const uint64_t gapEnd = it == m_runs.end() ? end : std::min(end, it->first);
        if (!m_device) {
            std::memset(at, 0, (gapEnd - s) * m_sectorSize);
            whole = false;
        } else if (!m_device->ReadSectors(at, static_cast<int64_t>(s), gapEnd - s)) {
            whole = false;
        }
        s = gapEnd;
    }
    return whole;
}

const uint8_t* CKeptSectors::PeekSectors(int64_t firstSector, uint64_t sectorCount)
{
    if (firstSector < 0 || sectorCount == 0) return nullptr;
    const auto it = Find(static_cast<uint64_t>(firstSector));
    if (it == m_runs.end() || it->second.zeros) return nullptr;
    const uint64_t offset = static_cast<uint64_t>(firstSector) - it->first;
    if (sectorCount > it->second.count - offset) return nullptr;
    return it->second.bytes.data() + offset * m_sectorSize;
}

uint64_t CKeptSectors::FilledWhenFailing(int64_t firstSector, uint64_t sectorCount) const
{
    if (firstSector < 0 || sectorCount == 0) return 0;
    uint64_t s = static_cast<uint64_t>(firstSector);
    const uint64_t end = s + std::min<uint64_t>(sectorCount, static_cast<uint64_t>(INT64_MAX) - s);
    auto it = Find(s);
    if (it == m_runs.end()) return m_device ? m_device->FilledWhenFailing(firstSector, sectorCount) : 0;
    // Runs that touch one another hold consecutive sectors.
    while (it != m_runs.end() && it->first <= s && s < end) {
        s = std::min(end, it->first + it->second.count);
        ++it;
    }
    return s - static_cast<uint64_t>(firstSector);
}
