#include "fat/CFATPartitionSearch.h"

#include "base/EngineLog.h"
#include "devices/IStorageDevice.h"
#include "fat/CFATDirectoryScanner.h"
#include "fat/CFATFileNode.h"
#include "nodes/IProgress.h"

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

void CFATPartitionSearch::NoteUnreadableDirectory(uint32_t cluster)
{
    ++m_unreadableDirectories;
    WriteLog("%s:%d directory cluster %u could not be read\n", "Search", __LINE__, cluster);
}

ResultCode CFATPartitionSearch::Search()
{
    ResetCounterIds();
    ResultCode result = 0;
    {
        CFATDirectoryScanner scanner(this, CFATDirectoryScanner::ProbeMode::Quick);
        FATDirectoryList list;
        if (!scanner.ScanRoot(&list, m_layout.hasRoot)) {
            result = kFATResultRootFailed;
        } else {
            uint64_t handled = 0;
            uint64_t lastPercent = 0;
            while (!list.empty()) {
                if (m_progress) {
                    if (!m_progress->IsContinue()) {
                        result = kFATResultStopped;
                        break;
                    }
                    const uint64_t percent = (handled + 1) * 100 / (handled + list.size() + 1);
                    if (percent > lastPercent) {
                        SendProgress(m_progress, percent);
                        lastPercent = percent;
                    }
                }
                CFATFileNode* node = list.front();
                list.pop_front();
                const uint64_t cluster = node->GetId();
                if (!node->GetFirstChild() && cluster <= UINT32_MAX) {
                    scanner.ScanDirectory(node, static_cast<uint32_t>(cluster), &list, false);
                }
                ++handled;
            }
        }
    }
    SendProgress(m_progress, 100);
    if (result == 0 && m_unreadableDirectories != 0)
        result = KV_NOTE(kModuleFAT, kReasonFATUnreadableDirectory);
    return result;
}
