#pragma once
// The signature carver's complete searcher (RAW, 34). The deep scan hands it every
// block of the device in order; for each sector it asks the analyser registry which
// analyser recognises the start of a file, creates a tracker for the candidate,
// feeds the trackers that follow their files sector by sector, lets analysers walk
// the candidates whose end needs a look ahead, and files every finished file in the
// tree "(RAW Files)" (34) or, with a group from its metadata, "(Label RAW Files)" (36).
//
// Header checks and trackers read the sectors in place in a double buffer (the
// previous block, then the current one, then 4096 spare bytes; see CRawBlockPair);
// walks read through a ring of the last 20 blocks (during a deep scan and at its end), and a
// candidate whose walk the disk stops is listed with its end guessed. A walk stopped by sectors the
// disk did not answer (held or given up on at the timeout, not failed) is held instead and walked
// again at the end of the scan once the disk answers, a few times at most (UnansweredReads.h). One
// RAW scan at a time: the registry's set 0, the name counters and the window reader are
// process-wide.

#include <array>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <vector>

#include "carver/CRawBlockPair.h"
#include "carver/CRawCategoryGroup.h"
#include "carver/CZeroSectorRuns.h"
#include "devices/CBadSectorMap.h"
#include "devices/CBufferStorageDevice.h"
#include "devices/CStorageDeviceWithCache.h"
#include "nodes/ICompleteFileSystemSearchController.h"
#include "nodes/UnansweredReads.h"
#include "raw/RawScanContext.h"

class CRawAnalyserRegistry;
class CRawFileInfo;
class IRawFileAnalyser;

class CRAWSearchController final : public ICompleteFileSystemSearchController {
public:
    static constexpr uint32_t kMaxActiveTrackers = 32;
    // What a scan keeps grows with the candidates it makes (each a tracker, a hit, mostly a carved
    // file), so they are budgeted: up to any sector, kCandidateFloor and one for every
    // kBytesPerCandidate bytes scanned. Disks of real files stay far below it (their files are
    // larger, and the floor takes a dense start); a disk of repeated headers reaches it, and its
    // further headers are left out (noted once in the log) while the allowance regrows, so the
    // real files after such a stretch are found again.
    static constexpr uint64_t kCandidateFloor = 65536;
    static constexpr uint64_t kBytesPerCandidate = 8192;
    // The look-back ring: the last 20 blocks, but no more than kWindowBytes of them (3 blocks of
    // a deep scan's 4 MiB), so that a deep scan stays within 64 MiB; walks that reach past the
    // ring read the device through the read-ahead cache.
    static constexpr uint32_t kWindowBlocks = 20;
    static constexpr size_t kWindowBytes = size_t{12} << 20;
    static uint32_t WindowBlocks(size_t blockBytes);
    static constexpr uint32_t kSpareBytes = 4096;
    // The window reader's buffer and the spare bytes hold sectors of at most this size.
    static constexpr uint32_t kMaxSectorSize = 4096;
    // A file whose stated extent ends in at least this many bytes of zero sectors, more than half
    // of it, was not written whole there.
    static constexpr uint64_t kZeroTailFloor = 32768;
    // The last sectors of carved files read at the end of the scan to trim their zero tails: read in
    // ascending order, those within this many sectors of the first in one request.
    static constexpr uint32_t kTrimReadSectors = 128;

    CRAWSearchController();
    ~CRAWSearchController() override;

    void SetTreeBuilder(IDirectoryTreeBuilder* builder) override { m_builder = builder; }
    uint64_t GetPartitions(CSearchedPartitionInfo** partitions, int32_t capacity) override;
    void SetDevice(IStorageDevice* device) override
    {
        m_device = device;
        m_cache = dynamic_cast<CStorageDeviceWithCache*>(device);
    }
    void SetBlockSectors(uint32_t sectors) override { m_blockSectors = sectors; }
    void BeginSearch() override;
    void EndSearch(uint32_t buildResults) override;
    void AnalyzeBlock(int64_t firstSector, int64_t sectorCount) override;
    void SetProgress(IProgress* progress) override;
    void SetBitArray(CBitArray* bits) override { m_bits = bits; }
    void SetRawHitMap(RawHitMap* hits) override { m_hits = hits; }
    CBitArray* GetBitArray() override { return m_bits; }
    // Candidates created and not settled yet (tracked, waiting for a walk).
    size_t GetOpenCandidateCount() const { return m_openStarts.size(); }
    // Candidates made, and sectors not looked at for headers because the budget was spent, in this
    // scan.
    uint64_t GetCandidateCount() const { return m_candidates; }
    uint64_t GetLeftOutCount() const { return m_leftOut; }

    // The group of a type's category (made on first use); null for type ids without one.
    CRawCategoryGroup* GetCategoryGroup(uint32_t typeId);
    // Files one finished candidate in its tree; false when it was not placed.
    bool AddCarvedFile(CRawCategoryGroup* group, CRawFileInfo* info, uint16_t flags, int32_t category,
                       uint64_t nodeId);

private:
    IRawFileAnalyser* MatchAnalyser(std::span<const uint8_t> sector, CRawFileInfo* scratch, int64_t s,
                                    const RawScanContext& context);
    IRawFileAnalyser* TryKeyed(IRawFileAnalyser* analyser, std::span<const uint8_t> sector,
                               CRawFileInfo* scratch, int64_t s, const RawScanContext& context);
    CRawFileInfo* CreateTracker(const CRawFileInfo& scratch, int64_t s, IRawFileAnalyser* analyser);
    void QueueTracker(CRawFileInfo* tracker, std::span<const uint8_t> sector, int64_t s);
    void FeedActiveTrackers(std::span<const uint8_t> sector, CRawFileInfo* newTracker, int64_t s,
                            RawScanContext* context);
    // Files the candidate when its type has a group; true when it had one.
    bool Carve(CRawFileInfo* info);
    // Held files and the files whose end was not found, each cut where a later carved file starts
    // inside it, made last.
    void CarveGuessedEnds();
    // True when a file carved with this end may hold the start of another file not yet settled:
    // it is then held until the end of the scan.
    bool MayHoldLaterStart(int64_t startSector, int64_t endSector) const;
    // Whether the candidates made so far leave room for one at sector s.
    bool WithinBudget(int64_t s) const;
    void ResolveDeferred(int64_t blockSectors);
    // A candidate whose walk met sectors the disk did not answer, held to be walked again.
    struct HeldWalk {
        CRawFileInfo* candidate = nullptr;     // owned; as its last walk left it
        std::unique_ptr<CRawFileInfo> before;  // its fields before it was walked
        bool needsSuccess = false;
        bool sized = false;  // that walk gave it a size (else FileUnsettled from:)
        uint64_t unreadableFrom = 0;
    };
    // Walks a candidate whose end needs a look ahead through device and files it: at the end its
    // walk found (marked when that end lies at sectors the disk did not give), or, when
    // the walk stopped at sectors the disk could not give, as FileUnsettled does. A walk that ends
    // in its own bytes without an end (no such file there) files nothing. needsSuccess: only a walk
    // that says it succeeded gives a size. known: the sectors device hands out as zeros (the
    // ring's unreadable ones), null when a failed read says so itself. With mayHold, a walk that
    // the disk stopped where it did not answer files nothing: the candidate joins m_walksHeld (which
    // owns it then) and true is returned.
    bool WalkAndCarve(CRawFileInfo* candidate, IStorageDevice* device, const CBadSectorMap* known,
                      bool needsSuccess, bool mayHold);
    // Whether a walk that could not have the sectors lost met the disk not answering: a read of it
    // given up on at the timeout or refused while the disk held reads, or a sector the deep scan's
    // cache knows gave no answer (not one that failed).
    bool MetUnanswered(const CBadSectorMap& lost, uint64_t stallsBefore) const;
    // The held walks, once the disk answers, walked again through the device (not the ring, which
    // holds what the scan could read then), a round at a time: a round ends at the first walk held
    // again. A disk that does not answer (AwaitDeviceAnswer: until the oldest read it holds has
    // waited kLastHoldWindows silence windows, then a window for each round), or kAskAgainRounds
    // rounds, leave the rest filed as their last walk left them (FileHeld).
    void WalkHeldAgain();
    void FileHeld(const HeldWalk& held);
    // Files a candidate whose end could not be settled (the disk stopped its walk, or the scan was
    // stopped first) with its end guessed: from its start up to the first sector after it the disk
    // could not give (unreadableFrom, or one the scan met) or the end of what the scan looked at;
    // the files with guessed ends are then cut at the next carved start and at zero sectors.
    void FileUnsettled(CRawFileInfo* candidate, uint64_t unreadableFrom);
    void RemovePending(CRawFileInfo* tracker);
    // Deletes a candidate whose course is run (carved, given up or dropped).
    void Settle(CRawFileInfo* candidate);
    // Cuts the file where the next file starts, when it runs past that start; its end is then a guess.
    void CutAt(CRawFileInfo* info, int64_t nextStart) const;
    // What the scan saw of a file's extent, once it has looked at every sector of it and the one
    // after it: a file that holds or stops at unreadable sectors is marked; one whose end is a
    // guess ends where zero sectors begin; one whose stated extent ends mostly in zero sectors was
    // not written whole there and ends where they begin. True when the zero bytes at the end of its
    // last sector are to be trimmed (TrimZeroTails).
    bool CheckExtent(CRawFileInfo* info);
    // A file listed unmarked adds its size to the bytes listed so far; one that would take them past
    // the device's size is marked.
    void BoundListedBytes(CRawFileInfo* info);
    // The zero bytes at the end of a guessed file's last sector are no part of it. The last sectors
    // come from what the scan knows where it can (a sector of a zero run, one the look-back ring
    // holds); the others are read from the device in ascending order, nearby ones in one request.
    void TrimZeroTails(std::span<CRawFileInfo* const> files);
    void DeleteCandidates();

    std::map<int32_t, std::unique_ptr<CRawCategoryGroup>> m_groups;
    IStorageDevice* m_device = nullptr;
    CStorageDeviceWithCache* m_cache = nullptr;  // m_device, when it is the deep scan's cache
    uint32_t m_blockSectors = 0;
    IDirectoryTreeBuilder* m_builder = nullptr;
    CBufferStorageDevice m_window;
    std::list<CRawFileInfo*> m_pending;   // owned
    std::list<CRawFileInfo*> m_deferred;  // owned
    std::vector<HeldWalk> m_walksHeld;    // in the order they were held
    UnansweredHold m_lastHold;            // when a walk was last held
    IProgress* m_progress = nullptr;
    std::vector<std::unique_ptr<CRawFileInfo>> m_guessed;  // files whose end was not found
    // Files whose end was found and that may run on into a file that starts inside them, or whose
    // extent (or the sector after it) the scan has not looked at yet.
    std::vector<std::unique_ptr<CRawFileInfo>> m_held;
    // First sector of every carved file -> its last sector when its analyser found its end, -1 when
    // the end was guessed.
    std::map<int64_t, int64_t> m_carvedStarts;
    // The start sectors of the carved JPEG pictures among them (a picture may hold one whole).
    std::set<int64_t> m_carvedJpegStarts;
    // The start sectors of the carved pictures among them (a document may hold one in pieces).
    std::set<int64_t> m_carvedPictureStarts;
    uint64_t m_listedBytes = 0;           // the sizes of the files listed unmarked so far
    CZeroSectorRuns m_zeroRuns;           // the all-zero sectors looked at
    CBadSectorMap m_bad;                  // the unreadable sectors the deep scan's cache met so far
    std::multiset<int64_t> m_openStarts;  // first sector of every candidate not settled yet
    int64_t m_scannedEnd = 0;             // the sectors before it have been looked at
    uint64_t m_candidates = 0;            // trackers made this scan
    uint64_t m_leftOut = 0;               // sectors not looked at for headers: no budget left
    RawHitMap* m_hits = nullptr;
    CRawBlockPair m_blocks;  // the previous block, the current one, the spare bytes
    // The registry's set 0 as the scan uses it: asked of every sector, so held here (the set
    // is rebuilt only between scans) and the keyless analysers in an array.
    const CRawAnalyserRegistry* m_registry = nullptr;
    std::vector<IRawFileAnalyser*> m_keyless;
    CBitArray* m_bits = nullptr;
    uint32_t m_sectorSize = 512;
    std::array<CRawFileInfo*, kMaxActiveTrackers> m_active{};
    uint32_t m_activeCount = 0;
    int64_t m_lastBlockEnd = -1;        // where the previous block ended: the first half is that block
    uint64_t m_blocksNotReadWhole = 0;  // blocks carved with zeros in place of unreadable sectors
    bool m_searching = false;
};

ICompleteFileSystemSearchController* CreateRAWSearchController();
