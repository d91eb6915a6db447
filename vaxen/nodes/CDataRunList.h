#pragma once
// The plain run list. Subclasses (the NTFS lists) may append to m_runs directly and override Clone
// to return their own class (use CopyRunsTo for the runs).

#include <cstddef>
#include <cstdint>
#include <vector>

#include "nodes/IDataRunList.h"

class CDataRunList : public IDataRunList {
public:
    CDataRunList() = default;
    ~CDataRunList() override = default;

    const DataRun* GetFirstRun() override;
    const DataRun* GetNextRun() override;
    bool IsEnd() override { return m_cursor == kAtEnd; }
    uint32_t IsResident() override { return m_resident; }
    IDataRunList* Clone() override;
    void AddRun(const DataRun* run) override;
    const uint8_t* GetResidentData() override { return nullptr; }
    uint32_t GetListType() override { return kDataRunListPlain; }
    void Release() override { delete this; }

    size_t GetRunCount() const override { return m_runs.size(); }
    DataRun GetRunAt(size_t index) const override
    {
        return index < m_runs.size() ? m_runs[index] : DataRun{};
    }

protected:
    // Adds every run of this list to other through AddRun.
    void CopyRunsTo(IDataRunList* other) const;

    static constexpr uint32_t kAtEnd = UINT32_MAX;

    // One block for all runs (a scan holds a list per file, most of one run). Pointers handed out
    // by GetFirstRun and GetNextRun hold until the next run is added. 38 bytes in all: a
    // subclass may keep two bytes of its own in the last two of 40.
    std::vector<DataRun> m_runs;
    uint32_t m_cursor = kAtEnd;  // index of the run handed out last; kAtEnd past the end
    uint16_t m_resident = 0;
};
