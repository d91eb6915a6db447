#pragma once
// Consecutive device sectors of exFAT folder entries, as the complete search finds them: the entry
// sets read from them, the clusters they name, and the range of cluster sizes they admit.

#include <cstdint>
#include <vector>

#include "exfat/ExFatEntries.h"

enum ExFatRunFlags : uint32_t {
    kExFatRunLabel = 1,        // a Volume Label entry
    kExFatRunBitmap = 2,       // an Allocation Bitmap entry
    kExFatRunUpcase = 4,       // an Up-case Table entry
    kExFatRunRoot = 7,         // all three: a root folder
    kExFatRunOrphanStart = 8,  // begins with secondary entries whose File entry is elsewhere
    kExFatRunCrossesEnd = 16,  // a set runs past the run's last sector
    kExFatRunClaimed = 32,     // claimed by a partition candidate
};

constexpr uint32_t kExFatNoLowestCluster = 0xFFFFFFF6;
constexpr uint64_t kExFatMaxClusterBytes = 32ULL << 20;

struct ExFatDirectoryRun {
    static constexpr size_t kOpenRunSets = 8;

    std::vector<ExFatSetEntry> inUse;    // by FirstCluster, a new set after those of the same cluster
    std::vector<ExFatSetEntry> deleted;  // in the order found
    std::vector<uint32_t> subFolders;    // FirstCluster of every in-use folder set
    uint32_t lowest = kExFatNoLowestCluster;
    uint32_t highest = 0;
    // Possible cluster size: bytes while the run is open, sectors once closed.
    uint64_t smallest = 512;
    uint64_t largest = kExFatMaxClusterBytes;
    int64_t firstSector = -1;
    uint32_t sectorCount = 0;
    uint32_t flags = 0;
    uint32_t clusterLimit = 2;  // highest first cluster + 1 of the bitmap and up-case entries
    uint32_t bitmapClusters = 0;
    uint32_t bitmapFirstCluster = 0;  // the Allocation Bitmap entry's first cluster and length
    uint64_t bitmapLength = 0;
    uint32_t upcaseCluster = 0;
    uint64_t upcaseLength = 0;
    // The partition builder's marks: assigned to a kept candidate; its nodes built.
    bool assigned = false;
    bool built = false;
    uint64_t entriesKey = 0;            // what its entries say, as one number (set as the builder takes it)
    ExFatDirectoryRun* next = nullptr;  // the next run of the same folder
    ExFatDirectoryRun* previous = nullptr;

    bool IsRoot() const { return (flags & kExFatRunRoot) == kExFatRunRoot; }
    bool HasSets() const { return !inUse.empty() || !deleted.empty(); }
    bool Admits(uint64_t sectorsPerCluster) const
    {
        return sectorsPerCluster >= smallest && sectorsPerCluster <= largest;
    }
    void AddSet(ExFatSetEntry set);
    // Narrows the smallest cluster size from the spacing of contiguous files and turns both bounds
    // into sectors.
    void Finalize(uint32_t sectorShift);
};
