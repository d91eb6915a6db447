#include "recovery/RecoverySearchers.h"

#include "HFSPlusSearch/CHFSPlusCompleteFileSystemSearchController.h"
#include "HFSPlusSearch/CHFSPlusQuickFileSystemSearchController.h"
#include "apfs/APFSDeepScan.h"
#include "carver/CRAWSearchController.h"
#include "exfat/CExFatCompleteSearch.h"
#include "exfat/CExFatQuickSearch.h"
#include "fat/CFATCompleteFSearcher.h"
#include "fat/CFATQuickSearcher.h"
#include "nodes/EngineTypes.h"
#include "nodes/ICompleteFileSystemSearchController.h"
#include "nodes/IQuickFileSystemSearchController.h"
#include "ntfs/CNTFSQuickSearch.h"
#include "ntfs/CNTFSSearchController.h"

namespace {

// FAT12 volumes reach the FAT searcher too, which refuses them itself. NTFS, exFAT and HFS+ join
// here with their quick searchers. APFS has none: its factory answers null.
constexpr QuickSearcherEntry kQuickSearchers[] = {
    {kFileSystemFAT12, &CreateFATQuickSearcher}, {kFileSystemFAT16, &CreateFATQuickSearcher},
    {kFileSystemFAT32, &CreateFATQuickSearcher}, {kFileSystemNTFS, &CreateNTFSQuickSearch},
    {kFileSystemEXFAT, &CreateExFatQuickSearch}, {kFileSystemHFSPlus, &CreateHFSPlusQuickSearch},
    {kFileSystemAPFS, &CreateAPFSQuickSearch},
};

// The order of making and of every call of the deep scan.
// knownFileSystemType is read only with kSetupKnownVolume.
constexpr CompleteSearcherEntry kCompleteSearchers[] = {
    {kSearcherHFSPlus, &CreateHFSPlusCompleteSearch, kSetupProgress | kSetupKnownVolume, kFileSystemHFSPlus},
    {kSearcherExFat, &CreateExFatCompleteSearch, kSetupNone, kFileSystemUnknown},
    {kSearcherFAT, &CreateFATCompleteFSearcher, kSetupRawHitMap, kFileSystemUnknown},
    {kSearcherRAW, &CreateRAWSearchController, kSetupRawHitMap | kSetupProgress, kFileSystemUnknown},
    {kSearcherNTFS, &CreateNTFSSearchController, kSetupProgress, kFileSystemUnknown},
    {kSearcherAPFS, &CreateAPFSDeepScan, kSetupNone, kFileSystemUnknown},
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

IQuickFileSystemSearchController* CreateQuickSearcher(FileSystemType fileSystemType)
{
    for (const QuickSearcherEntry& entry : GetQuickSearcherTable()) {
        if (entry.fileSystemType == fileSystemType && entry.factory) return entry.factory();
    }
    return nullptr;
}
