#pragma once
// The runs of all-zero sectors the carving searcher has looked at: never-written space on a fresh
// disk, a wiped or trimmed area, or unreadable sectors (read as zeros). A carved file whose end was
// not found ends where they begin, and a file whose stated extent ends in a long run of them was
// not all written there. Sectors not looked at (skipped, or past the scan) count as data.
//
// Sectors are noted in ascending order; adjacent ones join a run. The list keeps at most
// kMaxRuns runs (16 bytes each): past that, further runs are not noted, and the files after them
// keep the extent their walk gave.

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

class CZeroSectorRuns {
public:
    static constexpr size_t kMaxRuns = size_t{1} << 20;

    void Clear();
    // Notes a zero sector; sectors come in ascending order.
    void Note(int64_t sector);
    // The first sector in [from, end) that lies in a zero run, or end.
    int64_t FirstZeroIn(int64_t from, int64_t end) const;
    // The first sector of the zero run that holds sector, or -1 when sector is not in one.
    int64_t RunStartOf(int64_t sector) const;
    size_t RunCount() const { return m_runs.size(); }
    bool IsFull() const { return m_full; }

private:
    // The run whose end lies after sector, or end().
    std::vector<std::pair<int64_t, int64_t>>::const_iterator RunAfter(int64_t sector) const;

    std::vector<std::pair<int64_t, int64_t>> m_runs;  // first sector, end (exclusive); ascending
    bool m_full = false;
};
