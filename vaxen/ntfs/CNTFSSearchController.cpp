#include "ntfs/CNTFSSearchController.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <new>
#include <unordered_map>
#include <unordered_set>

#include "base/EngineLog.h"
#include "base/SectorPrefetch.h"
#include "devices/CBadSectorMap.h"
#include "devices/IStorageDevice.h"
#include "nodes/EngineTypes.h"
#include "nodes/IDirectoryTreeBuilder.h"
#include "nodes/IProgress.h"
#include "ntfs/CCommonFileRecordInfo.h"
#include "ntfs/CNTFSBootSector.h"
#include "ntfs/CNTFSFileNode.h"
#include "ntfs/CNTFSFileProperties.h"
#include "ntfs/CNTFSFileRecord.h"
#include "ntfs/CNTFSLogFile.h"
#include "ntfs/CNTFSQuickSearch.h"
#include "ntfs/CNTFSRecordReader.h"
#include "ntfs/NTFSAttributes.h"
#include "ntfs/NTFSFileNodeBuilder.h"
#include "ntfs/NTFSIndexRecord.h"
#include "ntfs/NTFSRecordTreeLinking.h"
#include "ntfs/NTFSVolumeBitmap.h"

namespace {

constexpr uint32_t kChunkSectors = 128;
// A record id for a record whose number neither its header nor the $MFT runs tell: its sector, in a
// range no MFT record number reaches.
constexpr uint64_t kSectorIdBit = uint64_t{1} << 62;
// Node ids of records of a further $MFT stream of a partition carry the stream's number from here.
constexpr unsigned kGroupShift = 48;

// Sectors per cluster, in device sectors, of a non-resident attribute: its allocated size is whole
// clusters. 0 when that does not give a power of two from 1 to 128.
uint32_t ClusterSectorsOf(std::span<const uint8_t> attribute, uint32_t sectorSize)
{
    NTFSAttributeHeader h;
    if (ParseAttributeHeader(attribute, &h) != ParseResult::kValid || h.IsResident()) return 0;
    const int64_t clusters = GetAttributeTotalClusters(attribute);
    if (clusters <= 0 || h.allocatedSize == 0 || h.IsCompressed())
        return EstimateSectorsPerCluster(attribute, sectorSize);
    const uint64_t bytes = h.allocatedSize / static_cast<uint64_t>(clusters);
    if (bytes * static_cast<uint64_t>(clusters) != h.allocatedSize || bytes % sectorSize != 0) return 0;
    const uint64_t spc = bytes / sectorSize;
    if (spc == 0 || spc > 128 || !std::has_single_bit(spc)) return 0;
    return static_cast<uint32_t>(spc);
}

// The unnamed $DATA of a fixed-up record (first extent) and its runs.
std::span<const uint8_t> UnnamedData(std::span<const uint8_t> record)
{
    for (uint32_t i = 0;; ++i) {
        const std::span<const uint8_t> a = CNTFSFileRecord::FindAttribute(record, kNTFSAttrData, i);
        if (a.empty()) return a;
        NTFSAttributeHeader h;
        if (ParseAttributeHeader(a, &h) == ParseResult::kValid && !h.IsNamed()) return a;
    }
}

int64_t FirstCluster(const NTFSRunEntryList& runs)
{
    for (const NTFSRunEntry& e : runs) {
        if (e.vcn == 0) return e.lcn;
    }
    return -1;
}

bool Overlap(const CSearchedPartitionInfo& a, const CSearchedPartitionInfo& b)
{
    const uint64_t aEnd = a.startSector + a.sectorCount, bEnd = b.startSector + b.sectorCount;
    return a.startSector < bEnd && b.startSector < aEnd;
}

// Two volumes that start with boot sectors naming the same serial number, size and cluster size, and
// that overlap, are one volume's first sectors copied inside itself (a disk filled with copies of a
// volume's start, an image of a volume kept in that volume): only one of them is the volume. A disk
// formatted again holds its older volume under another serial number.
bool CopiedVolumeStart(const CSearchedNTFSPartitionInfo& a, const CSearchedNTFSPartitionInfo& b)
{
    return (a.evidenceFlags & kNTFSEvidencePrimaryBoot) != 0 &&
           (b.evidenceFlags & kNTFSEvidencePrimaryBoot) != 0 && a.bootTotalSectors != 0 &&
           a.bootTotalSectors == b.bootTotalSectors && a.volumeSerialNumber == b.volumeSerialNumber &&
           a.sectorsPerCluster == b.sectorsPerCluster && Overlap(a, b);
}

}  // namespace

ICompleteFileSystemSearchController* CreateNTFSSearchController()
{
    RegisterNTFSResidentDataHooks();
    return new (std::nothrow) CNTFSSearchController();
}

void CNTFSSearchController::SetDevice(IStorageDevice* device)
{
    m_device = device;
    m_passSectors.SetDevice(device);
    if (!device) return;
    const uint32_t size = device->GetSectorSize();
    m_sectorSize = (size >= 512 && size <= 65536 && std::has_single_bit(size)) ? size : 512;
    m_deviceSectors = device->GetSectorCount();
}

void CNTFSSearchController::BeginSearch()
{
    if (!m_device) return;
    m_candidates.clear();
    m_mftStreams.clear();
    m_recordRuns.clear();
    m_indexSummaries.clear();
    m_indexReaders.clear();
    m_pendingIndexEvidence.clear();
    m_kept.clear();
    m_passSectors.Clear();
    m_runOpen = false;
    m_damagedRecords = 0;
    m_firstDamagedSector = 0;
    m_noDataRecords = 0;
    m_markedWithoutBitmap = 0;
    m_notRead.Clear();
    m_notReadRuns = 0;
    m_deviceSilent = false;
    m_unansweredRecords = 0;
    m_firstUnansweredSector = 0;
    m_buffer.clear();
    m_attrDef = std::make_unique<CNTFSAttrDefLocator>();
    m_logLocator = std::make_unique<CNTFSLogFileLocator>(
        m_sectorSize, [this](int64_t start, uint32_t spc, uint32_t set, uint32_t clear, bool insert) {
            Hypothesis(start, spc, set, clear, insert);
        });
}

void CNTFSSearchController::Hypothesis(int64_t start, uint32_t spc, uint32_t set, uint32_t clear, bool insert)
{
    auto c = MakeCandidate(start, spc, set);
    if (c && !MergeEvidence(*c, set, clear) && insert && set != 0) InsertCandidate(std::move(c));
}

uint32_t CNTFSSearchController::RecordSectorsOf(const CSearchedNTFSPartitionInfo& c) const
{
    if (c.mftRecordSector != UINT64_MAX) {
        if (const MftStream* m = StreamAt(c.mftRecordSector)) return m->recordSectors;
    }
    return std::max<uint32_t>(1, 1024 / m_sectorSize);
}

void CNTFSSearchController::AnalyzeBlock(int64_t firstSector, int64_t sectorCount)
{
    if (!m_device || firstSector < 0 || sectorCount <= 0) return;
    if (static_cast<uint64_t>(firstSector) >= m_deviceSectors) return;
    const uint64_t first = static_cast<uint64_t>(firstSector);
    const uint64_t n = std::min<uint64_t>(static_cast<uint64_t>(sectorCount), m_deviceSectors - first);
    // The block and up to 16 sectors after it, so that a record cut by the block's end is seen whole
    // at its first sector; the look-ahead is read again with the next block.
    const uint64_t ahead = std::min<uint64_t>(kLookAheadSectors, m_deviceSectors - first - n);
    const uint64_t total = n + ahead;
    if (total > (uint64_t{64} << 20) / m_sectorSize) {
        // Larger blocks than the deep scan ever gives: in pieces.
        const uint64_t piece = (uint64_t{32} << 20) / m_sectorSize;
        for (uint64_t done = 0; done < n; done += piece)
            AnalyzeBlock(static_cast<int64_t>(first + done), static_cast<int64_t>(std::min(piece, n - done)));
        return;
    }
    // Sectors the deep scan's cache holds (zeros in any it could not read) are looked at in place; only the
    // last ones of the block, whose look-ahead reaches past it, are copied, with the sectors after the block.
    if (const uint8_t* held = m_device->PeekSectorsAsRead(firstSector, n)) {
        m_pieceWhole = m_device->PeekSectors(firstSector, n) != nullptr;
        if (!m_pieceWhole) NoteSectorsNotRead(first, held, n);
        const uint64_t inPlace = n > kLookAheadSectors ? n - kLookAheadSectors : 0;
        for (uint64_t i = 0; i < inPlace; ++i) {
            // Every sector's first bytes are looked at: ask for those of a later sector now, so
            // the tests rarely wait for memory.
            PrefetchSectorAhead(held + static_cast<size_t>(i) * m_sectorSize, static_cast<int64_t>(i),
                                static_cast<int64_t>(n), m_sectorSize, 0);
            AnalyzeSector(first + i, held + static_cast<size_t>(i) * m_sectorSize,
                          size_t{kLookAheadSectors} * m_sectorSize);
        }
        const size_t tailBytes = static_cast<size_t>(total - inPlace) * m_sectorSize;
        const size_t blockTail = static_cast<size_t>(n - inPlace) * m_sectorSize;
        if (m_buffer.size() < tailBytes) m_buffer.resize(tailBytes);
        std::memcpy(m_buffer.data(), held + static_cast<size_t>(inPlace) * m_sectorSize, blockTail);
        // Sectors of the look-ahead that cannot be read are zeros, as when the block is read with it.
        if (ahead != 0 && !ReadSectorsAroundBad(m_device, m_buffer.data() + blockTail, first + n, ahead))
            m_pieceWhole = false;
        for (uint64_t i = inPlace; i < n; ++i) {
            const size_t avail =
                static_cast<size_t>(std::min<uint64_t>(total - i, kLookAheadSectors)) * m_sectorSize;
            AnalyzeSector(first + i, m_buffer.data() + static_cast<size_t>(i - inPlace) * m_sectorSize,
                          avail);
        }
        return;
    }
    const size_t bytes = static_cast<size_t>(total) * m_sectorSize;
    if (m_buffer.size() < bytes) m_buffer.resize(bytes);
    // Every sector that reads is looked at, those that cannot be read are zeros: a bad sector costs at
    // most the records it lies in (judged as any damaged record), never the records around it.
    m_pieceWhole = ReadSectorsAroundBad(m_device, m_buffer.data(), first, total);
    if (!m_pieceWhole) NoteSectorsNotRead(first, m_buffer.data(), n);
    for (uint64_t i = 0; i < n; ++i) {
        const size_t offset = static_cast<size_t>(i) * m_sectorSize;
        const size_t avail =
            static_cast<size_t>(std::min<uint64_t>(total - i, kLookAheadSectors)) * m_sectorSize;
        AnalyzeSector(first + i, m_buffer.data() + offset, avail);
    }
}

void CNTFSSearchController::NoteSectorsNotRead(uint64_t first, const uint8_t* data, uint64_t n)
{
    for (uint64_t i = 0; i < n && m_notReadRuns < kMaxNotReadRuns;) {
        auto zeros = [&](uint64_t k) {
            return CKeptSectors::IsAllZeros(std::span<const uint8_t>(data + k * m_sectorSize, m_sectorSize));
        };
        if (!zeros(i)) {
            ++i;
            continue;
        }
        uint64_t j = i + 1;
        while (j < n && zeros(j)) ++j;
        m_notRead.Add(first + i, j - i);
        ++m_notReadRuns;
        i = j;
    }
}

bool CNTFSSearchController::TouchesNotRead(uint64_t sector, uint64_t count) const
{
    return !m_notRead.Empty() && m_notRead.NextBad(sector, sector + count) < sector + count;
}

void CNTFSSearchController::AnalyzeSector(uint64_t s, const uint8_t* data, size_t avail)
{
    // Cheap signature looks first: almost every sector fails both.
    if (std::memcmp(data, "FILE", 4) == 0) {
        HandleFileRecord(s, std::span<const uint8_t>(data, std::min<size_t>(avail, kNTFSMaxRecordSize)));
    } else if (std::memcmp(data, "INDX", 4) == 0) {
        HandleIndexRecord(s, std::span<const uint8_t>(data, avail));
    } else if (std::memcmp(data, "RCRD", 4) == 0) {
        if (m_logLocator) m_logLocator->RecordLogFilePage(s, std::span<const uint8_t>(data, avail));
    } else if (std::memcmp(data, "RSTR", 4) == 0) {
        if (m_logLocator && IsLogFileRestartPage(std::span<const uint8_t>(data, avail)))
            m_logLocator->AddRestartPage(s);
    } else if (std::memcmp(data + 3, "NTFS    ", 8) == 0 && data[510] == 0x55 && data[511] == 0xAA) {
        HandleBootSector(s, std::span<const uint8_t>(data, 512));
    } else if (m_attrDef && m_sectorSize == 512) {
        // The standard $AttrDef is compared in 512-byte sectors.
        m_attrDef->MatchSector(s, std::span<const uint8_t>(data, 512));
    }
}

// ---- INDX blocks and folder records -------------------------------------------------------------

void CNTFSSearchController::HandleIndexRecord(uint64_t s, std::span<const uint8_t> bytes)
{
    if (bytes.size() < 512) return;
    // The block is as long as its update sequence covers (count - 1 strides of 512 bytes).
    const size_t count = LoadLE16(bytes.data() + 6);
    if (count < 2 || (count - 1) * 512 > bytes.size()) return;
    const std::span<const uint8_t> block = bytes.first((count - 1) * 512);
    NTFSIndexRecordHeader h;
    if (ParseIndexRecordHeader(block, &h) != ParseResult::kValid || !CheckIndexRecord(block)) return;
    std::vector<uint8_t> fixed(block.begin(), block.end());
    if (!ApplyIndexRecordFixups(fixed)) return;
    const int64_t owner = GetIndexRecordOwner(fixed);
    // The root folder's blocks name record 5 on every volume: they place nothing.
    if (owner < 0 || owner == 5 || m_indexSummaries.size() >= kMaxIndexSummaries) return;
    CNTFSIndexRecordInfo info;
    info.sector = s;
    info.vcn = h.vcn;
    info.lsn = h.logSequenceNumber;
    info.ownerRecord = static_cast<uint64_t>(owner);
    auto [lo, hi] = m_indexReaders.equal_range(owner);
    for (auto it = lo; it != hi; ++it) AddIndexEvidence(it->second, info);
    m_indexSummaries.emplace(info.ownerRecord, info);
}

void CNTFSSearchController::AddDirectoryRecord(uint64_t s, std::span<const uint8_t> record)
{
    if (m_indexReaders.size() >= kMaxIndexReaders) return;
    CNTFSIndexReader reader;
    if (!reader.Load(record, s, m_sectorSize)) return;
    auto it = m_indexReaders.emplace(reader.recordNumber, std::move(reader));
    auto [lo, hi] = m_indexSummaries.equal_range(static_cast<uint64_t>(it->first));
    for (auto b = lo; b != hi; ++b) AddIndexEvidence(it->second, b->second);
}

void CNTFSSearchController::AddIndexEvidence(const CNTFSIndexReader& reader,
                                             const CNTFSIndexRecordInfo& block)
{
    const int64_t offset = reader.VcnToSector(block.vcn);
    if (offset < 0 || static_cast<uint64_t>(offset) + 8 > block.sector) return;
    auto c = MakeCandidate(static_cast<int64_t>(block.sector) - offset, reader.sectorsPerCluster,
                           kNTFSEvidenceIndexRecord);
    if (!c) return;
    auto [lo, hi] = m_candidates.equal_range(CandidateKey{c->startSector, c->sectorsPerCluster});
    if (lo == hi) {
        // No candidate of this hypothesis yet: the evidence waits for one. An INDX block alone scores
        // nothing and makes no candidate; made first, one would take the evidence that comes later
        // (boot sectors, $MFT records) apart from the candidate that carries the volume's real size.
        auto pending = m_pendingIndexEvidence.find({c->startSector, c->sectorsPerCluster});
        if (pending != m_pendingIndexEvidence.end()) {
            ++pending->second;
        } else if (m_pendingIndexEvidence.size() < kMaxIndexSummaries) {
            m_pendingIndexEvidence.emplace(std::make_pair(c->startSector, c->sectorsPerCluster), 1);
        }
        return;
    }
    for (auto it = lo; it != hi; ++it) {
        (*it)->evidenceFlags |= kNTFSEvidenceIndexRecord;
        ++(*it)->evidenceB;
    }
}

// ---- Candidates -------------------------------------------------------------------------------

std::unique_ptr<CSearchedNTFSPartitionInfo> CNTFSSearchController::MakeCandidate(int64_t start, uint32_t spc,
                                                                                 uint32_t tag) const
{
    if (start < 0 || spc == 0 || spc > 128 || static_cast<uint64_t>(start) >= m_deviceSectors) return nullptr;
    auto c = std::unique_ptr<CSearchedNTFSPartitionInfo>(new (std::nothrow)
                                                             CSearchedNTFSPartitionInfo(m_sectorSize));
    if (!c) return nullptr;
    c->startSector = static_cast<uint64_t>(start);
    c->sectorsPerCluster = spc;
    c->evidenceFlags = tag;
    c->clusterCount = (m_deviceSectors - c->startSector) / spc;
    c->sectorCount = c->clusterCount * spc;
    return c;
}

CSearchedNTFSPartitionInfo* CNTFSSearchController::FindCandidate(uint64_t start, uint32_t spc)
{
    auto it = m_candidates.find(CandidateKey{start, spc});
    return it == m_candidates.end() ? nullptr : it->get();
}

bool CNTFSSearchController::MergeEvidence(const CSearchedNTFSPartitionInfo& key, uint32_t set, uint32_t clear)
{
    auto [lo, hi] = m_candidates.equal_range(CandidateKey{key.startSector, key.sectorsPerCluster});
    if (lo == hi) return false;
    for (auto it = lo; it != hi;) {
        const uint32_t rest = (*it)->evidenceFlags & ~clear;
        (*it)->evidenceFlags = rest | set;
        if (rest == 0 && set == 0) {
            it = m_candidates.erase(it);
        } else {
            ++it;
        }
    }
    return true;
}

void CNTFSSearchController::InsertCandidate(std::unique_ptr<CSearchedNTFSPartitionInfo> c)
{
    if (c && m_candidates.size() < kMaxCandidates) m_candidates.insert(std::move(c));
}

void CNTFSSearchController::HandleBootSector(uint64_t s, std::span<const uint8_t> sector)
{
    CNTFSBootSector boot;
    if (ParseNTFSBootSector(sector, &boot) != ParseResult::kValid) return;
    // The boot sector counts in its own sector size; the scan counts in the device's.
    const uint64_t bps = boot.GetBytesPerSector();
    if (bps == 0 || bps % 512 != 0) return;
    const uint64_t clusterBytes = uint64_t{boot.GetSectorsPerCluster()} * bps;
    if (clusterBytes == 0 || clusterBytes % m_sectorSize != 0) return;
    const uint32_t spc = static_cast<uint32_t>(clusterBytes / m_sectorSize);
    if (spc > 128) return;
    uint64_t total = 0;
    if (!CheckedMul(boot.GetTotalSectors(), bps, &total)) return;
    total /= m_sectorSize;
    if (total > INT64_MAX / 4) return;

    auto make = [&](int64_t start, uint32_t tag) -> std::unique_ptr<CSearchedNTFSPartitionInfo> {
        if (start < 0 || static_cast<uint64_t>(start) >= m_deviceSectors) return nullptr;
        const uint64_t n = std::min<uint64_t>(m_deviceSectors - static_cast<uint64_t>(start), total);
        if (n < 8) return nullptr;
        auto c = MakeCandidate(start, spc, tag);
        if (!c) return nullptr;
        c->volumeSerialNumber = boot.GetSerialNumber();
        c->clusterCount = n / spc;
        c->sectorCount = c->clusterCount * spc;
        c->bootTotalSectors = total;
        c->bootMftCluster = boot.GetMftCluster();
        return c;
    };

    const int64_t backupStart = static_cast<int64_t>(s) - static_cast<int64_t>(total);
    if (auto b = make(backupStart, kNTFSEvidenceBackupBoot)) {
        // s may be the backup copy at the end of a volume already known from its primary copy.
        bool known = false;
        auto [lo, hi] = m_candidates.equal_range(CandidateKey{b->startSector, spc});
        for (auto it = lo; it != hi; ++it) {
            const auto& c = *it;
            c->evidenceFlags |= kNTFSEvidenceBackupBoot;
            if ((c->evidenceFlags & kNTFSEvidencePrimaryBoot) ||
                (c->sectorCount == b->sectorCount && c->volumeSerialNumber == b->volumeSerialNumber))
                known = true;
            if (c->bootTotalSectors == 0) c->bootTotalSectors = total;
            if (c->bootMftCluster == UINT64_MAX) c->bootMftCluster = b->bootMftCluster;
        }
        if (known) {
            // The primary copy's own backup hypothesis (a volume T sectors before it) is false.
            const int64_t falseStart = backupStart - static_cast<int64_t>(total);
            if (falseStart >= 0) {
                b->startSector = static_cast<uint64_t>(falseStart);
                MergeEvidence(*b, 0, kNTFSEvidenceBackupBoot);
            }
            return;
        }
        auto [from, to] = m_candidates.equal_range(CandidateKey{b->startSector, spc});
        for (auto it = from; it != to; ++it) {
            if ((*it)->sectorCount == 0) {
                (*it)->sectorCount = b->sectorCount;
                (*it)->clusterCount = b->clusterCount;
            }
        }
        InsertCandidate(std::move(b));
    }
    InsertCandidate(make(static_cast<int64_t>(s), kNTFSEvidencePrimaryBoot));
}

// ---- FILE records and the $MFT locator ----------------------------------------------------------

void CNTFSSearchController::KeepRecord(uint64_t s, std::span<const uint8_t> bytes, size_t recordBytes)
{
    const size_t sectors = std::min(recordBytes, bytes.size()) / m_sectorSize;
    for (size_t i = 0; i < sectors; ++i) {
        const std::span<const uint8_t> sector = bytes.subspan(i * m_sectorSize, m_sectorSize);
        // Zeros in a piece that did not read whole may stand for a sector that could not be read.
        if (!m_pieceWhole && CKeptSectors::IsAllZeros(sector)) continue;
        if (!m_passSectors.Keep(s + i, sector)) return;
    }
}

void CNTFSSearchController::NoteDamagedRecord(uint64_t sector)
{
    if (m_damagedRecords++ == 0 || sector < m_firstDamagedSector) m_firstDamagedSector = sector;
}

void CNTFSSearchController::HandleFileRecord(uint64_t s, std::span<const uint8_t> bytes)
{
    CNTFSFileRecord record;
    if (bytes.size() < kNTFSMinRecordSize || !record.Load(bytes)) {
        // A record whose header holds but whose attributes fail their checks: a file's record when
        // its name and data are still there (mended, listed and marked), else a file the scan cannot
        // list, and it says so.
        const bool mended = bytes.size() >= kNTFSMinRecordSize && record.LoadMended(bytes) &&
                            CNTFSFileRecord::HoldsNameAndData(record.Bytes());
        if (!mended && bytes.size() >= kNTFSMinRecordSize && IsValidFileRecordHeader(bytes))
            NoteDamagedRecord(s);
        // A record start that fails its checks ends an open run of metafile records.
        if (m_runOpen &&
            (s < m_current.recordSector || ((s - m_current.recordSector) % m_current.recordSectors) == 0))
            FlushMftRun();
        if (!mended) return;
        KeepRecord(s, bytes, record.Bytes().size());
        const uint32_t stride =
            static_cast<uint32_t>(std::max<size_t>(1, record.Bytes().size() / m_sectorSize));
        if (!CNTFSFileRecord::IsExtensionRecord(record.Bytes())) AddRecordPosition(s, stride);
        return;
    }
    const std::span<const uint8_t> r = record.Bytes();
    // Extension records too: the records they extend are read with them.
    KeepRecord(s, bytes, r.size());
    const uint32_t stride = static_cast<uint32_t>(std::max<size_t>(1, r.size() / m_sectorSize));
    if (CNTFSFileRecord::IsExtensionRecord(r)) return;
    AddRecordPosition(s, stride);
    if (CNTFSFileRecord::IsDirectory(r) && HasNonResidentIndexAllocation(r)) AddDirectoryRecord(s, r);

    const int64_t number = IsNTFSMetafileName(r);
    const bool metafile = number != -1 && IsNTFSMetafileRecord(bytes);
    if (m_runOpen && (s < m_lastRunSector || s < m_current.recordSector))
        FlushMftRun();  // blocks out of order
    if (m_runOpen) {
        const uint64_t d = s - m_current.recordSector;
        const bool continues = metafile && number > 0 && s - m_lastRunSector <= kLookAheadSectors &&
                               d % m_current.recordSectors == 0 &&
                               d / m_current.recordSectors == static_cast<uint64_t>(number);
        if (!continues) FlushMftRun();
    }
    if (!metafile) return;
    if (number == 2 && m_logLocator) m_logLocator->AddLogFileRecord(s, r);
    if (number == 4 && m_attrDef) m_attrDef->AddRecord(s, r, m_sectorSize);
    if (number == 0) {
        if (m_mftStreams.size() >= kMaxMftStreams) return;
        MftStream m;
        m.recordSector = s;
        m.recordSectors = stride;
        const std::span<const uint8_t> data = UnnamedData(r);
        m.sectorsPerCluster = ClusterSectorsOf(data, m_sectorSize);
        if (m.sectorsPerCluster == 0 || !DecodeAttributeDataRuns(data, &m.runs)) return;
        NTFSAttributeHeader h;
        if (ParseAttributeHeader(data, &h) != ParseResult::kValid) return;
        for (NTFSRunEntry& e : m.runs) e.vcn += h.startVcn;
        SortNTFSRunEntriesByVcn(&m.runs);
        if (FirstCluster(m.runs) <= 0) return;
        m_current = std::move(m);
        m_runOpen = true;
        m_lastRunSector = s;
        return;
    }
    if (!m_runOpen) return;
    m_lastRunSector = s;
    const std::span<const uint8_t> data = UnnamedData(r);
    if (number == 1) {
        NTFSRunEntryList runs;
        if (DecodeAttributeDataRuns(data, &runs)) m_current.mirrorCluster = FirstCluster(runs);
    } else if (number == 8) {
        // $BadClus: its "$Bad" stream is as long as the volume, so it tells the cluster count exactly.
        for (uint32_t i = 0;; ++i) {
            const std::span<const uint8_t> a = CNTFSFileRecord::FindAttribute(r, kNTFSAttrData, i);
            if (a.empty()) break;
            NTFSAttributeHeader h;
            if (ParseAttributeHeader(a, &h) != ParseResult::kValid || h.IsResident() ||
                AttributeName(a) != u"$Bad")
                continue;
            const uint64_t clusterBytes = uint64_t{m_current.sectorsPerCluster} * m_sectorSize;
            if (h.startVcn == 0 && clusterBytes != 0 && h.dataSize % clusterBytes == 0 &&
                h.dataSize / clusterBytes > 0)
                m_current.volumeClusters = static_cast<int64_t>(h.dataSize / clusterBytes);
            break;
        }
    } else if (number == 6) {
        NTFSAttributeHeader h;
        if (ParseAttributeHeader(data, &h) == ParseResult::kValid && !h.IsResident() && h.dataSize > 0 &&
            h.dataSize <= (uint64_t{1} << 56))
            m_current.bitmapBits = static_cast<int64_t>(h.dataSize * 8);
    }
}

void CNTFSSearchController::FlushMftRun()
{
    if (!m_runOpen) return;
    m_runOpen = false;
    m_mftStreams.push_back(std::move(m_current));
    m_current = MftStream();
}

void CNTFSSearchController::AddRecordPosition(uint64_t s, uint32_t stride)
{
    if (!m_recordRuns.empty()) {
        RecordRun& last = m_recordRuns.back();
        if (last.stride == stride && s == last.firstSector + uint64_t{stride} * last.count) {
            ++last.count;
            return;
        }
    }
    if (m_recordRuns.size() < kMaxRecordRuns) m_recordRuns.push_back({s, 1, stride});
}

const CNTFSSearchController::MftStream* CNTFSSearchController::StreamAt(uint64_t recordSector) const
{
    auto it = std::lower_bound(m_mftStreams.begin(), m_mftStreams.end(), recordSector,
                               [](const MftStream& m, uint64_t s) { return m.recordSector < s; });
    return it != m_mftStreams.end() && it->recordSector == recordSector ? &*it : nullptr;
}

// Every "$MFT" record places a volume (its own first data cluster is where it lies); read as the
// mirror copy it places one too. A hypothesis is confirmed when the other copy lies where it says,
// looked up after the scan so that the order of the copies on the disk does not matter.
void CNTFSSearchController::CandidatesFromMftStreams()
{
    for (const MftStream& m : m_mftStreams) {
        const uint64_t spc = m.sectorsPerCluster;
        const int64_t lcn = FirstCluster(m.runs);
        uint64_t offset = 0;
        auto apply = [&](int64_t start, uint32_t tag, bool ownRecord) {
            auto c = MakeCandidate(start, m.sectorsPerCluster, tag);
            if (!c || c->startSector + 8 > m.recordSector) return;
            const int64_t clusters = m.volumeClusters > 0 ? m.volumeClusters : m.bitmapBits;
            if (clusters > 0) {
                c->clusterCount = std::min<uint64_t>(c->clusterCount, static_cast<uint64_t>(clusters));
                c->sectorCount = c->clusterCount * spc;
            }
            CSearchedNTFSPartitionInfo* e = FindCandidate(c->startSector, c->sectorsPerCluster);
            if (!e) {
                e = c.get();
                InsertCandidate(std::move(c));
                if (!FindCandidate(e->startSector, e->sectorsPerCluster)) return;
            } else {
                e->evidenceFlags |= tag;
                if (clusters > 0 &&
                    !(e->evidenceFlags & (kNTFSEvidencePrimaryBoot | kNTFSEvidenceBackupBoot)) &&
                    c->clusterCount < e->clusterCount) {
                    e->clusterCount = c->clusterCount;
                    e->sectorCount = c->sectorCount;
                }
            }
            if (ownRecord && e->mftRecordSector == UINT64_MAX) e->mftRecordSector = m.recordSector;
            if (m.bitmapBits > 0) e->bitmapSectors = static_cast<uint64_t>(m.bitmapBits) * spc;
        };
        if (!CheckedMul(static_cast<uint64_t>(lcn), spc, &offset) || offset > m.recordSector) continue;
        const uint64_t own = m.recordSector - offset;
        // Confirmed: the mirror copy lies where the record's $MFTMirr says.
        uint64_t mirrorAt = 0;
        const bool confirmed = m.mirrorCluster > 0 &&
                               CheckedMul(static_cast<uint64_t>(m.mirrorCluster), spc, &mirrorAt) &&
                               CheckedAdd(mirrorAt, own, &mirrorAt) && StreamAt(mirrorAt) != nullptr;
        apply(static_cast<int64_t>(own),
              kNTFSEvidenceMftRecord | (confirmed ? uint32_t{kNTFSEvidenceMftConfirmed} : 0u), true);
        // Read as the mirror copy.
        if (m.mirrorCluster > 0 && CheckedMul(static_cast<uint64_t>(m.mirrorCluster), spc, &offset) &&
            offset <= m.recordSector && offset != m.recordSector - own) {
            const uint64_t start = m.recordSector - offset;
            uint64_t primaryAt = 0;
            const bool primary =
                CheckedAdd(start, m.recordSector - own, &primaryAt) && StreamAt(primaryAt) != nullptr;
            // Without its primary copy a mirror only adds to what something else already placed.
            if (primary || FindCandidate(start, m.sectorsPerCluster))
                apply(static_cast<int64_t>(start),
                      kNTFSEvidenceMftMirrorPair | (primary ? uint32_t{kNTFSEvidenceMftConfirmed} : 0u),
                      false);
        }
    }
}

// ---- The end: selecting the partitions and building their trees ---------------------------------

void CNTFSSearchController::SelectPartitions()
{
    // Boot candidates learn where their $MFT record lies.
    for (const auto& c : m_candidates) {
        uint64_t at = 0;
        if (c->mftRecordSector == UINT64_MAX && c->bootMftCluster != UINT64_MAX &&
            CheckedMul<uint64_t>(c->bootMftCluster, c->sectorsPerCluster, &at) &&
            CheckedAdd(at, c->startSector, &at) && StreamAt(at))
            c->mftRecordSector = at;
        c->mftLocated = c->mftRecordSector != UINT64_MAX ? 1 : 0;
        const uint32_t recordSectors = RecordSectorsOf(*c);
        if (m_attrDef) m_attrDef->Evaluate(c.get(), recordSectors);
        if (m_logLocator) m_logLocator->Evaluate(c.get(), recordSectors);
        c->score = ScoreNTFSPartitionCandidate(*c);
    }
    // A boot sector read as a primary copy at s is the backup copy of a volume ending there when
    // nothing but the boot sector speaks for s and that volume's record holds the same serial.
    std::vector<CSearchedNTFSPartitionInfo*> order;
    for (const auto& c : m_candidates) {
        if (c->evidenceFlags == kNTFSEvidencePrimaryBoot && !c->mftLocated) {
            bool backupOfOther = false;
            if (c->bootTotalSectors != 0 && c->bootTotalSectors <= c->startSector) {
                // The same sector read as a backup copy made its candidate T sectors before it.
                auto [lo, hi] = m_candidates.equal_range(
                    CandidateKey{c->startSector - c->bootTotalSectors, c->sectorsPerCluster});
                for (auto it = lo; it != hi; ++it) {
                    const auto& o = *it;
                    if ((o->evidenceFlags & kNTFSEvidenceBackupBoot) &&
                        o->volumeSerialNumber == c->volumeSerialNumber &&
                        o->bootTotalSectors == c->bootTotalSectors)
                        backupOfOther = true;
                }
            }
            if (backupOfOther) continue;
        }
        if (c->score >= 10) order.push_back(c.get());
    }
    // Strongest first; a candidate overlapping a stronger one is a misreading of the same volume
    // unless a boot sector or both $MFT copies speak for it.
    std::stable_sort(order.begin(), order.end(),
                     [](const CSearchedNTFSPartitionInfo* a, const CSearchedNTFSPartitionInfo* b) {
                         return a->score > b->score;
                     });
    // A hostile disk may hold any number of boot sectors: the strongest ones are weighed, a bounded
    // number, so the overlap test stays cheap.
    if (order.size() > kMaxWeighedCandidates) order.resize(kMaxWeighedCandidates);
    std::vector<CSearchedNTFSPartitionInfo*> kept;
    for (CSearchedNTFSPartitionInfo* c : order) {
        const bool strong = (c->evidenceFlags & (kNTFSEvidencePrimaryBoot | kNTFSEvidenceMftConfirmed)) != 0;
        bool shadowed = false;
        for (CSearchedNTFSPartitionInfo* k : kept) {
            if (Overlap(*c, *k) && (!strong || k->startSector == c->startSector || CopiedVolumeStart(*c, *k)))
                shadowed = true;
        }
        if (!shadowed) kept.push_back(c);
    }
    if (kept.size() >= 3) {
        std::erase_if(kept,
                      [](const CSearchedNTFSPartitionInfo* c) { return c->score <= 50 && !c->mftLocated; });
    }
    std::sort(kept.begin(), kept.end(),
              [](const CSearchedNTFSPartitionInfo* a, const CSearchedNTFSPartitionInfo* b) {
                  return a->startSector != b->startSector ? a->startSector < b->startSector
                                                          : a->sectorsPerCluster < b->sectorsPerCluster;
              });
    m_kept.clear();
    // Taken out of the set in one pass, each to its place in the order above.
    std::unordered_map<const CSearchedNTFSPartitionInfo*, size_t> place;
    for (size_t i = 0; i < kept.size(); ++i) place.emplace(kept[i], i);
    m_kept.resize(kept.size());
    for (auto it = m_candidates.begin(); it != m_candidates.end();) {
        auto found = place.find(it->get());
        if (found == place.end()) {
            ++it;
            continue;
        }
        auto node = m_candidates.extract(it++);
        m_kept[found->second] = std::move(node.value());
    }
    m_candidates.clear();
    const size_t n = std::min<size_t>(m_kept.size(), 0xFFFE);
    m_kept.resize(n);
    for (size_t i = 0; i < n; ++i) {
        m_kept[i]->volumeStartSector = m_kept[i]->startSector;
        m_kept[i]->partitionIndex = static_cast<uint16_t>(i);
        m_kept[i]->sortWeight = static_cast<double>(n - i);
    }
}

std::span<const CNTFSSearchController::MftStream> CNTFSSearchController::StreamsInside(
    const CSearchedPartitionInfo& p) const
{
    // Sorted by record sector: only the streams whose record lies in the partition are looked at, so
    // many partitions do not each walk every stream of the disk.
    auto by = [](const MftStream& m, uint64_t s) { return m.recordSector < s; };
    uint64_t last = 0;
    if (!CheckedAdd(p.startSector, p.sectorCount, &last)) last = UINT64_MAX;
    auto from = std::lower_bound(m_mftStreams.begin(), m_mftStreams.end(), p.startSector, by);
    auto to = std::upper_bound(m_mftStreams.begin(), m_mftStreams.end(), last,
                               [](uint64_t s, const MftStream& m) { return s < m.recordSector; });
    if (to < from) to = from;
    return {from, to};
}

const CNTFSSearchController::MftStream* CNTFSSearchController::StreamOfPartition(
    const CSearchedNTFSPartitionInfo& p) const
{
    // The $MFT record at its own first cluster, else any copy inside the volume with the same cluster
    // size whose first cluster, counted from the start, lies inside it.
    const MftStream* best = nullptr;
    for (const MftStream& m : StreamsInside(p)) {
        if (m.sectorsPerCluster != p.sectorsPerCluster || m.recordSector >= p.startSector + p.sectorCount)
            continue;
        const int64_t lcn = FirstCluster(m.runs);
        if (lcn >= 0 && p.startSector + static_cast<uint64_t>(lcn) * m.sectorsPerCluster == m.recordSector)
            return &m;
        if (!best) best = &m;
    }
    return best;
}

bool CNTFSSearchController::StreamBelongsToPartition(const MftStream& m,
                                                     const CSearchedNTFSPartitionInfo& p) const
{
    // Its "$MFT" record lies at its own first cluster counted from the partition's start, and its
    // runs end inside the partition.
    const int64_t lcn = FirstCluster(m.runs);
    const uint64_t spc = p.sectorsPerCluster;
    if (lcn < 0 || spc == 0 || m.recordSector < p.startSector) return false;
    const uint64_t offset = m.recordSector - p.startSector;
    if (offset % spc != 0 || offset / spc != static_cast<uint64_t>(lcn)) return false;
    for (const NTFSRunEntry& e : m.runs) {
        if (e.lcn < 0) continue;
        uint64_t last = 0;
        if (!CheckedAdd<uint64_t>(static_cast<uint64_t>(e.lcn), e.length, &last) ||
            !CheckedMul<uint64_t>(last, spc, &last) || last > p.sectorCount)
            return false;
    }
    return true;
}

void CNTFSSearchController::BuildPartition(CSearchedNTFSPartitionInfo* p, uint16_t index)
{
    const uint64_t start = p->startSector;
    const uint64_t end = std::min<uint64_t>(start + p->sectorCount, m_deviceSectors);
    const uint32_t spc = p->sectorsPerCluster;
    // Records (and what else the pass kept) from memory, the rest from the device.
    IStorageDevice* const device = &m_passSectors;
    // The records are grouped by the $MFT stream whose runs hold them: the volume's own first, then
    // the other streams that belong to the partition (an earlier format's MFT elsewhere in it). The
    // first group's records keep their numbers as node ids; another group's ids and parents carry the
    // group's number in bits 48-61, so its record numbers do not meet the first group's (its top level,
    // record 5 of that MFT, has no node: its folders reach the lost-files folder whole).
    struct Group {
        const MftStream* stream = nullptr;
        CNTFSMftStream link;
        std::unique_ptr<CNTFSLogFile> log;
    };
    std::vector<Group> groups;
    auto addGroup = [&](const MftStream* m) {
        Group g;
        g.stream = m;
        g.link.recordSector = m->recordSector;
        g.link.runs = m->runs;
        g.link.sectorsPerCluster = m->sectorsPerCluster;
        g.link.recordSectors = m->recordSectors;
        // Its $LogFile, read once for the records whose data size reads 0: through the $MFT runs, else
        // after the copy of record 0 the stream was found at (the $MFTMirr holds records 0-3).
        g.log = std::make_unique<CNTFSLogFile>();
        const uint32_t recordBytes = m->recordSectors * m_sectorSize;
        // A log whose read goes unanswered is read again once the device answers, a few times at most;
        // one that never answers is used as far as it was read.
        for (int round = 0; groups.size() < kMaxLogGroups; ++round) {
            const uint64_t stallsBefore = ThisThreadStalls();
            if (!g.log->Open(device, start, m->runs, spc, recordBytes) || !g.log->IsOpened())
                g.log->OpenAt(device, start, m->recordSector, spc, recordBytes);
            // Each log is read whole; overlapping volumes (copies of one volume's start) would read the
            // same sectors again for each: all logs together read at most the device's length.
            const uint64_t bytes = g.log->IsOpened() ? g.log->LogBytes() : 0;
            const bool withinBudget = g.log->IsOpened() && bytes <= m_logBudget;
            if (withinBudget) {
                m_logBudget -= bytes;
                g.log->Parse();
            }
            if (!StalledSince(stallsBefore) || round == kAskAgainRounds || m_deviceSilent) break;
            WriteLog(
                "NTFS deep scan: the $LogFile of the volume at sector %llu gave no answer; read again once "
                "the device answers\n",
                static_cast<unsigned long long>(start));
            m_lastHold.Note();
            const DeviceAnswer answer = AwaitDeviceAnswer(m_device, m_progress, m_lastHold);
            if (answer == DeviceAnswer::kSilent) m_deviceSilent = true;
            if (answer != DeviceAnswer::kAnswers) break;
            if (withinBudget) m_logBudget += bytes;
            g.log = std::make_unique<CNTFSLogFile>();
        }
        groups.push_back(std::move(g));
    };
    const MftStream* primary = StreamOfPartition(*p);
    if (primary) addGroup(primary);
    for (const MftStream& m : StreamsInside(*p)) {
        if (groups.size() >= kMaxGroups) break;
        if (&m != primary && primary && StreamBelongsToPartition(m, *p)) addGroup(&m);
    }
    auto groupOf = [&](uint64_t sector) -> size_t {
        const int64_t cluster = static_cast<int64_t>((sector - start) / spc);
        for (size_t g = 0; g < groups.size(); ++g) {
            if (NTFSRunEntryLcnToVcn(groups[g].stream->runs, cluster) >= 0) return g;
        }
        return 0;  // outside every stream: numbered by its header only (or its sector)
    };
    std::unordered_set<uint64_t> seen;
    std::vector<uint8_t> chunk(size_t{kChunkSectors} * m_sectorSize);
    // The volume's $Bitmap, through its own MFT's runs: which clusters files hold now.
    CNTFSVolumeBitmap bitmap;
    // Whether its read went unanswered: the deleted files of the volume's own MFT then wait for it to be
    // read again once the device answers before they are judged (they would all be marked meanwhile).
    bool bitmapHeld = false;
    auto loadBitmap = [&] {
        if (!primary) return;
        const uint64_t clusters = p->clusterCount != UINT64_MAX ? p->clusterCount
                                  : primary->bitmapBits > 0     ? static_cast<uint64_t>(primary->bitmapBits)
                                                                : 0;
        const uint64_t stallsBefore = ThisThreadStalls();
        bitmap.LoadFromMft(device, start, primary->runs, spc, primary->recordSectors, clusters);
        // Runs of a damaged $MFT record lead elsewhere: another copy of it (the $MFTMirr's) may lead to
        // the $Bitmap.
        for (const MftStream& m : StreamsInside(*p)) {
            if (bitmap.IsLoaded()) break;
            if (&m != primary && m.sectorsPerCluster == spc)
                bitmap.LoadFromMft(device, start, m.runs, spc, m.recordSectors, clusters);
        }
        bitmapHeld = !bitmap.IsLoaded() && StalledSince(stallsBefore) && !m_deviceSilent;
        if (bitmapHeld) {
            WriteLog(
                "NTFS deep scan: the $Bitmap of the volume at sector %llu gave no answer; read again once "
                "the "
                "device answers\n",
                static_cast<unsigned long long>(start));
            m_lastHold.Note();
        }
    };
    auto noteBitmapUnread = [&] {
        if (bitmap.IsLoaded()) return;
        WriteLog(
            "NTFS deep scan: the $Bitmap of the volume at sector %llu could not be read: every deleted "
            "file's copy is marked\n",
            static_cast<unsigned long long>(start));
    };
    loadBitmap();
    if (!bitmapHeld) noteBitmapUnread();
    // Which clusters files hold now is not known without it: any of a deleted file's may be one.
    struct EveryClusterTaken final : IClusterAllocation {
        bool IsInUse(uint64_t) const override { return true; }
    };

    // A deleted file of the volume's own MFT whose clusters the $Bitmap gives to a file now: those hold
    // that file's bytes. Without the $Bitmap any of its clusters may be one.
    auto judge = [&](CNTFSFileNode* node) {
        if (bitmap.IsLoaded())
            MarkDeletedFileOnClustersInUse(node, bitmap);
        else if (MarkDeletedFileOnClustersInUse(node, EveryClusterTaken()))
            ++m_markedWithoutBitmap;
    };
    auto handOver = [&](CNTFSFileNode* node) {
        if (!m_builder || !m_builder->AddNode(node, kSearcherNTFS)) node->Release();
    };
    std::vector<CNTFSFileNode*> awaitingBitmap;

    auto process = [&](uint64_t sector, std::span<const uint8_t> rec, uint32_t stride) {
        // A record whose attributes fail their checks is listed from its mended copy when its name
        // and data are there, marked as not whole.
        CNTFSFileRecord holder;
        bool mended = false;
        if (!holder.Load(rec)) {
            if (!holder.LoadMended(rec) || !CNTFSFileRecord::HoldsNameAndData(holder.Bytes())) return;
            mended = true;
        }
        if (CNTFSFileRecord::IsExtensionRecord(holder.Bytes()) || (!mended && IsNTFSMetafileRecord(rec)))
            return;
        CCommonFileRecordInfo info;
        if (!info.LoadFixed(holder.Bytes(), sector)) return;
        const size_t g = groupOf(sector);
        Group* group = g < groups.size() ? &groups[g] : nullptr;
        const uint64_t tag = uint64_t{g} << kGroupShift;
        int64_t number = info.recordNumber;
        if (number < 0 && group) number = RecordNumberFromSector(sector, group->link, start, spc);
        if (number == 5) return;
        const uint64_t id = number >= 0 ? (static_cast<uint64_t>(number) | tag) : (kSectorIdBit | sector);
        if (!seen.insert(id).second) return;  // an older copy of a record already listed
        std::unique_ptr<NTFSExtensionRecordRefs> refs;
        if (group) {
            refs = std::make_unique<NTFSExtensionRecordRefs>(
                BuildExtensionRecordList(rec, sector, spc, start, device, group->stream->runs, stride));
        }
        CNTFSRecordReader reader(std::move(holder), sector, device, refs.get());
        int64_t parent = -1;
        CNTFSFileProperties* properties =
            BuildNTFSFileNode(sector, &reader, spc * m_sectorSize, &parent, p->clusterCount);
        if (!properties) {
            // Attributes but no usable name (its $FILE_NAME's type or length damaged, its attributes
            // zeroed or moved): a file that cannot be listed, said like any damaged record.
            if ((number < 0 || static_cast<uint64_t>(number) >= kNTFSFirstUserRecord) &&
                !CNTFSFileRecord::IsBlank(reader.BaseRecord()))
                NoteDamagedRecord(sector);
            return;
        }
        if (mended)
            properties->SetFlags(
                static_cast<uint8_t>(properties->GetFlags() | kNTFSPropertyLengthContradicted));
        FixSizeFromRuns(properties, spc);
        if ((properties->GetFlags() & kNTFSPropertyNoData) &&
            (m_noDataRecords++ == 0 || sector < m_firstNoDataSector))
            m_firstNoDataSector = sector;
        if (parent == -1) parent = info.parentRecord;
        // Only the group's own log: another MFT's log speaks of other records under the same numbers.
        if (group && group->log->IsParsed() && properties->GetSignedSize() == 0 &&
            !(properties->GetAttributes() & kNTFSFileDirectory))
            group->log->RebuildRecord(rec, properties, parent, refs.get());
        if (parent >= 0 && static_cast<uint64_t>(parent) < kSectorIdBit)
            parent = static_cast<int64_t>(static_cast<uint64_t>(parent) | tag);
        if (refs && !refs->empty()) properties->SetExtensionRecords(std::move(refs));
        auto* node = new (std::nothrow) CNTFSFileNode();
        if (!node) {
            delete properties;
            return;
        }
        node->SetProperties(properties);
        node->SetId(id);
        node->SetParentId(static_cast<uint64_t>(parent));
        node->SetPartitionIndex(index);
        if (g == 0 && bitmapHeld && node->IsDeleted() && !node->IsDirectory()) {
            awaitingBitmap.push_back(node);
            return;
        }
        if (g == 0) judge(node);
        handOver(node);
    };

    // The runs were found in ascending order: only those from the one before the partition's start
    // to its end are looked at, so many partitions do not each walk every run of the disk. A run that
    // overlapping partitions have read kMaxRunReads times is left out of further ones.
    auto from = std::lower_bound(m_recordRuns.begin(), m_recordRuns.end(), start,
                                 [](const RecordRun& r, uint64_t s) { return r.firstSector < s; });
    if (from != m_recordRuns.begin()) --from;
    // Records whose sectors the pass did not read whole (or whose read stalls now): read again after
    // the others, with the record slots of the MFT's runs that lay where the pass got no bytes.
    std::vector<HeldSlot> held;
    for (size_t i = NextOpenRun(static_cast<size_t>(from - m_recordRuns.begin()));
         i < m_recordRuns.size() && m_recordRuns[i].firstSector < end; i = NextOpenRun(i + 1)) {
        const RecordRun& run = m_recordRuns[i];
        if (run.stride == 0 || run.stride > kChunkSectors) continue;
        const uint64_t runEnd = run.firstSector + run.count * run.stride;
        if (runEnd <= start) continue;
        uint64_t j = run.firstSector >= start ? 0 : (start - run.firstSector + run.stride - 1) / run.stride;
        if (j < run.count && run.firstSector + j * run.stride + run.stride <= end && i < m_runReads.size() &&
            ++m_runReads[i] >= kMaxRunReads)
            m_nextRun[i] = static_cast<uint32_t>(i + 1);
        while (j < run.count) {
            const uint64_t c = run.firstSector + j * run.stride;
            if (c + run.stride > end) break;
            const uint64_t records =
                std::min<uint64_t>({run.count - j, kChunkSectors / run.stride, (end - c) / run.stride});
            const uint64_t n = records * run.stride;
            std::fill(chunk.begin(), chunk.end(), 0);
            const uint64_t stallsBefore = ThisThreadStalls();
            device->ReadSectors(chunk.data(), static_cast<int64_t>(c), n);
            // Records whose read went unanswered, now or in the pass, are read again below.
            const bool stalled = StalledSince(stallsBefore);
            for (uint64_t k = 0; k < records; ++k) {
                const uint64_t at = c + k * run.stride;
                if (stalled || TouchesNotRead(at, run.stride)) {
                    held.push_back({at, run.stride});
                    continue;
                }
                process(at,
                        std::span<const uint8_t>(chunk.data() + k * run.stride * m_sectorSize,
                                                 size_t{run.stride} * m_sectorSize),
                        run.stride);
            }
            j += records;
        }
    }
    // The $Bitmap that gave no answer is read again once the device answers, a few times at most and not
    // once the device has been silent for the wait; the files that waited for it are judged then.
    const bool bitmapWasHeld = bitmapHeld;
    for (int round = 0; bitmapHeld && round < kAskAgainRounds; ++round) {
        const DeviceAnswer answer = AwaitDeviceAnswer(m_device, m_progress, m_lastHold);
        if (answer == DeviceAnswer::kSilent) m_deviceSilent = true;
        if (answer != DeviceAnswer::kAnswers) break;
        WriteLog("NTFS deep scan: the device answers: the $Bitmap read again\n");
        loadBitmap();
    }
    bitmapHeld = false;
    if (bitmapWasHeld) noteBitmapUnread();
    for (CNTFSFileNode* node : awaitingBitmap) {
        judge(node);
        handOver(node);
    }
    for (const Group& g : groups) AddSlotsNotRead(*g.stream, start, end, &held);
    ReadHeldSlots(std::move(held), process);
}

void CNTFSSearchController::AddSlotsNotRead(const MftStream& m, uint64_t start, uint64_t end,
                                            std::vector<HeldSlot>* out) const
{
    const uint64_t spc = m.sectorsPerCluster, rs = m.recordSectors;
    if (m_notRead.Empty() || spc == 0 || rs == 0 || rs > kChunkSectors) return;
    const std::vector<std::pair<uint64_t, uint64_t>> notRead = m_notRead.Runs();
    for (const NTFSRunEntry& e : m.runs) {
        if (e.lcn < 0 || e.length == 0) continue;
        uint64_t runFirst = 0, runSectors = 0, runEnd = 0, vcnSectors = 0;
        if (!CheckedMul(static_cast<uint64_t>(e.lcn), spc, &runFirst) ||
            !CheckedAdd(runFirst, start, &runFirst) || !CheckedMul(e.length, spc, &runSectors) ||
            !CheckedAdd(runFirst, runSectors, &runEnd) || !CheckedMul(e.vcn, spc, &vcnSectors))
            continue;
        runEnd = std::min(runEnd, end);
        // The first record that starts inside the run (a record cut by a run's end is left out).
        const uint64_t firstSlot = runFirst + (rs - vcnSectors % rs) % rs;
        if (firstSlot >= runEnd) continue;
        auto it =
            std::lower_bound(notRead.begin(), notRead.end(), firstSlot,
                             [](const std::pair<uint64_t, uint64_t>& r, uint64_t s) { return r.second < s; });
        for (; it != notRead.end() && it->first < runEnd; ++it) {
            const uint64_t from = std::max(it->first, firstSlot);
            const uint64_t to = std::min(it->second + 1, runEnd);
            for (uint64_t slot = firstSlot + (from - firstSlot) / rs * rs; slot < to && slot + rs <= runEnd;
                 slot += rs) {
                if (out->size() >= kMaxHeldRecords) return;
                out->push_back({slot, static_cast<uint32_t>(rs)});
            }
        }
    }
}

void CNTFSSearchController::ReadHeldSlots(
    std::vector<HeldSlot> held,
    const std::function<void(uint64_t, std::span<const uint8_t>, uint32_t)>& process)
{
    std::sort(held.begin(), held.end());
    held.erase(std::unique(held.begin(), held.end()), held.end());
    IStorageDevice* const device = &m_passSectors;
    std::vector<uint8_t> record;
    for (int round = 0; !held.empty(); ++round) {
        // The last look: what still gives no answer is listed from what it gave, as after a failed read.
        const bool last = round == kAskAgainRounds || m_deviceSilent;
        std::vector<HeldSlot> again;
        for (const HeldSlot& slot : held) {
            if (m_progress && !m_progress->IsContinue()) return;
            record.assign(size_t{slot.stride} * m_sectorSize, 0);
            const uint64_t stallsBefore = ThisThreadStalls();
            device->ReadSectors(record.data(), static_cast<int64_t>(slot.sector), slot.stride);
            if (StalledSince(stallsBefore)) {
                if (!last) {
                    again.push_back(slot);
                    continue;
                }
                if (m_unansweredRecords++ == 0 || slot.sector < m_firstUnansweredSector)
                    m_firstUnansweredSector = slot.sector;
            }
            process(slot.sector, record, slot.stride);
        }
        if (again.empty()) return;
        WriteLog("NTFS deep scan: %zu MFT records gave no answer; read again once the device answers\n",
                 again.size());
        m_lastHold.Note();
        const DeviceAnswer answer = AwaitDeviceAnswer(m_device, m_progress, m_lastHold);
        if (answer == DeviceAnswer::kStopped) return;
        if (answer == DeviceAnswer::kSilent) m_deviceSilent = true;
        held = std::move(again);
    }
}

void CNTFSSearchController::EndSearch(uint32_t buildResults)
{
    if (!buildResults) {
        m_passSectors.Clear();
        return;
    }
    FlushMftRun();
    CandidatesFromMftStreams();
    for (const auto& [key, count] : m_pendingIndexEvidence) {
        auto [lo, hi] = m_candidates.equal_range(CandidateKey{key.first, key.second});
        for (auto it = lo; it != hi; ++it) {
            (*it)->evidenceFlags |= kNTFSEvidenceIndexRecord;
            (*it)->evidenceB += count;
        }
    }
    m_pendingIndexEvidence.clear();
    SelectPartitions();
    m_attrDef.reset();
    m_logLocator.reset();
    m_indexSummaries.clear();
    m_indexReaders.clear();
    m_buffer.clear();
    m_buffer.shrink_to_fit();
    if (!m_builder || !m_device || m_kept.empty()) {
        m_passSectors.Clear();
        return;
    }
    if (!m_rootAdded) m_rootAdded = m_builder->AddRootNode(kSearcherNTFS, 5);
    m_runReads.assign(m_recordRuns.size(), 0);
    m_nextRun.resize(m_recordRuns.size());
    for (size_t i = 0; i < m_nextRun.size(); ++i) m_nextRun[i] = static_cast<uint32_t>(i);
    if (!CheckedMul<uint64_t>(m_deviceSectors, m_sectorSize, &m_logBudget)) m_logBudget = UINT64_MAX;
    for (size_t i = 0; i < m_kept.size(); ++i) BuildPartition(m_kept[i].get(), static_cast<uint16_t>(i));
    m_runReads = std::vector<uint8_t>();
    m_nextRun = std::vector<uint32_t>();
    m_builder->SetUserData(m_kept.front().get(), m_device);
    m_builder->FlashBuild(kSearcherNTFS);
    if (m_passSectors.IsFull())
        WriteLog("NTFS deep scan: %llu sectors of FILE records kept, the records after them read again\n",
                 static_cast<unsigned long long>(m_passSectors.GetKeptSectors()));
    m_passSectors.Clear();
}

size_t CNTFSSearchController::NextOpenRun(size_t i)
{
    const size_t n = m_nextRun.size();
    if (i >= n) return i;
    size_t root = i;
    while (root < n && m_nextRun[root] != root) root = m_nextRun[root];
    while (i < n && m_nextRun[i] != i) {
        const size_t next = m_nextRun[i];
        m_nextRun[i] = static_cast<uint32_t>(root);
        i = next;
    }
    return root;
}

ResultCode CNTFSSearchController::GetEndNote(std::string* text)
{
    if (m_damagedRecords == 0 && m_noDataRecords == 0 && m_markedWithoutBitmap == 0 &&
        m_unansweredRecords == 0)
        return kResultOk;
    if (text) {
        text->clear();
        if (m_damagedRecords != 0) {
            char line[200];
            std::snprintf(line, sizeof line,
                          "%llu MFT records are damaged beyond their name and data (their files are not "
                          "listed), the first at sector %llu",
                          static_cast<unsigned long long>(m_damagedRecords),
                          static_cast<unsigned long long>(m_firstDamagedSector));
            *text = line;
        }
        if (m_noDataRecords != 0)
            *text +=
                (text->empty() ? "" : "; ") + NTFSNoDataSentence(m_noDataRecords, true, m_firstNoDataSector);
        if (m_markedWithoutBitmap != 0)
            *text += (text->empty() ? "" : "; ") + NTFSNoBitmapSentence(m_markedWithoutBitmap);
        if (m_unansweredRecords != 0) {
            char line[200];
            std::snprintf(line, sizeof line,
                          "%llu MFT records gave no answer when asked again (their files may be missing), "
                          "the first at sector %llu",
                          static_cast<unsigned long long>(m_unansweredRecords),
                          static_cast<unsigned long long>(m_firstUnansweredSector));
            *text += (text->empty() ? "" : "; ") + std::string(line);
        }
    }
    return KV_NOTE(kModuleNTFS, kReasonNTFSDamagedMftRecord);
}

uint64_t CNTFSSearchController::GetPartitions(CSearchedPartitionInfo** partitions, int32_t capacity)
{
    const uint64_t count = m_kept.size();
    if (!partitions || capacity < 0 || count > static_cast<uint64_t>(capacity)) return count;
    for (uint64_t i = 0; i < count; ++i) {
        auto* record = new (std::nothrow) CSearchedNTFSPartitionInfo(*m_kept[i]);
        if (!record) return i;
        partitions[i] = record;
    }
    return count;
}
