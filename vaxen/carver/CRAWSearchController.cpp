#include "carver/CRAWSearchController.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/ByteOrder.h"
#include "base/CBitArray.h"
#include "base/EngineLog.h"
#include "base/SectorPrefetch.h"
#include "carver/CRAWFileNode.h"
#include "carver/CWalkDevice.h"
#include "carver/RawCarvedCounters.h"
#include "devices/CBadSectorMap.h"
#include "devices/CStorageDeviceWithCache.h"
#include "devices/IStorageDevice.h"
#include "nodes/CSearchedPartitionInfo.h"
#include "nodes/EngineTypes.h"
#include "nodes/IDirectoryTreeBuilder.h"
#include "nodes/IProgress.h"
#include "nodes/UnansweredReads.h"
#include "raw/CRawAnalyserRegistry.h"
#include "raw/CRawFileInfo.h"
#include "raw/IRawFileAnalyser.h"
#include "raw/ISpecialRawFileAnalyser.h"
#include "raw/RawCarvingRoutines.h"
#include "raw/RawFileTypeCatalogue.h"
#include "raw/RawScanContinueCheck.h"

namespace {

constexpr uint64_t kRawRootId = 1;
constexpr uint64_t kLabelRawRootId = 1000;

// Types whose header begins a file once and whose end is found by a walk that looks for an end
// marker, follows a chain of chunks or boxes, or takes the extent its own tables state: a copy cut
// short runs on into the file after it. A whole one of them holds only whole files (a picture in a
// document or a movie), which end inside it. Formats built of repeated units (frames, members,
// partitions) meet headers of their own type inside a whole file: they are not among them (a ZIP
// member whose header starts a sector starts a candidate whose end is not known). A compound
// document's extent is proven by its own tables, and a picture in it may lie in pieces (a
// candidate whose end is not known): it is not cut at such a start either.
bool MayRunIntoNextFile(uint32_t typeId)
{
    switch (typeId & 0xFFFF) {
        case kRawType3GP:
        case kRawTypeGIF:
        case kRawTypeHTM:
        case kRawTypeJPG:
        case kRawTypeMOV:
        case kRawTypeMP4:
        case kRawTypeM4A:
        case kRawTypeM4V:
        case kRawTypePDF:
        case kRawTypePNG:
        case kRawTypeTIF:
            return true;
        default:
            return false;
    }
}

// Files whose extent their header states (a RIFF form's length, a bitmap's file size, a compound
// document's FAT): a copy cut short claims the sectors of the files written after it, and its
// own structure may not show it (a sound's samples, a bitmap's rows, a document's streams). A
// RIFF form or a bitmap holds no other file, so one that starts inside ends it; a compound
// document may hold a picture in pieces (a candidate whose end is not known), so only a file whose
// end was found ends it, or one whose end was guessed that is no picture. A form whose chunk chain
// was followed to its stated end (a movie's) proved its extent and is not cut.
enum class HeaderClaim { kNone, kHoldsNoFile, kHoldsPieces };

HeaderClaim HeaderClaimOf(const CRawFileInfo& info)
{
    if (info.structureProven) return HeaderClaim::kNone;
    switch (info.analyserTypeId & 0xFFFF) {
        case kRawTypeRIFF:
        case kRawTypeBMP:
            return HeaderClaim::kHoldsNoFile;
        case kRawTypeOLE:
            return HeaderClaim::kHoldsPieces;
        default:
            return HeaderClaim::kNone;
    }
}

// Pictures whose bytes after their header are their own picture data (and, for a JPEG, its
// thumbnail): no other file lies whole inside one.
bool IsPicture(uint32_t typeId)
{
    const uint32_t type = typeId & 0xFFFF;
    return type == kRawTypeJPG || type == kRawTypePNG || type == kRawTypeGIF;
}

// What naming and placing a carved file needs: its extent, what is known of its end, its type and
// its names.
void CopyCarvedFields(const CRawFileInfo& from, CRawFileInfo* to)
{
    to->size = from.size;
    to->endGuessed = from.endGuessed;
    to->keepsZeroEnd = from.keepsZeroEnd;
    to->ownsZeroEnd = from.ownsZeroEnd;
    to->structureProven = from.structureProven;
    to->typeId = from.typeId;
    to->analyserTypeId = from.analyserTypeId;
    to->nameStem = from.nameStem;
    to->timeText = from.timeText;
    to->groupKind = from.groupKind;
    to->groupName = from.groupName;
}

// What naming and placing a carved file needs, kept when it is made at the end of the scan.
std::unique_ptr<CRawFileInfo> KeptCopy(const CRawFileInfo& info)
{
    auto kept = std::make_unique<CRawFileInfo>();
    kept->startSector = info.startSector;
    CopyCarvedFields(info, kept.get());
    return kept;
}

// What a walk may change of a candidate: copied before it, and back before the candidate is walked
// again.
void CopyWalkFields(const CRawFileInfo& from, CRawFileInfo* to)
{
    CopyCarvedFields(from, to);
    to->analyser = from.analyser;
    to->work0 = from.work0;
    to->work1 = from.work1;
}

}  // namespace

ICompleteFileSystemSearchController* CreateRAWSearchController()
{
    return new CRAWSearchController();
}

CRAWSearchController::CRAWSearchController() = default;

CRAWSearchController::~CRAWSearchController()
{
    DeleteCandidates();
    m_window.Close();
    // A scan that stopped never reached EndSearch: its progress sink must not outlive it here.
    RawScanContinueCheck::Instance().Clear();
}

void CRAWSearchController::DeleteCandidates()
{
    for (CRawFileInfo* info : m_pending) delete info;
    for (CRawFileInfo* info : m_deferred) delete info;
    for (HeldWalk& held : m_walksHeld) delete held.candidate;
    m_pending.clear();
    m_deferred.clear();
    m_walksHeld.clear();
    m_openStarts.clear();
    m_activeCount = 0;
}

void CRAWSearchController::SetProgress(IProgress* progress)
{
    m_progress = progress;
    RawScanContinueCheck::Instance().Set(progress);
}

uint64_t CRAWSearchController::GetPartitions(CSearchedPartitionInfo** partitions, int32_t capacity)
{
    if (!partitions || capacity < 1) return 1;
    const uint32_t sectorSize = m_device && m_device->GetSectorSize() ? m_device->GetSectorSize() : 512;
    auto* record = new CSearchedPartitionInfo(sectorSize);
    record->sectorsPerCluster = 1;
    record->startSector = 0;
    record->volumeStartSector = 0;
    // The whole device, so the data recovery finds every carved run inside it.
    record->sectorCount = m_device ? m_device->GetSectorCount() : 0;
    record->sortWeight = 1.0;
    partitions[0] = record;
    return 1;
}

void CRAWSearchController::BeginSearch()
{
    CRawAnalyserRegistry& registry = CRawAnalyserRegistry::Instance();
    registry.ResetScanSet();
    m_registry = &registry;
    m_guessed.clear();
    m_held.clear();
    m_carvedStarts.clear();
    m_carvedJpegStarts.clear();
    m_carvedPictureStarts.clear();
    m_zeroRuns.Clear();
    m_bad.Clear();
    m_scannedEnd = 0;
    m_candidates = m_leftOut = 0;
    m_listedBytes = 0;
    m_keyless.assign(registry.GetKeylessList(0).begin(), registry.GetKeylessList(0).end());
    RawCarvedCounters::Instance().BeginScan();
    DeleteCandidates();
    m_groups.clear();
    m_blocks.Release();
    m_searching = false;
    m_lastBlockEnd = -1;
    m_blocksNotReadWhole = 0;
    if (!m_device || !m_builder || m_blockSectors == 0) return;
    m_sectorSize = m_device->GetSectorSize();
    // Larger sectors would overrun the spare bytes and the window reader's buffer.
    if (m_sectorSize == 0 || m_sectorSize > kMaxSectorSize) {
        WriteLog("Carver: not started: the device's sector size %u is not one the carver reads (1-%u)\n",
                 m_sectorSize, static_cast<unsigned>(kMaxSectorSize));
        return;
    }
    m_window.Close();
    const uint32_t ringBlocks = WindowBlocks(size_t{m_sectorSize} * m_blockSectors);
    if (!m_window.Init(m_device, 0, m_sectorSize, m_blockSectors, ringBlocks)) {
        WriteLog("Carver: not started: out of memory for the window of %u blocks of %u sectors\n", ringBlocks,
                 static_cast<unsigned>(m_blockSectors));
        return;
    }
    m_builder->AddRootNode(kSearcherRAW, kRawRootId);
    m_builder->AddRootNode(kSearcherLabelRAW, kLabelRawRootId);
    if (!m_blocks.Init(size_t{m_sectorSize} * m_blockSectors, kSpareBytes)) {
        WriteLog("Carver: not started: out of memory for the block buffers of %u sectors\n",
                 static_cast<unsigned>(m_blockSectors));
        return;
    }
    m_searching = true;
}

IRawFileAnalyser* CRAWSearchController::TryKeyed(IRawFileAnalyser* analyser, std::span<const uint8_t> sector,
                                                 CRawFileInfo* scratch, int64_t s,
                                                 const RawScanContext& context)
{
    if (!analyser) return nullptr;
    if (ISpecialRawFileAnalyser* special = analyser->GetSpecialAnalyser()) {
        const size_t toEnd = context.window.size() - context.sectorOffset;
        return special->MatchHeaderInBlock(context.window.subspan(context.sectorOffset, toEnd), scratch,
                                           m_sectorSize, s, context.windowFirstSector,
                                           context.blockEndSector) != 0
                   ? analyser
                   : nullptr;
    }
    return analyser->MatchHeader(sector, scratch) == 1 ? analyser : nullptr;
}

IRawFileAnalyser* CRAWSearchController::MatchAnalyser(std::span<const uint8_t> sector, CRawFileInfo* scratch,
                                                      int64_t s, const RawScanContext& context)
{
    const CRawAnalyserRegistry& registry = *m_registry;
    const uint32_t word = LoadLE32(sector.data());
    // One table look at the first two bytes tells which keyed lookups can match at all.
    const uint8_t kinds = word != 0 ? registry.GetPrefixKinds(0, static_cast<uint16_t>(word)) : 0;
    if (kinds & CRawAnalyserRegistry::kPrefixMagic4) {
        const RawMagic4Map& magic4 = registry.GetMagic4Map(0);
        auto found = magic4.find(word);
        if (found != magic4.end()) {
            if (IRawFileAnalyser* hit = TryKeyed(found->second, sector, scratch, s, context)) return hit;
        }
    }
    if (kinds & CRawAnalyserRegistry::kPrefixMagic2) {
        auto range = registry.GetMagic2Map(0).equal_range(static_cast<uint16_t>(word));
        for (auto it = range.first; it != range.second; ++it) {
            if (IRawFileAnalyser* hit = TryKeyed(it->second, sector, scratch, s, context)) return hit;
        }
    }
    for (IRawFileAnalyser* analyser : m_keyless) {
        if (analyser->MatchHeader(sector, scratch) != 0) return analyser;
    }
    return nullptr;
}

CRawFileInfo* CRAWSearchController::CreateTracker(const CRawFileInfo& scratch, int64_t s,
                                                  IRawFileAnalyser* analyser)
{
    CRawFileInfo* tracker = analyser->CreateRawFileInfo();
    if (!tracker) return nullptr;
    tracker->typeId = scratch.typeId;
    tracker->size = scratch.size;
    tracker->endGuessed = scratch.endGuessed;
    tracker->startSector = s;
    tracker->analyser = analyser;
    tracker->analyserTypeId = analyser->GetOwnTypeId();
    if (m_hits) m_hits->emplace(s, scratch.typeId);
    m_openStarts.insert(s);
    ++m_candidates;
    return tracker;
}

void CRAWSearchController::QueueTracker(CRawFileInfo* tracker, std::span<const uint8_t> sector, int64_t s)
{
    if (!tracker->IsIncremental() && tracker->size == 0) {
        m_deferred.push_back(tracker);
        return;
    }
    if (!tracker->IsIncremental()) {
        // Its size is known but its type has no group: no file is made of it.
        Settle(tracker);
        return;
    }
    if (tracker->size != 0) {
        Settle(tracker);
        return;
    }
    if (m_activeCount == kMaxActiveTrackers) {
        // The oldest leaves the trackers fed and is walked like a candidate that needs a look ahead,
        // as the window moves on: candidates never pile up until the end of the scan, whatever the
        // disk holds (a disk full of headers would otherwise keep one for every sector).
        CRawFileInfo* oldest = m_active[0];
        oldest->EndTracking(sector, s);
        std::move(m_active.begin() + 1, m_active.begin() + m_activeCount, m_active.begin());
        --m_activeCount;
        RemovePending(oldest);
        if (oldest->size == 0 && oldest->analyser)
            m_deferred.push_back(oldest);
        else
            Settle(oldest);  // a size found without an end, or no walk: dropped, as at the end of a scan
    }
    m_active[m_activeCount++] = tracker;
    m_pending.push_back(tracker);
}

void CRAWSearchController::RemovePending(CRawFileInfo* tracker)
{
    // Finished trackers are usually among the newest.
    for (auto it = m_pending.rbegin(); it != m_pending.rend(); ++it) {
        if (*it == tracker) {
            m_pending.erase(std::next(it).base());
            return;
        }
    }
}

void CRAWSearchController::FeedActiveTrackers(std::span<const uint8_t> sector, CRawFileInfo* newTracker,
                                              int64_t s, RawScanContext* context)
{
    uint32_t i = 0;
    while (i < m_activeCount) {
        CRawFileInfo* t = m_active[i];
        context->newTracker = t == newTracker ? nullptr : newTracker;
        if (t->FeedSector(sector, s, context) != 1) {
            ++i;
            continue;
        }
        if (t->size != 0) {
            // Filed when its type has a group; dropped either way.
            Carve(t);
            RemovePending(t);
            Settle(t);
        } else if (t->analyser) {
            t->EndTracking(sector, s);
            RemovePending(t);
            m_deferred.push_back(t);
        } else {
            RemovePending(t);
            Settle(t);
        }
        std::move(m_active.begin() + i + 1, m_active.begin() + m_activeCount, m_active.begin() + i);
        --m_activeCount;
    }
}

bool CRAWSearchController::Carve(CRawFileInfo* info)
{
    CRawCategoryGroup* group = GetCategoryGroup(info->typeId);
    if (!group) return false;
    // A size below one byte is no file (a negative one would otherwise run to the device's end).
    if (info->size <= 0) return true;
    // A size that runs past the device (a limit, or a walk that read beyond the last sector)
    // ends with the device: recovery reads only what the device holds, and the file is marked.
    const uint64_t count = m_device ? m_device->GetSectorCount() : 0;
    if (count != 0 && info->startSector >= 0 && static_cast<uint64_t>(info->startSector) < count) {
        const uint64_t room = (count - static_cast<uint64_t>(info->startSector)) * m_sectorSize;
        if (static_cast<uint64_t>(info->size) > room) {
            info->size = static_cast<int64_t>(room);
            info->endGuessed = true;
        }
    }
    if (!info->endGuessed && info->analyser) info->analyser->ProveExtent(info, m_device);
    const int64_t lastSector = info->startSector + (info->size - 1) / m_sectorSize;
    m_carvedStarts.emplace(info->startSector, info->endGuessed ? -1 : lastSector);
    if ((info->typeId & 0xFFFF) == kRawTypeJPG) m_carvedJpegStarts.insert(info->startSector);
    if (IsPicture(info->typeId) || (info->typeId & 0xFFFF) == kRawTypeTIF ||
        (info->typeId & 0xFFFF) == kRawTypeBMP)
        m_carvedPictureStarts.insert(info->startSector);
    // Made at the end of the scan, when every file that may start inside it is known: a file whose
    // end was not found, one that may have run on into the next file (a truncated file whose walk
    // found the end of the file after it), and one whose extent the scan has not seen whole yet
    // (a size from its header, which zeros or unreadable sectors may belie).
    if (info->endGuessed) {
        m_guessed.push_back(KeptCopy(*info));
        return true;
    }
    if (((MayRunIntoNextFile(info->typeId) || HeaderClaimOf(*info) != HeaderClaim::kNone) &&
         MayHoldLaterStart(info->startSector, lastSector)) ||
        lastSector >= m_scannedEnd) {
        m_held.push_back(KeptCopy(*info));
        return true;
    }
    if (CheckExtent(info)) TrimZeroTails({&info, 1});
    BoundListedBytes(info);
    const uint64_t id = group->nextNodeId++;
    AddCarvedFile(group, info, CRAWFileNode::kFile, group->category, id);
    return true;
}

void CRAWSearchController::BoundListedBytes(CRawFileInfo* info)
{
    if (info->endGuessed || info->size <= 0 || !m_device) return;
    const uint64_t device = m_device->GetSectorCount() * m_sectorSize;
    // Files inside files (a picture in a document) count twice; a disk of nested headers could
    // otherwise list many times what it holds, each file passed as whole.
    if (m_listedBytes + static_cast<uint64_t>(info->size) > device) {
        info->endGuessed = true;
        return;
    }
    m_listedBytes += static_cast<uint64_t>(info->size);
}

uint32_t CRAWSearchController::WindowBlocks(size_t blockBytes)
{
    if (blockBytes == 0) return kWindowBlocks;
    return static_cast<uint32_t>(std::clamp<size_t>(kWindowBytes / blockBytes, 2, kWindowBlocks));
}

bool CRAWSearchController::WithinBudget(int64_t s) const
{
    const uint64_t scanned = (static_cast<uint64_t>(s) + 1) * m_sectorSize;
    return m_candidates < kCandidateFloor + scanned / kBytesPerCandidate;
}

bool CRAWSearchController::MayHoldLaterStart(int64_t startSector, int64_t lastSector) const
{
    if (lastSector <= startSector) return false;
    if (lastSector >= m_scannedEnd) return true;
    auto carved = m_carvedStarts.upper_bound(startSector);
    if (carved != m_carvedStarts.end() && carved->first <= lastSector) return true;
    auto open = m_openStarts.upper_bound(startSector);
    return open != m_openStarts.end() && *open <= lastSector;
}

void CRAWSearchController::Settle(CRawFileInfo* candidate)
{
    auto found = m_openStarts.find(candidate->startSector);
    if (found != m_openStarts.end()) m_openStarts.erase(found);
    delete candidate;
}

void CRAWSearchController::CarveGuessedEnds()
{
    // A file whose end was found but whose last sector lies inside a file that starts after it (and
    // whose own end was found) ran on into that file: its own bytes end where that file starts, and
    // its end is a guess. A file that holds another whole (a picture inside a document) ends after
    // it and is kept whole.
    // A file whose end was not found that starts inside it (a picture cut short in its turn) shows
    // the same: a document holds whole pictures, not cut ones.
    std::vector<CRawFileInfo*> trims;
    for (std::unique_ptr<CRawFileInfo>& info : m_held) {
        const int64_t last = info->startSector + (info->size - 1) / m_sectorSize;
        const HeaderClaim claim = HeaderClaimOf(*info);
        if (claim != HeaderClaim::kNone) {
            for (auto next = m_carvedStarts.upper_bound(info->startSector);
                 next != m_carvedStarts.end() && next->first <= last; ++next) {
                if (claim == HeaderClaim::kHoldsPieces && next->second < 0 &&
                    m_carvedPictureStarts.count(next->first) != 0)
                    continue;
                CutAt(info.get(), next->first);
                break;
            }
        }
        for (auto next = m_carvedStarts.upper_bound(info->startSector);
             MayRunIntoNextFile(info->typeId) && next != m_carvedStarts.end() && next->first <= last;
             ++next) {
            // A picture holds no file but a JPEG one (its thumbnail): another file whole inside it
            // shows it ran on into the files after it too.
            const bool inside = next->second >= 0 && next->second < last;
            if (inside && (!IsPicture(info->typeId) || m_carvedJpegStarts.count(next->first) != 0)) continue;
            CutAt(info.get(), next->first);
            break;
        }
        if (CheckExtent(info.get())) trims.push_back(info.get());
    }
    for (std::unique_ptr<CRawFileInfo>& info : m_guessed) {
        auto next = m_carvedStarts.upper_bound(info->startSector);
        if (next != m_carvedStarts.end()) CutAt(info.get(), next->first);
        if (CheckExtent(info.get())) trims.push_back(info.get());
    }
    // Their last sectors are read together; then the files are listed in the order they were cut.
    TrimZeroTails(trims);
    // The cuts are made: the starts go before the nodes are made, and each kept copy once its node
    // is, so that a scan that found many files does not hold them twice at its end.
    m_carvedStarts.clear();
    m_carvedJpegStarts.clear();
    m_carvedPictureStarts.clear();
    for (auto* files : {&m_held, &m_guessed}) {
        for (std::unique_ptr<CRawFileInfo>& info : *files) {
            BoundListedBytes(info.get());
            CRawCategoryGroup* group = GetCategoryGroup(info->typeId);
            if (group) {
                const uint64_t id = group->nextNodeId++;
                AddCarvedFile(group, info.get(), CRAWFileNode::kFile, group->category, id);
            }
            info.reset();
        }
        files->clear();
        files->shrink_to_fit();
    }
}

void CRAWSearchController::CutAt(CRawFileInfo* info, int64_t nextStart) const
{
    const uint64_t room = static_cast<uint64_t>(nextStart - info->startSector) * m_sectorSize;
    if (static_cast<uint64_t>(info->size) <= room) return;
    info->size = static_cast<int64_t>(room);
    info->endGuessed = true;
}

bool CRAWSearchController::CheckExtent(CRawFileInfo* info)
{
    if (info->size <= 0) return false;
    const int64_t start = info->startSector;
    const int64_t last = start + (info->size - 1) / m_sectorSize;
    const bool endFound = !info->endGuessed;
    const int64_t sizeFound = info->size;
    if (!endFound && !info->keepsZeroEnd) {
        // No walk vouched for the bytes after its end: they are its own only as far as data goes
        // (an unreadable sector reads as zeros too).
        const int64_t zero = m_zeroRuns.FirstZeroIn(start + 1, last + 1);
        if (zero <= last) CutAt(info, zero);
    } else if (!info->ownsZeroEnd) {
        // A header's size over space never written: a file is not stored mostly as nothing. (The
        // few zero blocks some formats end with, a tar archive's two, are far below the floor.)
        const int64_t zero = m_zeroRuns.RunStartOf(last);
        if (zero > start && (last - zero + 1) * 2 > last - start + 1 &&
            static_cast<uint64_t>(last - zero + 1) * m_sectorSize >= kZeroTailFloor)
            CutAt(info, zero);
    }
    // Bytes the device could not give, in the file or where its search stopped (a text's end is
    // found at zeros, which is what an unreadable sector reads as): not all of it is here. A file
    // whose end was found keeps its extent, the sectors after the unreadable ones included.
    const int64_t now = start + (info->size - 1) / m_sectorSize;
    if (!m_bad.Empty() && start >= 0 &&
        (m_bad.CountIn(static_cast<uint64_t>(start), static_cast<uint64_t>(now - start + 1)) != 0 ||
         m_bad.Contains(static_cast<uint64_t>(now + 1))))
        info->endGuessed = true;
    return (!endFound && !info->keepsZeroEnd) || info->size != sizeFound;
}

void CRAWSearchController::TrimZeroTails(std::span<CRawFileInfo* const> files)
{
    if (!m_device || files.empty()) return;
    const size_t sectorBytes = m_sectorSize;
    auto trim = [&](CRawFileInfo* info, const uint8_t* last) {
        const int64_t lastIndex = (info->size - 1) / m_sectorSize;
        const auto inFile = static_cast<int32_t>(info->size - lastIndex * m_sectorSize);
        const int32_t data = FindZeroTail(last, inFile);
        // A last sector of zeros keeps its place: the scan saw data there, the read now gives none.
        if (data > 0) info->size = lastIndex * m_sectorSize + data;
    };
    std::vector<uint8_t> one(sectorBytes);
    std::vector<std::pair<int64_t, CRawFileInfo*>> toRead;  // last sector, file
    const auto ringFirst = static_cast<int64_t>(m_window.GetStartSector());
    const int64_t ringEnd = ringFirst + static_cast<int64_t>(m_window.GetSectorsHeld());
    for (CRawFileInfo* info : files) {
        if (info->startSector < 0 || info->size <= 0) continue;
        const int64_t last = info->startSector + (info->size - 1) / m_sectorSize;
        // All zeros or unreadable as the scan read it: nothing to trim (a read would fail or give
        // zeros).
        if (m_zeroRuns.RunStartOf(last) >= 0 || m_bad.Contains(static_cast<uint64_t>(last))) continue;
        if (last >= ringFirst && last < ringEnd) {
            if (m_window.ReadSectors(one.data(), last, 1)) trim(info, one.data());
            continue;
        }
        toRead.emplace_back(last, info);
    }
    std::stable_sort(toRead.begin(), toRead.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<uint8_t> batch;
    for (size_t i = 0; i < toRead.size();) {
        const int64_t first = toRead[i].first;
        size_t end = i + 1;
        while (end < toRead.size() && toRead[end].first - first < kTrimReadSectors) ++end;
        const auto count = static_cast<uint64_t>(toRead[end - 1].first - first + 1);
        batch.resize(count * sectorBytes);
        const bool whole = m_device->ReadSectors(batch.data(), first, count);
        for (size_t k = i; k < end; ++k) {
            const int64_t at = toRead[k].first;
            const uint8_t* sector = batch.data() + static_cast<size_t>(at - first) * sectorBytes;
            // A request that failed says only that one of its sectors did: each is asked alone.
            if (!whole) {
                if (count == 1 || !m_device->ReadSectors(one.data(), at, 1)) continue;
                sector = one.data();
            }
            trim(toRead[k].second, sector);
        }
        i = end;
    }
}

namespace {
// Blocks not read whole that the log names one by one in a scan.
constexpr uint64_t kBlocksNotReadWholeLogged = 5;
}  // namespace

void CRAWSearchController::AnalyzeBlock(int64_t firstSector, int64_t sectorCount)
{
    const CRawAnalyserRegistry& registry = CRawAnalyserRegistry::Instance();
    if (registry.GetMagic4Map(0).empty() && registry.GetMagic2Map(0).empty() &&
        registry.GetKeylessList(0).empty())
        return;
    if (!m_searching || !m_blocks.IsReady() || firstSector < 0 || sectorCount <= 0 ||
        sectorCount > static_cast<int64_t>(m_blockSectors))
        return;
    const uint64_t half = m_blocks.BlockBytes();
    uint8_t* const previous = m_blocks.Previous();
    uint8_t* const current = m_blocks.Current();
    const int64_t n = sectorCount;
    const uint64_t blockBytes = static_cast<uint64_t>(n) * m_sectorSize;
    // A block that does not follow the previous one has no previous block in the buffer.
    const bool follows = firstSector != 0 && firstSector == m_lastBlockEnd;
    if (!follows) std::memset(previous, 0, half);

    // A block with unreadable sectors is carved with zeros in them (the cache read it down to them,
    // other devices are read so again); it keeps its place in the buffer and the ring.
    const bool readWhole =
        ReadSectorsAroundBad(m_device, current, static_cast<uint64_t>(firstSector), static_cast<uint64_t>(n));
    // A failing disk fails many blocks: the first few are logged with their sectors, the rest counted.
    if (!readWhole) {
        ++m_blocksNotReadWhole;
        if (m_blocksNotReadWhole <= kBlocksNotReadWholeLogged)
            WriteLog(
                "deep scan: sectors %lld-%lld could not all be read; the unreadable ones are carved as "
                "zeros\n",
                static_cast<long long>(firstSector), static_cast<long long>(firstSector + n - 1));
        if (m_blocksNotReadWhole == kBlocksNotReadWholeLogged)
            WriteLog("deep scan: further blocks that cannot be read whole are not logged one by one\n");
    }
    // Which sectors were lost: the files in them or stopped at them are marked.
    if (m_cache && (!readWhole || m_cache->GetCurrentBlockUnreadable() != 0))
        m_bad = m_cache->GetBadSectors();
    // Bytes past a short last block are zeros.
    if (blockBytes < half) std::memset(current + blockBytes, 0, half - blockBytes);

    const bool skipping = m_bits && m_bits->GetBits();
    const int64_t unit = skipping && m_bits->GetUnit() ? m_bits->GetUnit() : 1;
    const int64_t windowFirst = follows ? firstSector - static_cast<int64_t>(m_blockSectors) : firstSector;
    const uint8_t* windowBegin = follows ? previous : current;
    RawScanContext context;
    context.windowFirstSector = windowFirst;
    context.blockEndSector = firstSector + n;
    context.window =
        std::span<const uint8_t>(windowBegin, static_cast<size_t>(current + blockBytes - windowBegin));
    RawScanContinueCheck& check = RawScanContinueCheck::Instance();
    int64_t i = 0;
    while (i < n) {
        const int64_t s = firstSector + i;
        m_scannedEnd = s + 1;
        if (skipping && m_bits->GetBit(s / unit)) {
            i += s % unit == 0 ? unit : 1;
            continue;
        }
        if (!check.ShouldContinue()) break;
        const uint8_t* data = current + static_cast<uint64_t>(i) * m_sectorSize;
        // Every sector's first and last bytes, and those at 256 (the keyless tar and 3DS
        // checks), are looked at: ask for those of a later sector now, so the tests rarely
        // wait for memory.
        PrefetchSectorAhead(data, i, n, m_sectorSize, 0, 256, m_sectorSize - 1);
        const std::span<const uint8_t> sector(data, m_sectorSize);
        context.sectorOffset = static_cast<size_t>(data - windowBegin);
        context.zeroHead = LoadLE32(data) == 0 ? 4 : 0;
        context.zeroTail = RawZeroTailBytes(data, m_sectorSize);
        if (context.zeroHead && context.zeroTail == 32 &&
            FindZeroTail(data, static_cast<int32_t>(m_sectorSize)) == 0)
            m_zeroRuns.Note(s);
        context.newTracker = nullptr;
        context.dataEndOf = context.endMarkerOf = nullptr;

        CRawFileInfo scratch;
        IRawFileAnalyser* analyser = nullptr;
        if (WithinBudget(s)) {
            analyser = MatchAnalyser(sector, &scratch, s, context);
        } else if (m_leftOut++ == 0) {
            WriteLog(
                "Carver: %llu files found up to sector %lld, more than the results keep for "
                "a disk of this size; sectors are looked at for headers again as the scan "
                "goes on\n",
                static_cast<unsigned long long>(m_candidates), static_cast<long long>(s));
        }
        CRawFileInfo* tracker = nullptr;
        if (analyser) {
            tracker = CreateTracker(scratch, s, analyser);
            if (!tracker) {
                ++i;
                continue;
            }
            if (tracker->size != 0 && GetCategoryGroup(tracker->typeId)) {
                Carve(tracker);
                Settle(tracker);
                ++i;
                continue;
            }
            QueueTracker(tracker, sector, s);
        }
        if (m_activeCount) FeedActiveTrackers(sector, tracker, s, &context);
        ++i;
    }

    m_lastBlockEnd = firstSector + n;
    m_scannedEnd = m_lastBlockEnd;
    if (m_window.IsFull() && !m_deferred.empty()) ResolveDeferred(n);
    // The deep scan's cache lends the block it read, so the ring holds it without a copy;
    // a block read otherwise is copied.
    std::shared_ptr<const uint8_t[]> shared;
    if (m_cache) shared = m_cache->ShareCurrentBlock(firstSector, static_cast<uint64_t>(n), half);
    if (shared)
        m_window.AppendShared(std::move(shared));
    else
        m_window.AppendSectors(current);
    m_blocks.Advance();
}

void CRAWSearchController::ResolveDeferred(int64_t blockSectors)
{
    RawScanContinueCheck& check = RawScanContinueCheck::Instance();
    while (!m_deferred.empty()) {
        if (!check.ShouldContinue()) return;
        CRawFileInfo* candidate = m_deferred.front();
        if (candidate->startSector > static_cast<int64_t>(m_window.GetStartSector()) + blockSectors - 1)
            return;
        m_deferred.pop_front();
        if (candidate->analyser && WalkAndCarve(candidate, &m_window, &m_bad, false, true)) continue;
        Settle(candidate);
    }
}

bool CRAWSearchController::WalkAndCarve(CRawFileInfo* candidate, IStorageDevice* device,
                                        const CBadSectorMap* known, bool needsSuccess, bool mayHold)
{
    std::unique_ptr<CRawFileInfo> before;
    if (mayHold) {
        before = std::make_unique<CRawFileInfo>();
        CopyWalkFields(*candidate, before.get());
    }
    const uint64_t stallsBefore = ThisThreadStalls();
    CWalkDevice walk(device, known);
    bool found = false;
    bool threw = false;
    try {
        found = candidate->analyser->FindFileEnd(candidate, &walk);
    } catch (...) {
        // A walk that throws loses this candidate only, unless the disk stopped it (below).
        threw = true;
    }
    const CBadSectorMap& lost = walk.Unreadable();
    const bool sized = !threw && candidate->size != 0 && (found || !needsSuccess);
    // An end found in bytes the disk did not give, or where it stopped giving them, is where
    // the walk had to stop, not the file's end.
    bool lostInExtent = false;
    if (sized && !lost.Empty() && candidate->size > 0 && candidate->startSector >= 0) {
        const auto start = static_cast<uint64_t>(candidate->startSector);
        const uint64_t sectors = static_cast<uint64_t>(candidate->size - 1) / m_sectorSize + 2;
        lostInExtent = lost.CountIn(start, sectors) != 0;
    }
    // A walk that gave up at its last read because the disk gave nothing there was stopped by the
    // disk, not by the file's own bytes; so was one a stop cut short (its reads give nothing then).
    const bool stopped = !RawScanContinueCheck::Instance().ShouldContinue();
    const bool stoppedByDisk = sized ? lostInExtent : walk.LastReadMetUnreadable();
    const uint64_t unreadableFrom =
        candidate->startSector >= 0 ? lost.NextBad(static_cast<uint64_t>(candidate->startSector), UINT64_MAX)
                                    : UINT64_MAX;
    // Where the disk did not answer (rather than failed), what it holds may still come: the candidate
    // waits for it, as it was before this walk.
    if (mayHold && stoppedByDisk && !stopped && candidate->startSector >= 0 &&
        MetUnanswered(lost, stallsBefore)) {
        HeldWalk held;
        held.candidate = candidate;
        held.needsSuccess = needsSuccess;
        held.sized = sized;
        held.unreadableFrom = unreadableFrom;
        held.before = std::move(before);
        m_walksHeld.push_back(std::move(held));
        m_lastHold.Note();
        return true;
    }
    // A walk of the device itself may have read sectors the scan could not: they are unreadable no
    // more (the cache forgets those that answer), and the file is judged by what is unreadable now.
    if (!known && m_cache) m_bad = m_cache->GetBadSectors();
    if (sized) {
        if (lostInExtent) candidate->endGuessed = true;
        Carve(candidate);
        return false;
    }
    if ((!walk.LastReadMetUnreadable() && !stopped) || candidate->startSector < 0) return false;
    FileUnsettled(candidate, unreadableFrom);
    return false;
}

bool CRAWSearchController::MetUnanswered(const CBadSectorMap& lost, uint64_t stallsBefore) const
{
    if (StalledSince(stallsBefore)) return true;
    if (!m_cache) return false;
    for (const auto& [first, last] : lost.Runs())
        if (first <= INT64_MAX && m_cache->TouchesUnanswered(static_cast<int64_t>(first), last - first + 1))
            return true;
    return false;
}

void CRAWSearchController::FileHeld(const HeldWalk& held)
{
    CRawFileInfo* candidate = held.candidate;
    if (held.sized) {
        candidate->endGuessed = true;
        Carve(candidate);
    } else {
        FileUnsettled(candidate, held.unreadableFrom);
    }
}

void CRAWSearchController::WalkHeldAgain()
{
    if (m_walksHeld.empty()) return;
    WriteLog("Carver: %zu files whose walk met sectors the device did not answer wait for it\n",
             m_walksHeld.size());
    RawScanContinueCheck& check = RawScanContinueCheck::Instance();
    for (int round = 1; round <= kAskAgainRounds && !m_walksHeld.empty(); ++round) {
        // Nothing after the scan asks for them again: the first wait lasts as long as the device may
        // still answer (a stick that hangs for minutes), the later ones a window, as in a walk of folders.
        const DeviceAnswer answer =
            AwaitDeviceAnswer(m_device, m_progress, m_lastHold, round == 1 ? kLastHoldWindows : 0);
        if (answer != DeviceAnswer::kAnswers) {
            if (answer == DeviceAnswer::kSilent)
                WriteLog("Carver: the device did not answer; %zu files are listed with their end guessed\n",
                         m_walksHeld.size());
            break;
        }
        std::vector<HeldWalk> walking;
        walking.swap(m_walksHeld);
        WriteLog("Carver: the device answers: %zu files are walked again\n", walking.size());
        size_t next = 0;
        while (next < walking.size() && check.ShouldContinue()) {
            HeldWalk& held = walking[next++];
            CRawFileInfo* candidate = held.candidate;
            held.candidate = nullptr;
            CopyWalkFields(*held.before, candidate);
            // Held again (it joins m_walksHeld): the rest wait for the device's next answer rather
            // than each wait for a read of its own.
            if (WalkAndCarve(candidate, m_device, nullptr, held.needsSuccess, round < kAskAgainRounds)) break;
            Settle(candidate);
        }
        // Those not walked this round go before the one held again.
        std::vector<HeldWalk> rest;
        for (size_t i = next; i < walking.size(); ++i) rest.push_back(std::move(walking[i]));
        for (HeldWalk& held : m_walksHeld) rest.push_back(std::move(held));
        m_walksHeld.swap(rest);
    }
    for (HeldWalk& held : m_walksHeld) {
        FileHeld(held);
        Settle(held.candidate);
        held.candidate = nullptr;
    }
    m_walksHeld.clear();
}

void CRAWSearchController::FileUnsettled(CRawFileInfo* candidate, uint64_t unreadableFrom)
{
    if (candidate->startSector < 0 || m_lastBlockEnd <= candidate->startSector) return;
    const auto start = static_cast<uint64_t>(candidate->startSector);
    // The scan read its header: it reaches at least that sector, and no further than the scan looked.
    uint64_t end = static_cast<uint64_t>(m_lastBlockEnd);
    if (unreadableFrom > start) end = std::min(end, unreadableFrom);
    end = std::max(start + 1, m_bad.NextBad(start + 1, end));
    candidate->size = static_cast<int64_t>((end - start) * m_sectorSize);
    candidate->endGuessed = true;
    Carve(candidate);
}

void CRAWSearchController::EndSearch(uint32_t buildResults)
{
    if (!buildResults) return;
    for (uint32_t i = 0; i < m_activeCount; ++i) m_active[i]->EndTracking({}, -1);
    m_activeCount = 0;
    m_scannedEnd = INT64_MAX;
    m_pending.splice(m_pending.end(), m_deferred);
    WriteLog("Carver: %d files whose end is not known yet are looked at\n",
             static_cast<int>(m_pending.size() + m_walksHeld.size()));
    // What the scan could not read, the sectors it met since its last block that could not be read
    // whole too.
    if (m_cache) m_bad = m_cache->GetBadSectors();
    RawScanContinueCheck& check = RawScanContinueCheck::Instance();
    // A deep scan's walks read through the look-back ring: the last blocks come from memory, as the
    // scan read them (its unreadable sectors known), whatever the disk answers now.
    IStorageDevice* const walkDevice = m_cache ? static_cast<IStorageDevice*>(&m_window) : m_device;
    while (!m_pending.empty() && check.ShouldContinue()) {
        CRawFileInfo* candidate = m_pending.front();
        m_pending.pop_front();
        if (candidate->size == 0 && candidate->analyser &&
            WalkAndCarve(candidate, walkDevice, &m_bad, true, true))
            continue;
        Settle(candidate);
    }
    // Walks the disk held, during the scan or just now, once it answers.
    if (m_cache) m_bad = m_cache->GetBadSectors();
    WalkHeldAgain();
    // A stop leaves the rest unwalked: each is a file all the same, listed with its end a guess.
    uint64_t unwalked = 0;
    for (CRawFileInfo* candidate : m_pending) {
        if (candidate->size != 0 || !candidate->analyser) continue;
        FileUnsettled(candidate, UINT64_MAX);
        ++unwalked;
    }
    if (unwalked != 0)
        WriteLog(
            "Carver: the scan was stopped; %llu files whose end was not known are listed with their end "
            "guessed\n",
            static_cast<unsigned long long>(unwalked));
    WriteLog("Carver: the files whose end was not known are done\n");
    if (m_leftOut != 0)
        WriteLog("Carver: %llu sectors were not looked at for file headers: the results had no room\n",
                 static_cast<unsigned long long>(m_leftOut));
    check.Clear();
    DeleteCandidates();
    // The walks at the end may have met more unreadable sectors.
    if (m_cache) m_bad = m_cache->GetBadSectors();
    if (m_zeroRuns.IsFull())
        WriteLog(
            "Carver: more than %zu runs of zero sectors; the files after them keep their walk's extent\n",
            CZeroSectorRuns::kMaxRuns);
    CarveGuessedEnds();
    m_zeroRuns.Clear();
    m_blocks.Release();
    m_searching = false;
    if (m_builder) {
        m_builder->FlashBuild(kSearcherRAW);
        m_builder->FlashBuild(kSearcherLabelRAW);
    }
    m_bits = nullptr;
}

CRawCategoryGroup* CRAWSearchController::GetCategoryGroup(uint32_t typeId)
{
    if (typeId > 1999) return nullptr;
    if (!GetRawFileTypeName(typeId & 0xFFFF)) return nullptr;
    const int32_t category = GetRawFileTypeCategory(typeId & 0xFFFF);
    std::unique_ptr<CRawCategoryGroup>& group = m_groups[category];
    if (!group) {
        group = std::make_unique<CRawCategoryGroup>();
        group->category = category;
        group->builder = m_builder;
    }
    return group.get();
}

bool CRAWSearchController::AddCarvedFile(CRawCategoryGroup* group, CRawFileInfo* info, uint16_t flags,
                                         int32_t category, uint64_t nodeId)
{
    if (!group || !info) return false;
    RawGroupKind kind = kRawGroupNone;
    std::string groupName;
    info->GetGroup(&kind, &groupName);
    // A sector range in the name says the sectors the file is carved with, after any cut (a grouped
    // file's stem begins with its group's name).
    if (info->size > 0) {
        const std::string prefix = groupName + "_";
        const size_t at =
            !groupName.empty() && info->nameStem.compare(0, prefix.size(), prefix) == 0 ? prefix.size() : 0;
        AgreeSectorRangeName(&info->nameStem, at, info->startSector,
                             info->startSector + (info->size - 1) / static_cast<int64_t>(m_sectorSize));
    }
    if (kind != kRawGroupNone || !groupName.empty()) {
        if (group->groupFolders.AddGroupedFile(info, group->builder, m_sectorSize)) return true;
        // A file its group cannot hold is filed by its extension instead of being lost.
    }
    if (!group->builder) return false;
    auto* node = new CRAWFileNode();
    node->Init(info, flags, static_cast<uint64_t>(category), nodeId, m_sectorSize);

    std::string extension;
    const std::string name = node->GetName();
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos) extension = name.substr(dot + 1);
    for (char& c : extension)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);

    CRAWFileNode* folder = nullptr;
    auto found = group->extensionFolders.find(extension);
    if (found != group->extensionFolders.end()) {
        node->SetParentId(found->second);
    } else {
        CRawFileInfo temporary;
        temporary.startSector = -1;
        temporary.nameStem = extension;
        RawCarvedCounters& counters = RawCarvedCounters::Instance();
        folder = new CRAWFileNode();
        folder->Init(&temporary, CRAWFileNode::kFolder, group->extensionFolderParent,
                     counters.folderIdCounter, m_sectorSize);
        group->extensionFolders[extension] = counters.folderIdCounter;
        node->SetParentId(counters.folderIdCounter);
        ++counters.folderIdCounter;
    }
    if (!m_builder->AddNode(node, kSearcherRAW)) {
        node->Release();
        if (folder) folder->Release();
        // The folder was never handed over: the next file of this extension makes it again.
        if (folder) group->extensionFolders.erase(extension);
        return false;
    }
    if (folder && !m_builder->AddNode(folder, kSearcherRAW)) {
        folder->Release();
        return false;
    }
    return true;
}
