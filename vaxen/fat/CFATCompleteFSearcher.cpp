#include "fat/CFATCompleteFSearcher.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <map>
#include <new>
#include <set>
#include <utility>

#include "base/EngineLog.h"
#include "base/SectorPrefetch.h"
#include "devices/CBadSectorMap.h"
#include "devices/IStorageDevice.h"
#include "fat/CFATBootSector.h"
#include "fat/CFATDirEntry.h"
#include "fat/CFATDirectoryScanner.h"
#include "fat/CFATFileNode.h"
#include "fat/CFATFileProperties.h"
#include "fat/CFATPartitionSearch.h"
#include "fat/CFATSearchedPartitionInfo.h"
#include "fat/FATFolderContinuation.h"
#include "fat/IFATTable.h"
#include "nodes/EngineTypes.h"
#include "nodes/IDirectoryTreeBuilder.h"

namespace {

constexpr uint32_t kBootEvidence = Boot12 | Boot16 | Boot32 | BackupBoot32;
constexpr int64_t kFAT32BackupOffset = 6;
constexpr uint32_t kFAT32MinClusters = 65524;
constexpr uint32_t kFAT32MaxClusters = 0x0FFFFFF4;  // exclusive
constexpr uint32_t kFAT16MinClusters = 4085;
constexpr uint32_t kFAT16MaxClusters = 65524;  // exclusive

struct FATKind {
    FileSystemType type;
    uint32_t minClusters;
    uint32_t maxClusters;
    uint32_t halfBytes;  // per FAT entry
};
constexpr FATKind kFAT32Kind{kFileSystemFAT32, kFAT32MinClusters, kFAT32MaxClusters, 8};
constexpr FATKind kFAT16Kind{kFileSystemFAT16, kFAT16MinClusters, kFAT16MaxClusters, 4};

uint64_t CeilDiv(uint64_t a, uint64_t b)
{
    return (a + b - 1) / b;
}

static_assert(CFATCompleteFSearcher::kNotFirstCluster == kFATUnknownFolder,
              "the stand-in folder of unclaimed clusters has the id the scanner knows it by");

// A rebuilt folder: "DIR<n>" with n the scan's next number (*number, counted up), deleted and
// rebuilt, first cluster d, parent p.
CFATFileNode* MakeLostDirectoryNode(uint32_t d, uint32_t p, uint64_t parentSector, uint32_t* number)
{
    auto* properties = new (std::nothrow) CFATFileProperties();
    auto* node = new (std::nothrow) CFATFileNode();
    if (!properties || !node) {
        delete properties;
        delete node;
        return nullptr;
    }
    char name[32];
    std::snprintf(name, sizeof name, "DIR%u", (*number)++);
    properties->SetName(name);
    properties->SetFlags(kFATFlagDeleted | kFATFlagRebuiltDirectory);
    properties->SetAttributes(kFileAttributeDirectory);
    properties->ClearTimes();
    properties->SetNodeId(d);
    node->SetParentId(p);
    node->SetPosition(static_cast<int64_t>(parentSector));
    AttachFATProperties(node, properties);
    return node;
}

// FAT ids are cluster numbers of their own volume, so two volumes of one deep scan would share ids
// in the one FAT tree and a file could be linked under another volume's folder. Every volume after
// the first has its partition index put above the cluster bits of the ids the tree links by; 0 (the
// root) stays 0, so each volume's root entries still hang under the tree's root. The scanner keeps
// reading plain clusters from the properties.
class PartitionIdBuilder : public IDirectoryTreeBuilder {
public:
    PartitionIdBuilder(IDirectoryTreeBuilder* inner, uint16_t partitionIndex)
        : m_inner(inner), m_tag(uint64_t{partitionIndex} << 48)
    {
    }
    bool Init(const char* name, IDirectoryTree* sink, IRecoveryFilter* filter) override
    {
        return m_inner->Init(name, sink, filter);
    }
    bool AddNode(IFileNode* node, uint32_t type) override
    {
        if (m_tag) {
            if (auto* fat = dynamic_cast<CFATFileNode*>(node)) {
                if (fat->GetId() != 0) fat->SetNodeId(fat->GetId() | m_tag);
                if (fat->GetParentId() != 0) fat->SetParentId(fat->GetParentId() | m_tag);
            }
        }
        return m_inner->AddNode(node, type);
    }
    bool AddRootNode(uint32_t type, uint64_t id) override { return m_inner->AddRootNode(type, id); }
    void FlashBuild(uint32_t type) override { m_inner->FlashBuild(type); }
    void Release() override {}
    void SetUserData(CSearchedPartitionInfo* p, IStorageDevice* d) override { m_inner->SetUserData(p, d); }

private:
    IDirectoryTreeBuilder* m_inner;
    uint64_t m_tag;
};

}  // namespace

FATDirectoryClusterKind IsFATDirectoryCluster(std::span<const uint8_t> buffer, uint32_t* dotCluster,
                                              uint32_t* dotDotCluster)
{
    bool dot = false, dotDot = false, disqualified = false, reachedEnd = true;
    // A "." or ".." entry whose name was damaged past its dots (a flipped bit) but that is still a
    // folder entry in its place: with the other one sound, the cluster is still a folder's first.
    bool dotShaped = false, dotDotShaped = false;
    auto shaped = [](const std::array<uint8_t, 32>& bytes, const CFATDirEntry& entry, size_t dots) {
        return bytes[0] == '.' && (dots == 1 || bytes[1] == '.') && entry.IsDirectory();
    };
    uint64_t counted = 0;
    uint32_t previousLive = 0;
    bool havePreviousLive = false;
    std::array<uint8_t, 32> entryCopy{};
    const size_t entries = buffer.size() / 32;
    for (size_t i = 0; i < entries; ++i) {
        std::copy_n(buffer.begin() + static_cast<std::ptrdiff_t>(i * 32), 32, entryCopy.begin());
        CFATDirEntry entry(entryCopy.data());
        if (!entry.IsValid(true)) {
            reachedEnd = std::all_of(entryCopy.begin(), entryCopy.end(), [](uint8_t b) { return b == 0; });
            break;
        }
        if (entry.IsLongNamePiece()) continue;
        if (i == 0 && (entry.IsDotEntry() || shaped(entryCopy, entry, 1))) {
            (entry.IsDotEntry() ? dot : dotShaped) = true;
            if (dotCluster) *dotCluster = entry.GetStartCluster();
            continue;
        }
        if (i == 1 && (entry.IsDotDotEntry() || shaped(entryCopy, entry, 2))) {
            (entry.IsDotDotEntry() ? dotDot : dotDotShaped) = true;
            if (dotDotCluster) *dotDotCluster = entry.GetStartCluster();
            continue;
        }
        ++counted;
        if (!entry.IsDeleted()) {
            const uint32_t cluster = entry.GetStartCluster();
            // Empty files share cluster 0; only a real cluster named twice in a row is suspicious.
            if (havePreviousLive && cluster >= 2 && cluster == previousLive) {
                disqualified = true;
                reachedEnd = false;
                break;
            }
            previousLive = cluster;
            havePreviousLive = true;
        }
    }
    if ((dot && (dotDot || dotDotShaped)) || (dotShaped && dotDot))
        return FATDirectoryClusterKind::kFirstCluster;
    if (counted > 0 && !disqualified && reachedEnd) return FATDirectoryClusterKind::kLaterCluster;
    return FATDirectoryClusterKind::kNone;
}

ICompleteFileSystemSearchController* CreateFATCompleteFSearcher()
{
    return new (std::nothrow) CFATCompleteFSearcher();
}

CFATCompleteFSearcher::~CFATCompleteFSearcher()
{
    for (CFATSearchedPartitionInfo* record : m_results) delete record;
}

uint64_t CFATCompleteFSearcher::GetPartitions(CSearchedPartitionInfo** partitions, int32_t capacity)
{
    const uint64_t count = m_results.size();
    if (!partitions || capacity < 0 || count > static_cast<uint64_t>(capacity)) return count;
    for (uint64_t i = 0; i < count; ++i) partitions[i] = m_results[i]->CreateCopy();
    return count;
}

void CFATCompleteFSearcher::SetDevice(IStorageDevice* device)
{
    m_device = device;
    m_kept.SetDevice(device);
    const uint32_t size = device ? device->GetSectorSize() : 0;
    m_sectorSize = size >= 512 ? size : 512;
}

void CFATCompleteFSearcher::BeginSearch()
{
    for (CFATSearchedPartitionInfo* record : m_results) delete record;
    m_results.clear();
    // Each scan numbers its rebuilt folders from the start.
    m_lostDirectoryNumber = 0;
    m_kept.Clear();
    m_keptLayouts.clear();
    m_keptTableSectors = 0;
    m_keepFolderUntil = 0;
}

void CFATCompleteFSearcher::AnalyzeBlock(int64_t firstSector, int64_t sectorCount)
{
    if (!m_device || sectorCount <= 0 || firstSector < 0) return;
    // In pieces that stay in the processor's caches between the copy and the look at each sector.
    const int64_t piece = std::max<int64_t>(1, (128 * 1024) / m_sectorSize);
    if (m_block.size() < static_cast<uint64_t>(piece) * m_sectorSize)
        m_block.resize(static_cast<uint64_t>(piece) * m_sectorSize);
    for (int64_t done = 0; done < sectorCount; done += piece) {
        const int64_t first = firstSector + done;
        const int64_t count = std::min(piece, sectorCount - done);
        // Sectors the deep scan's cache holds (zeros in any it could not read) are looked at in place.
        const uint8_t* held = m_device->PeekSectors(first, static_cast<uint64_t>(count));
        bool whole = held != nullptr;
        if (!held) held = m_device->PeekSectorsAsRead(first, static_cast<uint64_t>(count));
        if (held) {
            for (int64_t i = 0; i < count; ++i) {
                const uint8_t* sector = held + uint64_t(i) * m_sectorSize;
                // A sector's first bytes and its boot signature are looked at: ask for those of
                // a later sector now, so the tests rarely wait for memory.
                PrefetchSectorAhead(sector, i, count, m_sectorSize, 0, 510);
                AnalyzeSector(first + i, std::span<const uint8_t>(sector, m_sectorSize));
                if (first + i < m_keepFolderUntil) KeepSector(first + i, sector, whole);
            }
            KeepTableSectors(first, count, held, whole);
            continue;
        }
        // Sectors that cannot be read are zeros, which no test takes for anything.
        whole = ReadSectorsAroundBad(m_device, m_block.data(), static_cast<uint64_t>(first),
                                     static_cast<uint64_t>(count));
        for (int64_t i = 0; i < count; ++i) {
            const uint8_t* sector = m_block.data() + uint64_t(i) * m_sectorSize;
            AnalyzeSector(first + i, std::span<const uint8_t>(sector, m_sectorSize));
            if (first + i < m_keepFolderUntil) KeepSector(first + i, sector, whole);
        }
        KeepTableSectors(first, count, m_block.data(), whole);
    }
}

void CFATCompleteFSearcher::NoteKeptLayout(const CFATSearchedPartitionInfo& c)
{
    KeptLayout layout;
    layout.tablesFirst = c.volumeStartSector + c.reservedSectors;
    layout.dataFirst = c.startSector;
    layout.end = c.volumeStartSector + c.sectorCount;
    layout.sectorsPerCluster = c.sectorsPerCluster;
    if (layout.tablesFirst > layout.dataFirst || layout.dataFirst > layout.end ||
        layout.sectorsPerCluster == 0)
        return;
    for (const KeptLayout& known : m_keptLayouts) {
        if (known.tablesFirst == layout.tablesFirst && known.dataFirst == layout.dataFirst &&
            known.end == layout.end && known.sectorsPerCluster == layout.sectorsPerCluster)
            return;
    }
    if (m_keptLayouts.size() < kKeptLayouts) m_keptLayouts.push_back(layout);
}

void CFATCompleteFSearcher::KeepSector(int64_t sector, const uint8_t* bytes, bool whole)
{
    const std::span<const uint8_t> sectorBytes(bytes, m_sectorSize);
    // A piece that did not read whole holds zeros in its unreadable sectors: of its sectors only
    // those that hold something surely came from the disk (an empty one is asked again if needed).
    if (!whole && CKeptSectors::IsAllZeros(sectorBytes)) return;
    m_kept.Keep(static_cast<uint64_t>(sector), sectorBytes);
}

void CFATCompleteFSearcher::KeepTableSectors(int64_t first, int64_t count, const uint8_t* bytes, bool whole)
{
    const uint64_t from = static_cast<uint64_t>(first);
    const uint64_t to = from + static_cast<uint64_t>(count);
    const uint64_t limit = kKeptTableBytes / m_sectorSize;
    for (const KeptLayout& layout : m_keptLayouts) {
        const uint64_t a = std::max(from, layout.tablesFirst);
        const uint64_t b = std::min(to, layout.dataFirst);
        for (uint64_t s = a; s < b; ++s) {
            if (m_keptTableSectors >= limit) return;
            if (m_kept.Holds(s)) continue;
            KeepSector(static_cast<int64_t>(s), bytes + (s - from) * m_sectorSize, whole);
            ++m_keptTableSectors;
        }
    }
}

void CFATCompleteFSearcher::AnalyzeSector(int64_t s, std::span<const uint8_t> d)
{
    if (d.empty() || d[0] == 0) return;
    if (HasBootSignature(d) && AddBootSectorCandidate(s, d)) return;
    if (DetectFATTableStart(d, nullptr)) {
        AddFATStartEvidence(s);
        return;
    }
    uint32_t dot = 0, dotDot = 0;
    switch (IsFATDirectoryCluster(d, &dot, &dotDot)) {
        case FATDirectoryClusterKind::kFirstCluster:
            AddDirectoryEvidence(s, dot);
            m_directoryClusters.emplace(s, DirectoryCluster{dot, dotDot});
            break;
        case FATDirectoryClusterKind::kLaterCluster:
            m_directoryClusters.emplace(s, DirectoryCluster{});
            break;
        case FATDirectoryClusterKind::kNone:
            return;
    }
    // The folder's sectors are kept to the end of its cluster, as far as a boot sector tells where
    // clusters end; the sector alone otherwise.
    int64_t until = s + 1;
    for (const KeptLayout& layout : m_keptLayouts) {
        const uint64_t at = static_cast<uint64_t>(s);
        if (at < layout.dataFirst || at >= layout.end) continue;
        const uint64_t spc = layout.sectorsPerCluster;
        const uint64_t clusterEnd = layout.dataFirst + ((at - layout.dataFirst) / spc + 1) * spc;
        until = std::max<int64_t>(until, static_cast<int64_t>(std::min(clusterEnd, layout.end)));
    }
    m_keepFolderUntil = std::max(m_keepFolderUntil, until);
}

bool CFATCompleteFSearcher::AddBootSectorCandidate(int64_t s, std::span<const uint8_t> d)
{
    CFATBootSector boot(d, m_sectorSize);
    if (!boot.IsFAT()) return false;
    std::unique_ptr<CFATSearchedPartitionInfo> primary = MakeBootCandidate(s, boot, true);
    const bool made = primary != nullptr;
    if (primary) EnterBootCandidate(std::move(primary));
    if (boot.GetFileSystemType() != kFileSystemFAT32 || s < kFAT32BackupOffset) return made;
    std::unique_ptr<CFATSearchedPartitionInfo> backup =
        MakeBootCandidate(s - kFAT32BackupOffset, boot, false);
    if (!backup) return made;
    auto range = m_candidates.equal_range(static_cast<int64_t>(backup->startSector));
    for (auto it = range.first; it != range.second; ++it) {
        if (it->second->sectorsPerCluster == backup->sectorsPerCluster) {
            it->second->evidenceFlags |= BackupBoot32;
            return true;
        }
    }
    EnterBootCandidate(std::move(backup));
    return true;
}

void CFATCompleteFSearcher::EnterBootCandidate(std::unique_ptr<CFATSearchedPartitionInfo> candidate)
{
    CFATSearchedPartitionInfo* c = candidate.get();
    const int64_t firstFAT = static_cast<int64_t>(c->volumeStartSector + c->reservedSectors);
    m_fatPositions.emplace(firstFAT, c);
    m_fatPositions.emplace(firstFAT + c->sectorsPerFAT, c);
    NoteKeptLayout(*c);
    m_candidates.emplace(static_cast<int64_t>(c->startSector), std::move(candidate));
}

std::unique_ptr<CFATSearchedPartitionInfo> CFATCompleteFSearcher::MakeBootCandidate(
    int64_t b, const CFATBootSector& boot, bool primary)
{
    if (b < 0 || !m_device) return nullptr;
    const uint64_t B = static_cast<uint64_t>(b);
    const uint64_t deviceSectors = m_device->GetSectorCount();
    if (B >= deviceSectors) return nullptr;
    const uint64_t total = std::min<uint64_t>(boot.GetTotalSectors(), deviceSectors - B);
    const bool fat32 = boot.GetFileSystemType() == kFileSystemFAT32;
    const FATKind& kind = fat32 ? kFAT32Kind : kFAT16Kind;
    const uint64_t spf = boot.GetSectorsPerFAT();
    const uint32_t spc = boot.GetSectorsPerCluster();
    if (spc == 0) return nullptr;
    uint64_t dataStart = B + boot.GetReservedSectors() + spf * boot.GetNumberOfFATs();
    uint32_t root = 0;
    if (fat32) {
        root = boot.GetRootCluster();
    } else {
        root = static_cast<uint32_t>(uint64_t{boot.GetRootEntries()} * 32 / m_sectorSize);
        dataStart += root;
    }
    if (dataStart - B >= total) return nullptr;
    const uint64_t clusters = (total - (dataStart - B)) / spc;
    if (clusters < kind.minClusters || clusters >= kind.maxClusters) return nullptr;
    if (CeilDiv(clusters * kind.halfBytes, 2ULL * m_sectorSize) > spf) return nullptr;
    if (fat32 && root > clusters) return nullptr;
    auto record = std::make_unique<CFATSearchedPartitionInfo>(m_sectorSize);
    record->startSector = dataStart;
    record->sectorsPerCluster = spc;
    record->fileSystemType = kind.type;
    record->sectorCount = total;
    record->volumeStartSector = B;
    record->reservedSectors = boot.GetReservedSectors();
    record->sectorsPerFAT = static_cast<uint32_t>(spf);
    record->clusterCount = static_cast<uint32_t>(clusters);
    record->rootLocation = root;
    record->evidenceFlags = fat32 ? (primary ? Boot32 : BackupBoot32) : Boot16;
    return record;
}

void CFATCompleteFSearcher::AddFATStartEvidence(int64_t s)
{
    auto range = m_fatPositions.equal_range(s);
    for (auto it = range.first; it != range.second; ++it) {
        CFATSearchedPartitionInfo* c = it->second;
        const int64_t firstFAT = static_cast<int64_t>(c->volumeStartSector + c->reservedSectors);
        if (firstFAT == s) {
            c->evidenceFlags |= FirstFatHit | LoadFirstFat;
        } else {
            c->evidenceFlags |= SecondFatHit | LoadSecondFat;
        }
    }
    m_fatPositions.erase(m_fatPositions.begin(), m_fatPositions.upper_bound(s));
}

void CFATCompleteFSearcher::AddDirectoryEvidence(int64_t s, uint32_t d)
{
    if (d < 2) return;  // a "." entry naming no cluster places nothing
    std::vector<uint32_t> ks;
    for (uint32_t k = 1; k <= 128; k *= 2) {
        const int64_t D = s - static_cast<int64_t>(k) * (static_cast<int64_t>(d) - 2);
        if (D < 0) continue;
        auto range = m_candidates.equal_range(D);
        for (auto it = range.first; it != range.second; ++it) {
            if (it->second->sectorsPerCluster == k) {
                it->second->evidenceFlags |= DirectoryHit;
                ++it->second->evidenceB;
                return;
            }
        }
        ks.push_back(k);
    }
    for (uint32_t k : ks) {
        if (std::unique_ptr<CFATSearchedPartitionInfo> c = MakeDirectoryCandidate(s, d, k))
            m_candidates.emplace(static_cast<int64_t>(c->startSector), std::move(c));
    }
}

std::unique_ptr<CFATSearchedPartitionInfo> CFATCompleteFSearcher::MakeDirectoryCandidate(int64_t s,
                                                                                         uint32_t d,
                                                                                         uint32_t k)
{
    const int64_t D = s - static_cast<int64_t>(k) * (static_cast<int64_t>(d) - 2);
    if (D < 0 || !m_device) return nullptr;
    const uint64_t deviceSectors = m_device->GetSectorCount();
    if (static_cast<uint64_t>(D) >= deviceSectors) return nullptr;
    const FATKind* chosen = nullptr;
    uint64_t n = 0, F = 0;
    for (const FATKind* kind : {&kFAT32Kind, &kFAT16Kind}) {
        n = (deviceSectors - static_cast<uint64_t>(D)) / k;
        if (n < kind->minClusters || n >= kind->maxClusters) continue;
        F = CeilDiv(n * kind->halfBytes, 2ULL * m_sectorSize);
        if (F > static_cast<uint64_t>(D) / 2) {
            // The FATs would not fit before the data: as many clusters as FATs of half the space hold.
            n = static_cast<uint64_t>(D) / 2 * 2 * m_sectorSize / kind->halfBytes;
            if (n < kind->minClusters || n >= kind->maxClusters) continue;
        }
        chosen = kind;
        break;
    }
    if (!chosen) return nullptr;
    int64_t V = D - 2 * static_cast<int64_t>(F) - 1;
    if (V < 0) return nullptr;
    uint32_t root = 2;
    uint64_t rootSectors = 0;
    if (chosen->type == kFileSystemFAT16) {
        rootSectors = std::min<uint64_t>(16384 / m_sectorSize, static_cast<uint64_t>(V));
        V -= static_cast<int64_t>(rootSectors);
        root = static_cast<uint32_t>(rootSectors);
    }
    auto record = std::make_unique<CFATSearchedPartitionInfo>(m_sectorSize);
    record->startSector = static_cast<uint64_t>(D);
    record->sectorsPerCluster = k;
    record->fileSystemType = chosen->type;
    record->sectorCount = 2 * F + 1 + n * k + rootSectors;
    record->volumeStartSector = static_cast<uint64_t>(V);
    record->reservedSectors = 1;
    record->sectorsPerFAT = static_cast<uint32_t>(F);
    record->clusterCount = static_cast<uint32_t>(n);
    record->rootLocation = root;
    record->evidenceFlags = DirectoryHit;
    return record;
}

void CFATCompleteFSearcher::ConsolidateCandidates(std::vector<CFATSearchedPartitionInfo*>* results)
{
    std::vector<CFATSearchedPartitionInfo*> kept;
    // The best score of the boot candidates of each volume start.
    std::map<uint64_t, uint64_t> bestAtStart;
    for (auto& [start, candidate] : m_candidates) {
        const uint32_t flags = candidate->evidenceFlags;
        const bool boot = (flags & kBootEvidence) != 0;
        const bool fatHit = (flags & (FirstFatHit | SecondFatHit)) != 0;
        if (boot ? !(fatHit || candidate->evidenceB > 0) : candidate->evidenceB < 1) continue;
        uint64_t bootPart = 10;
        if (candidate->fileSystemType == kFileSystemFAT32) {
            const uint32_t both = flags & (Boot32 | BackupBoot32);
            bootPart = both == (Boot32 | BackupBoot32) ? 50 : (both ? 45 : 10);
        } else if (flags & (Boot12 | Boot16)) {
            bootPart = 50;
        }
        const uint32_t fats = flags & (FirstFatHit | SecondFatHit);
        const uint64_t fatPart = fats == (FirstFatHit | SecondFatHit) ? 50 : (fats ? 45 : 10);
        candidate->score = bootPart + fatPart;
        kept.push_back(candidate.get());
        if (boot) {
            uint64_t& best = bestAtStart[candidate->volumeStartSector];
            best = std::max(best, candidate->score);
        }
    }
    for (auto& [start, candidate] : m_candidates) {
        if (std::find(kept.begin(), kept.end(), candidate.get()) == kept.end()) continue;
        // One volume start, two layouts: a boot sector and its backup that disagree (a field of one
        // damaged). The one the FATs' places bear out less is that damaged copy: its clusters lie
        // off the volume's and would give every file it reaches wrong bytes.
        if ((candidate->evidenceFlags & kBootEvidence) &&
            candidate->score < bestAtStart[candidate->volumeStartSector]) {
            WriteLog(
                "FAT deep scan: the boot sector of the volume at sector %llu whose data starts at %llu is "
                "outweighed by another of the same volume and left out\n",
                static_cast<unsigned long long>(candidate->volumeStartSector),
                static_cast<unsigned long long>(candidate->startSector));
            continue;
        }
        candidate->partitionIndex = static_cast<uint16_t>(results->size());
        results->push_back(candidate.release());
    }
    m_candidates.clear();
    m_fatPositions.clear();
}

void CFATCompleteFSearcher::EndSearch(uint32_t buildResults)
{
    if (m_kept.IsFull())
        WriteLog(
            "FAT deep scan: %llu sectors of tables and folders kept, more than that read again at the end\n",
            static_cast<unsigned long long>(m_kept.GetKeptSectors()));
    if (buildResults) {
        ConsolidateCandidates(&m_results);
        if (!m_results.empty()) {
            if (m_builder) m_builder->AddRootNode(kSearcherFAT, 0);
            for (CFATSearchedPartitionInfo* record : m_results) BuildPartition(record);
            if (m_builder) {
                // The files' data is read from the device itself.
                m_builder->SetUserData(m_results.front(), m_device);
                m_builder->FlashBuild(kSearcherFAT);
            }
            m_directoryClusters.clear();
        }
    }
    m_kept.Clear();
}

void CFATCompleteFSearcher::BuildPartition(CFATSearchedPartitionInfo* record)
{
    const uint32_t flags = record->evidenceFlags;
    IFATTable* table =
        CreateFATTable(&m_kept, record->volumeStartSector + record->reservedSectors, record->fileSystemType,
                       record->sectorsPerFAT, (flags & LoadFirstFat) != 0, (flags & LoadSecondFat) != 0);
    FATPartitionLayout layout;
    layout.fileSystemType = record->fileSystemType;
    layout.volumeStartSector = record->volumeStartSector;
    layout.sectorsPerCluster = record->sectorsPerCluster;
    layout.hasRoot = (flags & kBootEvidence) != 0;
    if (record->fileSystemType == kFileSystemFAT16) {
        layout.fat16RootStart =
            record->volumeStartSector + record->reservedSectors + 2ULL * record->sectorsPerFAT;
        layout.fat16RootSectors = record->rootLocation;
    } else {
        layout.fat32RootCluster = record->rootLocation;
    }
    layout.firstDataSector = record->startSector;
    layout.sectorCount = record->sectorCount;
    {
        PartitionIdBuilder tagging(m_builder, record->partitionIndex);
        CFATPartitionSearch search(m_builder ? &tagging : nullptr, nullptr, record, &m_kept, layout, table);
        search.SetRawHitMap(m_rawHits);
        BuildLostDirectories(search, record);
    }
    ReleaseFATTable(table);
}

void CFATCompleteFSearcher::BuildLostDirectories(CFATPartitionSearch& search,
                                                 CFATSearchedPartitionInfo* record)
{
    search.ResetCounterIds();
    CFATDirectoryScanner scanner(&search, CFATDirectoryScanner::ProbeMode::Complete);
    const FATPartitionLayout& layout = search.GetLayout();
    FATDirectoryList list;
    scanner.ScanRoot(&list, layout.hasRoot);
    list.clear();

    const int64_t dataStart = static_cast<int64_t>(layout.firstDataSector);
    int64_t from = dataStart;
    if (layout.fileSystemType == kFileSystemFAT16 && !layout.hasRoot)
        from = std::max<int64_t>(0, dataStart - static_cast<int64_t>(0x20000 / m_sectorSize));
    const int64_t end = static_cast<int64_t>(layout.volumeStartSector + layout.sectorCount);
    const int64_t spc = layout.sectorsPerCluster;
    if (spc <= 0) return;
    std::vector<uint8_t> buffer(m_sectorSize);
    auto clusterOf = [&](int64_t t) -> int64_t {
        if (t < dataStart || (t - dataStart) % spc != 0) return -1;
        return (t - dataStart) / spc + 2;
    };
    // Folders whose ".." names the root (0): the top-level folders of the volume.
    std::set<uint32_t> topLevel;
    for (auto it = m_directoryClusters.lower_bound(dataStart);
         it != m_directoryClusters.end() && it->first < end; ++it) {
        if (it->second.dot != kNotFirstCluster && it->second.dotDot == 0 &&
            clusterOf(it->first) == it->second.dot)
            topLevel.insert(it->second.dot);
    }
    // A cluster without "." and ".." whose live entries name a top-level folder is the root folder of
    // a FAT32 volume known only from its folders (or a later cluster of it): its entries belong at
    // the volume's top, where an empty file is listed too, not among the lost files.
    auto namesTopLevelFolder = [&](const std::vector<uint8_t>& bytes) {
        std::array<uint8_t, 32> copy{};
        for (size_t at = 0; at + 32 <= bytes.size(); at += 32) {
            std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), 32, copy.begin());
            CFATDirEntry entry(copy.data());
            if (entry.IsFree()) break;
            if (entry.IsDeleted() || !entry.IsValid(true) || entry.IsLongNamePiece() ||
                entry.IsVolumeLabel() || !entry.IsDirectory())
                continue;
            if (topLevel.count(entry.GetStartCluster())) return true;
        }
        return false;
    };
    std::vector<uint8_t> cluster(static_cast<size_t>(spc) * m_sectorSize);
    std::set<uint64_t> firstClusters;
    std::map<uint64_t, uint64_t> parents;
    for (auto it = m_directoryClusters.lower_bound(dataStart);
         it != m_directoryClusters.end() && it->first < end; ++it) {
        if (it->second.dot != kNotFirstCluster && clusterOf(it->first) == it->second.dot) {
            firstClusters.insert(it->second.dot);
            parents[it->second.dot] = it->second.dotDot;
        }
    }
    FATFolderContinuation continuation(std::move(firstClusters));
    for (const auto& [folder, parent] : parents) continuation.SetParent(folder, parent);
    std::map<uint64_t, CFATFileNode*> continuedFolders;  // by first cluster
    std::vector<CFATFileNode*> held;                     // rebuilt folders not yet handed to the builder
    std::set<int64_t> rootClusters;
    if (!layout.hasRoot && layout.fileSystemType == kFileSystemFAT32) {
        for (auto it = m_directoryClusters.lower_bound(dataStart);
             it != m_directoryClusters.end() && it->first < end; ++it) {
            if (it->second.dot != kNotFirstCluster || clusterOf(it->first) < 2) continue;
            if (!m_kept.ReadSectors(cluster.data(), it->first, static_cast<uint64_t>(spc))) continue;
            if (!namesTopLevelFolder(cluster)) continue;
            rootClusters.insert(it->first);
            // Its leading pieces may finish a name begun in a cluster not read: short name then.
            const uint32_t skip =
                std::min<uint32_t>(ReadFATFolderClusterHead(cluster, cluster.size()).unprovenLeadingBytes,
                                   static_cast<uint32_t>(cluster.size()));
            scanner.ParseDirectoryEntries(cluster.data() + skip, static_cast<uint32_t>(cluster.size()) - skip,
                                          nullptr, &list, true);
            list.clear();
        }
    }
    for (auto it = m_directoryClusters.lower_bound(from); it != m_directoryClusters.end() && it->first < end;
         ++it) {
        const int64_t t = it->first;
        if (t < dataStart) {
            // The fixed root area of a FAT16 volume known only from its folders.
            if (m_kept.ReadSectors(buffer.data(), t, 1))
                scanner.ParseDirectoryEntries(buffer.data(), m_sectorSize, nullptr, &list, true);
            list.clear();
            continue;
        }
        const DirectoryCluster& record2 = it->second;
        if (record2.dot == kNotFirstCluster) continue;
        if (clusterOf(t) != static_cast<int64_t>(record2.dot)) continue;
        CFATFileNode* node = nullptr;
        auto known = search.GetDirectoryMap().find(record2.dot);
        if (known != search.GetDirectoryMap().end()) {
            node = known->second;
        } else {
            uint64_t parentSector = record2.dotDot >= 2 ? scanner.ClusterToSector(record2.dotDot) : 0;
            node = MakeLostDirectoryNode(record2.dot, record2.dotDot, parentSector, &m_lostDirectoryNumber);
            if (!node) continue;
            node->SetPartitionIndex(record->partitionIndex);
            // The folder's own entry may still be met in a later cluster of its parent: it goes to
            // the builder once every cluster was read, under that entry's name when one was found.
            if (search.GetTreeBuilder()) {
                held.push_back(node);
            } else {
                search.KeepUnownedNode(node);
            }
            search.HoldUnnamedFolder(node);
            search.GetDirectoryMap().emplace(record2.dot, node);
        }
        const bool scanned = scanner.ScanDirectory(node, record2.dot, &list, false);
        list.clear();
        // A folder whose first cluster the table chains nowhere may go on in a later cluster.
        IFATTable* table = search.GetTable();
        if (scanned && (!table || table->GetNextCluster(record2.dot) == 0) &&
            m_kept.ReadSectors(cluster.data(), t, static_cast<uint64_t>(spc))) {
            continuation.AddFolder(record2.dot, record2.dot,
                                   ReadFATFolderClusterTail(cluster, cluster.size()));
            continuedFolders[record2.dot] = node;
        }
    }

    // Later clusters whose folder's chain is gone: under the folder the volume shows they continue,
    // else their entries hang nowhere.
    std::vector<uint8_t> joined;
    for (auto it = m_directoryClusters.lower_bound(dataStart);
         it != m_directoryClusters.end() && it->first < end; ++it) {
        if (it->second.dot != kNotFirstCluster) continue;
        const int64_t c = clusterOf(it->first);
        if (c < 2 || c > UINT32_MAX || search.GetVisitedClusters().count(static_cast<uint32_t>(c))) continue;
        if (rootClusters.count(it->first)) continue;
        if (!m_kept.ReadSectors(cluster.data(), it->first, static_cast<uint64_t>(spc))) continue;
        const FATFolderClusterHead head = ReadFATFolderClusterHead(cluster, cluster.size());
        const FATFolderClusterTail tail = ReadFATFolderClusterTail(cluster, cluster.size());
        uint64_t folder = 0;
        std::vector<uint8_t> dangling;
        if (continuation.Link(static_cast<uint64_t>(c), head, tail, &folder, &dangling)) {
            search.GetVisitedClusters().insert(static_cast<uint32_t>(c));
            // A long name begun at the end of the folder's previous cluster is parsed whole; its
            // later pieces alone would give part of it, and its short name is taken instead.
            joined.assign(dangling.begin(), dangling.end());
            const size_t skip =
                dangling.empty() ? std::min<size_t>(head.unprovenLeadingBytes, cluster.size()) : 0;
            joined.insert(joined.end(), cluster.begin() + static_cast<std::ptrdiff_t>(skip), cluster.end());
            scanner.ParseDirectoryEntries(joined.data(), static_cast<uint32_t>(joined.size()),
                                          continuedFolders.at(folder), &list, true);
            list.clear();
            continue;
        }
        // A stand-in parent for the entries' parse, never listed: it takes no number of the scan's.
        uint32_t unlisted = 0;
        std::unique_ptr<CFATFileNode> parent(
            MakeLostDirectoryNode(kNotFirstCluster, kNotFirstCluster, 0, &unlisted));
        if (!parent) continue;
        // Leading pieces of a name begun in a cluster not known: the entry keeps its short name.
        const uint32_t skip =
            std::min<uint32_t>(head.unprovenLeadingBytes, static_cast<uint32_t>(cluster.size()));
        scanner.ParseDirectoryEntries(cluster.data() + skip, static_cast<uint32_t>(cluster.size()) - skip,
                                      parent.get(), &list, true);
        list.clear();
    }

    search.ForgetHeldFolders();
    for (CFATFileNode* node : held) {
        if (search.GetTreeBuilder()->AddNode(node, kSearcherFAT)) continue;
        auto entry =
            search.GetDirectoryMap().find(static_cast<uint32_t>(node->GetFATProperties()->GetNodeId()));
        if (entry != search.GetDirectoryMap().end() && entry->second == node)
            search.GetDirectoryMap().erase(entry);
        node->Release();
    }
}
