#pragma once
// The partition record of a found or opened FAT volume. It carries the volume's
// layout from the searchers through the tree to the recovery code.
//
// Of the inherited fields the FAT code fills: partitionIndex (0 for the volume of
// a quick search, the position in the result list for a complete search),
// fileSystemType (kFileSystemFAT16 or kFileSystemFAT32), sectorsPerCluster, startSector (the first data
// sector, i.e. the sector of cluster 2, absolute on the scanned device),
// volumeStartSector (the boot sector's sector), evidenceA (always 0), evidenceB
// (number of confirming directory clusters), sectorSize (the device's),
// sectorCount (total sectors of the volume, cut at the end of the device) and
// score.

#include <cstdint>

#include "nodes/CSearchedPartitionInfo.h"

// Bits of CFATSearchedPartitionInfo::evidenceFlags: what was seen of the volume.
enum FATEvidence : uint32_t {
    Boot12 = 1,           // a FAT12 boot sector at volumeStartSector (set on FAT16 by the quick search)
    Boot16 = 2,           // a FAT16 boot sector at volumeStartSector
    Boot32 = 4,           // a FAT32 boot sector at volumeStartSector
    BackupBoot32 = 8,     // a FAT32 backup boot sector 6 sectors after volumeStartSector
    DirectoryHit = 16,    // a directory cluster's "." entry placed the data area here
    FirstFatHit = 64,     // the start of a FAT was seen at the first FAT sector
    LoadFirstFat = 128,   // the first FAT copy may be loaded (always with FirstFatHit)
    SecondFatHit = 256,   // the start of a FAT was seen at the second FAT sector
    LoadSecondFat = 512,  // the second FAT copy may be loaded (always with SecondFatHit)
};

class CFATSearchedPartitionInfo : public CSearchedPartitionInfo {
public:
    explicit CFATSearchedPartitionInfo(uint32_t deviceSectorSize) : CSearchedPartitionInfo(deviceSectorSize)
    {
    }
    ~CFATSearchedPartitionInfo() override = default;

    uint32_t GetKind() override { return 1; }

    // The copy a searcher hands out from GetPartitions: a new record (owned by
    // the caller) made with the same sector size, copying partitionIndex,
    // FileSystemType, sectorsPerCluster, startSector, volumeStartSector,
    // sectorCount and the five fields below; evidenceA, evidenceB, score and
    // sortWeight keep their defaults. Null only when memory runs out.
    CFATSearchedPartitionInfo* CreateCopy() const;

    uint16_t reservedSectors = 0;  // reserved sectors of the volume
    uint32_t sectorsPerFAT = 0;    // length of one FAT copy in sectors
    uint32_t clusterCount = 0;     // number of data clusters
    uint32_t rootLocation = 0;     // FAT16: root-directory sectors; FAT32: first cluster of the root
    uint32_t evidenceFlags = 0;    // FATEvidence bits
};
