#pragma once
// The quick search of one exFAT volume: walks its folder tree from the root folder, breadth first,
// and hands every entry set found (present or deleted) to the tree builder as a CExFatFileNode under
// SearcherType 33. Node ids are device sectors of first clusters; a node's parent id is the sector of
// the first cluster of the folder its set was read in.

#include <cstdint>
#include <deque>
#include <memory>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/ResultCode.h"
#include "exfat/ExFatEntryParser.h"
#include "exfat/ExFatVolumeGeometry.h"
#include "nodes/CSearchedPartitionInfo.h"
#include "nodes/IQuickFileSystemSearchController.h"
#include "nodes/UnansweredReads.h"

class IDirectoryTreeBuilder;

// Results (FAT searchers' module): the same reasons as the FAT quick search.
constexpr uint32_t kExFatReasonNotExFat = 12;
constexpr uint32_t kExFatReasonStopped = 13;
// A note: folder sectors that could not be read were skipped (the FAT walk's reason).
constexpr uint32_t kExFatReasonUnreadableDirectory = 0xa01;
// A note: a folder in use names the first cluster of a folder met before (the root or another one):
// it is listed, its clusters are not read again (a loop), and a deep scan finds its files.
constexpr uint32_t kExFatReasonFolderLoop = 0xa02;
// A note: a folder in use ends before entries that follow (the entries before its end were cleared, as a
// zeroed sector has it), or the root ends before its first entry: what follows is not read, and a deep
// scan finds the files.
constexpr uint32_t kExFatReasonClearedEntries = 0xa03;
// A note: the main boot region fails its checksum and the backup neither checks nor agrees with it:
// every file is read through a geometry nothing confirms, and is marked.
constexpr uint32_t kExFatReasonBootUnconfirmed = 0xa04;

class CExFatQuickSearch : public IQuickFileSystemSearchController {
public:
    CExFatQuickSearch() = default;
    ~CExFatQuickSearch() override = default;

    void SetTreeBuilder(IDirectoryTreeBuilder* builder) override { m_builder = builder; }
    // 1 once a volume was opened (its record: cluster heap as start sector, the volume's length),
    // else 0.
    uint64_t GetPartitions(CSearchedPartitionInfo** partitions, int32_t capacity) override;
    // Opens the volume from its boot sector at sector 0 and walks it. Every call ends with a
    // kProgressEnd record carrying the result: 0; a note (kExFatReasonUnreadableDirectory) when
    // folder sectors could not be read and were skipped, (kExFatReasonFolderLoop) when a folder
    // names another folder's clusters, or (kExFatReasonClearedEntries) when a folder in use ends
    // before entries that follow or the root holds none, (kExFatReasonBootUnconfirmed) when no boot
    // region checks and the two disagree (every file is then marked); or a failure when the device or
    // builder is missing, neither boot region holds an exFAT boot sector, no sector of the root folder
    // can be read (said in words in the end record), or the walk was stopped. A main boot region
    // that fails its checksum gives way to a backup that checks.
    ResultCode QuickSearchFiles(IStorageDevice* volume, IProgress* progress) override;

    const ExFatVolumeGeometry& GetGeometry() const { return m_geometry; }

private:
    ResultCode OpenVolume(IStorageDevice* device);
    ResultCode WalkDirectories(IStorageDevice* device, IProgress* progress);
    // A folder still to read, copied from its set (the builder may drop a node it holds).
    struct PendingFolder {
        uint32_t firstCluster = 0;
        uint64_t length = 0;
        bool contiguous = false;
        bool deleted = false;
    };
    // Reads one folder cluster by cluster (a cluster that fails, again in at most kRereadPieces
    // pieces); false when none of its sectors could be read. While the walk holds folders
    // (m_holdUnanswered), a folder a read of which went unanswered (the device silent, not a sector
    // that failed) lists nothing yet: it is held, and read again whole once the device answers.
    bool ScanDirectory(IStorageDevice* device, const PendingFolder& folder, std::deque<PendingFolder>* queue);

    // Reads the allocation bitmap the root folder names, so that deleted files are placed on free
    // clusters; left unread when it is shorter than the heap (or as LoadExFatAllocationBitmap says).
    void LoadAllocationBitmap(IStorageDevice* device);

    static constexpr uint32_t kRereadPieces = 8;

    IDirectoryTreeBuilder* m_builder = nullptr;
    uint32_t m_heapClusters = 0;  // ClusterCount of the boot sector
    ExFatVolumeGeometry m_geometry;
    ExFatEntryParser m_parser;
    std::vector<uint8_t> m_clusterBuffer;
    std::unordered_set<uint32_t> m_readClusters;
    // First clusters of the folders listed so far (the root's included): a folder in use that names
    // one of them is a loop.
    std::unordered_set<uint32_t> m_folderClusters;
    uint64_t m_loopedFolders = 0;
    std::string m_firstLooped;      // the name of the first such folder
    uint64_t m_clearedFolders = 0;  // folders in use that end before entries that follow
    uint64_t m_firstCleared = 0;    // the first sector of the first of them
    bool m_rootEmpty = false;       // the root ends before its first entry
    bool m_holdUnanswered = false;
    std::vector<PendingFolder> m_held;
    UnansweredHold m_lastHold;
    uint64_t m_unreadableSectors = 0;
    std::pair<uint64_t, uint64_t> m_firstUnreadable;  // as the outermost device counts its sectors
    bool m_opened = false;
    bool m_bootUnconfirmed = false;  // no boot region checks and the two disagree
    bool m_bootFromBackup = false;   // the backup boot region is read
    std::string m_failureText;       // what a failure's end record says in words
    CSearchedPartitionInfo
        m_record;  // made when the volume is opened; the builder gets it, GetPartitions copies
};

// A new quick searcher with no builder; owned by the caller.
IQuickFileSystemSearchController* CreateExFatQuickSearch();
