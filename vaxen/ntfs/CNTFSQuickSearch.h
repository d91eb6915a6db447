#pragma once
// The quick scan of one NTFS volume: finds the MFT through the $MFT record's own $DATA runs (or the
// $MFTMirr copy), registers the root "(NTFS)" with root record 5, reads the whole MFT in batches of
// 128 sectors and turns every base FILE record - present or deleted, file or folder, metafiles
// excepted - into a CNTFSFileNode under the parent its $FILE_NAME names. It walks no directory index:
// deleted records whose index entries are gone are found the same way.
//
// Records are read in their real size (1024 to 4096 bytes) and must be whole device sectors; volumes
// whose clusters or records are not whole device sectors are refused. A deleted file whose data size
// reads 0 gets its runs and size back from the volume's $LogFile when the log holds them.
// A batch that cannot be read whole is read again record by record; a record that still cannot be
// read is skipped and counted, the walk goes on, and the search answers a note instead of 0 (its end
// record names the first such record and its sectors). A record whose read went unanswered (the
// device silent or slow past the read timeout, not a sector that failed) is held and read again once
// the device answers, after the walk: a few times at most; what never answers counts as unreadable.
// So is a record whose own read answered but a read of what it points at (its attribute list, its
// extension records) did not: what never answers, it is listed from as a failed read would be. A
// $MFT record that gives no answer is asked again before the walk, also when its copy answered (once
// it answers it is judged against the copy and preferred to it); the copy serves when it never
// answers, and runs a record gave only in part (its extension records silent) are used with a note.
// A $Bitmap whose read gives no answer is asked again with the held records, and the deleted files
// the walk meets meanwhile wait for it before they are judged and handed to the tree builder. A
// $LogFile whose read gives no answer holds the deleted files that need it, and is read again with
// the held records; one that never answers is read once more at the end and used as far as it reads.
// The $MFT record (at the boot sector's MFT cluster) and its copy in $MFTMirr are both read: runs
// whose first cluster is not the boot sector's MFT cluster, or a record that is no FILE record, are
// damage; the copy that holds is used and the search answers a note that suggests a deep scan.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/ResultCode.h"
#include "nodes/CSearchedPartitionInfo.h"
#include "nodes/IQuickFileSystemSearchController.h"
#include "nodes/UnansweredReads.h"
#include "ntfs/CNTFSLogFile.h"
#include "ntfs/NTFSDataRuns.h"
#include "ntfs/NTFSVolumeBitmap.h"

class IDirectoryTreeBuilder;
class IProgress;
class IStorageDevice;

constexpr ResultCode kNTFSQuickNoDeviceOrProgress = 0x112006500000005ULL;
constexpr ResultCode kNTFSQuickNoBootSector = 0x112007500000010ULL;
constexpr ResultCode kNTFSQuickNoMftRuns = 0x112007E00000011ULL;
// The boot sector's cluster or record size is not whole device sectors (or not a size NTFS writes).
constexpr ResultCode kNTFSQuickUnsupportedGeometry = 0x112008000000003ULL;
// Reason of the note a walk answers when some MFT records could not be read.
constexpr uint32_t kReasonNTFSUnreadableRecords = 0x1201;
// Reason of the note a walk answers when the $MFT record was damaged (no FILE record, or runs that
// disagree with its copy in $MFTMirr or do not start where the boot sector places the MFT): the
// walk read what the better of the two gave, and a deep scan may find more.
constexpr uint32_t kReasonNTFSDamagedMftRecord = 0x1202;

class CNTFSQuickSearch : public IQuickFileSystemSearchController {
public:
    CNTFSQuickSearch();
    ~CNTFSQuickSearch() override = default;

    void SetTreeBuilder(IDirectoryTreeBuilder* builder) override { m_builder = builder; }
    // capacity below 1: 1, nothing written. Otherwise a new record of the volume in partitions[0].
    uint64_t GetPartitions(CSearchedPartitionInfo** partitions, int32_t capacity) override;
    ResultCode QuickSearchFiles(IStorageDevice* device, IProgress* progress) override;

    // The $MFT runs found by the last search (sorted by VCN).
    const NTFSRunEntryList& GetMftRuns() const { return m_mftRuns; }
    // The volume's $LogFile as the last search read it.
    const CNTFSLogFile& GetLogFile() const { return m_log; }
    // MFT records the last search could not read.
    uint64_t GetUnreadableRecordCount() const { return m_unreadableRecords; }
    // MFT records the last search read but could not use: neither a record nor never written (zeros).
    uint64_t GetDamagedRecordCount() const { return m_damagedRecords; }

private:
    // The allocated size in the header of the FILE record at that cluster (0: none there, or a size
    // the walk does not read).
    uint32_t RecordSizeAt(uint64_t cluster, uint32_t sectorsPerCluster);
    bool LoadMftRuns(uint64_t mftCluster, uint64_t mirrCluster);
    void SendEnd(uint64_t total, ResultCode code);
    bool LoadMftRunsFromRecord(uint64_t sector);
    ResultCode WalkMFT();
    void ReadMftSectors(uint8_t* buffer, uint64_t sector, uint32_t count, uint32_t bufferIndex,
                        std::vector<int64_t>& table);
    ResultCode ProcessMftBatch(const uint8_t* buffer, uint32_t count, uint64_t batchStart,
                               const std::vector<int64_t>& table);
    // Reads the held records (and a held $Bitmap) again once the device answers, at most rounds
    // times, while the scan goes on; what is still held afterwards counts as unreadable, or is listed
    // from what answered. The deleted files held for the $Bitmap are handed over then.
    void AskHeldRecordsAgain(int rounds);
    // Reads the $Bitmap the fixed-up record 6 gives, unless it was read; holds it when its read
    // goes unanswered.
    void LoadVolumeBitmap(std::span<const uint8_t> record);
    // The volume's $LogFile, read and parsed at the first call (most volumes never need it).
    bool LogParsed();
    // Holds the properties filled inside node and hands it to the tree builder (a deleted file,
    // while the $Bitmap is held, only once it was asked again).
    void AddNTFSNode(class CNTFSFileNode* node, uint64_t recordNumber, int64_t parent);
    // Marks a deleted file on clusters files hold now, by the $Bitmap when it was read, and hands it over.
    void JudgeAndHandOver(class CNTFSFileNode* node);

    IDirectoryTreeBuilder* m_builder = nullptr;
    IStorageDevice* m_device = nullptr;
    IProgress* m_progress = nullptr;
    CSearchedPartitionInfo m_partition;
    NTFSRunEntryList m_mftRuns;
    uint32_t m_sectorSize = 512;
    uint32_t m_recordSize = 1024;
    uint32_t m_sectorsPerRecord = 2;
    uint64_t m_volumeClusters = 0;
    // The $Bitmap as the walk met it (record 6), for the verdict on deleted files' clusters.
    CNTFSVolumeBitmap m_bitmap;
    uint64_t m_unreadableRecords = 0;
    uint64_t m_firstUnreadableRecord = 0;
    uint64_t m_firstUnreadableSector = UINT64_MAX;
    uint64_t m_damagedRecords = 0;
    uint64_t m_firstDamagedRecord = 0;
    uint64_t m_noDataRecords = 0;  // files listed whose record gives no data (copies marked)
    uint64_t m_firstNoDataRecord = 0;
    std::string m_mftDamage;             // what was wrong with the $MFT record; empty when nothing
    std::string m_recordSizeNote;        // the boot sector's record size was not the MFT's; empty when it was
    uint64_t m_markedWithoutBitmap = 0;  // deleted files marked for a $Bitmap that could not be read
    CNTFSLogFile m_log;
    bool m_logTried = false;
    // The log's read went unanswered: the records that need it are held, and it is read again.
    bool m_logHeld = false;
    // A record whose read went unanswered, with the sector of each of its pieces (an MFT run may end
    // inside a record); bytes: the record as read, when its own read answered and a read of what it
    // points at did not.
    struct HeldRecord {
        uint64_t recordNumber = 0;
        std::vector<uint64_t> sectors;
        std::vector<uint8_t> bytes;
    };
    bool m_holdUnanswered = false;
    // Set for the last listing of records whose extension records never answered: they are not asked again.
    bool m_askPointedAt = true;
    std::vector<HeldRecord> m_held;
    UnansweredHold m_lastHold;
    // While the $Bitmap may still come (record 6 or the bitmap's own read held): the fixed-up record
    // when the bitmap's read is what went unanswered, and the deleted files that wait for it.
    bool m_bitmapHeld = false;
    std::vector<uint8_t> m_bitmapRecord;
    std::vector<class CNTFSFileNode*> m_awaitingBitmap;
};

IQuickFileSystemSearchController* CreateNTFSQuickSearch();
