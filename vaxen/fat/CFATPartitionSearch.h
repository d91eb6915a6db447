#pragma once
// The walk of one FAT volume: its layout, its allocation table, and the state
// shared by every directory scanner it makes (the map of directories by first
// cluster and the set of clusters already read as directory), so each cluster
// is read as a directory at most once per volume.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/ResultCode.h"
#include "nodes/RawHitMap.h"
#include "nodes/UnansweredReads.h"

class CFATFileNode;
class CFATFileProperties;
class CFATSearchedPartitionInfo;
class IDirectoryTreeBuilder;
class IFATTable;
class IProgress;
class IStorageDevice;

// Where the volume's parts lie, all sectors absolute on the device.
struct FATPartitionLayout {
    uint32_t fileSystemType = 0;  // FileSystemType: kFileSystemFAT16 or kFileSystemFAT32
    uint64_t volumeStartSector = 0;
    uint32_t sectorsPerCluster = 0;
    uint64_t fat16RootStart = 0;    // FAT16: the fixed root directory
    uint32_t fat16RootSectors = 0;  // FAT16: its length
    uint32_t fat32RootCluster = 0;  // FAT32: first cluster of the root directory
    bool hasRoot = true;            // false for a volume rebuilt from directory clusters alone
    uint64_t firstDataSector = 0;   // the sector of cluster 2
    uint64_t sectorCount = 0;       // length of the volume
};

// The id of the stand-in folder whose entries lie in a directory cluster no folder claims.
constexpr uint64_t kFATUnknownFolder = 0xFFFFFFFF;

// Ids of empty files start here, above every cluster number.
constexpr uint64_t kFATFirstCounterId = 0x100000000ULL;

// Results of the walk (module FAT).
constexpr ResultCode kFATResultRootFailed = 0x10A008E00000001ULL;
constexpr ResultCode kFATResultStopped = 0x10A00980000000DULL;
// A walk that finished but could not read some directory clusters answers a note
// (not a failure) with this reason; the entries that could be read are listed.
constexpr uint32_t kReasonFATUnreadableDirectory = 0xa01;
// The same when a live folder's entry names a cluster that holds no folder (its "." and ".." are not
// there): the table or the boot sector is damaged, and the folder's files are not listed.
constexpr uint32_t kReasonFATMisplacedDirectory = 0xa02;

class CFATPartitionSearch {
public:
    // None of the pointers is owned; builder and progress may be null. The
    // record, the device and the table must outlive the search.
    CFATPartitionSearch(IDirectoryTreeBuilder* builder, IProgress* progress,
                        CFATSearchedPartitionInfo* record, IStorageDevice* device,
                        const FATPartitionLayout& layout, IFATTable* table);
    ~CFATPartitionSearch();
    CFATPartitionSearch(const CFATPartitionSearch&) = delete;
    CFATPartitionSearch& operator=(const CFATPartitionSearch&) = delete;

    // Walks the whole volume from its root, breadth first, handing every live
    // and deleted entry to the builder: 0, kFATResultRootFailed when the root
    // cannot be read or is not a directory, kFATResultStopped when the progress
    // sink asked to stop.
    ResultCode Search();

    // The complete search's map of carved file starts, consulted by the FAT32
    // start-cluster recovery in its complete mode; not owned.
    void SetRawHitMap(const RawHitMap* map) { m_rawHitMap = map; }
    const RawHitMap* GetRawHitMap() const { return m_rawHitMap; }

    IDirectoryTreeBuilder* GetTreeBuilder() const { return m_builder; }
    IProgress* GetProgress() const { return m_progress; }
    CFATSearchedPartitionInfo* GetRecord() const { return m_record; }
    IStorageDevice* GetDevice() const { return m_device; }
    const FATPartitionLayout& GetLayout() const { return m_layout; }
    IFATTable* GetTable() const { return m_table; }
    uint32_t GetSectorSize() const { return m_sectorSize; }

    // First directory node seen for a first cluster.
    std::map<uint32_t, CFATFileNode*>& GetDirectoryMap() { return m_directories; }
    // Every cluster a directory read has consumed.
    std::unordered_set<uint32_t>& GetVisitedClusters() { return m_visited; }

    // Ids for empty files: the next value of the counter.
    uint64_t NextCounterId() { return m_nodeIdCounter++; }
    void ResetCounterIds() { m_nodeIdCounter = kFATFirstCounterId; }

    // Folders rebuilt from their own first cluster under a made-up name, not yet handed to the
    // builder (the caller hands them over, or keeps them, and then forgets them here). An entry of
    // the folder their ".." names, met meanwhile, gives such a folder its name and times instead of
    // becoming a second node of the same folder.
    void HoldUnnamedFolder(CFATFileNode* node) { m_heldFolders[node] = kMadeUpName; }
    void ForgetHeldFolders() { m_heldFolders.clear(); }
    // True when node is a held folder: the entry (its properties, found in the folder of id parent;
    // deleted: its own first byte marks it deleted) names it and makes no node of its own. It gives
    // node its name and times when it lies in the folder node's ".." names, or when it is live and
    // lies in a cluster no folder claims (kFATUnknownFolder); a deleted entry's name gives way to a
    // live one's, never the other way.
    bool NameHeldFolder(CFATFileNode* node, uint64_t parent, CFATFileProperties* entry, bool deleted);

    // A node made while no builder is set is kept here and freed with the search.
    void KeepUnownedNode(CFATFileNode* node);

    // A directory segment from cluster that could not be read: logged and counted,
    // never parsed.
    void NoteUnreadableDirectory(uint32_t cluster);
    uint64_t GetUnreadableDirectoryCount() const { return m_unreadableDirectories; }
    // A directory cluster whose read went unanswered (the device was silent or slow past the read
    // timeout, not a sector that failed) while the walk runs: asked again once the device answers
    // (Search), and only noted unreadable when it never does. whole: the cluster is the first of
    // the folder node (null: the root), which was not read at all and is read again whole; else the
    // folder was read but for this cluster, which is read again alone.
    bool HoldsUnansweredDirectories() const { return m_holdUnanswered; }
    void HoldUnansweredDirectory(CFATFileNode* node, uint32_t cluster, bool whole);
    // A live folder's entry names cluster, which does not begin with "." and "..".
    void NoteMisplacedDirectory(uint32_t cluster);
    uint64_t GetMisplacedDirectoryCount() const { return m_misplacedDirectories; }
    // What the walk's note says in words when a folder was not where its entry says (empty
    // otherwise: unreadable clusters alone are told by the note's reason).
    std::string DescribeNote() const;

private:
    IDirectoryTreeBuilder* m_builder;
    IProgress* m_progress;
    CFATSearchedPartitionInfo* m_record;
    IStorageDevice* m_device;
    FATPartitionLayout m_layout;
    IFATTable* m_table;
    uint32_t m_sectorSize = 512;
    const RawHitMap* m_rawHitMap = nullptr;
    std::map<uint32_t, CFATFileNode*> m_directories;
    std::unordered_set<uint32_t> m_visited;
    uint64_t m_nodeIdCounter = kFATFirstCounterId;
    std::vector<CFATFileNode*> m_unowned;
    // Where a held folder's name comes from.
    enum : uint8_t { kMadeUpName = 0, kNamedByDeletedEntry = 1, kNamedByLiveEntry = 2 };
    std::unordered_map<CFATFileNode*, uint8_t> m_heldFolders;
    uint64_t m_unreadableDirectories = 0;
    uint64_t m_misplacedDirectories = 0;

    // Directory clusters whose reads went unanswered, held for the device's answer.
    struct HeldDirectory {
        CFATFileNode* node = nullptr;  // null: the root
        uint32_t cluster = 0;
        bool whole = false;
    };
    bool m_holdUnanswered = false;
    std::vector<HeldDirectory> m_held;
    UnansweredHold m_lastHold;
};
