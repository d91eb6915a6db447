#include "HFSPlusSearch/CHFSPlusQuickFileSystemSearchController.h"

#include <cstdio>
#include <new>

#include "HFSPlusLib/CHFSPlusCatalog.h"
#include "HFSPlusLib/CHFSPlusPrivateData.h"
#include "HFSPlusLib/CHFSPlusProgress.h"
#include "HFSPlusLib/CHFSPlusVolume.h"
#include "devices/IStorageDevice.h"
#include "nodes/CSearchedPartitionInfo.h"
#include "nodes/EngineTypes.h"
#include "nodes/IDirectoryTreeBuilder.h"

IQuickFileSystemSearchController* CreateHFSPlusQuickSearch()
{
    return new (std::nothrow) CHFSPlusQuickFileSystemSearchController();
}

CHFSPlusQuickFileSystemSearchController::~CHFSPlusQuickFileSystemSearchController()
{
    // Nothing else releases the volume: the controllers destroy the tree builder (and with it every
    // node pointing at the volume) and the data recoveries before their searchers.
    if (m_privateData) {
        m_privateData->ReleaseData();
        delete m_privateData;
    }
}

ResultCode CHFSPlusQuickFileSystemSearchController::QuickSearchFiles(IStorageDevice* device,
                                                                     IProgress* progress)
{
    m_device = device;
    m_progress = progress;
    CHFSPlusProgress steps(progress, false);
    if (!device) return HFS_FAIL(kReasonBadArgument);
    if (!m_builder) return HFS_FAIL(kReasonNotInitialised);
    auto* volume = new (std::nothrow) CHFSPlusVolume(device, false);
    if (!volume) return HFS_FAIL(kReasonOutOfMemory);
    // A tree's header (or the journal's) whose read went unanswered is read again once the device
    // answers; one that failed stays as it is.
    if (volume->OpenUnanswered() &&
        ResultReasonOf(volume->OpenAgainOnceAnswered(&steps)) == kHFSReasonStopped) {
        delete volume;
        return 0;
    }
    if (IsFailure(volume->GetLastError())) {
        const ResultCode error = volume->GetLastError();
        delete volume;
        return HFSPlusReportError(error, __FILE__, __LINE__, __func__);
    }
    if (m_privateData) {
        m_privateData->ReleaseData();
        delete m_privateData;
    }
    m_privateData = new (std::nothrow) CHFSPlusPrivateData(volume);
    if (!m_privateData) {
        delete volume;
        return HFS_FAIL(kReasonOutOfMemory);
    }
    m_blockSize = volume->GetBlockSize();
    m_builder->AddRootNode(kSearcherHFSPlus, kHFSRootFolderId);
    // The tree's tables are sized once for the files and folders the volume says it holds (the
    // builder bounds what a wrong count can cost).
    const HFSPlusVolumeHeader& header = volume->Header();
    m_builder->ExpectNodes(kSearcherHFSPlus, uint64_t{header.fileCount} + header.folderCount);
    const ResultCode walked = volume->SearchFiles(m_builder, &steps);
    m_builder->FlashBuild(kSearcherHFSPlus);
    if (IsNote(walked) && ResultReasonOf(walked) == kHFSReasonDamagedHeader) {
        steps.SetEnd(walked,
                     "the catalog's header names no usable root node: its files were read along the "
                     "chain of its leaves, and some may be missing; a deep scan finds them");
    } else if (IsNote(walked) && ResultReasonOf(walked) == kHFSReasonDamagedTree) {
        const CHFSPlusCatalog* catalog = volume->GetCatalogTree();
        const CHFSPlusBTree* tree = catalog ? catalog->Tree() : nullptr;
        char text[200];
        std::snprintf(text, sizeof text,
                      "the catalog is damaged (%u of its nodes could not be read whole, %u records not at "
                      "all): files they held are not listed; a deep scan may find them",
                      tree ? tree->GetDamagedNodeCount() : 0, tree ? tree->GetDamagedRecordCount() : 0);
        steps.SetEnd(walked, text);
    }
    // A walk the user stopped is not a failure of the scan.
    if (ResultReasonOf(walked) == kHFSReasonStopped) return 0;
    return walked;
}

uint64_t CHFSPlusQuickFileSystemSearchController::GetPartitions(CSearchedPartitionInfo** partitions,
                                                                int32_t capacity)
{
    if (!m_privateData || !m_device) return 0;
    if (!partitions || capacity < 1) return 1;
    const uint32_t sectorSize = m_device->GetSectorSize();
    auto* record = new (std::nothrow) CSearchedPartitionInfo(sectorSize);
    if (!record) return 0;
    record->startSector = 0;
    record->volumeStartSector = 0;
    record->sectorCount = m_device->GetSectorCount();
    record->fileSystemType = kFileSystemHFSPlus;
    record->sectorsPerCluster = sectorSize ? m_blockSize / sectorSize : 0;
    record->privateData = m_privateData;
    record->partitionIndex = 0;
    partitions[0] = record;
    return 1;
}
