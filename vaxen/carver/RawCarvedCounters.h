#pragma once
// The process-wide counters that number carved files and their folders; one RAW
// scan at a time. Names and extension-folder ids restart with every scan, grouped
// ids go on across scans.

#include <cstdint>
#include <vector>

struct RawCarvedCounters {
    static constexpr uint32_t kTypeSlots = 2000;
    static constexpr uint32_t kFirstFolderId = 10;
    static constexpr uint64_t kFirstGroupedId = 2001;

    std::vector<uint32_t> nameCounters = std::vector<uint32_t>(kTypeSlots, 0);  // by type id
    uint32_t folderIdCounter = kFirstFolderId;                                  // extension folders
    uint64_t groupedIdCounter = kFirstGroupedId;  // group folders and grouped files

    static RawCarvedCounters& Instance();
    // At the start of a scan: name counters to zero, folder ids from 10.
    void BeginScan();
};
