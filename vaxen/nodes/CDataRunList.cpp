#include "nodes/CDataRunList.h"

#include "base/ByteOrder.h"

IDataRunList* CreateDataRunList()
{
    return new CDataRunList();
}

const DataRun* CDataRunList::GetFirstRun()
{
    m_cursor = m_runs.begin();
    return m_cursor == m_runs.end() ? nullptr : &*m_cursor;
}

const DataRun* CDataRunList::GetNextRun()
{
    if (m_cursor == m_runs.end()) return nullptr;
    ++m_cursor;
    return m_cursor == m_runs.end() ? nullptr : &*m_cursor;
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
    const bool atEnd = m_cursor == m_runs.end();
    m_runs.push_back(*run);
    // The cursor stays past the end while it was there.
    if (atEnd) m_cursor = m_runs.end();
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
