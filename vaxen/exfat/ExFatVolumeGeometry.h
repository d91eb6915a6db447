#pragma once
// How both exFAT searchers describe one volume (or partition candidate), and the cluster helpers
// built on it: cluster to sector, the next cluster of a chain, and the data runs of an entry set.

#include <cstdint>
#include <vector>

#include "exfat/CExFatClusterMap.h"
#include "exfat/ExFatEntries.h"
#include "nodes/ClusterAllocation.h"

class IDataRunList;
class IStorageDevice;

struct ExFatVolumeGeometry {
    CExFatClusterMap clusterMap;
    uint32_t sectorSize = 512;
    uint32_t sectorsPerCluster = 1;
    uint32_t clusterCount = 0;  // clusters of the heap: valid numbers are 2 .. clusterCount + 1
    uint32_t rootCluster = 0xFFFFFFFF;
    uint32_t clusterSize = 512;  // bytes
    uint64_t heapStart = 0;      // device sector of cluster 2
    uint64_t volumeStart = 0;
    uint64_t volumeLength = 0;
    // The allocation bitmap, one bit per cluster from cluster 2 (set: in use); empty when not read.
    // With it, a deleted file's clusters are placed on free clusters only.
    std::vector<uint8_t> allocationBitmap;
    // Clusters the placement of deleted files may still look at (shared by every file of a walk,
    // so hostile entries cannot make it cost more than a few passes over the bitmap).
    uint64_t placementBudget = 0;
    // Nothing confirms where the boot sector places the heap (its region fails its checksum and no
    // backup agrees): every file read through it is a guess.
    bool unconfirmed = false;
};

constexpr uint32_t kExFatNoCluster = 0xFFFFFFFF;

// 0 for a cluster below 2, else heapStart + (cluster - 2) x sectors per cluster.
uint64_t ExFatClusterToSector(const ExFatVolumeGeometry& geometry, uint32_t cluster);
// The cluster after this one: cluster + 1 for a contiguous allocation, else the FAT entry.
// kExFatNoCluster when the result lies past the heap (at or beyond clusterCount + 2) or below 2.
uint32_t ExFatNextCluster(ExFatVolumeGeometry& geometry, uint32_t cluster, bool contiguous);
// Reads the allocation bitmap of bytes length from its first cluster (through the FAT where it holds
// the bitmap's chain, else contiguously) into geometry.allocationBitmap, at most one bit per cluster
// of the heap, and sets the placement budget. Leaves the bitmap empty (unknown) when it is longer
// than kExFatMaxBitmapBytes, a cluster of it lies outside the heap or cannot be read.
constexpr uint64_t kExFatMaxBitmapBytes = uint64_t{64} << 20;
void LoadExFatAllocationBitmap(IStorageDevice* device, ExFatVolumeGeometry& geometry, uint32_t firstCluster,
                               uint64_t length);
// Whether the allocation bitmap shows the cluster in use; false when the bitmap is not known or does
// not reach it.
bool ExFatClusterInUse(const ExFatVolumeGeometry& geometry, uint32_t cluster);
bool ExFatClusterKnownFree(const ExFatVolumeGeometry& geometry, uint32_t cluster);

// The allocation bitmap of a geometry as the deleted-file verdict asks it (run clusters count from
// cluster 2). Says nothing while the bitmap is not read.
class ExFatBitmapAllocation final : public IClusterAllocation {
public:
    explicit ExFatBitmapAllocation(const ExFatVolumeGeometry& geometry) : m_geometry(geometry) {}
    bool IsInUse(uint64_t runCluster) const override
    {
        return runCluster <= kExFatNoCluster - 2 &&
               ExFatClusterInUse(m_geometry, static_cast<uint32_t>(runCluster + 2));
    }

private:
    const ExFatVolumeGeometry& m_geometry;
};
// The data runs of a set (clusters from cluster 2): none for a folder, a first cluster outside
// 2..0xFFFFFFF5 or an empty file; one run for a contiguous file; else the FAT chain until the length
// is covered, an entry ends the chain, or the chain comes back to a cluster it passed (a loop).
// A deleted file whose volume's allocation bitmap is known follows its chain while it links free
// clusters; where it does not (a cleared entry, a cluster in use), the rest is placed on the free
// clusters that follow, skipping those in use, and *guessed (when given) is set: the chain ended
// before the length was covered (a FAT-chained file was not stored in one piece) or a cluster was
// skipped. A contiguous file marked as running into the next file of its folder stops before that
// file; that one and a length past the device set *guessed. Always a new list, owned by the caller.
// The in-use sets of one folder: each contiguous file whose length reaches the first cluster of
// another in-use file or folder of the folder gets that cluster as its overrunCluster (one wrong
// length, and the file after it is still its own). Sets failing their checksum start no such cut.
void MarkExFatOverruns(const std::vector<ExFatSetEntry*>& sets, uint64_t clusterSize);

IDataRunList* BuildExFatDataRuns(ExFatVolumeGeometry& geometry, const ExFatSetEntry& set,
                                 bool* guessed = nullptr);
