#include "fat/CFATDirectoryScanner.h"

#include <strings.h>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>

#include "base/AppPaths.h"
#include "base/ByteOrder.h"
#include "base/CIniFile.h"
#include "devices/DeviceIo.h"
#include "devices/IStorageDevice.h"
#include "fat/CFATDirEntry.h"
#include "fat/CFATFileNode.h"
#include "fat/CFATPartitionSearch.h"
#include "fat/CFATSearchedPartitionInfo.h"
#include "fat/FATChainToDataRuns.h"
#include "fat/FATFolderContinuation.h"
#include "fat/IFATTable.h"
#include "nodes/ClusterAllocation.h"
#include "nodes/IDataRunList.h"
#include "nodes/IDirectoryTreeBuilder.h"
#include "nodes/UnansweredReads.h"
#include "raw/RawFileTypeCatalogue.h"

namespace {

// Directories are read in segments of adjacent clusters of at most this many
// sectors; the buffer also holds the bytes carried from the previous segment.
constexpr uint32_t kSegmentSectors = 128;
constexpr uint32_t kBufferSectors = 130;
constexpr uint32_t kMaxCarriedBytes = 1023;
constexpr uint64_t kBand = 0x10000;
constexpr uint64_t kBandMask = ~uint64_t{0xFFFF};

// The switch of UIConfig.ini (section UserExperience, key bRevise): on unless
// the key holds "0".
bool ReadReviseSwitch()
{
    const std::string path = GetAppMacOSPath() + "/UIConfig.ini";
    CIniFile ini;
    ini.Load(path.c_str());
    std::string value;
    if (ini.GetValue("UserExperience", "bRevise", value) != 0) return true;
    return value != "0";
}

bool IsEndOfDirectoryChain(uint32_t cluster)
{
    return cluster == 0 || cluster >= kFATEndOfChain;
}

// The name bytes of a folder's "." or ".." entry (whatever its attributes say). Any other entry whose
// name begins with '.' is a damaged one: no 8.3 name may begin so.
bool IsDotShapedName(const uint8_t* entry)
{
    const size_t from = entry[1] == '.' ? 2 : 1;
    if (entry[0] != '.') return false;
    for (size_t i = from; i < 11; ++i)
        if (entry[i] != ' ') return false;
    return true;
}

// Clusters of the live chain that starts at first, as far as the table holds it (0 when the
// table gives first to no chain); at most limit, so a loop ends the walk.
uint64_t CountLiveChain(IFATTable* table, uint32_t first, uint64_t limit)
{
    if (!table || first < 2) return 0;
    uint64_t count = 0;
    for (uint32_t c = first; count < limit;) {
        const uint32_t next = table->GetNextCluster(c);
        if (next == 0 || next == kFATBrokenEntry || next == kFATBadCluster) return count;
        ++count;
        if (next >= kFATEndOfChain) return count;
        c = next;
    }
    return count;
}

// The extension names a carved type whose files its own analyser recognises by their header (JPG,
// GZ); not one found only through another type's header (DOCX through ZIP), nor none.
bool NamesTypeWithOwnHeader(const std::string& extension)
{
    if (extension.empty()) return false;
    for (const RawFileTypeEntry& row : GetRawFileTypeCatalogue())
        if (row.create && strcasecmp(row.name, extension.c_str()) == 0) return true;
    return false;
}

// An end-of-chain or bad-cluster mark of FAT16 (the high word zero) or FAT32 read as a cluster number.
bool IsEndOfChainMark(uint64_t cluster)
{
    return (cluster >= 0xFFF7 && cluster <= 0xFFFF) || (cluster & 0x0FFFFFFF) >= 0x0FFFFFF7;
}

}  // namespace

CFATDirectoryScanner::CFATDirectoryScanner(CFATPartitionSearch* search, ProbeMode mode)
    : m_search(search), m_mode(mode), m_sectorSize(search->GetSectorSize())
{
    m_buffer.resize(static_cast<size_t>(kBufferSectors) * m_sectorSize);
    if (search->GetLayout().fileSystemType == kFileSystemFAT32) {
        m_globalHint = 0;
        m_revise = ReadReviseSwitch();
    }
}

CFATDirectoryScanner::~CFATDirectoryScanner() = default;

uint64_t CFATDirectoryScanner::ClusterToSector(uint64_t cluster) const
{
    if (cluster < 2) return 0;
    const FATPartitionLayout& layout = m_search->GetLayout();
    const unsigned __int128 sector =
        static_cast<unsigned __int128>(cluster - 2) * layout.sectorsPerCluster + layout.firstDataSector;
    return sector > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(sector);
}

bool CFATDirectoryScanner::ScanRoot(FATDirectoryList* list, bool hasRoot, FATDirectoryContinuation* pause)
{
    if (!hasRoot) return false;
    const FATPartitionLayout& layout = m_search->GetLayout();
    if (layout.fileSystemType != kFileSystemFAT32) {
        IStorageDevice* device = m_search->GetDevice();
        const uint64_t bytes = uint64_t{layout.fat16RootSectors} * m_sectorSize;
        if (!device || bytes == 0 || bytes > UINT32_MAX || layout.fat16RootStart > INT64_MAX) return false;
        std::vector<uint8_t> root;
        try {
            root.resize(bytes);
        } catch (const std::bad_alloc&) {
            return false;
        }
        const uint64_t stallsBefore = ThisThreadStalls();
        if (!device->ReadSectors(root.data(), static_cast<int64_t>(layout.fat16RootStart),
                                 layout.fat16RootSectors)) {
            if (StalledSince(stallsBefore) && m_search->HoldsUnansweredDirectories())
                m_search->HoldUnansweredDirectory(nullptr, 0, true);
            return false;
        }
        return ParseDirectoryEntries(root.data(), static_cast<uint32_t>(bytes), nullptr, list, false) !=
               kFATNotADirectory;
    }
    return ScanDirectory(nullptr, layout.fat32RootCluster, list, true, pause);
}

bool CFATDirectoryScanner::ScanDirectory(CFATFileNode* node, uint32_t firstCluster, FATDirectoryList* list,
                                         bool isRoot, FATDirectoryContinuation* pause)
{
    FATDirectoryContinuation at;
    at.node = node;
    at.firstCluster = firstCluster;
    at.next = firstCluster;
    at.isRoot = isRoot;
    at.globalHint = m_globalHint;
    return WalkChain(at, list, pause);
}

bool CFATDirectoryScanner::ContinueDirectory(FATDirectoryContinuation& at, FATDirectoryList* list,
                                             FATDirectoryContinuation* pause)
{
    // The repair's hint goes on from where this directory stopped; the walks between keep theirs.
    const uint64_t hint = m_globalHint;
    if (m_postpone) NoteHintStep(PostponedStep::Kind::PushHint, 0);
    const bool result = WalkChain(at, list, pause);
    if (m_postpone) NoteHintStep(PostponedStep::Kind::PopHint, 0);
    m_globalHint = hint;
    return result;
}

bool CFATDirectoryScanner::WalkChain(FATDirectoryContinuation& at, FATDirectoryList* list,
                                     FATDirectoryContinuation* pause)
{
    if (pause) *pause = FATDirectoryContinuation{};
    CFATFileNode* const node = at.node;
    const uint32_t firstCluster = at.firstCluster;
    const bool isRoot = at.isRoot;
    if (IsEndOfDirectoryChain(at.next)) return true;
    const FATPartitionLayout& layout = m_search->GetLayout();
    IStorageDevice* device = m_search->GetDevice();
    IFATTable* table = m_search->GetTable();
    const uint32_t spc = layout.sectorsPerCluster;
    if (!device || spc == 0 || spc > kSegmentSectors) return false;
    const uint64_t volumeEnd = layout.volumeStartSector + layout.sectorCount;
    auto& visited = m_search->GetVisitedClusters();

    // What the segment before left of an unfinished run of long-name pieces comes first.
    uint32_t carried = 0;
    if (at.carried.size() <= kMaxCarriedBytes && at.carried.size() <= m_buffer.size()) {
        std::copy(at.carried.begin(), at.carried.end(), m_buffer.begin());
        carried = static_cast<uint32_t>(at.carried.size());
    }
    // The cluster before could not be read: a long name begun there has lost its first pieces.
    bool afterGap = at.afterGap;
    m_globalHint = at.globalHint;
    if (m_postpone && at.hintSlot != SIZE_MAX) NoteHintStep(PostponedStep::Kind::LoadHint, at.hintSlot);
    uint32_t start = at.next;
    const uint32_t resumedAt = start;
    while (!IsEndOfDirectoryChain(start)) {
        if (pause && start != resumedAt) {
            // The caller reads on in the order of the disk and comes back here in turn.
            pause->stopped = true;
            pause->node = node;
            pause->firstCluster = firstCluster;
            pause->next = start;
            pause->isRoot = isRoot;
            pause->afterGap = afterGap;
            pause->carried.assign(m_buffer.begin(), m_buffer.begin() + carried);
            pause->globalHint = m_globalHint;
            if (m_postpone) {
                pause->hintSlot = m_hintSlots++;
                NoteHintStep(PostponedStep::Kind::SaveHint, pause->hintSlot);
            }
            return true;
        }
        // Only data clusters inside the volume hold directory entries.
        const uint64_t sector = ClusterToSector(start);
        if (start < 2 || sector >= volumeEnd || sector > INT64_MAX) break;
        uint32_t clusters = 1;
        uint32_t last = start;
        uint32_t next = table ? table->GetNextCluster(last) : 0;
        while (next == last + 1 && (clusters + 1) * spc <= kSegmentSectors) {
            ++clusters;
            last = next;
            next = table->GetNextCluster(last);
        }
        // A segment read before means a loop in the chain or a directory seen twice.
        if (visited.count(start)) return false;
        for (uint32_t i = 0; i < clusters; ++i) visited.insert(start + i);

        // Parses bytes read for the clusters from `from` behind the carried bytes: 0 to go on, 1 when
        // the directory ends here (true), 2 when it is not the directory it should be (false).
        auto parse = [&](uint32_t from, uint32_t bytes) -> int {
            if (from == firstCluster) {
                CFATDirEntry first(m_buffer.data());
                CFATDirEntry second(m_buffer.data() + kFATDirEntrySize);
                // A folder's first cluster starts with its "." and ".." entries; one of them damaged
                // (a flipped bit in its name or attributes) still marks the folder's own cluster, and
                // costs no more than that entry. The root has neither.
                const bool dots = first.IsDotEntry() || second.IsDotDotEntry();
                if (isRoot ? dots : !dots) {
                    // A live folder's entry names a cluster that holds no folder: what the volume
                    // says of where its clusters lie is damaged, and the scan says so.
                    CFATFileProperties* properties = node ? node->GetFATProperties() : nullptr;
                    if (!isRoot && properties && !(properties->GetFlags() & kFATFlagDeleted))
                        m_search->NoteMisplacedDirectory(firstCluster);
                    return 2;
                }
            }
            // Pieces that finish a name begun in the unread cluster would give part of it: the
            // entry keeps its short name.
            uint32_t skip = 0;
            if (afterGap && carried == 0) {
                skip = std::min(
                    ReadFATFolderClusterHead({m_buffer.data(), bytes}, bytes).unprovenLeadingBytes, bytes);
            }
            afterGap = false;
            const uint32_t length = carried + bytes - skip;
            uint8_t* const entries = m_buffer.data() + skip;
            const uint32_t consumed = ParseDirectoryEntries(entries, length, node, list, false);
            if (consumed == kFATNotADirectory) return 1;
            const uint32_t left = length - std::min(consumed, length);
            if (left >= 1 && left <= kMaxCarriedBytes) {
                std::memmove(m_buffer.data(), entries + consumed, left);
                carried = left;
            } else {
                carried = 0;
            }
            return 0;
        };
        const uint32_t clusterBytes = spc * m_sectorSize;
        int outcome = 0;
        if (device->ReadSectors(m_buffer.data() + carried, static_cast<int64_t>(sector),
                                uint64_t{clusters} * spc)) {
            outcome = parse(start, clusters * clusterBytes);
        } else {
            // A segment that cannot be read whole is read again cluster by cluster; a cluster that
            // cannot be read is never parsed (the buffer holds nothing of it): it is reported, and
            // the directory goes on with the clusters after it.
            // A cluster whose read went unanswered (not one that failed) is held for the device's
            // answer when the walk asks for that: then its folder is read again whole, or the cluster
            // alone (ScanDirectoryCluster).
            for (uint32_t i = 0; i < clusters && outcome == 0; ++i) {
                const uint32_t cluster = start + i;
                const uint64_t stallsBefore = ThisThreadStalls();
                if (!device->ReadSectors(m_buffer.data() + carried,
                                         static_cast<int64_t>(sector + uint64_t{i} * spc), spc)) {
                    const bool held = StalledSince(stallsBefore) && m_search->HoldsUnansweredDirectories();
                    if (held && cluster == firstCluster) {
                        // Nothing of the folder was read: its clusters are read again with it.
                        for (uint32_t k = 0; k < clusters; ++k) visited.erase(start + k);
                        m_search->HoldUnansweredDirectory(node, cluster, true);
                        return false;
                    }
                    if (held)
                        m_search->HoldUnansweredDirectory(node, cluster, false);
                    else
                        m_search->NoteUnreadableDirectory(cluster);
                    if (cluster == firstCluster) return false;
                    carried = 0;
                    afterGap = true;
                    continue;
                }
                outcome = parse(cluster, clusterBytes);
            }
        }
        if (outcome == 1) return true;
        if (outcome == 2) return false;
        start = next;
    }
    return true;
}

bool CFATDirectoryScanner::ScanDirectoryCluster(CFATFileNode* node, uint32_t cluster, FATDirectoryList* list)
{
    const FATPartitionLayout& layout = m_search->GetLayout();
    IStorageDevice* device = m_search->GetDevice();
    const uint32_t spc = layout.sectorsPerCluster;
    const uint64_t sector = ClusterToSector(cluster);
    if (!device || spc == 0 || spc > kSegmentSectors || cluster < 2 ||
        sector >= layout.volumeStartSector + layout.sectorCount || sector > INT64_MAX)
        return false;
    const uint64_t stallsBefore = ThisThreadStalls();
    if (!device->ReadSectors(m_buffer.data(), static_cast<int64_t>(sector), spc)) {
        if (StalledSince(stallsBefore) && m_search->HoldsUnansweredDirectories())
            m_search->HoldUnansweredDirectory(node, cluster, false);
        else
            m_search->NoteUnreadableDirectory(cluster);
        return false;
    }
    // As after a cluster that could not be read: the pieces of a long name begun in the cluster
    // before are not taken (the entry keeps its short name), nor those it leaves for the next, whose
    // entries were read already.
    const uint32_t bytes = spc * m_sectorSize;
    const uint32_t skip =
        std::min(ReadFATFolderClusterHead({m_buffer.data(), bytes}, bytes).unprovenLeadingBytes, bytes);
    ParseDirectoryEntries(m_buffer.data() + skip, bytes - skip, node, list, false);
    return true;
}

void CFATDirectoryScanner::PostponeStartChecks(bool on)
{
    m_postpone = on && m_mode == ProbeMode::Quick && m_search->GetLayout().fileSystemType == kFileSystemFAT32;
    if (m_postpone) m_filesGlobalHint = m_globalHint;
}

void CFATDirectoryScanner::NoteHintStep(PostponedStep::Kind kind, size_t slot)
{
    PostponedStep step;
    step.kind = kind;
    step.slot = slot;
    m_postponed.push_back(std::move(step));
}

void CFATDirectoryScanner::RunPostponedStartChecks()
{
    if (m_postponed.empty()) return;
    std::vector<PostponedStep> steps;
    steps.swap(m_postponed);
    m_postponedBytes = 0;
    // The walk keeps its own hint (without the files' part); the postponed parses carry theirs.
    const uint64_t walkHint = m_globalHint;
    m_globalHint = m_filesGlobalHint;
    FATDirectoryList ignored;
    for (PostponedStep& step : steps) {
        switch (step.kind) {
            case PostponedStep::Kind::Parse:
                if (step.bytes.size() > UINT32_MAX) break;
                m_pass = Pass::Checked;
                m_passRecord = &step.record;
                ParseEntries(step.bytes.data(), static_cast<uint32_t>(step.bytes.size()), step.parent,
                             &ignored, step.stopAtInvalid);
                m_passRecord = nullptr;
                m_pass = Pass::Whole;
                break;
            case PostponedStep::Kind::SaveHint:
                if (m_filesHintSlots.size() <= step.slot) m_filesHintSlots.resize(step.slot + 1, 0);
                m_filesHintSlots[step.slot] = m_globalHint;
                break;
            case PostponedStep::Kind::LoadHint:
                if (step.slot < m_filesHintSlots.size()) m_globalHint = m_filesHintSlots[step.slot];
                break;
            case PostponedStep::Kind::PushHint:
                m_filesHintStack.push_back(m_globalHint);
                break;
            case PostponedStep::Kind::PopHint:
                if (!m_filesHintStack.empty()) {
                    m_globalHint = m_filesHintStack.back();
                    m_filesHintStack.pop_back();
                }
                break;
        }
    }
    m_filesGlobalHint = m_globalHint;
    m_globalHint = walkHint;
}

uint32_t CFATDirectoryScanner::ParseDirectoryEntries(uint8_t* buffer, uint32_t length, IFileNode* parent,
                                                     FATDirectoryList* list, bool stopAtInvalid)
{
    if (!m_postpone || m_pass != Pass::Whole)
        return ParseEntries(buffer, length, parent, list, stopAtInvalid);
    // The nodes that need no start check now (the folders' among them), the others from a copy later.
    PostponedStep step;
    try {
        step.bytes.assign(buffer, buffer + length);
    } catch (const std::bad_alloc&) {
        return ParseEntries(buffer, length, parent, list, stopAtInvalid);
    }
    step.parent = parent;
    step.stopAtInvalid = stopAtInvalid;
    m_pass = Pass::Unchecked;
    m_passRecord = &step.record;
    const uint32_t result = ParseEntries(buffer, length, parent, list, stopAtInvalid);
    m_passRecord = nullptr;
    m_pass = Pass::Whole;
    m_postponedBytes += length;
    m_postponed.push_back(std::move(step));
    return result;
}

uint32_t CFATDirectoryScanner::ParseEntries(uint8_t* buffer, uint32_t length, IFileNode* parent,
                                            FATDirectoryList* list, bool stopAtInvalid)
{
    uint64_t parentCluster = 0;
    bool parentDeleted = false;
    bool rebuilt = false;
    if (parent) {
        CFATFileNode* parentNode = dynamic_cast<CFATFileNode*>(parent);
        CFATFileProperties* parentProperties = parentNode ? parentNode->GetFATProperties() : nullptr;
        if (!parentProperties) return kFATNotADirectory;
        parentCluster = parentProperties->GetNodeId();
        const uint8_t flags = parentProperties->GetFlags();
        parentDeleted = (flags & kFATFlagDeleted) != 0;
        rebuilt = parentDeleted && (flags & kFATFlagRebuiltDirectory) != 0;
    }
    uint64_t hint = rebuilt ? 0 : parentCluster;
    const uint64_t recoveryParent = rebuilt ? 0 : parentCluster;
    if (length == 0) return 0;

    const FATPartitionLayout& layout = m_search->GetLayout();
    // Sectors of the data area: no cluster of a file may lie past them.
    const uint64_t volumeEnd = layout.volumeStartSector + layout.sectorCount;
    const uint64_t dataSectors = volumeEnd > layout.firstDataSector ? volumeEnd - layout.firstDataSector : 0;
    FATChainToDataRuns chains(m_search->GetTable(), m_sectorSize, layout.sectorsPerCluster, dataSectors);
    if (!m_chainStepBudgetSet && layout.sectorsPerCluster != 0) {
        // A sound volume's files walk each cluster about once (live and deleted copies together);
        // four times the clusters leaves room, and bounds the work and memory a hostile
        // directory can ask for.
        m_chainStepBudget = 4 * (dataSectors / layout.sectorsPerCluster) + (uint64_t{1} << 20);
        m_chainStepBudgetSet = true;
    }
    chains.SetStepBudget(&m_chainStepBudget);
    IDirectoryTreeBuilder* builder = m_search->GetTreeBuilder();
    CFATSearchedPartitionInfo* record = m_search->GetRecord();

    const uint32_t whole = length - length % kFATDirEntrySize;
    // The files whose entries name their first cluster in full are known before any is placed by guess.
    if (m_pass != Pass::Checked) NoteKnownFileStarts(buffer, whole);
    // Probes of this buffer's deleted entries are read together; the context ends with the parse.
    m_probeCache.Clear();
    m_probeContext = ProbeContext{buffer, whole, parentDeleted};
    if (m_pass != Pass::Whole) {
        // Only the candidates of the entries this pass makes nodes of are read ahead.
        m_passProbeBytes.assign(buffer, buffer + whole);
        for (size_t at = 0; at + kFATDirEntrySize <= whole; at += kFATDirEntrySize) {
            const uint8_t attributes = m_passProbeBytes[at + 11];
            const bool folder = (attributes & 0x10) != 0;
            if ((attributes & 0x3F) != 0x0F && folder != (m_pass == Pass::Unchecked))
                m_passProbeBytes[at] = 0;
        }
        m_probeContext.buffer = m_passProbeBytes.data();
    }
    struct EndProbeContext {
        ProbeContext& context;
        ~EndProbeContext() { context = ProbeContext{}; }
    } endProbeContext{m_probeContext};
    bool hasPending = false;
    uint32_t pending = 0;
    uint32_t dots = 0;
    CFATDirEntry entry;
    for (uint32_t offset = 0; offset < whole; offset += kFATDirEntrySize) {
        entry.Attach(buffer + offset);
        const bool dotShaped = IsDotShapedName(buffer + offset);
        // A piece whose attribute byte was damaged joins the name for its short entry to judge.
        const bool damagedPiece = entry.IsDamagedLongNamePiece();
        bool invalid = !damagedPiece && !entry.IsValid(false);
        // A live file whose size reads 0 while its entry names a chain the table holds (a damaged
        // size field): kept, with the size its chain gives, and marked.
        uint64_t sizeFromChain = 0;
        if (invalid && !entry.IsLongNamePiece() && !entry.IsVolumeLabel() && !entry.IsDeleted() &&
            !entry.IsDirectory() && !dotShaped && entry.GetSize() == 0 && entry.IsValid(true) &&
            layout.sectorsPerCluster != 0) {
            const uint64_t clusters = CountLiveChain(m_search->GetTable(), entry.GetStartCluster(),
                                                     dataSectors / layout.sectorsPerCluster);
            const uint64_t bytes = clusters * layout.sectorsPerCluster * m_sectorSize;
            if (clusters != 0 && bytes <= UINT32_MAX) {
                sizeFromChain = bytes;
                invalid = false;
            }
        }
        // A file whose first cluster reads as an end-of-chain mark (a damaged field, its size kept)
        // is listed: its data cannot be placed, so its copy holds nothing and is marked.
        bool unplaced = false;
        if (!invalid && !entry.IsLongNamePiece() && !entry.IsVolumeLabel() && !dotShaped) {
            const uint64_t cluster = entry.GetStartCluster();
            invalid = cluster >= 3 && (cluster - 2) * layout.sectorsPerCluster > dataSectors;
            if (invalid && !entry.IsDirectory() && entry.GetSize() != 0 && IsEndOfChainMark(cluster)) {
                invalid = false;
                unplaced = true;
            }
        }
        if (invalid) {
            if (stopAtInvalid) return length;
            hasPending = false;
            continue;
        }
        if (entry.IsLongNamePiece() || damagedPiece) {
            if (!hasPending) {
                hasPending = true;
                pending = offset;
            }
            continue;
        }
        if (entry.IsVolumeLabel()) {
            hasPending = false;
            continue;
        }
        if (dotShaped) {
            if (dots >= 2) return kFATNotADirectory;
            ++dots;
            hasPending = false;
            continue;
        }
        // A deleted file whose first cluster the repair checks on the disk waits for the second pass;
        // the first makes the other nodes, and what they left of the hints is taken up by the second.
        const bool checked = !entry.IsDirectory() && !unplaced && (entry.IsDeleted() || parentDeleted) &&
                             entry.GetStartCluster() <= 0xFFFF;
        if (m_pass == Pass::Checked && !checked) {
            hasPending = false;
            if (!m_passRecord) continue;
            const auto made = m_passRecord->hints.find(offset);
            if (made == m_passRecord->hints.end()) continue;
            hint = made->second.hint;
            if (made->second.setsGlobalHint) m_globalHint = made->second.globalHint;
            continue;
        }
        if (m_pass == Pass::Unchecked && checked) {
            hasPending = false;
            // An empty file's id comes from the counter, in the order of the entries.
            if (m_passRecord && entry.GetSize() == 0)
                m_passRecord->counterIds[offset] = m_search->NextCounterId();
            continue;
        }
        // A name whose first byte became '.': the entry is kept (its folder with it) and marked. One
        // that names no cluster, or a folder already met, is taken for a damaged "." or "..".
        const bool dotLed = buffer[offset] == '.';
        if (dotLed && entry.IsDirectory() &&
            (entry.GetStartCluster() < 2 || m_search->GetDirectoryMap().count(entry.GetStartCluster()))) {
            hasPending = false;
            continue;
        }
        const uint32_t cluster = entry.GetStartCluster();
        const uint32_t runStart = hasPending ? pending : offset;
        hasPending = false;
        if (parentCluster != 0 && cluster == parentCluster) continue;

        CFATFileProperties* properties =
            BuildPropertiesFromEntries(buffer + runStart, offset + kFATDirEntrySize - runStart);
        if (!properties) continue;
        if (parentDeleted) properties->SetFlags(properties->GetFlags() | kFATFlagDeleted);
        if (sizeFromChain != 0) properties->SetSize(static_cast<uint32_t>(sizeFromChain));

        bool startGuessed = false;
        const uint64_t globalHintWrites = m_globalHintWrites;
        if (!unplaced) {
            ReviseFAT32StartCluster(entry, &hint, recoveryParent, properties, rebuilt, &startGuessed);
            if (m_pass == Pass::Unchecked && m_passRecord)
                m_passRecord->hints[offset] = {hint, m_globalHintWrites != globalHintWrites, m_globalHint};
        }
        if (entry.GetStartCluster() == parentCluster) {
            // The repair must not make an entry its own parent.
            entry.SetStartCluster(cluster);
            properties->SetNodeId(cluster);
        }

        IDataRunList* runs = nullptr;
        bool chainBroken = false;
        const uint32_t first = entry.GetStartCluster();
        if (properties->IsDirectory()) {
            properties->SetNodeId(first);
            // The entry of a folder rebuilt from its first cluster names that folder: no second node.
            auto known = m_search->GetDirectoryMap().find(first);
            if (known != m_search->GetDirectoryMap().end() &&
                m_search->NameHeldFolder(known->second, parentCluster, properties, entry.IsDeleted())) {
                delete properties;
                continue;
            }
        } else if (properties->GetSize() == 0 || unplaced) {
            const auto reserved = m_passRecord ? m_passRecord->counterIds.find(offset)
                                               : std::map<uint32_t, uint64_t>::iterator{};
            const bool kept = m_passRecord && reserved != m_passRecord->counterIds.end();
            properties->SetNodeId(kept ? reserved->second : m_search->NextCounterId());
            if (unplaced) runs = CreateDataRunList();
        } else {
            properties->SetNodeId(first);
            runs = chains.BuildRunList(first, properties->GetSize(), properties->IsDeleted(), &chainBroken);
        }

        CFATFileNode* node = new (std::nothrow) CFATFileNode();
        if (!node) {
            delete properties;
            if (runs) runs->Release();
            continue;
        }
        // The node keeps the parent id and position; the properties move into it.
        node->SetParentId(parentCluster);
        node->SetPosition(static_cast<int64_t>(ClusterToSector(parentCluster)));
        const bool directory = properties->IsDirectory();
        AttachFATProperties(node, properties);
        properties = nullptr;
        node->SetDataRunList(runs);
        node->SetContentGuessed(chainBroken || (runs && startGuessed) || sizeFromChain != 0 ||
                                (dotLed && !directory) || unplaced);
        // A deleted entry's clusters were freed with it: one the table gives to a chain now was taken
        // by another file (or the entry's cluster number is damaged), and what is read there is not
        // this file's for sure.
        // (Only the entry's own mark counts: a file below a folder rebuilt from its clusters is listed as
        // deleted, and its chain is its own.)
        if (runs && entry.IsDeleted())
            MarkDeletedFileOnClustersInUse(node, FATTableAllocation(m_search->GetTable()));
        if (record) node->SetPartitionIndex(record->partitionIndex);
        if (builder) {
            if (!builder->AddNode(node, kSearcherFAT)) {
                node->Release();
                continue;
            }
        } else {
            m_search->KeepUnownedNode(node);
        }
        if (directory) {
            m_search->GetDirectoryMap().emplace(first, node);
            list->push_back(node);
        }
    }
    return hasPending ? pending : length;
}

bool CFATDirectoryScanner::ReadProbeSector(uint64_t cluster)
{
    IStorageDevice* device = m_search->GetDevice();
    if (cluster < 2 || !device) return false;
    const uint64_t sector = ClusterToSector(cluster);
    const uint64_t count = device->GetSectorCount();
    if (sector == 0 || count < 10 || sector > count - 10 || sector > INT64_MAX) return false;
    if (m_probe.empty()) m_probe.resize(m_sectorSize + 1);
    std::fill(m_probe.begin(), m_probe.end(), 0);
    // A probe checks a guess; the walk does not wait on it. On a device that holds a read it has not
    // answered none is asked, and none waits longer than a tenth of the read timeout (3 s at most): a
    // probe of a place that stopped answering would hold up the walk of the folders that still answer
    // for a read timeout each, past the silence window, and a pause would list none of them.
    if (device->LongestUnansweredReadMs(nullptr) > 0) return false;
    const ScopedDeviceReadMode probeWait(
        0, std::clamp<std::chrono::milliseconds>(GetDeviceReadTimeout() / 10, std::chrono::milliseconds(1),
                                                 std::chrono::milliseconds(3000)));
    if (m_mode == ProbeMode::Quick && m_probeContext.buffer && !m_probeCache.IsGathered())
        m_probeCache.Gather(
            device, m_probeContext.buffer, m_probeContext.length, m_probeContext.allDeleted,
            [this](uint64_t c) { return ClusterToSector(c); }, count - 10);
    if (m_probeCache.Lookup(sector, m_probe.data(), m_sectorSize)) return true;
    return device->ReadSectors(m_probe.data(), static_cast<int64_t>(sector), 1);
}

bool CFATDirectoryScanner::IsDirectoryStart(uint64_t cluster)
{
    if (!ReadProbeSector(cluster)) return false;
    CFATDirEntry first(m_probe.data());
    CFATDirEntry second(m_probe.data() + kFATDirEntrySize);
    return first.IsDotEntry() && second.IsDotDotEntry();
}

bool CFATDirectoryScanner::MatchesAnalyser(const uint8_t* sector, uint32_t* typeId)
{
    if (!m_analysersCopied) {
        const CRawAnalyserRegistry& registry = CRawAnalyserRegistry::Instance();
        m_magic4 = registry.GetMagic4Map(1);
        m_magic2 = registry.GetMagic2Map(1);
        m_keyless = registry.GetKeylessList(1);
        m_analysersCopied = true;
    }
    if (typeId) *typeId = 0;
    const std::span<const uint8_t> bytes(sector, m_sectorSize);
    auto keyed = m_magic4.find(LoadLE32(sector));
    if (keyed != m_magic4.end()) {
        // The key alone says a file starts here; the analyser's look at the header names its type.
        if (typeId) {
            CRawFileInfo scratch;
            if (keyed->second->MatchHeader(bytes, &scratch) != 0) *typeId = scratch.typeId;
        }
        return true;
    }
    auto range = m_magic2.equal_range(LoadLE16(sector));
    for (auto it = range.first; it != range.second; ++it) {
        CRawFileInfo scratch;
        if (it->second->MatchHeader(bytes, &scratch) != 0) {
            if (typeId) *typeId = scratch.typeId;
            return true;
        }
    }
    for (IRawFileAnalyser* analyser : m_keyless) {
        CRawFileInfo scratch;
        if (analyser->MatchHeader(bytes, &scratch) != 0) {
            if (typeId) *typeId = scratch.typeId;
            return true;
        }
    }
    return false;
}

bool CFATDirectoryScanner::IsPlausibleFileStart(uint64_t cluster)
{
    if (m_mode == ProbeMode::Complete) {
        const RawHitMap* hits = m_search->GetRawHitMap();
        if (!hits || hits->empty() || m_extension.empty()) return false;
        const uint64_t sector = ClusterToSector(cluster);
        if (sector > INT64_MAX) return false;
        auto hit = hits->find(static_cast<int64_t>(sector));
        if (hit == hits->end()) return false;
        const char* typeName = GetRawFileTypeName(hit->second & 0xFFFF);
        return typeName && strcasecmp(typeName, m_extension.c_str()) == 0;
    }
    if (!ReadProbeSector(cluster)) return false;
    const uint8_t* sector = m_probe.data();
    if (MatchesAnalyser(sector)) return true;
    // A Windows executable: "MZ", and "PE" at the offset stored at byte 60,
    // which must leave both bytes inside the sector.
    if (sector[0] != 'M' || sector[1] != 'Z') return false;
    const uint64_t peOffset = LoadLE32(sector + 60);
    return peOffset + 2 <= m_sectorSize && sector[peOffset] == 'P' && sector[peOffset + 1] == 'E';
}

CFATDirectoryScanner::StartFit CFATDirectoryScanner::WeighFileStart(uint64_t cluster,
                                                                    const std::string& extension,
                                                                    uint64_t clusters)
{
    uint32_t typeId = 0;
    if (m_mode == ProbeMode::Complete) {
        // The carver's hit is checked against the current extension, which a name without one leaves
        // from an earlier name: only the entry's own extension proves the place.
        if (!IsPlausibleFileStart(cluster)) return StartFit::Plain;
        if (extension.empty()) return StartFit::Signed;
    } else {
        if (!ReadProbeSector(cluster)) return StartFit::Plain;
        const uint8_t* sector = m_probe.data();
        if (!MatchesAnalyser(sector, &typeId)) {
            // A Windows executable: "MZ", and "PE" at the offset stored at byte 60, which must leave
            // both bytes inside the sector.
            if (sector[0] != 'M' || sector[1] != 'Z') return StartFit::Plain;
            const uint64_t peOffset = LoadLE32(sector + 60);
            if (peOffset + 2 > m_sectorSize || sector[peOffset] != 'P' || sector[peOffset + 1] != 'E')
                return StartFit::Plain;
            typeId = kRawTypeEXE;
        }
        // Type 0 is the catalogue's generic row: an analyser that names no type proves none.
        const char* typeName = typeId != 0 ? GetRawFileTypeName(typeId) : nullptr;
        if (!typeName) return StartFit::Signed;
        if (extension.empty() || strcasecmp(typeName, extension.c_str()) != 0)
            return NamesTypeWithOwnHeader(extension) ? StartFit::Foreign : StartFit::Signed;
    }
    // The file's next clusters are free too (as many as a short look at the table allows).
    constexpr uint64_t kMostClustersChecked = 1024;
    IFATTable* table = m_search->GetTable();
    for (uint64_t i = 1; table && i < std::min(clusters, kMostClustersChecked); ++i) {
        if (cluster + i > UINT32_MAX || table->GetNextCluster(static_cast<uint32_t>(cluster + i)) != 0)
            return StartFit::Signed;
    }
    return StartFit::Proven;
}

void CFATDirectoryScanner::NoteKnownFileStarts(uint8_t* buffer, uint32_t length)
{
    if (m_search->GetLayout().fileSystemType != kFileSystemFAT32) return;
    for (uint32_t at = 0; at + kFATDirEntrySize <= length; at += kFATDirEntrySize) {
        uint8_t* bytes = buffer + at;
        const uint8_t attributes = bytes[11];
        // Deleted short entries of files (no long-name piece, folder or label) with a high word.
        if (bytes[0] != 0xE5 || (attributes & 0x3F) == 0x0F || (attributes & 0x18) != 0) continue;
        const uint64_t high = LoadLE16(bytes + 20);
        if (high == 0) continue;
        CFATDirEntry entry(bytes);
        if (!entry.IsValid(false)) continue;
        m_knownFileStarts.insert(entry.GetStartCluster());
    }
}

bool CFATDirectoryScanner::ProbeHighWords(uint64_t x, uint32_t count, bool directoryMode, uint64_t* cluster)
{
    *cluster = x;
    for (uint32_t i = 0; i + 1 < count; ++i) {
        const uint64_t candidate = x + uint64_t{i} * kBand;
        if (candidate > UINT32_MAX) break;
        if (directoryMode ? IsDirectoryStart(candidate) : IsPlausibleFileStart(candidate)) {
            *cluster = candidate;
            return true;
        }
    }
    return false;
}

uint64_t CFATDirectoryScanner::ClaimStartCluster(uint64_t x, CFATDirEntry& entry,
                                                 CFATFileProperties* properties, bool directoryMode,
                                                 bool* found)
{
    std::map<uint64_t, std::string>& claims = directoryMode ? m_directoryClaims : m_fileClaims;
    const uint32_t probes = directoryMode ? 50 : 40;
    const std::string name = properties->GetName() ? properties->GetName() : "";
    const uint64_t original = x;
    bool ok = true;
    *found = true;
    for (int pass = 0; pass < 10; ++pass) {
        auto claim = claims.find(x);
        if (claim == claims.end()) {
            if (!ok || x > UINT32_MAX) return original;
            claims[x] = name;
            entry.SetStartCluster(static_cast<uint32_t>(x));
            return x;
        }
        // The same name: a stale copy of an entry already seen.
        if (claim->second == name) return original;
        uint64_t r = 0;
        *found = ProbeHighWords(x + kBand, probes, directoryMode, &r);
        x = r;
        if (*found) {
            ok = true;
            continue;
        }
        if (r >= m_globalHint) return original;
        x = (m_globalHint & kBandMask) | (r & 0xFFFF);
        ok = false;
    }
    if (ok && x <= UINT32_MAX) {
        entry.SetStartCluster(static_cast<uint32_t>(x));
        return x;
    }
    return original;
}

void CFATDirectoryScanner::ReviseFAT32StartCluster(CFATDirEntry& entry, uint64_t* hint,
                                                   uint64_t parentCluster, CFATFileProperties* properties,
                                                   bool rebuiltParent, bool* guessed)
{
    *guessed = false;
    const uint64_t c = entry.GetStartCluster();
    if (m_search->GetLayout().fileSystemType != kFileSystemFAT32) {
        properties->SetNodeId(c);
        return;
    }
    const FATPartitionLayout& layout = m_search->GetLayout();
    const uint64_t bytesPerCluster = uint64_t{layout.sectorsPerCluster} * m_sectorSize;
    const uint64_t size = properties->GetSize();
    const uint64_t n = bytesPerCluster ? size / bytesPerCluster + (size % bytesPerCluster ? 1 : 0) : 0;
    const bool deleted = properties->IsDeleted();
    const bool directory = properties->IsDirectory();
    const uint64_t P = parentCluster;
    uint64_t H = *hint;
    uint64_t result = c;
    bool found = false;
    bool evidence = false;  // a plausible start where the file is put
    bool unsure = false;    // the place chosen is one of several the disk leaves open

    // Only a deleted entry lost its high word: a live one found in a lost folder names its first
    // cluster in full, and the table's chain from there is its own.
    if (deleted && !directory && c <= 0xFFFF && entry.IsDeleted()) {
        const char* name = properties->GetName();
        // The extension a recognised start must bear out: this entry's own (none when its name has none).
        std::string extension;
        if (name && std::strlen(name) >= 2) {
            const char* dot = std::strrchr(name, '.');
            if (dot) {
                m_extension = dot + 1;
                extension = m_extension;
            }
        }
        // A cluster that the table gives to a live file holds that file's bytes now.
        IFATTable* table = m_search->GetTable();
        auto inUse = [table](uint64_t cluster) {
            return table && cluster <= UINT32_MAX &&
                   table->GetNextCluster(static_cast<uint32_t>(cluster)) != 0;
        };
        // A first cluster from which the file would run past the volume's last cluster is no
        // place for it: its bytes could not be read at all.
        const uint64_t dataSectors =
            layout.volumeStartSector + layout.sectorCount > layout.firstDataSector
                ? layout.volumeStartSector + layout.sectorCount - layout.firstDataSector
                : 0;
        const uint64_t lastCluster =
            layout.sectorsPerCluster ? dataSectors / layout.sectorsPerCluster + 1 : 0;
        auto fitsVolume = [&](uint64_t x) {
            return x >= 2 && x + std::max<uint64_t>(n, 1) - 1 <= lastCluster;
        };

        // The places the file may start at, in the order they are weighed: the stored cluster and the
        // same cluster in higher bands, the band the entry's neighbours lie in first.
        std::vector<uint64_t> order;
        auto add = [&order](uint64_t x, uint32_t count) {
            for (uint32_t i = 0; i + 1 < count; ++i) {
                const uint64_t candidate = x + uint64_t{i} * kBand;
                if (candidate > UINT32_MAX) break;
                if (std::find(order.begin(), order.end(), candidate) == order.end())
                    order.push_back(candidate);
            }
        };
        bool claim = false;     // a file moved out of its folder's band settles against the others' claims
        uint64_t fallback = c;  // where the file goes when its stored cluster is taken and nothing is found
        if (P != 0 && (H >> 16) == (P >> 16) && !rebuiltParent) {
            const uint64_t candidate = (P & kBandMask) + c;
            if (candidate > 0xFFFF) {
                // The folder lies in a higher band: a file whose entry lost its high word (as Windows
                // leaves it) lies there too, but a file may as well lie below its folder (written into
                // a gap after the folder was made) with a high word that really is 0 (as Linux leaves it).
                order = {c, candidate};
                fallback = candidate;
            } else {
                add(candidate, 35);
                claim = true;
            }
        } else {
            add((H & kBandMask) + c, 10);
            add(c, 35);
            if (H >= 0x10001) {
                fallback = c + (H & kBandMask);
            } else if (P >= 0x10001 && !rebuiltParent) {
                fallback = c + (P & kBandMask);
            }
        }

        // Each place weighed: the first whose start is recognised as a file of the entry's type, free with
        // the clusters the file needs, is the file's (marked when another is too, unless it starts just
        // behind the entry before). Without one the file stays at its stored cluster when that is free and
        // no other entry's, marked when another place holds a file start that may be the file's, or the
        // stored cluster one that is not; only when the stored cluster is taken does it move, marked.
        uint64_t proven = 0;
        bool otherProven = false;
        uint64_t firstSigned = 0;
        bool otherSigned = false;
        bool storedForeign = false;  // the stored cluster holds the start of a file of another type
        bool elsewhere = false;      // a place in another band is free for the file
        const bool storedAvailable = !inUse(c) && !m_knownFileStarts.count(c);
        for (const uint64_t x : order) {
            if (x != c && (!fitsVolume(x) || inUse(x) || m_knownFileStarts.count(x))) continue;
            if (x == c && !storedAvailable) continue;
            if (x != c) elsewhere = true;
            const StartFit fit = WeighFileStart(x, extension, n);
            if (fit == StartFit::Proven) {
                if (proven != 0) {
                    otherProven = true;
                    break;
                }
                proven = x;
            } else if (fit == StartFit::Signed) {
                if (firstSigned == 0) firstSigned = x;
                if (x != c) otherSigned = true;
            } else if (fit == StartFit::Foreign && x == c) {
                storedForeign = true;
            }
        }
        if (proven != 0) {
            result = proven;
            evidence = true;
            found = true;
            unsure = otherProven && proven != H;
            if (claim && proven != c) {
                bool settled = false;
                result = ClaimStartCluster(proven, entry, properties, false, &settled);
                // Moved on by another name's claim: no longer the place the evidence is for.
                evidence = result == proven;
                found = evidence;
            }
        } else if (storedAvailable) {
            result = c;
            // (Where no other band can hold the file, the stored cluster is no guess, whatever it holds.)
            unsure = otherSigned || (storedForeign && elsewhere);
        } else if (firstSigned != 0) {
            result = firstSigned;
        } else if (fallback != c && fitsVolume(fallback) && !inUse(fallback) &&
                   !m_knownFileStarts.count(fallback)) {
            result = fallback;
        } else {
            result = c;
            unsure = true;
        }
        if (result != c && result + std::max<uint64_t>(n, 1) - 1 > lastCluster) {
            result = c;
            found = false;
            evidence = false;
            unsure = true;
        }
        if (result <= UINT32_MAX) {
            entry.SetStartCluster(static_cast<uint32_t>(result));
        } else {
            result = c;
        }
        *guessed = (result != c && !evidence) || unsure;
    } else if (directory && !deleted) {
        m_directoryClaims[c] = properties->GetName() ? properties->GetName() : "";
    } else if (directory && deleted) {
        uint64_t r = c;
        if (IsDirectoryStart(c)) {
            result = ClaimStartCluster(c, entry, properties, true, &found);
        } else if (ProbeHighWords(c, 50, true, &r)) {
            result = ClaimStartCluster(r, entry, properties, true, &found);
        } else {
            result = r;
            uint64_t r2 = 0;
            if (m_globalHint >= 0x310001 && ProbeHighWords((m_globalHint & kBandMask) + c, 50, true, &r2)) {
                entry.SetStartCluster(static_cast<uint32_t>(r2));
                result = r2;
                m_globalHint = r2;
                ++m_globalHintWrites;
                found = true;
            }
        }
    }

    H = result + n;
    if (!directory && (found || result >= 0x10001)) {
        m_globalHint = H;
        ++m_globalHintWrites;
    }
    *hint = std::max(H, P);
    properties->SetNodeId(result);
}
