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
    m_nodes.release();
    m_chunks.clear();
    m_chunkUsed = 0;
    m_last = m_runs.end();
    m_used = 0;
    m_sectors = 0;
    m_full = false;
}

CKeptSectors::RunMap::const_iterator CKeptSectors::Find(uint64_t sector) const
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
            Run& run = m_last->second;
            if (!zeros) std::memcpy(Grow(run.bytes, run.count * m_sectorSize), bytes.data(), m_sectorSize);
        } else {
            Run run;
            run.zeros = zeros;
            if (!zeros) {
                run.bytes = Grow(run.bytes, 0);
                std::memcpy(run.bytes, bytes.data(), m_sectorSize);
            }
            // Sectors mostly come in ascending order: the new run is then the last one.
            const bool highest = m_runs.empty() || std::prev(m_runs.end())->first < sector;
            m_last =
                highest ? m_runs.emplace_hint(m_runs.end(), sector, run) : m_runs.emplace(sector, run).first;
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

uint8_t* CKeptSectors::Grow(uint8_t*& run, size_t runBytes)
{
    // The run's bytes end where the last chunk's used bytes end (a new run's begin there): the
    // sector goes after them when the chunk has room.
    uint8_t* const tail = m_chunks.empty() ? nullptr : m_chunks.back().bytes.get() + m_chunkUsed;
    if (tail && m_chunks.back().size - m_chunkUsed >= m_sectorSize &&
        (runBytes == 0 || run + runBytes == tail)) {
        m_chunkUsed += m_sectorSize;
        return tail;
    }
    // A new chunk: twice the last one, between one and kMaxRunChunks runs at their longest (so that
    // a run moves once at most), and no more than the budget lets the run grow to.
    const size_t longest = static_cast<size_t>(kMaxRunSectors) * m_sectorSize;
    const size_t needed = runBytes + m_sectorSize;
    size_t size = m_chunks.empty() ? longest : m_chunks.back().size * 2;
    size = std::clamp<size_t>(size, longest, kMaxRunChunks * longest);
    const uint64_t room = runBytes + (m_budget - m_used);
    if (size > room) size = static_cast<size_t>(room);
    size = std::max(size, needed);
    Chunk chunk{std::make_unique_for_overwrite<uint8_t[]>(size), size};
    if (runBytes != 0) std::memcpy(chunk.bytes.get(), run, runBytes);
    // A run that filled the last chunk alone leaves nothing in it: that chunk goes.
    if (runBytes != 0 && !m_chunks.empty() && run == m_chunks.back().bytes.get())
        m_chunks.back() = std::move(chunk);
    else
        m_chunks.push_back(std::move(chunk));
    run = m_chunks.back().bytes.get();
    m_chunkUsed = needed;
    return run + runBytes;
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
                std::memcpy(at, run.bytes + (s - it->first) * m_sectorSize, n * m_sectorSize);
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
    return it->second.bytes + offset * m_sectorSize;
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
