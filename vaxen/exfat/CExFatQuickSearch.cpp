/*
 * Reads an exFAT volume's boot region, then its folders from the root down, and passes what it
 * finds to a tree builder as nodes. QuickSearchFiles drives it: OpenVolume fills the geometry,
 * resets the walk's counters and announces the root, then WalkDirectories takes folders from a
 * queue that ScanDirectory refills with the subfolders it lists. One parser, one cluster buffer
 * and the sets of clusters already met are shared by the folders, so a scan must leave the parser
 * empty for the next. Problems met on the way are counted in members and become a note's code and
 * text at the end.
 */
#include "exfat/CExFatQuickSearch.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <new>
#include <string>

#include "base/EngineLog.h"
#include "devices/CWindowDevice.h"
#include "devices/IStorageDevice.h"
#include "exfat/CExFatBootSector.h"
#include "exfat/CExFatFileNode.h"
#include "nodes/IDirectoryTreeBuilder.h"
#include "nodes/IProgress.h"
#include "nodes/UnansweredReads.h"

namespace {

// Ids of looped folders: above every sector number a volume can have.
constexpr uint64_t kLoopedFolderIds = uint64_t{1} << 62;

// Does nothing without a progress object, so callers need no check of their own. The text is cut
// to the record's fixed field and zero-terminated by snprintf.
void SendProgress(IProgress* progress, uint32_t kind, uint64_t total, uint64_t done, ResultCode code,
                  const std::string& text = {})
{
    if (!progress) return;
    ProgressRecord record{};
    record.kind = kind;
    record.total = total;
    record.done = done;
    record.code = code;
    // The text goes through "%s" because it can hold a folder name from the disk, and a percent
    // sign in it must not be taken as a format.
    std::snprintf(record.text, sizeof record.text, "%s", text.c_str());
    progress->UpdateProgress(&record);
}

}  // namespace

// Gives null when memory runs out. SetTreeBuilder has to be called on the new object before
// QuickSearchFiles, which otherwise ends with kReasonMissingData.
IQuickFileSystemSearchController* CreateExFatQuickSearch()
{
    return new (std::nothrow) CExFatQuickSearch();
}

uint64_t CExFatQuickSearch::GetPartitions(CSearchedPartitionInfo** partitions, int32_t capacity)
{
    if (!m_opened) return 0;
    // A null array or a capacity below 1 only asks for the count, and nothing is allocated or
    // written.
    if (!partitions || capacity < 1) return 1;
    // The record the walk hands the tree builder, made once when the volume was opened.
    auto* record = new (std::nothrow) CSearchedPartitionInfo(m_record);
    if (!record) return 1;
    partitions[0] = record;
    return 1;
}

ResultCode CExFatQuickSearch::QuickSearchFiles(IStorageDevice* volume, IProgress* progress)
{
    ResultCode result = 0;
    // These three are reset here and not with the other counters, because OpenVolume can fail
    // before it reaches its own resets. The counters need no reset on that path: they are only
    // looked at for a note, and a note comes only from a walk that followed a complete OpenVolume.
    m_failureText.clear();
    m_bootUnconfirmed = false;
    m_bootFromBackup = false;
    if (!volume || !progress) {
        result = KV_RESULT(kModuleExFat, kReasonBadArgument);
    } else if (!m_builder) {
        result = KV_RESULT(kModuleExFat, kReasonMissingData);
    } else {
        result = OpenVolume(volume);
        if (result == 0) result = WalkDirectories(volume, progress);
    }
    // A note says how many folder sectors could not be read and which first, as the disk counts them,
    // and how many folders loop back to a folder met before.
    std::string text;
    // The result has room for one reason, but the text gathers all that apply, joined by "; ".
    // With unreadable sectors and a loop in the same volume, the code names the unreadable sectors
    // and the text tells of both.
    if (IsNote(result) && m_unreadableSectors != 0) {
        char line[160];
        std::snprintf(line, sizeof line, "%llu exFAT folder sectors could not be read, the first: %llu-%llu",
                      static_cast<unsigned long long>(m_unreadableSectors),
                      static_cast<unsigned long long>(m_firstUnreadable.first),
                      static_cast<unsigned long long>(m_firstUnreadable.second));
        text = line;
    }
    if (IsNote(result) && m_loopedFolders != 0) {
        char line[120];
        std::snprintf(line, sizeof line,
                      "%llu exFAT folders name the clusters of a folder met before (a loop), the first: ",
                      static_cast<unsigned long long>(m_loopedFolders));
        if (!text.empty()) text += "; ";
        // The folder's name is appended as a string, outside the fixed buffer, so a long name is
        // not cut here.
        text += line + m_firstLooped + "; a deep scan finds their files";
    }
    if (IsNote(result) && m_clearedFolders != 0) {
        char line[160];
        std::snprintf(
            line, sizeof line,
            "%llu exFAT folders end early, before entries that follow (cleared or damaged), the first "
            "at sector %llu; a deep scan finds their files",
            static_cast<unsigned long long>(m_clearedFolders),
            static_cast<unsigned long long>(m_firstCleared));
        if (!text.empty()) text += "; ";
        text += line;
    }
    if (IsNote(result) && m_rootEmpty) {
        if (!text.empty()) text += "; ";
        text +=
            "the exFAT root folder holds no entry, not even its Allocation Bitmap's (its first sector was "
            "cleared or damaged); a deep scan finds the files";
    }
    if (IsNote(result) && m_bootUnconfirmed) {
        if (!text.empty()) text += "; ";
        text +=
            "the exFAT boot sector fails its checksum and its backup does not confirm it: every file is read "
            "where the boot sector places it and is marked as not known to be whole";
    }
    // A failure's text replaces whatever was built above. It is empty for a bad argument, a
    // missing builder or a stopped walk, where the code alone tells the reason.
    if (IsFailure(result)) text = m_failureText;
    SendProgress(progress, kProgressEnd, 1, 1, result, text);
    return result;
}

// Nothing of the geometry is touched until the boot region has been accepted, so a failed open
// leaves the members of an earlier volume as they were, apart from the failure text and the two
// boot flags.
ResultCode CExFatQuickSearch::OpenVolume(IStorageDevice* device)
{
    const uint32_t sectorSize = device->GetSectorSize();
    // Sector and cluster sizes are handed to the parser as shifts, which can only express powers
    // of two.
    if (sectorSize == 0 || !std::has_single_bit(sectorSize))
        return KV_RESULT(kModuleExFat, kExFatReasonNotExFat);
    ExFatBootRegionRead region;
    if (ReadExFatBootRegion(device, 0, &region) != ParseResult::kValid) {
        m_failureText = "no exFAT boot sector at the volume's start or in its backup (sector 12)";
        return KV_RESULT(kModuleExFat, kExFatReasonNotExFat);
    }
    const CExFatBootSector& boot = region.boot;
    m_bootFromBackup = region.fromBackup;
    m_bootUnconfirmed = !region.confirmed;
    if (region.fromBackup && region.confirmed)
        WriteLog("exFAT quick scan: the main boot region fails its checksum; the backup's is read\n");
    if (m_bootUnconfirmed)
        WriteLog("exFAT quick scan: no boot region checks and the two do not agree; files are marked\n");

    const uint32_t sectorShift = static_cast<uint32_t>(std::countr_zero(sectorSize));
    // For 512-byte sectors the shift is 9; with a sectorsPerClusterShift of 3 the cluster shift is
    // 12, that is 4096 bytes.
    m_parser.Init(sectorShift, sectorShift + boot.sectorsPerClusterShift, device->GetSectorCount());
    m_geometry.sectorSize = sectorSize;
    m_geometry.heapStart = boot.clusterHeapOffset;
    m_geometry.sectorsPerCluster = boot.GetSectorsPerCluster();
    m_geometry.rootCluster = boot.rootCluster;
    m_geometry.volumeStart = 0;
    m_geometry.volumeLength = boot.TrustedVolumeLength(device->GetSectorCount());
    m_geometry.clusterCount = boot.clusterCount;
    m_geometry.unconfirmed = m_bootUnconfirmed;
    // The FAT may hold more entries than the heap has clusters; chains are followed up to its end.
    const uint64_t fatCapacity = uint64_t{sectorSize} * boot.fatLength / 4;
    if (fatCapacity > m_geometry.clusterCount) {
        // Clusters are numbered from 2, so a count of n ends at cluster n + 1. The cap of
        // kExFatMaxCluster - 1 therefore makes kExFatMaxCluster the highest number, and also keeps
        // the value within 32 bits.
        m_geometry.clusterCount =
            static_cast<uint32_t>(std::min<uint64_t>(fatCapacity, kExFatMaxCluster - 1));
        WriteLog(
            "exFAT quick scan: the FAT has room for %u clusters, the boot sector counts %u; chains are "
            "followed up to the FAT's end\n",
            m_geometry.clusterCount, boot.clusterCount);
    }
    m_geometry.clusterMap.Open(device, boot.fatOffset, boot.fatLength, boot.clusterCount);
    m_geometry.clusterSize = m_geometry.sectorsPerCluster * sectorSize;
    // Holds exactly one cluster, the amount ScanDirectory reads at a time; the size must follow
    // m_geometry.clusterSize or that read would run past the buffer.
    m_clusterBuffer.assign(m_geometry.clusterSize, 0);
    m_readClusters.clear();
    m_folderClusters.clear();
    m_held.clear();
    // Must be off before the root is read: a root that gives no answer is then retried in pieces
    // and reported at once, not held for later.
    m_holdUnanswered = false;
    m_loopedFolders = 0;
    m_firstLooped.clear();
    m_unreadableSectors = 0;
    m_clearedFolders = 0;
    m_firstCleared = 0;
    m_rootEmpty = false;
    // Keeps the boot sector's own count, since m_geometry.clusterCount may have been raised above.
    // The root's range check and the bitmap's length check both need the unraised number.
    m_heapClusters = boot.clusterCount;
    m_geometry.allocationBitmap.clear();
    // The volume's one partition record, complete before its root is announced.
    m_record = CSearchedPartitionInfo(m_geometry.sectorSize);
    m_record.partitionIndex = 0;
    m_record.fileSystemType = kFileSystemEXFAT;
    m_record.sectorsPerCluster = m_geometry.sectorsPerCluster;
    m_record.startSector = m_geometry.heapStart;
    m_record.volumeStartSector = m_geometry.volumeStart;
    m_record.sectorCount = m_geometry.volumeLength;
    // Set before AddRootNode, so GetPartitions already gives the record if it is called from
    // within that call.
    m_opened = true;
    m_builder->AddRootNode(kSearcherExFat, ExFatClusterToSector(m_geometry, m_geometry.rootCluster));
    return 0;
}

// The root is read apart from the queue because only its loss fails the scan. A subfolder that
// cannot be read costs a note, and the walk goes on.
ResultCode CExFatQuickSearch::WalkDirectories(IStorageDevice* device, IProgress* progress)
{
    std::deque<PendingFolder> queue;
    PendingFolder root;
    root.firstCluster = m_geometry.rootCluster;
    // Entered before the root is read, so that a folder listed in the root which names the root's
    // own cluster is already seen as a loop.
    m_folderClusters.insert(root.firstCluster);
    // No entry set describes the root, so its length is not known. The size of the whole heap
    // serves as an upper bound, and the chain or the end entry stops the read earlier.
    root.length = uint64_t{m_geometry.clusterCount} * m_geometry.clusterSize;
    if (!ScanDirectory(device, root, &queue)) {
        char line[240];
        // With 1000 clusters in the heap the valid numbers are 2 to 1001, and 1002 is the first
        // one refused. The test only picks the wording; the scan has failed either way.
        if (root.firstCluster < 2 || uint64_t{root.firstCluster} >= uint64_t{m_heapClusters} + 2)
            std::snprintf(line, sizeof line,
                          "the exFAT boot sector names cluster %u as the root folder's first, outside the "
                          "cluster heap (clusters 2 to %llu): the boot sector is damaged; a deep scan finds "
                          "the files",
                          root.firstCluster, static_cast<unsigned long long>(uint64_t{m_heapClusters} + 1));
        else
            std::snprintf(line, sizeof line,
                          "no sector of the exFAT root folder (cluster %u) could be read; a deep scan finds "
                          "the files",
                          root.firstCluster);
        m_failureText = line;
        return KV_RESULT(kModuleExFat, kReasonFailed);
    }
    // Every exFAT root holds at least the Allocation Bitmap's and the Up-case Table's entries: a root
    // that ends before its first entry was cleared where it begins, and what stood there is lost to
    // this scan.
    m_rootEmpty = m_parser.EntriesSeen() == 0;
    if (m_rootEmpty) WriteLog("exFAT quick scan: the root folder ends before its first entry\n");
    ResultCode result = 0;
    uint64_t done = 0, lastPercent = 0;
    // The folders whose reads went unanswered are read again once the device answers, after the walk
    // of the others: a few times at most, as long as the device answers.
    m_holdUnanswered = true;
    // The limit is tested after the queue has run dry, so held folders are queued again at most
    // kAskAgainRounds times after the first pass.
    for (int round = 0;; ++round) {
        while (!queue.empty()) {
            if (!progress->IsContinue()) {
                result = KV_RESULT(kModuleExFat, kExFatReasonStopped);
                break;
            }
            // A copy, not a reference: the element is removed next, and ScanDirectory appends to
            // the same queue.
            const PendingFolder folder = queue.front();
            queue.pop_front();
            ScanDirectory(device, folder, &queue);
            ++done;
            // The total grows as folders are found, so the percentage can fall: 1 done with 3
            // waiting is 25, but if the next folder adds 6, then 2 done with 8 waiting is 20.
            // lastPercent keeps such steps back from being reported.
            const uint64_t total = queue.size() + done;
            const uint64_t percent = done * 100 / total;
            if (percent > lastPercent) {
                SendProgress(progress, kProgressStart, total, done, 0);
                lastPercent = percent;
            }
        }
        if (result != 0 || m_held.empty() || round == kAskAgainRounds) break;
        const DeviceAnswer answer = AwaitDeviceAnswer(device, progress, m_lastHold);
        if (answer == DeviceAnswer::kStopped) result = KV_RESULT(kModuleExFat, kExFatReasonStopped);
        if (answer != DeviceAnswer::kAnswers) break;
        WriteLog("exFAT quick scan: the device answers: %zu folders read again\n", m_held.size());
        // The list is emptied before the next pass, because ScanDirectory puts a folder back on it
        // if the device falls silent again.
        queue.insert(queue.end(), m_held.begin(), m_held.end());
        m_held.clear();
    }
    // What never answered is what could not be read.
    m_holdUnanswered = false;
    for (const PendingFolder& folder : m_held) {
        const uint64_t first =
            OutermostSectorOf(device, ExFatClusterToSector(m_geometry, folder.firstCluster));
        // A count of zero marks that no range has been noted yet, so this test must come before
        // the addition. The pair is inclusive at both ends.
        if (m_unreadableSectors == 0) m_firstUnreadable = {first, first + m_geometry.sectorsPerCluster - 1};
        // A held folder counts as the sectors of its first cluster, whatever its length: with 8
        // sectors per cluster, three held folders add 24.
        m_unreadableSectors += m_geometry.sectorsPerCluster;
        WriteLog("exFAT quick scan: folder sectors %llu-%llu could not be read\n",
                 static_cast<unsigned long long>(first),
                 static_cast<unsigned long long>(first + m_geometry.sectorsPerCluster - 1));
    }
    m_held.clear();
    // Also reached after a stop, so the builder finishes the tree with the nodes it was given up
    // to then.
    m_builder->SetUserData(&m_record, device);
    m_builder->FlashBuild(kSearcherExFat);
    // The order of these tests is the rank of the notes: the first that applies sets the code, and
    // a stopped walk keeps its own.
    if (result == 0 && m_unreadableSectors != 0)
        result = KV_NOTE(kModuleExFat, kExFatReasonUnreadableDirectory);
    if (result == 0 && m_loopedFolders != 0) result = KV_NOTE(kModuleExFat, kExFatReasonFolderLoop);
    if (result == 0 && (m_clearedFolders != 0 || m_rootEmpty))
        result = KV_NOTE(kModuleExFat, kExFatReasonClearedEntries);
    if (result == 0 && m_bootUnconfirmed) result = KV_NOTE(kModuleExFat, kExFatReasonBootUnconfirmed);
    return result;
}

// Works in two stages: the clusters are read and parsed first, then the finished sets become nodes
// and their folders are queued. This lets a folder that gets no answer be given up halfway without
// having listed a part of it.
bool CExFatQuickSearch::ScanDirectory(IStorageDevice* device, const PendingFolder& folder,
                                      std::deque<PendingFolder>* queue)
{
    uint64_t readable = 0;
    // The parser's count runs on from folder to folder, so this folder's share shows only as a
    // change from the value before it.
    const uint64_t endsBefore = m_parser.EndsBeforeEntries();
    uint32_t cluster = folder.firstCluster;
    uint64_t remaining = folder.length;
    const uint64_t clusterSize = m_geometry.clusterSize;
    const uint32_t sectorSize = m_geometry.sectorSize;
    std::vector<uint32_t> taken;  // the clusters this read took as read
    while (cluster >= 2 && cluster <= kExFatMaxCluster) {
        // A cluster is taken once in the whole walk. A chain that runs 5, 9, 5 stops at the second
        // 5, and folders that share clusters do not list the same entries twice.
        if (!m_readClusters.insert(cluster).second) break;
        taken.push_back(cluster);
        const uint64_t sector = ExFatClusterToSector(m_geometry, cluster);
        bool more = true;
        // Taken right before the read, so that an earlier stall is not blamed on this cluster.
        const uint64_t stallsBefore = ThisThreadStalls();
        if (device->ReadSectors(m_clusterBuffer.data(), static_cast<int64_t>(sector),
                                m_geometry.sectorsPerCluster)) {
            ++readable;
            more = m_parser.ParseEntries(m_clusterBuffer, sector);
        } else if (m_holdUnanswered && StalledSince(stallsBefore)) {
            // The device did not answer: the folder lists nothing yet, and is read again whole.
            for (uint32_t c : taken) m_readClusters.erase(c);
            m_parser.DropSet();
            m_parser.FinishedSets().clear();
            m_held.push_back(folder);
            m_lastHold.Note();
            WriteLog(
                "exFAT quick scan: folder sectors %llu-%llu gave no answer; read again once the device "
                "answers\n",
                static_cast<unsigned long long>(OutermostSectorOf(device, sector)),
                static_cast<unsigned long long>(OutermostSectorOf(device, sector) +
                                                m_geometry.sectorsPerCluster - 1));
            return false;
        } else {
            // A cluster that cannot be read whole is read again in at most eight pieces (sector
            // by sector for clusters of up to eight sectors): a bad sector costs the entries of its
            // piece (and the set running through it), not its folder, and a stalled device costs
            // at most eight more waits per cluster.
            const uint32_t spc = m_geometry.sectorsPerCluster;
            // Rounded up so that the pieces never number more than eight: 64 sectors give eight
            // pieces of 8, while 4 sectors give four pieces of 1.
            const uint32_t piece = spc <= kRereadPieces ? 1 : (spc + kRereadPieces - 1) / kRereadPieces;
            for (uint32_t i = 0; i < spc && more; i += piece) {
                const uint32_t count = std::min(piece, spc - i);
                const std::span<uint8_t> bytes(m_clusterBuffer.data() + uint64_t{i} * sectorSize,
                                               uint64_t{count} * sectorSize);
                if (!device->ReadSectors(bytes.data(), static_cast<int64_t>(sector + i), count)) {
                    const uint64_t first = OutermostSectorOf(device, sector + i);
                    if (m_unreadableSectors == 0) m_firstUnreadable = {first, first + count - 1};
                    m_unreadableSectors += count;
                    WriteLog("exFAT quick scan: folder sectors %llu-%llu could not be read\n",
                             static_cast<unsigned long long>(first),
                             static_cast<unsigned long long>(first + count - 1));
                    // A set begun before the gap must not be completed with entries that come
                    // after it.
                    m_parser.DropSet();
                    continue;
                }
                ++readable;
                more = m_parser.ParseEntries(bytes, sector);
            }
        }
        if (!more) break;
        // A folder of 10000 bytes in 4096-byte clusters leaves 5904, then 1808, and stops after
        // its third cluster. The test follows the read, so even a length of 0 has one cluster
        // read.
        if (remaining <= clusterSize) break;
        remaining -= clusterSize;
        cluster = ExFatNextCluster(m_geometry, cluster, folder.contiguous);
    }
    // A set still unfinished at the folder's end must not be continued by the first entries of the
    // next folder.
    m_parser.DropSet();
    // A deleted folder's clusters may hold anything since; a folder in use keeps nothing after its end.
    if (!folder.deleted && m_parser.EndsBeforeEntries() != endsBefore) {
        const uint64_t first =
            OutermostSectorOf(device, ExFatClusterToSector(m_geometry, folder.firstCluster));
        if (m_clearedFolders++ == 0) m_firstCleared = first;
        WriteLog("exFAT quick scan: the folder at sector %llu ends before entries that follow\n",
                 static_cast<unsigned long long>(first));
    }
    // Done before the nodes below are made, since they are created from m_geometry. The root is
    // the first folder scanned, so its own files have the bitmap too if it can be loaded.
    if (folder.firstCluster == m_geometry.rootCluster && m_geometry.allocationBitmap.empty())
        LoadAllocationBitmap(device);
    const uint64_t parentId = ExFatClusterToSector(m_geometry, folder.firstCluster);
    std::vector<ExFatSetEntry*> sets;
    // The pointers refer to the parser's own sets, so what MarkExFatOverruns notes in them is
    // there when the nodes are created. The list must not change in between.
    for (ExFatSetEntry& set : m_parser.FinishedSets()) sets.push_back(&set);
    if (!folder.deleted) MarkExFatOverruns(sets, m_geometry.clusterSize);
    for (ExFatSetEntry& set : m_parser.FinishedSets()) {
        // What lies in a deleted folder counts as deleted even if its own entry says in use. Its
        // subfolders are then queued as deleted too, and stay out of the loop test.
        if (folder.deleted) set.inUse = 0;
        CExFatFileNode* node = CreateExFatFileNode(m_geometry, set);
        if (!node) continue;
        // A folder in use whose first cluster is the root's or another listed folder's: its own
        // clusters are not known. It is listed under an id of its own (the other folder's id would
        // make it that folder), noted, and not read (its clusters were).
        const bool loop = set.IsDirectory() && set.inUse && m_folderClusters.count(set.firstCluster) != 0;
        if (loop) {
            // The running count makes each id distinct: the first looped folder gets 2^62, the
            // second 2^62 + 1.
            node->SetNodeId(kLoopedFolderIds + m_loopedFolders);
            if (m_loopedFolders++ == 0) m_firstLooped = set.name;
            WriteLog("exFAT quick scan: folder \"%s\" names cluster %u, a folder's met before\n",
                     set.name.c_str(), set.firstCluster);
        } else {
            node->SetNodeId(ExFatClusterToSector(m_geometry, set.firstCluster));
        }
        node->SetParentId(parentId);
        // A node the builder refuses is still held here and has to be released. Its folder is not
        // queued, as its children would have no parent in the tree.
        if (!m_builder->AddNode(node, kSearcherExFat)) {
            node->Release();
            continue;
        }
        if (set.IsDirectory() && !loop) {
            // Only folders in use are recorded. A deleted folder's cluster may since have gone to
            // a new folder, which must not be taken for a loop because of it.
            if (set.inUse) m_folderClusters.insert(set.firstCluster);
            queue->push_back({set.firstCluster, set.dataLength, set.contiguous != 0, !set.inUse});
        }
    }
    m_parser.FinishedSets().clear();
    return readable != 0;
}

void CExFatQuickSearch::LoadAllocationBitmap(IStorageDevice* device)
{
    // A bitmap shorter than the heap the boot sector gives is not this volume's: left unread.
    const uint64_t needed = (uint64_t{m_heapClusters} + 7) / 8;
    if (m_parser.BitmapFirstCluster() < 2 || m_parser.BitmapLength() < needed) return;
    LoadExFatAllocationBitmap(device, m_geometry, m_parser.BitmapFirstCluster(), needed);
}
