#pragma once
// The reasoning half of the exFAT deep scan. It receives, in device order, boot sectors, FAT starts,
// up-case table starts and closed folder runs, forms partition candidates (each a hypothesis that
// the cluster heap starts at sector H with clusters of P sectors), scores hypotheses by checking
// that the sub-folders one run names are found as runs exactly where the hypothesis puts them, and
// at the end selects the partitions to report and builds their file trees.

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "exfat/ExFatDirectoryRun.h"
#include "exfat/ExFatVolumeGeometry.h"

struct CExFatBootSector;
class CExFatFileNode;

enum ExFatCandidateEvidence : uint32_t {
    kExFatMainBoot = 0x80000000,
    kExFatBackupBoot = 0x40000000,
    kExFatRootFolder = 0x10000000,
    kExFatFolderPairing = 0x08000000,
    kExFatSingleRun = 0x02000000,
    // A boot sector whose region fails its checksum, with no backup that checks after it: weaker than
    // any folder evidence, and its files are marked unless the root folder lies where it says.
    kExFatUncheckedBoot = 0x01000000,
    kExFatFirstFatFound = 1,
    kExFatSecondFatFound = 2,
};

struct ExFatVolumeCandidate {
    ExFatVolumeGeometry geometry;  // heapStart = H, sectorsPerCluster = P
    uint32_t flags = 0;
    uint32_t numberOfFats = 0;
    uint32_t fatLength = 0;
    uint64_t fatOffset = 0;
    std::set<ExFatDirectoryRun*> attached;
    std::vector<int64_t> aligned;         // first sectors of cluster-aligned runs inside it
    std::vector<int64_t> unaligned;       // of runs inside it that are not cluster-aligned
    std::map<int64_t, uint32_t> claimed;  // run first sector -> score

    int64_t H() const { return static_cast<int64_t>(geometry.heapStart); }
    uint32_t P() const { return geometry.sectorsPerCluster; }
    // R lies inside the candidate's heap, past its first two clusters.
    bool Contains(const ExFatDirectoryRun& run) const;
};

class CExFatPartitionBuilder {
public:
    using Key = std::pair<int64_t, uint32_t>;  // (H, P)

    // Bounds on the work of garbage input.
    static constexpr size_t kMaxCandidates = 1025;
    static constexpr size_t kCandidatesAfterCut = 512;
    static constexpr size_t kBacklogRuns = 2176;
    static constexpr int64_t kLagSectors = 0x2000000;
    static constexpr uint32_t kMaxLayoutRootClusters = 64;
    // Root folders with the same entries, each within the span after the one before, that propose
    // candidates; the later ones in the row do not.
    static constexpr uint32_t kMaxSameRootFolders = 16;
    static constexpr int64_t kSameRootFolderSpan = 1024;
    static constexpr size_t kMaxRootFolderKeys = 1u << 20;
    // What the runs of a scan may hold, whatever the disk holds: entry sets and runs together (about
    // 100 bytes each, so some 100 MiB). From the first run beyond it on, runs are not kept: their
    // files are not reported and the scan says where it was cut.
    static constexpr uint64_t kMaxHeldEntries = uint64_t{1} << 20;

    void Init(uint32_t sectorSize, uint64_t deviceSectors);
    // A boot sector whose region checks (checked), or not. A checked one 12 sectors after a damaged
    // one (mainDamaged: a sector named exFAT whose region does not check) is that volume's backup:
    // the volume starts at the damaged one, with the backup's geometry.
    void AddBootSector(int64_t sector, const CExFatBootSector& boot, bool checked = true,
                       bool mainDamaged = false);
    void AddFatStart(int64_t sector);
    void AddUpcaseStart(int64_t sector);
    // Takes the run; previousKey / nextKey are first sectors of runs of the same folder (-1: none).
    void AddDirectoryRun(std::unique_ptr<ExFatDirectoryRun> run, int64_t previousKey, int64_t nextKey);
    void OnSectorDone(int64_t sector);
    // Processes what is queued, keeps the consistent candidates and moves the selected ones out.
    void BuildPartitions(std::vector<std::unique_ptr<ExFatVolumeCandidate>>* output);
    // The nodes of a selected candidate, with ids and parent ids set (FAT map opened by the caller).
    std::vector<CExFatFileNode*> BuildTree(ExFatVolumeCandidate& candidate);
    // The run at the candidate's root folder, or null.
    const ExFatDirectoryRun* RootRunOf(const ExFatVolumeCandidate& candidate) const;
    void Reset();

    size_t GetCandidateCount() const { return m_candidates.size(); }
    // The budget in entries (kMaxHeldEntries unless set; tests set small ones).
    void SetEntryBudget(uint64_t entries) { m_entryBudget = entries; }
    // Once a run did not fit the budget, no later run is taken: the first sector of that run, -1
    // while the budget lasts.
    int64_t GetCutSector() const { return m_cutSector; }
    const std::vector<ExFatVolumeCandidate*>& GetCandidateList()
    {
        EnsureSorted();
        return m_list;
    }
    ExFatVolumeCandidate* FindCandidate(int64_t h, uint32_t p);

private:
    ExFatDirectoryRun* FindRunBySector(int64_t sector) const;
    void ProcessNextRun();
    uint64_t TryCandidateGeometry(ExFatDirectoryRun* start, int64_t h, uint32_t p,
                                  std::vector<ExFatDirectoryRun*>* found, uint64_t minimum);
    bool CheckRunClusters(ExFatDirectoryRun* run, std::map<uint32_t, uint32_t>* claimed,
                          uint64_t clusterBytes) const;
    bool MatchExistingCandidates(ExFatDirectoryRun* run);
    void PairRuns(ExFatDirectoryRun* a, ExFatDirectoryRun* b, uint64_t minimum);
    void AddRootCandidatesFromUpcase(ExFatDirectoryRun* root);
    void AddRootCandidatesFromLayout(ExFatDirectoryRun* root);
    bool AddRootCandidate(int64_t h, uint32_t p, uint32_t clusters, uint32_t rootCluster,
                          std::vector<std::unique_ptr<ExFatVolumeCandidate>>* list);
    void RegisterCandidates(std::vector<std::unique_ptr<ExFatVolumeCandidate>>* list,
                            ExFatDirectoryRun* root);
    void AttachRun(ExFatVolumeCandidate* candidate, ExFatDirectoryRun* run, bool claim, uint32_t score = 1);
    void Insert(std::unique_ptr<ExFatVolumeCandidate> candidate);
    void Remove(ExFatVolumeCandidate* candidate);
    // Removes them all in one pass over the lists (each alone would pass over them once).
    void Remove(std::vector<ExFatVolumeCandidate*> candidates);
    void SortCandidates();
    void EnsureSorted();
    void Consolidate();
    void SelectPartitions(std::vector<std::unique_ptr<ExFatVolumeCandidate>>* output);
    void BuildNodes(ExFatVolumeCandidate& c, const std::vector<ExFatSetEntry>& sets, uint64_t parent,
                    std::vector<CExFatFileNode*>* out, std::map<uint64_t, uint64_t>* folderSectors);

    uint32_t m_sectorSize = 512;
    uint64_t m_deviceSectors = 0;
    std::vector<std::unique_ptr<ExFatDirectoryRun>> m_runs;  // ascending first sector; also the queue
    std::vector<int64_t> m_runStarts;                        // their first sectors
    size_t m_nextRun = 0;
    int64_t m_lastRunEnd = 0;
    std::map<Key, std::unique_ptr<ExFatVolumeCandidate>> m_candidates;  // the live ones, by (H, P)
    std::set<Key> m_tried;
    std::vector<ExFatVolumeCandidate*> m_list;  // evidence order (once EnsureSorted ran)
    bool m_unsorted = false;
    std::vector<ExFatVolumeCandidate*> m_kept;
    std::vector<int64_t> m_upcaseStarts;
    struct SameRootFolders {
        int64_t lastSector = -1;
        uint32_t inRow = 0;
    };
    std::unordered_map<uint64_t, SameRootFolders> m_rootFolders;  // by what the root folders' entries say
    uint64_t m_heldEntries = 0;                                   // sets and runs kept
    int64_t m_cutSector = -1;
    uint64_t m_entryBudget = kMaxHeldEntries;
};
