#include "fat/CFATQuickSearcher.h"

#include <algorithm>
#include <new>
#include <vector>

#include "devices/DeviceRecords.h"
#include "devices/IStorageDevice.h"
#include "devices/IStorageDeviceData.h"
#include "fat/CFATBootSector.h"
#include "fat/CFATPartitionSearch.h"
#include "fat/CFATSearchedPartitionInfo.h"
#include "fat/IFATTable.h"
#include "nodes/EngineTypes.h"
#include "nodes/IDirectoryTreeBuilder.h"
#include "nodes/IProgress.h"

namespace {

// What was seen of a volume opened by its boot sector: the boot sector and
// both FAT copies (FAT16 volumes also carry the FAT12 bit).
constexpr uint32_t kEvidenceFAT32 =
    Boot32 | BackupBoot32 | FirstFatHit | LoadFirstFat | SecondFatHit | LoadSecondFat;
constexpr uint32_t kEvidenceFAT16 =
    Boot12 | Boot16 | FirstFatHit | LoadFirstFat | SecondFatHit | LoadSecondFat;
static_assert(kEvidenceFAT32 == 972 && kEvidenceFAT16 == 963);

constexpr int64_t kBackupBootSector = 6;

}  // namespace

IQuickFileSystemSearchController* CreateFATQuickSearcher()
{
    return new (std::nothrow) CFATQuickSearcher();
}

CFATQuickSearcher::~CFATQuickSearcher()
{
    for (CFATSearchedPartitionInfo* record : m_records) delete record;
}

uint64_t CFATQuickSearcher::GetPartitions(CSearchedPartitionInfo** partitions, int32_t capacity)
{
    if (m_records.empty()) return 0;
    if (partitions && capacity >= 1) partitions[0] = m_records.front()->CreateCopy();
    return 1;
}

ResultCode CFATQuickSearcher::QuickSearchFiles(IStorageDevice* volume, IProgress* progress)
{
    if (!volume || !progress) return kFATQuickNoDeviceOrProgress;
    if (!m_builder) return kFATQuickNoTreeBuilder;
    m_device = volume;
    m_progress = progress;

    ResultCode result = 0;
    VolumeDeviceRecord* record = nullptr;
    if (volume->GetDeviceType() != kStorageDeviceVolume) {
        result = kFATQuickNotAVolume;
    } else {
        IVolumeDeviceData* data = dynamic_cast<IVolumeDeviceData*>(volume->GetDeviceData());
        if (!data) {
            result = kFATQuickNoVolumeData;
        } else if (!(record = data->GetRecord())) {
            result = kFATQuickNoVolumeRecord;
        }
    }
    if (result == 0) {
        const FileSystemType type = record->fileSystemType;
        result = (type == kFileSystemFAT16 || type == kFileSystemFAT32) ? SearchVolume(type, progress)
                                                                        : kFATQuickUnsupportedType;
    }
    ProgressRecord end{};
    end.kind = kProgressEnd;
    end.total = 100;
    end.done = 100;
    end.code = result;
    m_progress->UpdateProgress(&end);
    return result;
}

ResultCode CFATQuickSearcher::SearchVolume(FileSystemType type, IProgress* progress)
{
    IStorageDevice* device = m_device;
    if (!device) return kFATQuickNoDeviceOrProgress;
    const uint32_t sectorSize = device->GetSectorSize();
    std::vector<uint8_t> sector(sectorSize < 512 ? 512 : sectorSize);

    // The boot sector at sector 0; a FAT32 volume may also be opened from its
    // backup boot sector.
    bool haveBoot =
        device->ReadSectors(sector.data(), 0, 1) && CheckFATVolume(sector, 0, device) == ParseResult::kValid;
    if (!haveBoot && type == kFileSystemFAT32) {
        std::fill(sector.begin(), sector.end(), 0);
        haveBoot = device->ReadSectors(sector.data(), kBackupBootSector, 1) &&
                   CheckFATVolume(sector, 0, device) == ParseResult::kValid;
    }
    if (!haveBoot) return kFATQuickNoBootSector;

    CFATBootSector boot(sector, sectorSize);
    const FileSystemType bootType = boot.GetFileSystemType();
    IFATTable* table =
        CreateFATTable(device, boot.GetReservedSectors(), bootType, boot.GetSectorsPerFAT(), true, true);

    ResultCode result = 0;
    CFATSearchedPartitionInfo* record = nullptr;
    FATPartitionLayout layout;
    layout.fileSystemType = bootType;
    layout.volumeStartSector = 0;
    layout.sectorsPerCluster = boot.GetSectorsPerCluster();
    layout.hasRoot = true;
    const uint64_t fatArea = uint64_t{boot.GetSectorsPerFAT()} * boot.GetNumberOfFATs();
    const uint64_t afterFATs = boot.GetReservedSectors() + fatArea;
    uint32_t rootLocation = 0;
    if (bootType == 1) {
        layout.fat16RootStart = afterFATs;
        layout.fat16RootSectors = static_cast<uint32_t>(uint64_t{boot.GetRootEntries()} * 32 / sectorSize);
        layout.firstDataSector = afterFATs + layout.fat16RootSectors;
        rootLocation = layout.fat16RootSectors;
    } else {
        layout.firstDataSector = afterFATs;
        layout.fat32RootCluster = boot.GetRootCluster();
        rootLocation = layout.fat32RootCluster;
    }
    const uint64_t total = boot.GetTotalSectors();
    const uint64_t cutTotal = std::min<uint64_t>(total, device->GetSectorCount());
    layout.sectorCount = total;

    if (cutTotal <= layout.firstDataSector || layout.sectorsPerCluster == 0) {
        // A volume cut before its data area holds no cluster to walk.
        result = kFATQuickNoBootSector;
    } else if (!(record = new (std::nothrow) CFATSearchedPartitionInfo(sectorSize))) {
        result = kFATQuickNoRecord;
    } else {
        const uint64_t clusters = (cutTotal - layout.firstDataSector) / layout.sectorsPerCluster;
        record->partitionIndex = 0;
        record->fileSystemType = bootType;
        record->sectorsPerCluster = layout.sectorsPerCluster;
        record->startSector = layout.firstDataSector;
        record->volumeStartSector = 0;
        record->sectorCount = cutTotal;
        record->reservedSectors = boot.GetReservedSectors();
        record->sectorsPerFAT = boot.GetSectorsPerFAT();
        record->clusterCount = static_cast<uint32_t>(std::min<uint64_t>(clusters, UINT32_MAX));
        record->rootLocation = rootLocation;
        record->evidenceFlags = bootType == 2 ? kEvidenceFAT32 : kEvidenceFAT16;
        m_records.push_back(record);

        if (m_builder) m_builder->AddRootNode(kSearcherFAT, 0);
        CFATPartitionSearch search(m_builder, progress, record, device, layout, table);
        result = search.Search();
    }
    if (m_builder) {
        if (record) m_builder->SetUserData(record, device);
        m_builder->FlashBuild(kSearcherFAT);
    }
    ReleaseFATTable(table);
    return result;
}
