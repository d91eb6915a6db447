#include "recovery/RecoverySearchers.h"

#include "apfs/APFSDeepScan.h"
#include "carver/CRAWSearchController.h"
#include "fat/CFATQuickSearcher.h"
#include "nodes/EngineTypes.h"
#include "nodes/ICompleteFileSystemSearchController.h"
#include "nodes/IQuickFileSystemSearchController.h"

namespace {

// FAT12 volumes reach the FAT searcher too, which refuses them itself. NTFS (3), exFAT (7) and
// HFS+ (8) join here with their quick searchers. APFS has none: its factory answers null.
constexpr QuickSearcherEntry kQuickSearchers[] = {
    {0, &CreateFATQuickSearcher},
    {1, &CreateFATQuickSearcher},
    {2, &CreateFATQuickSearcher},
    {9, &CreateAPFSQuickSearch},
};

// The order of making and of every call of the deep scan. Rows join as their searchers land:
//   {31, HFS+,   kSetupProgress | kSetupKnownVolume, 8}
//   {33, exFAT,  kSetupNone, 0}
//   {32, FAT,    kSetupRawHitMap, 0}
//   {35, NTFS,   kSetupNone, 0}
constexpr CompleteSearcherEntry kCompleteSearchers[] = {
    {kSearcherRAW, &CreateRAWSearchController, kSetupRawHitMap | kSetupProgress, 0},
    {37, &CreateAPFSDeepScan, kSetupNone, 0},
};

}  // namespace

std::span<const QuickSearcherEntry> GetQuickSearcherTable()
{
    return kQuickSearchers;
}

std::span<const CompleteSearcherEntry> GetCompleteSearcherTable()
{
    return kCompleteSearchers;
}

IQuickFileSystemSearchController* CreateQuickSearcher(uint32_t fileSystemType)
{
    for (const QuickSearcherEntry& entry : GetQuickSearcherTable()) {
        if (entry.fileSystemType == fileSystemType && entry.factory) return entry.factory();
    }
    return nullptr;
}
