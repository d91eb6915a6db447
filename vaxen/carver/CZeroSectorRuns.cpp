/*
 * Records zero sectors as sorted, separate half-open runs, which lets the lookups use a binary
 * search. Note only touches the end of the list, and both queries start from RunAfter.
 */
#include "carver/CZeroSectorRuns.h"

#include <algorithm>

void CZeroSectorRuns::Clear()
{
    m_runs.clear();
    m_runs.shrink_to_fit();
    m_full = false;
}

void CZeroSectorRuns::Note(int64_t sector)
{
    if (sector < 0) return;
    if (!m_runs.empty() && m_runs.back().second == sector) {
        m_runs.back().second = sector + 1;
        return;
    }
    // Out of order (a block the scan came back to after a slow area): counted as data.
    if (!m_runs.empty() && sector < m_runs.back().second) return;
    // Checked after the join above, so the last run can still grow when the list is full.
    if (m_runs.size() >= kMaxRuns) {
        m_full = true;
        return;
    }
    m_runs.emplace_back(sector, sector + 1);
}

std::vector<std::pair<int64_t, int64_t>>::const_iterator CZeroSectorRuns::RunAfter(int64_t sector) const
{
    // With runs [5, 8) and [12, 14), sector 7 finds the first and sector 8 the second, since ends
    // are exclusive.
    return std::upper_bound(m_runs.begin(), m_runs.end(), sector,
                            [](int64_t s, const std::pair<int64_t, int64_t>& run) { return s < run.second; });
}

int64_t CZeroSectorRuns::FirstZeroIn(int64_t from, int64_t end) const
{
    if (from >= end) return end;
    auto run = RunAfter(from);
    if (run == m_runs.end() || run->first >= end) return end;
    return std::max(run->first, from);
}

int64_t CZeroSectorRuns::RunStartOf(int64_t sector) const
{
    auto run = RunAfter(sector);
    return run != m_runs.end() && run->first <= sector ? run->first : -1;
}
