#include "ntfs/CSectorExtentList.h"

#include <algorithm>

#include "base/ByteOrder.h"

void CSectorExtentList::Add(uint64_t sector)
{
    // The last extent is the one that grows during a scan; earlier ones are looked at only when the
    // sectors come out of order.
    for (auto it = m_extents.rbegin(); it != m_extents.rend(); ++it) {
        if (it->firstSector + it->count == sector) {
            ++it->count;
            return;
        }
        if (it->firstSector + it->count < sector) break;
    }
    if (m_extents.size() >= kMaxExtents) return;
    m_extents.push_back({sector, 1});
}

uint64_t CSectorExtentList::CountInRange(uint64_t a, uint64_t b) const
{
    if (b < a) return 0;
    uint64_t sum = 0;
    for (const Extent& e : m_extents) {
        if (e.count == 0) continue;
        const uint64_t f = e.firstSector, l = e.firstSector + e.count - 1;
        const uint64_t lo = std::max(f, a), hi = std::min(l, b);
        if (lo <= hi) sum += hi - lo + 1;
    }
    return sum;
}

uint64_t CSectorExtentList::CountInRuns(const NTFSRunEntryList& runs, uint64_t start, uint32_t spc) const
{
    uint64_t sum = 0;
    for (const NTFSRunEntry& r : runs) {
        if (r.lcn < 0 || r.length == 0) continue;
        uint64_t a = 0, n = 0;
        if (!CheckedMul<uint64_t>(static_cast<uint64_t>(r.lcn), spc, &a) || !CheckedAdd(a, start, &a) ||
            !CheckedMul<uint64_t>(r.length, spc, &n) || a > UINT64_MAX - n)
            continue;
        sum += CountInRange(a, a + n - 1);
    }
    return sum;
}
