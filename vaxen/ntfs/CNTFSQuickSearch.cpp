#include "ntfs/CNTFSQuickSearch.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <new>

#include "base/EngineLog.h"
#include "devices/CWindowDevice.h"
#include "devices/IStorageDevice.h"
#include "nodes/EngineTypes.h"
#include "nodes/IDirectoryTreeBuilder.h"
#include "nodes/IProgress.h"
#include "nodes/UnansweredReads.h"
#include "ntfs/CNTFSBootSector.h"
#include "ntfs/CNTFSFileNode.h"
#include "ntfs/CNTFSFileRecord.h"
#include "ntfs/CNTFSRecordReader.h"
#include "ntfs/NTFSAttributes.h"
#include "ntfs/NTFSFileNodeBuilder.h"

namespace {

constexpr uint32_t kBatchSectors = 128;
// Mark in the batch's sector table of a sector that could not be read.
constexpr int64_t kUnreadableMftSector = -2;
// Marks below it: a sector whose read went unanswered, with the sector in the mark (the sectors the
// walk reads lie inside the volume, far from the ends of the range).
constexpr int64_t HeldMftSectorMark(uint64_t sector)
{
    return kUnreadableMftSector - 1 - static_cast<int64_t>(sector);
}
constexpr bool IsHeldMftSectorMark(int64_t mark)
{
    return mark < kUnreadableMftSector;
}
constexpr uint64_t SectorOfHeldMark(int64_t mark)
{
    return static_cast<uint64_t>(kUnreadableMftSector - 1 - mark);
}
// The $Bitmap's record.
constexpr uint64_t kBitmapRecord = 6;

// The runs of the record's unnamed $DATA extents, appended at their starting VCNs.
void CollectDataRuns(std::span<const uint8_t> record, NTFSRunEntryList* runs)
{
    for (uint32_t i = 0;; ++i) {
        const std::span<const uint8_t> a = CNTFSFileRecord::FindAttribute(record, kNTFSAttrData, i);
        if (a.empty()) return;
        NTFSAttributeHeader h;
        if (ParseAttributeHeader(a, &h) != ParseResult::kValid || h.IsNamed() || h.IsResident()) continue;
        AppendNTFSDataRunsAt(runs, MappingPairs(a), h.startVcn);
    }
}

}  // namespace

IQuickFileSystemSearchController* CreateNTFSQuickSearch()
{
    RegisterNTFSResidentDataHooks();
    return new (std::nothrow) CNTFSQuickSearch();
}

CNTFSQuickSearch::CNTFSQuickSearch()
{
    m_partition.fileSystemType = kFileSystemNTFS;
}

uint64_t CNTFSQuickSearch::GetPartitions(CSearchedPartitionInfo** partitions, int32_t capacity)
{
    if (capacity < 1 || !partitions) return 1;
    if (!m_device) return 0;
    auto* record = new (std::nothrow) CSearchedPartitionInfo(m_sectorSize);
    if (!record) return 0;
    record->partitionIndex = m_partition.partitionIndex;
    record->startSector = 0;
    record->volumeStartSector = 0;
    record->sectorCount = m_device->GetSectorCount();
    record->fileSystemType = kFileSystemNTFS;
    record->sectorsPerCluster = m_partition.sectorsPerCluster;
    partitions[0] = record;
    return 1;
}

ResultCode CNTFSQuickSearch::QuickSearchFiles(IStorageDevice* device, IProgress* progress)
{
    if (!device || !progress) return kNTFSQuickNoDeviceOrProgress;
    m_device = device;
    m_progress = progress;
    m_sectorSize = device->GetSectorSize() == 0 ? 512 : device->GetSectorSize();
    m_partition = CSearchedPartitionInfo(m_sectorSize);
    m_partition.fileSystemType = kFileSystemNTFS;
    m_partition.partitionIndex = 0;
    m_partition.sectorCount = device->GetSectorCount() > 0 ? device->GetSectorCount() - 1 : 0;
    m_partition.sectorsPerCluster = 1;

    std::vector<uint8_t> sector(std::max<uint32_t>(4096, m_sectorSize), 0);
    CNTFSBootSector boot;
    if (m_sectorSize > 4096 || !device->ReadSectors(sector.data(), 0, 1) ||
        ParseNTFSBootSector(sector, &boot) != ParseResult::kValid)
        return kNTFSQuickNoBootSector;

    // Clusters and records in device sectors: the boot sector's own sector size may differ from the
    // device's (an image read in 512-byte sectors of a 4Kn volume).
    const uint64_t bytesPerCluster = uint64_t{boot.GetSectorsPerCluster()} * boot.GetBytesPerSector();
    int32_t recordSize = boot.GetFileRecordSize();
    if (bytesPerCluster % m_sectorSize != 0 || recordSize < 1024 || recordSize > 4096 ||
        (recordSize & (recordSize - 1)) != 0 || recordSize % m_sectorSize != 0)
        return kNTFSQuickUnsupportedGeometry;
    const uint32_t spc = static_cast<uint32_t>(bytesPerCluster / m_sectorSize);
    m_partition.sectorsPerCluster = spc;
    m_recordSizeNote.clear();
    // The MFT's own first record (else its $MFTMirr copy) gives the size its records have: a boot
    // sector whose size field was changed would have every record read at the wrong stride.
    for (const uint64_t cluster : {boot.GetMftCluster(), boot.GetMftMirrCluster()}) {
        const uint32_t own = RecordSizeAt(cluster, spc);
        if (own == 0) continue;
        if (own != static_cast<uint32_t>(recordSize)) {
            char text[200];
            std::snprintf(text, sizeof text,
                          "the boot sector gives MFT records of %d bytes, the MFT's own records are of %u; "
                          "those were read",
                          recordSize, own);
            m_recordSizeNote = text;
            WriteLog("NTFS quick scan: %s\n", text);
            recordSize = static_cast<int32_t>(own);
        }
        break;
    }
    m_recordSize = static_cast<uint32_t>(recordSize);
    m_sectorsPerRecord = m_recordSize / m_sectorSize;
    m_unreadableRecords = 0;
    m_damagedRecords = 0;
    m_noDataRecords = 0;
    m_markedWithoutBitmap = 0;
    m_firstUnreadableSector = UINT64_MAX;
    m_mftDamage.clear();
    const uint64_t volumeSectors = std::min<uint64_t>(
        boot.GetTotalSectors() * boot.GetBytesPerSector() / m_sectorSize, device->GetSectorCount());
    m_volumeClusters = volumeSectors / spc;

    if (!LoadMftRuns(boot.GetMftCluster(), boot.GetMftMirrCluster())) return kNTFSQuickNoMftRuns;
    if (m_builder) m_builder->AddRootNode(kSearcherNTFS, 5);
    // The log is read once, at the first deleted record whose data size reads 0 (LogParsed).
    m_log.Reset();
    m_logTried = false;
    m_logHeld = false;
    m_bitmap.Clear();
    const ResultCode code = WalkMFT();
    m_bitmap.Clear();
    m_log.Reset();
    return code;
}

uint32_t CNTFSQuickSearch::RecordSizeAt(uint64_t cluster, uint32_t sectorsPerCluster)
{
    uint64_t sector = 0;
    if (!CheckedMul<uint64_t>(cluster, sectorsPerCluster, &sector) || sector > INT64_MAX ||
        sector >= m_device->GetSectorCount())
        return 0;
    // Its header lies in its first 512 bytes, whatever the sector size.
    std::vector<uint8_t> bytes(std::max<uint32_t>(m_sectorSize, 1024), 0);
    const uint32_t sectors = static_cast<uint32_t>(bytes.size() / m_sectorSize);
    if (!m_device->ReadSectors(bytes.data(), static_cast<int64_t>(sector), sectors)) return 0;
    if (!IsValidFileRecordHeader(bytes)) return 0;
    const uint32_t size = LoadLE32(bytes.data() + 28);
    const bool usable = size >= 1024 && size <= 4096 && std::has_single_bit(size) && size % m_sectorSize == 0;
    return usable ? size : 0;
}

bool CNTFSQuickSearch::LoadMftRuns(uint64_t mftCluster, uint64_t mirrCluster)
{
    const uint64_t spc = m_partition.sectorsPerCluster;
    // Record 0 describes the MFT it lies in: runs whose first cluster is not the one the boot sector
    // names were changed (or belong to another volume).
    auto placed = [mftCluster](const NTFSRunEntryList& runs) {
        return !runs.empty() && runs.front().vcn == 0 && runs.front().lcn >= 0 &&
               static_cast<uint64_t>(runs.front().lcn) == mftCluster;
    };
    uint64_t primarySector = 0, mirrorSector = 0;
    const bool primaryPlaced = CheckedMul(mftCluster, spc, &primarySector);
    const bool mirrorPlaced = CheckedMul(mirrCluster, spc, &mirrorSector);
    NTFSRunEntryList primary, mirror;
    // A copy whose read (or a read of the extension records it names) went unanswered is held: the
    // walk cannot begin without the runs, so it is asked again once the device answers, a few times
    // at most, for as long as the device answers. The record is asked again also when its copy
    // answered: once it answers, it is judged against the copy and preferred to it, as when both
    // answer at once. One that failed stays failed.
    bool primaryHeld = true, mirrorHeld = true;
    auto load = [this](bool placeable, uint64_t sector, NTFSRunEntryList* runs, bool* held) {
        const uint64_t stallsBefore = ThisThreadStalls();
        runs->clear();
        if (placeable && LoadMftRunsFromRecord(sector)) *runs = m_mftRuns;
        *held = StalledSince(stallsBefore);
    };
    for (int round = 0;; ++round) {
        if (primaryHeld) load(primaryPlaced, primarySector, &primary, &primaryHeld);
        if (mirrorHeld) load(mirrorPlaced, mirrorSector, &mirror, &mirrorHeld);
        if (!primaryHeld || round == kAskAgainRounds) break;
        WriteLog(
            "NTFS quick scan: the $MFT record at sector %llu gave no answer; read again once the device "
            "answers\n",
            static_cast<unsigned long long>(OutermostSectorOf(m_device, primarySector)));
        m_lastHold.Note();
        if (AwaitDeviceAnswer(m_device, m_progress, m_lastHold) != DeviceAnswer::kAnswers) break;
    }
    // A record that gave no answer is not damaged: its copy serves, and the walk asks its sectors
    // again with the MFT's other records. Otherwise what each copy gave is judged as ever.
    if (primaryHeld && !mirrorHeld && placed(mirror)) {
        WriteLog("NTFS quick scan: the $MFT record gave no answer; its copy in $MFTMirr was used\n");
        m_mftRuns = mirror;
        return true;
    }
    auto same = [](const NTFSRunEntryList& a, const NTFSRunEntryList& b) {
        return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                          [](const NTFSRunEntry& x, const NTFSRunEntry& y) {
                              return x.lcn == y.lcn && x.vcn == y.vcn && x.length == y.length;
                          });
    };
    const bool usePrimary = placed(primary) || (!placed(mirror) && !primary.empty());
    m_mftRuns = usePrimary ? primary : mirror;
    if (m_mftRuns.empty()) return false;
    const unsigned long long at = OutermostSectorOf(m_device, primarySector);
    char text[256];
    if (usePrimary && primaryHeld) {
        // Its own read answered, a read of the extension records it names did not (nor did the copy
        // serve): the MFT is read as far as the record places it, and the scan says so.
        std::snprintf(text, sizeof text,
                      "the $MFT record at sector %llu names extension records that gave no answer; the MFT "
                      "was read as far as the record places it",
                      at);
    } else if (primary.empty()) {
        std::snprintf(text, sizeof text, "the $MFT record at sector %llu %s; its copy in $MFTMirr was used",
                      at, primaryHeld ? "gave no answer" : "is damaged");
    } else if (!placed(m_mftRuns)) {
        std::snprintf(text, sizeof text,
                      "the $MFT record at sector %llu places the MFT away from where the boot sector does",
                      at);
    } else if (!mirror.empty() && !same(primary, mirror)) {
        std::snprintf(text, sizeof text,
                      "the $MFT record at sector %llu and its copy in $MFTMirr disagree; the %s was used", at,
                      usePrimary ? "record" : "copy");
    } else {
        return true;
    }
    m_mftDamage = text;
    WriteLog("NTFS quick scan: %s\n", text);
    return true;
}

bool CNTFSQuickSearch::LoadMftRunsFromRecord(uint64_t sector)
{
    m_mftRuns.clear();
    if (sector > INT64_MAX || sector >= m_device->GetSectorCount()) return false;
    std::vector<uint8_t> bytes(m_recordSize, 0);
    if (!m_device->ReadSectors(bytes.data(), static_cast<int64_t>(sector), m_sectorsPerRecord)) return false;
    if (!CNTFSFileRecord::IsValid(bytes) || !IsNTFSMetafileRecordNamed(bytes, u"$MFT")) return false;
    CNTFSFileRecord holder;
    if (!holder.Load(bytes)) return false;
    CollectDataRuns(holder.Bytes(), &m_mftRuns);
    const uint32_t spc = m_partition.sectorsPerCluster;
    if (!CNTFSFileRecord::FindAttribute(holder.Bytes(), kNTFSAttrAttributeList, 0).empty()) {
        // A fragmented MFT: more $DATA extents in extension records, placed through the runs known so
        // far (one pass; record 0 is this record).
        NTFSExtensionRecordRefs refs = CollectAttributeListReferences(bytes, 0, spc, m_device);
        std::erase_if(refs, [](const NTFSExtensionRecordRef& r) { return r.recordNumber == 0; });
        for (NTFSExtensionRecordRef& ref : refs) {
            const int64_t at =
                MapRecordNumberToSector(ref.recordNumber, spc, 0, m_mftRuns, m_sectorsPerRecord);
            if (at < 0) continue;
            std::vector<uint8_t> extension(m_recordSize, 0);
            m_device->ReadSectors(extension.data(), at, m_sectorsPerRecord);
            CNTFSFileRecord ext;
            if (ext.Load(extension)) CollectDataRuns(ext.Bytes(), &m_mftRuns);
        }
    }
    SortNTFSRunEntriesByVcn(&m_mftRuns);
    // Only allocated clusters inside the volume are read.
    std::erase_if(m_mftRuns, [&](const NTFSRunEntry& e) {
        return e.lcn < 0 || static_cast<uint64_t>(e.lcn) >= m_volumeClusters;
    });
    for (NTFSRunEntry& e : m_mftRuns)
        e.length = std::min<uint64_t>(e.length, m_volumeClusters - static_cast<uint64_t>(e.lcn));
    // The MFT is never larger than its volume: runs that claim more (a list that loops over the same
    // clusters) are cut there, so a hostile $MFT record cannot make the walk read the volume many times.
    uint64_t total = 0;
    for (auto it = m_mftRuns.begin(); it != m_mftRuns.end(); ++it) {
        if (total + it->length > m_volumeClusters) {
            it->length = m_volumeClusters - total;
            m_mftRuns.erase(it->length == 0 ? it : it + 1, m_mftRuns.end());
            break;
        }
        total += it->length;
    }
    return !m_mftRuns.empty();
}

ResultCode CNTFSQuickSearch::WalkMFT()
{
    const uint32_t s = m_sectorSize;
    const uint64_t spc = m_partition.sectorsPerCluster;
    std::vector<uint8_t> buffer(size_t{kBatchSectors} * s, 0);
    std::vector<int64_t> table(kBatchSectors, -1);
    uint64_t total = 0;
    for (const NTFSRunEntry& e : m_mftRuns) total += e.length * spc;  // bounded by the volume
    // The tree's tables are sized once for the records the MFT can hold.
    if (m_builder) m_builder->ExpectNodes(kSearcherNTFS, total / m_sectorsPerRecord);

    ProgressRecord record{};
    record.kind = kProgressStart;
    record.total = total;
    m_progress->UpdateProgress(&record);

    uint32_t filled = 0;
    uint64_t batchStart = 0, done = 0;
    ResultCode code = 0;
    bool stopped = false;
    m_holdUnanswered = true;
    m_held.clear();
    m_bitmapHeld = false;
    m_bitmapRecord.clear();
    for (const NTFSRunEntry& run : m_mftRuns) {
        if (!m_progress->IsContinue()) {
            stopped = true;
            break;
        }
        const uint64_t n = run.length * spc;
        const uint64_t first = static_cast<uint64_t>(run.lcn) * spc;
        for (uint64_t pos = 0; pos < n;) {
            if (!m_progress->IsContinue()) {
                stopped = true;
                break;
            }
            const uint32_t k = static_cast<uint32_t>(std::min<uint64_t>(n - pos, kBatchSectors - filled));
            ReadMftSectors(buffer.data(), first + pos, k, filled, table);
            filled += k;
            pos += k;
            if (filled == kBatchSectors) {
                code = ProcessMftBatch(buffer.data(), kBatchSectors, batchStart, table);
                batchStart += kBatchSectors;
                done += kBatchSectors;
                filled = 0;
                record.done = done;
                record.code = code;
                m_progress->UpdateProgress(&record);
            }
        }
        if (stopped) break;
    }
    if (!stopped && m_progress->IsContinue()) {
        code = ProcessMftBatch(buffer.data(), filled, batchStart, table);
        AskHeldRecordsAgain(kAskAgainRounds);
    } else {
        AskHeldRecordsAgain(0);
    }
    if (code == 0 && m_unreadableRecords != 0) code = KV_NOTE(kModuleNTFS, kReasonNTFSUnreadableRecords);
    if (!IsFailure(code) && (!m_mftDamage.empty() || m_damagedRecords != 0 || m_noDataRecords != 0 ||
                             !m_recordSizeNote.empty() || m_markedWithoutBitmap != 0))
        code = KV_NOTE(kModuleNTFS, kReasonNTFSDamagedMftRecord);
    if (m_builder) {
        m_builder->SetUserData(&m_partition, m_device);
        m_builder->FlashBuild(kSearcherNTFS);
    }
    // The end record says what the note is about: the damaged $MFT record, and the first record
    // that could not be read with its sector as the disk counts them.
    ProgressRecord end{};
    end.kind = kProgressEnd;
    end.total = total;
    end.done = total;
    end.code = code;
    std::string text = m_recordSizeNote;
    if (!m_mftDamage.empty())
        text +=
            (text.empty() ? "" : "; ") + m_mftDamage + ": some files may be missing; a deep scan finds them";
    if (m_markedWithoutBitmap != 0)
        text += (text.empty() ? "" : "; ") + NTFSNoBitmapSentence(m_markedWithoutBitmap);
    if (m_unreadableRecords != 0) {
        char unreadable[160];
        std::snprintf(unreadable, sizeof unreadable,
                      "%llu MFT records could not be read, the first: record %llu at sector %llu",
                      static_cast<unsigned long long>(m_unreadableRecords),
                      static_cast<unsigned long long>(m_firstUnreadableRecord),
                      static_cast<unsigned long long>(OutermostSectorOf(m_device, m_firstUnreadableSector)));
        text += (text.empty() ? "" : "; ") + std::string(unreadable);
    }
    if (m_damagedRecords != 0) {
        char damaged[160];
        std::snprintf(damaged, sizeof damaged,
                      "%llu MFT records are damaged (their files are not listed), the first: record %llu; a "
                      "deep scan may find them",
                      static_cast<unsigned long long>(m_damagedRecords),
                      static_cast<unsigned long long>(m_firstDamagedRecord));
        text += (text.empty() ? "" : "; ") + std::string(damaged);
    }
    if (m_noDataRecords != 0)
        text += (text.empty() ? "" : "; ") + NTFSNoDataSentence(m_noDataRecords, false, m_firstNoDataRecord);
    std::snprintf(end.text, sizeof end.text, "%s", text.c_str());
    m_progress->UpdateProgress(&end);
    return code;
}

void CNTFSQuickSearch::ReadMftSectors(uint8_t* buffer, uint64_t sector, uint32_t count, uint32_t bufferIndex,
                                      std::vector<int64_t>& table)
{
    const uint32_t s = m_sectorSize;
    uint8_t* at = buffer + size_t{bufferIndex} * s;
    for (uint32_t i = 0; i < count; ++i) table[bufferIndex + i] = static_cast<int64_t>(sector + i);
    // A read that succeeds fills every byte; the pieces of one that fails are zeroed below.
    if (m_device->ReadSectors(at, static_cast<int64_t>(sector), count)) return;
    // One bad sector costs its record only: the piece is read again record by record (the buffer's
    // record boundaries lie at multiples of the record's sectors), and the sectors of a record that
    // still cannot be read are marked so that the record is skipped.
    const uint32_t r = std::max<uint32_t>(m_sectorsPerRecord, 1);
    // A piece whose read went unanswered is marked held instead: its record is read again once the
    // device answers.
    for (uint32_t i = 0; i < count;) {
        const uint32_t n = std::min(count - i, r - (bufferIndex + i) % r);
        uint8_t* piece = at + size_t{i} * s;
        const uint64_t stallsBefore = ThisThreadStalls();
        if (!m_device->ReadSectors(piece, static_cast<int64_t>(sector + i), n)) {
            std::fill(piece, piece + size_t{n} * s, 0);
            const bool held = m_holdUnanswered && StalledSince(stallsBefore);
            if (!held && m_firstUnreadableSector == UINT64_MAX) m_firstUnreadableSector = sector + i;
            for (uint32_t j = 0; j < n; ++j)
                table[bufferIndex + i + j] = held ? HeldMftSectorMark(sector + i + j) : kUnreadableMftSector;
        }
        i += n;
    }
}

ResultCode CNTFSQuickSearch::ProcessMftBatch(const uint8_t* buffer, uint32_t count, uint64_t batchStart,
                                             const std::vector<int64_t>& table)
{
    if (count == 0) return 0;
    const uint32_t r = std::max<uint32_t>(m_sectorsPerRecord, 1);
    const uint32_t spc = m_partition.sectorsPerCluster;
    const uint64_t bytesPerCluster = uint64_t{spc} * m_sectorSize;
    // One holder and one run list serve every record: a record costs no memory of its own until its
    // node is made.
    CNTFSFileRecord holder;
    NTFSRunEntryList runs;
    for (uint32_t i = 0; i + r <= count; i += r) {
        const std::span<const uint8_t> rec(buffer + size_t{i} * m_sectorSize, size_t{r} * m_sectorSize);
        const uint64_t recordNumber = (batchStart + i) / r;
        const int64_t sector = table[i];
        // Record 6 read (or failed) now: the $Bitmap waits for it no more, only for its own read.
        if (recordNumber == kBitmapRecord) {
            m_bitmapHeld = false;
            m_bitmapRecord.clear();
        }
        if (std::any_of(table.begin() + i, table.begin() + i + r,
                        [](int64_t t) { return t == kUnreadableMftSector; })) {
            if (m_unreadableRecords++ == 0) m_firstUnreadableRecord = recordNumber;
            continue;
        }
        if (std::any_of(table.begin() + i, table.begin() + i + r, IsHeldMftSectorMark)) {
            HeldRecord held{recordNumber, {}, {}};
            for (uint32_t j = 0; j < r; ++j) {
                const int64_t t = table[i + j];
                if (t >= 0 || IsHeldMftSectorMark(t))
                    held.sectors.push_back(t >= 0 ? static_cast<uint64_t>(t) : SectorOfHeldMark(t));
            }
            if (held.sectors.size() != r) continue;  // a slot the batch never filled
            WriteLog("NTFS quick scan: MFT record %llu gave no answer; read again once the device answers\n",
                     static_cast<unsigned long long>(recordNumber));
            m_held.push_back(std::move(held));
            m_lastHold.Note();
            if (recordNumber == kBitmapRecord) m_bitmapHeld = true;
            continue;
        }
        if (sector < 0) continue;
        // One check and one fixed-up copy per record serve every step below.
        bool mended = false;
        if (!holder.Load(rec)) {
            // A record whose attributes fail their checks while its name and data hold is listed
            // from its mended copy, marked as not whole.
            mended = holder.LoadMended(rec) && CNTFSFileRecord::HoldsNameAndData(holder.Bytes());
            // A record slot that was never written holds zeros; anything else that is no record (a
            // damaged header, a torn write, a sector of zeros in it) was a file's record, whose
            // file is now missing from the listing, and the scan says so.
            if (!mended && std::any_of(rec.begin(), rec.end(), [](uint8_t b) { return b != 0; }) &&
                m_damagedRecords++ == 0)
                m_firstDamagedRecord = recordNumber;
            if (!mended) {
                holder.Release();
                continue;
            }
        }
        if (CNTFSFileRecord::IsExtensionRecord(holder.Bytes())) continue;
        // The $Bitmap comes before every user file's record: read once, it tells which clusters files
        // hold now.
        if (recordNumber == kBitmapRecord) LoadVolumeBitmap(holder.Bytes());
        // Metafiles and the root "." are no nodes.
        if (IsNTFSMetafileAttributes(holder.Attribute(kNTFSAttrStandardInformation, 0),
                                     holder.Attribute(kNTFSAttrFileName, 0)))
            continue;
        // The reads of what the record points at (its attribute list, its extension records): one
        // that goes unanswered holds the record, as its own read would.
        const uint64_t stallsBefore = ThisThreadStalls();
        IStorageDevice* const pointedAt = m_askPointedAt ? m_device : nullptr;
        std::unique_ptr<NTFSExtensionRecordRefs> refs;
        if (!holder.Attribute(kNTFSAttrAttributeList, 0).empty()) {
            refs = std::make_unique<NTFSExtensionRecordRefs>(BuildExtensionRecordList(
                rec, static_cast<uint64_t>(sector), spc, 0, pointedAt, m_mftRuns, r));
        }
        auto* node = new (std::nothrow) CNTFSFileNode();
        if (!node) continue;
        CNTFSFileProperties* properties = node->OwnPropertiesToFill();
        CNTFSRecordReader reader(std::move(holder), static_cast<uint64_t>(sector), pointedAt, refs.get());
        int64_t parent = -1;
        const bool built =
            BuildNTFSFileProperties(properties, static_cast<uint64_t>(sector), &reader,
                                    static_cast<uint32_t>(bytesPerCluster), &parent, m_volumeClusters, &runs);
        holder = reader.TakeBaseRecord();
        if (m_holdUnanswered && StalledSince(stallsBefore) &&
            std::all_of(table.begin() + i, table.begin() + i + r, [](int64_t t) { return t >= 0; })) {
            node->Release();
            HeldRecord held{recordNumber, {}, std::vector<uint8_t>(rec.begin(), rec.end())};
            for (uint32_t j = 0; j < r; ++j) held.sectors.push_back(static_cast<uint64_t>(table[i + j]));
            WriteLog(
                "NTFS quick scan: what MFT record %llu points at gave no answer; read again once the "
                "device answers\n",
                static_cast<unsigned long long>(recordNumber));
            m_held.push_back(std::move(held));
            m_lastHold.Note();
            continue;
        }
        if (!built) {
            // A record with attributes but no usable name (its $FILE_NAME's type or length damaged, its
            // attributes zeroed or moved) held a file that cannot be listed: said like any damaged one.
            if (recordNumber >= kNTFSFirstUserRecord && !CNTFSFileRecord::IsBlank(holder.Bytes()) &&
                m_damagedRecords++ == 0)
                m_firstDamagedRecord = recordNumber;
            node->Release();
            continue;
        }
        FixSizeFromRuns(properties, spc);
        // A deleted file whose data size reads 0 gets its runs back from the log: one whose read went
        // unanswered holds the record, as what the record points at would.
        const bool wantsLog = properties->GetSignedSize() == 0 && (properties->GetFlags() & 1) &&
                              !(properties->GetAttributes() & kNTFSFileDirectory);
        if (wantsLog && !LogParsed() && m_logHeld && m_holdUnanswered &&
            std::all_of(table.begin() + i, table.begin() + i + r, [](int64_t t) { return t >= 0; })) {
            node->Release();
            HeldRecord held{recordNumber, {}, std::vector<uint8_t>(rec.begin(), rec.end())};
            for (uint32_t j = 0; j < r; ++j) held.sectors.push_back(static_cast<uint64_t>(table[i + j]));
            m_held.push_back(std::move(held));
            continue;
        }
        if ((properties->GetFlags() & kNTFSPropertyNoData) && m_noDataRecords++ == 0)
            m_firstNoDataRecord = recordNumber;
        if (mended)
            properties->SetFlags(
                static_cast<uint8_t>(properties->GetFlags() | kNTFSPropertyLengthContradicted));
        if (wantsLog && LogParsed()) m_log.RebuildRecord(rec, properties, parent, refs.get());
        if (refs && !refs->empty()) properties->SetExtensionRecords(std::move(refs));
        // The node goes below the parent of the name it shows (the builder's choice).
        AddNTFSNode(node, recordNumber, parent);
    }
    return 0;
}

void CNTFSQuickSearch::AskHeldRecordsAgain(int rounds)
{
    const uint32_t r = std::max<uint32_t>(m_sectorsPerRecord, 1);
    std::vector<uint8_t> buffer(size_t{r} * m_sectorSize, 0);
    std::vector<int64_t> table(r, -1);
    // The record is taken as a batch of its own (its number gives its place).
    auto readAgain = [&](const HeldRecord& held) {
        if (!held.bytes.empty()) {
            // Its own read answered: only what it points at is asked again.
            for (uint32_t j = 0; j < r; ++j) table[j] = static_cast<int64_t>(held.sectors[j]);
            ProcessMftBatch(held.bytes.data(), r, held.recordNumber * r, table);
            return;
        }
        // Each stretch of consecutive sectors of the record in one read, as the walk read them.
        const std::vector<uint64_t>& sectors = held.sectors;
        for (uint32_t j = 0; j < r;) {
            uint32_t n = 1;
            while (j + n < r && sectors[j + n] == sectors[j] + n) ++n;
            ReadMftSectors(buffer.data(), sectors[j], n, j, table);
            j += n;
        }
        ProcessMftBatch(buffer.data(), r, held.recordNumber * r, table);
    };
    for (int round = 0; round < rounds && (!m_held.empty() || m_bitmapHeld || m_logHeld); ++round) {
        if (AwaitDeviceAnswer(m_device, m_progress, m_lastHold) != DeviceAnswer::kAnswers) break;
        if (m_logHeld) {
            // The first held record that needs the log reads it again.
            m_logHeld = false;
            m_logTried = false;
        }
        if (!m_bitmapRecord.empty()) {
            std::vector<uint8_t> record;
            record.swap(m_bitmapRecord);
            m_bitmapHeld = false;
            WriteLog("NTFS quick scan: the device answers: the $Bitmap read again\n");
            LoadVolumeBitmap(record);
        }
        std::vector<HeldRecord> again;
        again.swap(m_held);
        if (!again.empty())
            WriteLog("NTFS quick scan: the device answers: %zu MFT records read again\n", again.size());
        size_t k = 0;
        for (; k < again.size() && m_progress->IsContinue(); ++k) readAgain(again[k]);
        // A stop leaves the rest held.
        m_held.insert(m_held.end(), again.begin() + static_cast<ptrdiff_t>(k), again.end());
        if (k < again.size()) break;
    }
    // What never answered is what could not be read; a record whose own read answered is listed from
    // what it gave, as when what it points at fails (nothing is asked of the device for it any more).
    // A log that never answered is read once more and used as far as it reads.
    m_holdUnanswered = false;
    if (m_logHeld && m_progress->IsContinue()) m_logTried = false;
    m_logHeld = false;
    m_bitmapHeld = false;
    m_bitmapRecord.clear();
    std::vector<HeldRecord> last;
    last.swap(m_held);
    m_askPointedAt = false;
    for (const HeldRecord& held : last) {
        if (!held.bytes.empty()) {
            readAgain(held);
            continue;
        }
        if (m_unreadableRecords++ == 0) {
            m_firstUnreadableRecord = held.recordNumber;
            m_firstUnreadableSector = held.sectors.front();
        }
        WriteLog("NTFS quick scan: MFT record %llu could not be read\n",
                 static_cast<unsigned long long>(held.recordNumber));
    }
    m_askPointedAt = true;
    // The deleted files that waited for the $Bitmap: judged by it when it came, as without it otherwise.
    std::vector<CNTFSFileNode*> waiting;
    waiting.swap(m_awaitingBitmap);
    for (CNTFSFileNode* node : waiting) JudgeAndHandOver(node);
}

void CNTFSQuickSearch::LoadVolumeBitmap(std::span<const uint8_t> record)
{
    if (m_bitmap.IsLoaded() || !IsNTFSMetafileRecordNamed(record, u"$Bitmap")) return;
    const uint64_t stallsBefore = ThisThreadStalls();
    if (m_bitmap.Load(m_device, 0, record, m_partition.sectorsPerCluster, m_volumeClusters)) return;
    if (!m_holdUnanswered || !StalledSince(stallsBefore)) return;
    WriteLog("NTFS quick scan: the $Bitmap gave no answer; read again once the device answers\n");
    m_bitmapHeld = true;
    m_bitmapRecord.assign(record.begin(), record.end());
    m_lastHold.Note();
}

bool CNTFSQuickSearch::LogParsed()
{
    if (!m_logTried) {
        m_logTried = true;
        const uint64_t stallsBefore = ThisThreadStalls();
        if (m_log.Open(m_device, 0, m_mftRuns, m_partition.sectorsPerCluster, m_recordSize)) m_log.Parse();
        // A log whose read went unanswered (a part of it missing) is read again with the held records,
        // once the device answers.
        if (m_holdUnanswered && StalledSince(stallsBefore)) {
            WriteLog("NTFS quick scan: the $LogFile gave no answer; read again once the device answers\n");
            m_log.Reset();
            m_logHeld = true;
            m_lastHold.Note();
        }
    }
    return m_log.IsParsed();
}

void CNTFSQuickSearch::AddNTFSNode(CNTFSFileNode* node, uint64_t recordNumber, int64_t parent)
{
    node->AdoptOwnProperties();
    node->SetId(recordNumber);
    node->SetParentId(static_cast<uint64_t>(parent));
    node->SetPartitionIndex(m_partition.partitionIndex);
    if (m_bitmapHeld && node->IsDeleted() && !node->IsDirectory()) {
        m_awaitingBitmap.push_back(node);
        return;
    }
    JudgeAndHandOver(node);
}

void CNTFSQuickSearch::JudgeAndHandOver(CNTFSFileNode* node)
{
    // A deleted file's clusters that the $Bitmap gives to a file now hold that file's bytes. Without
    // the $Bitmap (record 6 unreadable or damaged) which clusters files hold is not known: any may be.
    struct EveryClusterTaken final : IClusterAllocation {
        bool IsInUse(uint64_t) const override { return true; }
    };
    if (m_bitmap.IsLoaded()) {
        MarkDeletedFileOnClustersInUse(node, m_bitmap);
    } else if (MarkDeletedFileOnClustersInUse(node, EveryClusterTaken())) {
        ++m_markedWithoutBitmap;
    }
    if (!m_builder || !m_builder->AddNode(node, kSearcherNTFS)) node->Release();
}
