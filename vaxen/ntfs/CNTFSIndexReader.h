#pragma once
// What a folder's FILE record says about its INDX blocks, for the deep scan: the record number the
// blocks name as their parent, the $INDEX_ALLOCATION runs and the cluster size they imply. An INDX
// block found on the disk whose first entry names this folder, and whose VCN the runs place, tells
// where the volume starts.
//
// The VCN in an INDX header counts clusters when a cluster is no larger than an index block, else
// 512-byte units (64 KiB clusters with 4 KiB blocks): VcnToSector turns it into the block's sector
// from the volume's start either way.

#include <cstdint>
#include <span>

#include "ntfs/NTFSDataRuns.h"

class CNTFSIndexReader {
public:
    // record: a base FILE record as read (fixups pending or not); sectorSize: the device's. False for
    // an invalid or extension record, a folder without usable non-resident $INDEX_ALLOCATION, a
    // cluster size that cannot be estimated, or a record number that is unknown or the root's (5).
    bool Load(std::span<const uint8_t> record, uint64_t sector, uint32_t sectorSize);
    // Sectors from the volume's start to the INDX block of index VCN vcn; -1 when the runs do not
    // hold it.
    int64_t VcnToSector(uint64_t vcn) const;
    int64_t VcnToCluster(uint64_t vcn) const;

    uint64_t sector = UINT64_MAX;
    NTFSRunEntryList runs;
    uint64_t lsn = 0;
    int64_t recordNumber = -1;
    uint32_t headerRecordNumber = 0;
    bool hasHeaderRecordNumber = false;
    uint32_t sectorsPerCluster = 0;
    uint32_t indexBlockSize = 4096;
    uint32_t sectorSize = 512;
};

// Summary of one valid INDX block seen by the deep scan.
struct CNTFSIndexRecordInfo {
    uint64_t sector = 0;  // device sector of its first sector
    uint64_t vcn = 0;
    uint64_t lsn = 0;
    uint64_t ownerRecord = 0;  // the folder its first entry names (low 32 bits of the parent reference)
};
