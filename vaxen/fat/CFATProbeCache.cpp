/*
 * Turns the deleted entries of one directory buffer into a sorted list of sectors, reads them in
 * merged runs and answers lookups from memory. Gather fills two parallel arrays, sector numbers
 * and their bytes, and Lookup finds a sector's position in the first to locate its bytes in the
 * second. Both arrays must therefore grow together and stay in ascending sector order. A sector
 * that was not read is simply absent, and Lookup returns false for it.
 */
#include "fat/CFATProbeCache.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "base/ByteOrder.h"
#include "devices/IStorageDevice.h"

namespace {

constexpr size_t kEntrySize = 32;
constexpr uint64_t kBand = 0x10000;

}  // namespace

void CFATProbeCache::Clear()
{
    m_sectors.clear();
    m_bytes.clear();
    m_gathered = false;
}

void CFATProbeCache::Gather(IStorageDevice* device, const uint8_t* buffer, size_t length, bool allDeleted,
                            const std::function<uint64_t(uint64_t cluster)>& toSector, uint64_t lastSector)
{
    Clear();
    // Set before the early returns, so a buffer that yields nothing still counts as gathered.
    m_gathered = true;
    if (!device || !buffer) return;
    const uint32_t sectorSize = device->GetSectorSize();
    if (sectorSize == 0 || sectorSize > kMaxBytes) return;
    m_sectorSize = sectorSize;

    std::vector<uint64_t> wanted;
    for (size_t at = 0; at + kEntrySize <= length; at += kEntrySize) {
        const uint8_t* entry = buffer + at;
        const uint8_t attributes = entry[11];
        // A zero first byte skips just this slot, so entries behind it are still considered.
        if (entry[0] == 0 || entry[0] == '.' || (attributes & 0x3F) == 0x0F || (attributes & 0x08)) continue;
        if (entry[0] != 0xE5 && !allDeleted) continue;
        const bool directory = (attributes & 0x10) != 0;
        const uint64_t cluster = uint64_t{LoadLE16(entry + 26)} | uint64_t{LoadLE16(entry + 20)} << 16;
        if (!directory && cluster > 0xFFFF) continue;  // the repair leaves these as they are
        const uint32_t bands = directory ? kDirectoryBands : kFileBands;
        for (uint32_t k = 0; k < bands; ++k) {
            // A deleted file at cluster 0x1234 gives 0x1234, 0x11234 and so on up to 0x2B1234.
            const uint64_t candidate = cluster + k * kBand;
            if (candidate > UINT32_MAX) break;
            // Clusters 0 and 1 hold no data, but the higher bands may: cluster 0 still yields
            // 0x10000.
            if (candidate < 2) continue;
            const uint64_t sector = toSector(candidate);
            if (sector == 0 || sector > lastSector) break;  // later bands lie further out
            wanted.push_back(sector);
        }
    }
    // The run building below subtracts neighbouring unsigned values, and Lookup searches by
    // halves; both need this order.
    std::sort(wanted.begin(), wanted.end());
    wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
    // With 512-byte sectors this is 16384; the cut drops the highest sectors.
    const size_t most = kMaxBytes / sectorSize;
    if (wanted.size() > most) wanted.resize(most);
    if (wanted.empty()) return;

    std::vector<uint8_t> span;
    m_sectors.reserve(wanted.size());
    m_bytes.reserve(wanted.size() * size_t{sectorSize});
    for (size_t first = 0; first < wanted.size();) {
        size_t last = first;
        // Wanted sectors 100, 200 and 400 make one read of 101 sectors from 100, then another at
        // 400.
        while (last + 1 < wanted.size() && wanted[last + 1] - wanted[last] <= kMaxGapSectors &&
               wanted[last + 1] - wanted[first] < kMaxReadSectors)
            ++last;
        // A device that holds a read given up on is asked nothing more: the next read would wait on the
        // one it holds, and the probes these sectors serve are guesses the walk does not wait for.
        if (device->LongestUnansweredReadMs(nullptr) > 0) return;
        const uint64_t start = wanted[first];
        const uint64_t sectors = wanted[last] - start + 1;
        if (span.size() < sectors * sectorSize) {
            try {
                span.resize(sectors * sectorSize);
            } catch (const std::bad_alloc&) {
                return;  // what is held so far still serves
            }
        }
        ++m_deviceReads;
        if (start <= static_cast<uint64_t>(INT64_MAX) &&
            device->ReadSectors(span.data(), static_cast<int64_t>(start), sectors)) {
            for (size_t i = first; i <= last; ++i) {
                m_sectors.push_back(wanted[i]);
                const uint8_t* bytes = span.data() + (wanted[i] - start) * sectorSize;
                m_bytes.insert(m_bytes.end(), bytes, bytes + sectorSize);
            }
        }
        first = last + 1;
    }
}

bool CFATProbeCache::Lookup(uint64_t sector, uint8_t* out, size_t capacity) const
{
    auto found = std::lower_bound(m_sectors.begin(), m_sectors.end(), sector);
    if (found == m_sectors.end() || *found != sector) return false;
    const size_t index = static_cast<size_t>(found - m_sectors.begin());
    // A capacity above the sector size leaves the rest of out untouched.
    std::memcpy(out, m_bytes.data() + index * m_sectorSize, std::min<size_t>(capacity, m_sectorSize));
    return true;
}
