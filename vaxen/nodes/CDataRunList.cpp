#include "nodes/CDataRunList.h"

#include "base/ByteOrder.h"

IDataRunList* CreateDataRunList()
{
    return new CDataRunList();
}

const DataRun* CDataRunList::GetFirstRun()
{
    m_cursor = m_runs.empty() ? kAtEnd : 0;
    return m_cursor == kAtEnd ? nullptr : &m_runs[0];
}

const DataRun* CDataRunList::GetNextRun()
{
    if (m_cursor == kAtEnd) return nullptr;
    if (++m_cursor >= m_runs.size() || m_cursor == kAtEnd) m_cursor = kAtEnd;
    return m_cursor == kAtEnd ? nullptr : &m_runs[m_cursor];
}

void CDataRunList::AddRun(const DataRun* run)
{
    if (!run) return;
    if (!m_runs.empty()) {
        DataRun& last = m_runs.back();
        // Contiguous extents merge; an extent without storage never does. A merge that would wrap
        // the start or the length appends instead.
        int64_t end = 0;
        uint64_t length = 0;
        if (last.start >= 0 && CheckedAdd(last.start, static_cast<int64_t>(last.length), &end) &&
            last.length <= static_cast<uint64_t>(INT64_MAX) && end == run->start &&
            CheckedAdd(last.length, run->length, &length)) {
            last.length = length;
            return;
        }
    }
    // The cursor stays past the end while it was there.
    m_runs.push_back(*run);
}

void CDataRunList::CopyRunsTo(IDataRunList* other) const
{
    for (const DataRun& run : m_runs) other->AddRun(&run);
}

IDataRunList* CDataRunList::Clone()
{
    auto* copy = new CDataRunList();
    CopyRunsTo(copy);
    return copy;
}
