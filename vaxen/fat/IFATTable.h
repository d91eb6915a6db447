#pragma once
// Lookup of the cluster that follows a given one in a FAT volume's allocation
// table, and the checks on raw FAT bytes that the boot-sector and volume
// searches use.

#include <cstdint>
#include <span>

#include "devices/FileSystemType.h"
#include "nodes/ClusterAllocation.h"

class IStorageDevice;

// Values a lookup hands back besides cluster numbers (FAT16 and FAT12 entries
// are widened to these).
constexpr uint32_t kFATBadCluster = 0x0FFFFFF7;
constexpr uint32_t kFATEndOfChain = 0x0FFFFFF8;
// The answer for an entry no chain may hold (1, its own cluster, a cluster past
// the table): it ends the chain that reaches it.
constexpr uint32_t kFATBrokenEntry = 1;

class IFATTable {
public:
    virtual ~IFATTable() = default;
    // The table's entry for cluster c: the next cluster of the chain, an
    // end/bad mark, or 0 (free, unknown, or out of the table).
    virtual uint32_t GetNextCluster(uint32_t cluster) = 0;
    // Whether more than one entry names cluster as its next one, so that one of
    // the chains through it is wrong. False when the table cannot tell.
    virtual bool IsJoined(uint32_t /*cluster*/) { return false; }
};

// A table as the deleted-file verdict asks it: a cluster (run clusters count from cluster 2) is in use
// when its entry is not 0 (a link, an end or a bad mark). A table that is not known answers 0.
class FATTableAllocation final : public IClusterAllocation {
public:
    explicit FATTableAllocation(IFATTable* table) : m_table(table) {}
    bool IsInUse(uint64_t runCluster) const override
    {
        return m_table && runCluster < kFATBadCluster - 2 &&
               m_table->GetNextCluster(static_cast<uint32_t>(runCluster + 2)) != 0;
    }

private:
    IFATTable* m_table;
};

// Loads the volume's allocation table: the first copy (at firstFATSector) when
// useFirst is set or useSecond is not; the second copy (sectorsPerFAT further)
// only when useSecond is set and the first is missing, invalid or damaged (not
// IsSound). A sound second copy then replaces a damaged first one; otherwise
// the second answers for the entries the first holds broken. Returns a
// CDoubleFATTable (owned by the caller, freed with ReleaseFATTable) even when
// both copies are missing; its lookups then answer 0. Null only when memory
// runs out.
IFATTable* CreateFATTable(IStorageDevice* device, uint64_t firstFATSector, uint32_t fileSystemType,
                          uint32_t sectorsPerFAT, bool useFirst, bool useSecond);
// Deletes a table made by CreateFATTable; null is allowed.
void ReleaseFATTable(IFATTable* table);

// 2 <= c < 0x0FFFFFF0.
bool IsValidFATCluster(uint32_t cluster);

// Whether a raw sector starts a FAT copy: true with *fileSystemType = kFileSystemFAT32
// when the FAT32 start check holds, else true with kFileSystemFAT16 when the FAT16
// start check holds, else false. Fewer than 8 bytes never start a FAT. fileSystemType may be null.
bool DetectFATTableStart(std::span<const uint8_t> sector, uint32_t* fileSystemType);
