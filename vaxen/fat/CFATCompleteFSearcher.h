#pragma once
// The FAT member of the deep scan. Every sector is looked at for three kinds of FAT evidence: boot
// sectors, the first sector of a FAT copy and directory clusters. From them it forms candidate
// volumes, keeps the plausible ones and, at the end, lists each kept volume's files by scanning
// every directory cluster it saw (not only those reachable from the root), so folders whose
// parents are gone still appear, as rebuilt folders named "DIR<n>".
//
// What the lists are built from is kept while the pass reads it: the sectors between each boot
// sector's reserved area and its data (the FATs, and a FAT16 root folder), and every folder cluster
// (from the first sector that looks like one to the end of its cluster, where a boot sector gives the
// cluster size). So a disk that stops answering after the pass had read them still lists them, and a
// healthy one is not asked for them twice. Memory is bounded (CKeptSectors); what is not kept is read
// from the device as before.

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <vector>

#include "fat/CFATSearchedPartitionInfo.h"
#include "nodes/CKeptSectors.h"
#include "nodes/ICompleteFileSystemSearchController.h"

class CFATBootSector;
class CFATPartitionSearch;
class IDirectoryTreeBuilder;
class IStorageDevice;

// What IsFATDirectoryCluster makes of a buffer.
enum class FATDirectoryClusterKind { kNone = 0, kLaterCluster = 1, kFirstCluster = 2 };

// Classifies a buffer: a directory's first cluster ("." then ".." entries, with their clusters), a
// later cluster of a directory (valid entries up to the end or to an empty entry), or neither.
// Two neighbouring live entries naming one first cluster of 2 or more rule a buffer out.
FATDirectoryClusterKind IsFATDirectoryCluster(std::span<const uint8_t> buffer, uint32_t* dotCluster,
                                              uint32_t* dotDotCluster);

class CFATCompleteFSearcher : public ICompleteFileSystemSearchController {
public:
    static constexpr uint32_t kNotFirstCluster = 0xFFFFFFFF;

    // A sector that holds directory entries: the "." and ".." clusters of a directory's first
    // cluster, kNotFirstCluster for both on a later cluster.
    struct DirectoryCluster {
        uint32_t dot = kNotFirstCluster;
        uint32_t dotDot = kNotFirstCluster;
    };

    CFATCompleteFSearcher() = default;
    ~CFATCompleteFSearcher() override;
    CFATCompleteFSearcher(const CFATCompleteFSearcher&) = delete;
    CFATCompleteFSearcher& operator=(const CFATCompleteFSearcher&) = delete;

    void SetTreeBuilder(IDirectoryTreeBuilder* builder) override { m_builder = builder; }
    // The number of kept volumes; copies of them when the array holds that many.
    uint64_t GetPartitions(CSearchedPartitionInfo** partitions, int32_t capacity) override;
    void SetDevice(IStorageDevice* device) override;
    void SetBlockSectors(uint32_t sectors) override { m_blockSectors = sectors; }
    void BeginSearch() override;
    void EndSearch(uint32_t buildResults) override;
    void AnalyzeBlock(int64_t firstSector, int64_t sectorCount) override;
    void SetRawHitMap(RawHitMap* hits) override { m_rawHits = hits; }

    // Keeps the candidates with enough evidence, scores them and moves them to the results.
    void ConsolidateCandidates(std::vector<CFATSearchedPartitionInfo*>* results);

    // Test access.
    const std::vector<CFATSearchedPartitionInfo*>& GetResults() const { return m_results; }
    size_t GetCandidateCount() const { return m_candidates.size(); }
    void AnalyzeSector(int64_t sector, std::span<const uint8_t> bytes);
    const CKeptSectors& GetKeptSectors() const { return m_kept; }

    // Sectors of the volumes' tables (FATs and FAT16 root folders) kept at most; folders get the rest
    // of the kept sectors' budget.
    static constexpr uint64_t kKeptTableBytes = uint64_t{64} << 20;
    // Boot sectors whose layout guides what is kept; later ones are not followed.
    static constexpr size_t kKeptLayouts = 16;

private:
    bool AddBootSectorCandidate(int64_t sector, std::span<const uint8_t> bytes);
    std::unique_ptr<CFATSearchedPartitionInfo> MakeBootCandidate(int64_t bootSector,
                                                                 const CFATBootSector& boot, bool primary);
    void EnterBootCandidate(std::unique_ptr<CFATSearchedPartitionInfo> candidate);
    void AddFATStartEvidence(int64_t sector);
    void AddDirectoryEvidence(int64_t sector, uint32_t dotCluster);
    std::unique_ptr<CFATSearchedPartitionInfo> MakeDirectoryCandidate(int64_t sector, uint32_t dotCluster,
                                                                      uint32_t k);
    void BuildPartition(CFATSearchedPartitionInfo* record);
    void BuildLostDirectories(CFATPartitionSearch& search, CFATSearchedPartitionInfo* record);
    // Where a boot candidate says its tables and its data lie, for what the pass keeps.
    struct KeptLayout {
        uint64_t tablesFirst = 0;  // the first FAT's first sector
        uint64_t dataFirst = 0;    // cluster 2's first sector (the end of the tables)
        uint64_t end = 0;          // past the volume's last sector
        uint32_t sectorsPerCluster = 0;
    };
    void NoteKeptLayout(const CFATSearchedPartitionInfo& candidate);
    // Keeps the table sectors of [first, first + count) (bytes: as read, intact when whole is set,
    // otherwise with zeros in the sectors that could not be read).
    void KeepTableSectors(int64_t first, int64_t count, const uint8_t* bytes, bool whole);
    void KeepSector(int64_t sector, const uint8_t* bytes, bool whole);

    IStorageDevice* m_device = nullptr;
    // What the lists are read from after the pass: the kept sectors before the device.
    CKeptSectors m_kept;
    std::vector<KeptLayout> m_keptLayouts;
    uint64_t m_keptTableSectors = 0;
    // Sectors before it that lie in a folder cluster met are kept.
    int64_t m_keepFolderUntil = 0;
    IDirectoryTreeBuilder* m_builder = nullptr;
    uint32_t m_blockSectors = 0;
    uint32_t m_sectorSize = 512;
    RawHitMap* m_rawHits = nullptr;
    std::vector<CFATSearchedPartitionInfo*> m_results;  // owned
    std::multimap<int64_t, std::unique_ptr<CFATSearchedPartitionInfo>> m_candidates;
    std::multimap<int64_t, CFATSearchedPartitionInfo*> m_fatPositions;
    std::map<int64_t, DirectoryCluster> m_directoryClusters;
    std::vector<uint8_t> m_block;
    // The number of the scan's next rebuilt folder ("DIR<n>").
    uint32_t m_lostDirectoryNumber = 0;
};

// A new complete searcher with no device (sector size 512); owned by the caller.
ICompleteFileSystemSearchController* CreateFATCompleteFSearcher();
