#pragma once
// Summary of one metafile FILE record the deep scan met ($AttrDef, $LogFile, ...): where it lies, the
// runs of its unnamed $DATA, its $LogFile sequence number and the cluster size its $DATA implies.
// At the end each candidate volume looks up the record that belongs to it and counts how many
// recognised sectors of that metafile lie inside the record's runs placed at the candidate's start.

#include <cstdint>
#include <span>
#include <vector>

#include "ntfs/NTFSDataRuns.h"

class CSearchedNTFSPartitionInfo;

struct CNTFSAttributeStream {
    uint64_t recordSector = UINT64_MAX;
    NTFSRunEntryList runs;  // sorted by VCN
    uint64_t lsn = 0;
    uint32_t sectorsPerCluster = 0;  // estimate from the $DATA sizes; 0 when it cannot be made

    // record: a valid, fixed-up FILE record. False when it has no non-resident unnamed $DATA runs.
    bool Load(std::span<const uint8_t> record, uint64_t sector, uint32_t sectorSize);
    // Cluster of VCN 0, -1 when no run holds it.
    int64_t FirstCluster() const { return NTFSRunEntryVcnToLcn(runs, 0); }
};

// The stream of metafile number n that belongs to candidate c: the one at c's "$MFT" record sector +
// n records when that is known, else the first one inside c. streams: in ascending record sector.
const CNTFSAttributeStream* FindNTFSMetafileStream(const std::vector<CNTFSAttributeStream>& streams,
                                                   const CSearchedNTFSPartitionInfo& c, uint32_t n,
                                                   uint32_t recordSectors);
