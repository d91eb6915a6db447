#pragma once
// Sectors the deep scan recognised as a metafile's content ($AttrDef, $LogFile pages), kept as
// extents in the order found. Sectors arrive in ascending order, so a contiguous run of matches is one
// extent; at most 500,000 extents are kept (an extent that can still grow keeps growing). While they
// stay in ascending order a count is two binary searches, not a pass over every extent.

#include <cstdint>
#include <vector>

#include "ntfs/NTFSDataRuns.h"

class CSectorExtentList {
public:
    static constexpr size_t kMaxExtents = 500000;
    struct Extent {
        uint64_t firstSector = 0;
        uint64_t count = 0;
    };

    void Add(uint64_t sector);
    // Sectors of the list inside [a, b], both inclusive.
    uint64_t CountInRange(uint64_t a, uint64_t b) const;
    // Sectors of the list inside the runs placed at start with spc sectors per cluster.
    uint64_t CountInRuns(const NTFSRunEntryList& runs, uint64_t start, uint32_t spc) const;
    const std::vector<Extent>& Extents() const { return m_extents; }

private:
    std::vector<Extent> m_extents;
    // The sectors of the extents before each one (while ordered).
    std::vector<uint64_t> m_before;
    // Every extent starts at or after the end of the one before and only the last has grown.
    bool m_ordered = true;
};
