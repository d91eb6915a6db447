#pragma once
// The NTFS member of the deep scan. It reads no partition table: every sector is looked at for an NTFS
// boot sector and for FILE records. Boot sectors (primary and backup copy) and runs of metafile
// records that start with "$MFT" ($MFT, $MFTMirr, ..., $Bitmap) each say where a volume would start
// for a cluster size; those hypotheses are merged into candidates, scored at the end, and for every
// candidate kept the FILE records seen inside it are read again and handed to the tree builder under
// the NTFS root (record 5). Orphans whose folder records are gone stay pending and reach the
// builder's lost-files folder.
//
// Restart pages of a $LogFile with the "$LogFile" record place volumes as well, and at the end each
// candidate counts the standard $AttrDef sectors and the $LogFile record pages inside its own
// $AttrDef and $LogFile records' runs: a full count adds to its score.
//
// INDX blocks are evidence too: a folder's record gives its $INDEX_ALLOCATION runs, and an INDX block
// whose first entry names that folder, found where the runs put its VCN, places the volume (the
// block and the folder record may be met in either order).
//
// Only compact summaries are held during the scan: the boot candidates, one entry per "$MFT" record,
// the runs of FILE record positions (sector, stride, count), the folders' index runs and one summary
// per INDX block. Besides, the FILE records themselves are kept as the pass reads them, up to
// kKeptRecordBytes (CKeptSectors): the records are listed from them at the end, so a disk that stops
// answering after the pass had read them still lists their files, and a healthy one is not asked for
// them twice; records past that amount are read again from the device.
//
// A disk that stalls: the sectors of a block that did not read whole and came as zeros (unreadable, or
// a read given up on at the timeout) are noted. Once the partitions are chosen, the record slots of
// their $MFT runs that lie there, the records seen there only in part and those whose read stalls
// while the partition is built are read again from the device after the others (a sector that failed
// is not asked again); a read that goes unanswered again is held and asked once more when the device
// answers, a few times at most and for as long as it answers. What never answers is listed from what
// it gave, as after a failed read, and the end note counts it. A $LogFile whose read goes unanswered
// while a partition is built is read again the same way; one that never answers is used as far as it
// was read.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "devices/CBadSectorMap.h"
#include "nodes/CKeptSectors.h"
#include "nodes/ICompleteFileSystemSearchController.h"
#include "nodes/UnansweredReads.h"
#include "ntfs/CNTFSAttrDefLocator.h"
#include "ntfs/CNTFSIndexReader.h"
#include "ntfs/CNTFSLogFileLocator.h"
#include "ntfs/CSearchedNTFSPartitionInfo.h"
#include "ntfs/NTFSDataRuns.h"

class CNTFSSearchController : public ICompleteFileSystemSearchController {
public:
    // Caps of the scan's lists; evidence beyond them is ignored.
    static constexpr size_t kMaxMftStreams = 500000;
    static constexpr size_t kMaxCandidates = 500000;
    static constexpr size_t kMaxRecordRuns = size_t{1} << 26;  // below 2^32: run indices fit 32 bits
    static constexpr size_t kMaxWeighedCandidates = 4096;
    static constexpr size_t kMaxIndexSummaries = 500000;
    static constexpr size_t kMaxIndexReaders = 500000;
    // $MFT streams whose records one partition lists (its own and earlier formats' ones).
    static constexpr size_t kMaxGroups = 64;
    // Of those, the first ones read their $LogFile (each held in memory while the partition is built).
    static constexpr size_t kMaxLogGroups = 4;
    // Sectors a recogniser may look at from its own sector on.
    static constexpr uint32_t kLookAheadSectors = 16;
    // Overlapping partitions that read one run of record positions; further ones leave it out.
    static constexpr uint8_t kMaxRunReads = 4;
    // FILE records kept as the pass reads them, at most (64 Ki records of 1 KiB).
    static constexpr uint64_t kKeptRecordBytes = uint64_t{64} << 20;
    // Runs of sectors not read whole that the pass notes, at most (further ones are not asked again).
    static constexpr uint64_t kMaxNotReadRuns = uint64_t{1} << 18;
    // Record slots a partition reads again after the pass, at most.
    static constexpr size_t kMaxHeldRecords = size_t{1} << 20;

    // One "$MFT" record seen, with what the metafile records after it said.
    struct MftStream {
        uint64_t recordSector = 0;
        NTFSRunEntryList runs;           // of its unnamed $DATA, sorted by VCN
        uint32_t sectorsPerCluster = 0;  // device sectors
        uint32_t recordSectors = 2;      // device sectors per record
        int64_t mirrorCluster = -1;      // first cluster of the $MFTMirr data, from the record after it
        int64_t bitmapBits = -1;         // clusters the $Bitmap record covers
        int64_t volumeClusters = -1;     // clusters of the volume, from the $BadClus record's "$Bad" stream
    };
    // FILE records at firstSector + stride x j, j < count.
    struct RecordRun {
        uint64_t firstSector = 0;
        uint64_t count = 0;
        uint32_t stride = 2;
    };

    CNTFSSearchController() = default;
    ~CNTFSSearchController() override = default;

    void SetTreeBuilder(IDirectoryTreeBuilder* builder) override { m_builder = builder; }
    // New copies of the kept candidates (the caller deletes them); nothing written when the array
    // cannot hold them all.
    uint64_t GetPartitions(CSearchedPartitionInfo** partitions, int32_t capacity) override;
    void SetDevice(IStorageDevice* device) override;
    void SetBlockSectors(uint32_t sectors) override { m_blockSectors = sectors; }
    // The scan's sink: a stop ends the wait for a device that does not answer.
    void SetProgress(IProgress* progress) override { m_progress = progress; }
    void BeginSearch() override;
    void EndSearch(uint32_t buildResults) override;
    void AnalyzeBlock(int64_t firstSector, int64_t sectorCount) override;
    // A note (kReasonNTFSDamagedMftRecord) when records whose header holds were met whose attributes
    // fail their checks or give no name to list them by (their files are missing), or files were
    // listed whose records give no data, or records asked again after the pass never answered.
    ResultCode GetEndNote(std::string* text) override;

    const std::vector<std::unique_ptr<CSearchedNTFSPartitionInfo>>& GetKept() const { return m_kept; }
    const std::vector<MftStream>& GetMftStreams() const { return m_mftStreams; }
    const std::vector<RecordRun>& GetRecordRuns() const { return m_recordRuns; }
    const std::multimap<uint64_t, CNTFSIndexRecordInfo>& GetIndexSummaries() const
    {
        return m_indexSummaries;
    }
    const std::multimap<int64_t, CNTFSIndexReader>& GetIndexReaders() const { return m_indexReaders; }

private:
    // (start sector, sectors per cluster): candidates with equal keys are one hypothesis.
    struct CandidateKey {
        uint64_t start;
        uint32_t spc;
    };
    struct CandidateOrder {
        using is_transparent = void;
        static CandidateKey KeyOf(const std::unique_ptr<CSearchedNTFSPartitionInfo>& c)
        {
            return {c->startSector, c->sectorsPerCluster};
        }
        static CandidateKey KeyOf(const CandidateKey& k) { return k; }
        template <typename A, typename B>
        bool operator()(const A& a, const B& b) const
        {
            const CandidateKey x = KeyOf(a), y = KeyOf(b);
            return x.start != y.start ? x.start < y.start : x.spc < y.spc;
        }
    };
    using CandidateSet = std::multiset<std::unique_ptr<CSearchedNTFSPartitionInfo>, CandidateOrder>;

    void AnalyzeSector(uint64_t s, const uint8_t* data, size_t avail);
    void HandleBootSector(uint64_t s, std::span<const uint8_t> sector);
    void HandleFileRecord(uint64_t s, std::span<const uint8_t> bytes);
    // Counts a record whose header holds but whose file cannot be listed (for the end note).
    void NoteDamagedRecord(uint64_t sector);
    // Keeps the sectors of the record at s (bytes as read: intact when m_pieceWhole, else with zeros
    // in the sectors that could not be read, which are not kept).
    void KeepRecord(uint64_t s, std::span<const uint8_t> bytes, size_t recordBytes);
    void AddRecordPosition(uint64_t s, uint32_t stride);
    // Merges a hypothesis of a locator into its equal candidates; inserts it when asked and none is.
    void Hypothesis(int64_t start, uint32_t spc, uint32_t set, uint32_t clear, bool insert);
    // Sectors per MFT record of the volume a candidate stands for.
    uint32_t RecordSectorsOf(const CSearchedNTFSPartitionInfo& c) const;
    void HandleIndexRecord(uint64_t s, std::span<const uint8_t> bytes);
    void AddDirectoryRecord(uint64_t s, std::span<const uint8_t> record);
    // The volume start the block and the folder's runs imply, merged into its equal candidates (the
    // IndexRecord bit and one more in evidenceB), at once or at the end when none exists yet.
    void AddIndexEvidence(const CNTFSIndexReader& reader, const CNTFSIndexRecordInfo& block);
    void FlushMftRun();
    // Notes the all-zero sectors of n sectors from first that did not read whole (some may be
    // sectors that could not be read, or gave no answer).
    void NoteSectorsNotRead(uint64_t first, const uint8_t* data, uint64_t n);
    // Whether a sector of [sector, sector + count) is one of those.
    bool TouchesNotRead(uint64_t sector, uint64_t count) const;
    // A record slot to read again: its first sector and its sectors.
    struct HeldSlot {
        uint64_t sector = 0;
        uint32_t stride = 2;
        bool operator<(const HeldSlot& o) const
        {
            return sector != o.sector ? sector < o.sector : stride < o.stride;
        }
        bool operator==(const HeldSlot& o) const { return sector == o.sector && stride == o.stride; }
    };
    // Appends the record slots of the stream's runs in [start, end) that touch a sector not read.
    void AddSlotsNotRead(const MftStream& m, uint64_t start, uint64_t end, std::vector<HeldSlot>* out) const;
    // Reads the slots again and hands each record to process: at once when its read answers or
    // fails; when it goes unanswered, once the device answers, a few times at most; what never
    // answers, as it was read last.
    void ReadHeldSlots(std::vector<HeldSlot> held,
                       const std::function<void(uint64_t, std::span<const uint8_t>, uint32_t)>& process);

    std::unique_ptr<CSearchedNTFSPartitionInfo> MakeCandidate(int64_t start, uint32_t spc,
                                                              uint32_t tag) const;
    // ORs set into every candidate equal to c; true when there was one.
    bool MergeEvidence(const CSearchedNTFSPartitionInfo& c, uint32_t set, uint32_t clear);
    CSearchedNTFSPartitionInfo* FindCandidate(uint64_t start, uint32_t spc);
    void InsertCandidate(std::unique_ptr<CSearchedNTFSPartitionInfo> c);

    void CandidatesFromMftStreams();
    const MftStream* StreamAt(uint64_t recordSector) const;
    void SelectPartitions();
    void BuildPartition(CSearchedNTFSPartitionInfo* p, uint16_t index);
    const MftStream* StreamOfPartition(const CSearchedNTFSPartitionInfo& p) const;
    // The streams whose "$MFT" record lies from the partition's start to its end.
    std::span<const MftStream> StreamsInside(const CSearchedPartitionInfo& p) const;
    // The first run from i on that fewer than kMaxRunReads partitions have read (m_recordRuns.size()
    // when none).
    size_t NextOpenRun(size_t i);
    bool StreamBelongsToPartition(const MftStream& m, const CSearchedNTFSPartitionInfo& p) const;

    IDirectoryTreeBuilder* m_builder = nullptr;
    IStorageDevice* m_device = nullptr;
    uint32_t m_blockSectors = 0;
    uint32_t m_sectorSize = 512;
    uint64_t m_deviceSectors = 0;
    std::vector<uint8_t> m_buffer;
    // The FILE records the pass read, before the device (what the partitions are built from).
    CKeptSectors m_passSectors{kKeptRecordBytes};
    // Whether the sectors being looked at were read whole (no zeros put in for unreadable ones).
    bool m_pieceWhole = true;

    CandidateSet m_candidates;
    std::vector<MftStream> m_mftStreams;  // sorted by record sector (found in ascending order)
    std::vector<RecordRun> m_recordRuns;
    std::multimap<uint64_t, CNTFSIndexRecordInfo> m_indexSummaries;  // by owner record
    std::multimap<int64_t, CNTFSIndexReader> m_indexReaders;         // by folder record number
    // INDX evidence for hypotheses no candidate stood for yet: (start, sectors per cluster) -> blocks.
    std::map<std::pair<uint64_t, uint32_t>, uint64_t> m_pendingIndexEvidence;

    // The open run of metafile records.
    bool m_runOpen = false;
    MftStream m_current;
    uint64_t m_lastRunSector = 0;

    std::unique_ptr<CNTFSAttrDefLocator> m_attrDef;
    std::unique_ptr<CNTFSLogFileLocator> m_logLocator;

    std::vector<std::unique_ptr<CSearchedNTFSPartitionInfo>> m_kept;
    // While the partitions are built: how many read each record run, the next run not yet read
    // kMaxRunReads times (a run that was points further on), and the log bytes left to read.
    std::vector<uint8_t> m_runReads;
    std::vector<uint32_t> m_nextRun;
    uint64_t m_logBudget = 0;
    bool m_rootAdded = false;
    // Records met that could not be listed (see GetEndNote), and the sector of the first.
    uint64_t m_damagedRecords = 0;
    uint64_t m_firstDamagedSector = 0;
    uint64_t m_noDataRecords = 0;  // files listed whose record gives no data (copies marked)
    uint64_t m_firstNoDataSector = 0;
    uint64_t m_markedWithoutBitmap = 0;  // deleted files marked for a $Bitmap that could not be read
    IProgress* m_progress = nullptr;
    // Sectors of blocks that did not read whole that came as zeros (see NoteSectorsNotRead).
    CBadSectorMap m_notRead;
    uint64_t m_notReadRuns = 0;
    UnansweredHold m_lastHold;
    // The device gave no answer within the wait: nothing more is waited for in this scan.
    bool m_deviceSilent = false;
    // Records whose reads were asked again and never answered, and the sector of the first.
    uint64_t m_unansweredRecords = 0;
    uint64_t m_firstUnansweredSector = 0;
};

// A new deep-scan searcher for NTFS; owned by the caller.
ICompleteFileSystemSearchController* CreateNTFSSearchController();
