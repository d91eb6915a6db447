#include "fat/CFATPartitionSearch.h"

#include <cstdint>
#include <cstdio>
#include <queue>
#include <utility>
#include <vector>

#include "base/EngineLog.h"
#include "devices/IStorageDevice.h"
#include "fat/CFATDirectoryScanner.h"
#include "fat/CFATFileNode.h"
#include "fat/CFATFileProperties.h"
#include "nodes/IProgress.h"
#include "nodes/UnansweredReads.h"

namespace {

void SendProgress(IProgress* progress, uint64_t done)
{
    if (!progress) return;
    ProgressRecord record{};
    record.kind = kProgressStart;
    record.total = 100;
    record.done = done;
    progress->UpdateProgress(&record);
}

}  // namespace

CFATPartitionSearch::CFATPartitionSearch(IDirectoryTreeBuilder* builder, IProgress* progress,
                                         CFATSearchedPartitionInfo* record, IStorageDevice* device,
                                         const FATPartitionLayout& layout, IFATTable* table)
    : m_builder(builder),
      m_progress(progress),
      m_record(record),
      m_device(device),
      m_layout(layout),
      m_table(table)
{
    if (device && device->GetSectorSize() >= 512) m_sectorSize = device->GetSectorSize();
}

CFATPartitionSearch::~CFATPartitionSearch()
{
    for (CFATFileNode* node : m_unowned) node->Release();
}

void CFATPartitionSearch::KeepUnownedNode(CFATFileNode* node)
{
    if (node) m_unowned.push_back(node);
}

bool CFATPartitionSearch::NameHeldFolder(CFATFileNode* node, uint64_t parent, CFATFileProperties* entry,
                                         bool deleted)
{
    auto held = m_heldFolders.find(node);
    if (held == m_heldFolders.end()) return false;
    CFATFileProperties* properties = node->GetFATProperties();
    if (!properties) return true;
    // Elsewhere a deleted entry may be a stale copy left in a folder the folder was moved out of.
    const bool live = !deleted;
    if (node->GetParentId() != parent && !(live && parent == kFATUnknownFolder)) return true;
    // The made-up name gives way to any entry's, a deleted entry's name to a live one's.
    const uint8_t rank = live ? kNamedByLiveEntry : kNamedByDeletedEntry;
    if (held->second >= rank) return true;
    held->second = rank;
    properties->SetName(entry->GetName());
    properties->SetCreateFileTime(entry->GetCreateTime());
    properties->SetModifyFileTime(entry->GetModifyTime());
    properties->SetAccessFileTime(entry->GetAccessTime());
    return true;
}

void CFATPartitionSearch::NoteUnreadableDirectory(uint32_t cluster)
{
    ++m_unreadableDirectories;
    WriteLog("%s:%d directory cluster %u could not be read\n", "Search", __LINE__, cluster);
}

void CFATPartitionSearch::HoldUnansweredDirectory(CFATFileNode* node, uint32_t cluster, bool whole)
{
    m_held.push_back({node, cluster, whole});
    m_lastHold.Note();
    WriteLog("%s:%d directory cluster %u gave no answer; asked again once the device answers\n", "Search",
             __LINE__, cluster);
}

void CFATPartitionSearch::NoteMisplacedDirectory(uint32_t cluster)
{
    ++m_misplacedDirectories;
    WriteLog("%s:%d a live folder's entry names cluster %u, which holds no folder\n", "Search", __LINE__,
             cluster);
}

std::string CFATPartitionSearch::DescribeNote() const
{
    // Unreadable clusters alone keep the note's usual words (the reason tells them).
    if (m_misplacedDirectories == 0) return {};
    std::string text;
    char line[160];
    if (m_unreadableDirectories != 0) {
        std::snprintf(line, sizeof line, "%llu FAT folder clusters could not be read",
                      static_cast<unsigned long long>(m_unreadableDirectories));
        text = line;
    }
    if (m_misplacedDirectories != 0) {
        std::snprintf(line, sizeof line, "%s%llu FAT folders are not where their entries say",
                      text.empty() ? "" : "; ", static_cast<unsigned long long>(m_misplacedDirectories));
        text += line;
    }
    if (!text.empty()) text += "; a deep scan finds their files";
    return text;
}

ResultCode CFATPartitionSearch::Search()
{
    ResetCounterIds();
    ResultCode result = 0;
    m_holdUnanswered = true;
    m_held.clear();
    {
        CFATDirectoryScanner scanner(this, CFATDirectoryScanner::ProbeMode::Quick);
        // The deleted files' start checks are read after the folders (each round of the walk, and
        // whenever the folder bytes kept for them grow large): a check of a place that stops
        // answering must hold up no folder read.
        scanner.PostponeStartChecks(true);
        constexpr size_t kMostPostponedBytes = size_t{32} << 20;
        FATDirectoryList list;
        // Folders are read in the order they lie on the disk, not in the order they were found, and so
        // is each later segment of a folder that grew across the disk: one pass over it, and on a disk
        // that stops answering part-way every folder cluster before that place is read before the scan
        // meets it (the reads after it are given up on).
        std::vector<FATDirectoryContinuation> stopped;  // walks stopped between segments
        struct Next {
            uint64_t cluster = 0;          // where it is read
            CFATFileNode* node = nullptr;  // a folder to read from its first cluster
            size_t resume = SIZE_MAX;      // or the walk stopped[resume] to take up
        };
        auto later = [](const Next& a, const Next& b) { return a.cluster > b.cluster; };
        std::priority_queue<Next, std::vector<Next>, decltype(later)> pending(later);
        FATDirectoryContinuation pause;
        auto takeFound = [&] {
            for (CFATFileNode* node : list) pending.push({node->GetId(), node, SIZE_MAX});
            list.clear();
            if (!pause.stopped) return;
            stopped.push_back(std::move(pause));
            pending.push({stopped.back().next, nullptr, stopped.size() - 1});
            pause = FATDirectoryContinuation{};
        };
        auto rootHeld = [this] {
            for (const HeldDirectory& held : m_held)
                if (held.whole && !held.node) return true;
            return false;
        };
        bool rootRead = scanner.ScanRoot(&list, m_layout.hasRoot, &pause);
        if (!rootRead && !rootHeld()) {
            result = kFATResultRootFailed;
        } else {
            takeFound();
            uint64_t handled = 0;
            uint64_t lastPercent = 0;
            // The folder clusters whose reads went unanswered are asked again once the device answers,
            // after the walk of the others: a few times at most, as long as the device answers.
            for (int round = 0;; ++round) {
                while (!pending.empty()) {
                    if (m_progress) {
                        if (!m_progress->IsContinue()) {
                            result = kFATResultStopped;
                            break;
                        }
                        const uint64_t percent = (handled + 1) * 100 / (handled + pending.size() + 1);
                        if (percent > lastPercent) {
                            SendProgress(m_progress, percent);
                            lastPercent = percent;
                        }
                    }
                    const Next next = pending.top();
                    pending.pop();
                    if (next.resume < stopped.size()) {
                        FATDirectoryContinuation at = std::move(stopped[next.resume]);
                        scanner.ContinueDirectory(at, &list, &pause);
                        takeFound();
                    } else if (next.node && !next.node->GetFirstChild() && next.cluster <= UINT32_MAX) {
                        scanner.ScanDirectory(next.node, static_cast<uint32_t>(next.cluster), &list, false,
                                              &pause);
                        takeFound();
                    }
                    ++handled;
                    if (scanner.GetPostponedBytes() > kMostPostponedBytes) scanner.RunPostponedStartChecks();
                }
                scanner.RunPostponedStartChecks();
                if (result != 0 || m_held.empty() || round == kAskAgainRounds) break;
                const DeviceAnswer answer = AwaitDeviceAnswer(m_device, m_progress, m_lastHold);
                if (answer == DeviceAnswer::kStopped) result = kFATResultStopped;
                if (answer != DeviceAnswer::kAnswers) break;
                std::vector<HeldDirectory> again;
                again.swap(m_held);
                WriteLog("%s:%d the device answers: %zu directory clusters asked again\n", "Search", __LINE__,
                         again.size());
                for (const HeldDirectory& held : again) {
                    if (held.whole && !held.node) {
                        rootRead = scanner.ScanRoot(&list, m_layout.hasRoot, &pause);
                    } else if (held.whole) {
                        // read whole, in its place on the disk
                        pending.push({held.node->GetId(), held.node, SIZE_MAX});
                    } else {
                        scanner.ScanDirectoryCluster(held.node, held.cluster, &list);
                    }
                    takeFound();
                }
            }
            if (result == 0 && !rootRead) result = kFATResultRootFailed;
        }
        scanner.RunPostponedStartChecks();
    }
    // What never answered is what could not be read.
    m_holdUnanswered = false;
    for (const HeldDirectory& held : m_held) NoteUnreadableDirectory(held.cluster);
    m_held.clear();
    SendProgress(m_progress, 100);
    if (result == 0 && m_unreadableDirectories != 0)
        result = KV_NOTE(kModuleFAT, kReasonFATUnreadableDirectory);
    else if (result == 0 && m_misplacedDirectories != 0)
        result = KV_NOTE(kModuleFAT, kReasonFATMisplacedDirectory);
    return result;
}
