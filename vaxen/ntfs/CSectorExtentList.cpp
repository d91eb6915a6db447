/*
 * Collects sector numbers into extents and answers how many of them fall inside a sector range or
 * a file's runs. Add grows or appends extents and, while they come in order, keeps running totals
 * that let CountInRange subtract instead of summing. The first out-of-order change clears
 * m_ordered for good, and counting then visits every extent.
 */
#include "ntfs/CSectorExtentList.h"

#include <algorithm>

#include "base/ByteOrder.h"

void CSectorExtentList::Add(uint64_t sector)
{
    // The last extent is the one that grows during a scan; earlier ones are looked at only when the
    // sectors come out of order.
    for (auto it = m_extents.rbegin(); it != m_extents.rend(); ++it) {
        if (it->firstSector + it->count == sector) {
            // Growing an earlier extent makes the totals stored for the later ones stale.
            if (it != m_extents.rbegin()) m_ordered = false;
            ++it->count;
            return;
        }
        if (it->firstSector + it->count < sector) break;
    }
    if (m_extents.size() >= kMaxExtents) return;
    if (m_extents.empty()) {
        m_before.push_back(0);
    } else {
        const Extent& last = m_extents.back();
        if (sector < last.firstSector + last.count) m_ordered = false;
        // Sectors 10, 11, 12, 20 give extents {10,3} and {20,1}, with m_before 0 and 3.
        if (m_ordered) m_before.push_back(m_before.back() + last.count);
    }
    m_extents.push_back({sector, 1});
}

uint64_t CSectorExtentList::CountInRange(uint64_t a, uint64_t b) const
{
    if (b < a) return 0;
    if (m_ordered) {
        // The first extent that ends at or after a, and the first after it that starts past b.
        const auto lo = std::partition_point(m_extents.begin(), m_extents.end(), [a](const Extent& e) {
            return e.firstSector + e.count - 1 < a;
        });
        const auto hi =
            std::partition_point(lo, m_extents.end(), [b](const Extent& e) { return e.firstSector <= b; });
        if (lo == hi) return 0;
        const size_t first = static_cast<size_t>(lo - m_extents.begin());
        const size_t last = static_cast<size_t>(hi - m_extents.begin()) - 1;
        // Extents {10,3} and {20,5} with range 11 to 21: 3 + 5 - 0 = 8, less 1 before a, less 3
        // past b, leaves 4.
        uint64_t sum = m_before[last] + m_extents[last].count - m_before[first];
        if (lo->firstSector < a) sum -= a - lo->firstSector;
        const uint64_t end = m_extents[last].firstSector + m_extents[last].count - 1;
        if (end > b) sum -= end - b;
        return sum;
    }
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
        // A run whose sectors overflow 64 bits is skipped, not wrapped onto wrong sectors. With
        // lcn 100, length 4, spc 8 and start 2048 the range is 2848 to 2879.
        if (!CheckedMul<uint64_t>(static_cast<uint64_t>(r.lcn), spc, &a) || !CheckedAdd(a, start, &a) ||
            !CheckedMul<uint64_t>(r.length, spc, &n) || a > UINT64_MAX - n)
            continue;
        sum += CountInRange(a, a + n - 1);
    }
    return sum;
}
