#include "fat/CFATQuickSearcher.h"

#include <algorithm>
#include <cstdio>
#include <new>
#include <vector>

#include "base/EngineLog.h"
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
    m_noteText.clear();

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
    if (IsNote(result)) std::snprintf(end.text, sizeof end.text, "%s", m_noteText.c_str());
    m_progress->UpdateProgress(&end);
    return result;
}

namespace {

// The first sector of the first FAT and a sector that may begin the second are the same copy: the
// same bytes but for entry 1 (its clean and error bits may differ between copies).
bool SameFATStart(const std::vector<uint8_t>& first, const std::vector<uint8_t>& other, size_t entryBytes)
{
    return std::equal(first.begin(), first.begin() + static_cast<std::ptrdiff_t>(entryBytes),
                      other.begin()) &&
           std::equal(first.begin() + static_cast<std::ptrdiff_t>(2 * entryBytes), first.end(),
                      other.begin() + static_cast<std::ptrdiff_t>(2 * entryBytes));
}

}  // namespace

uint32_t CFATQuickSearcher::FATSizeOnDisk(IStorageDevice* device, const CFATBootSector& boot,
                                          FileSystemType type)
{
    // The boot sector's FAT size places the second FAT, the root folder and every cluster: a size
    // damaged by a few sectors would have each read that many sectors off. Where the second FAT does
    // not begin where the size says, and begins at exactly one place nearby, the FATs on the disk
    // give the size.
    constexpr int64_t kReach = 64;
    const uint32_t size = boot.GetSectorsPerFAT();
    const uint32_t sectorSize = device->GetSectorSize();
    const size_t entryBytes = type == kFileSystemFAT32 ? 4 : 2;
    if (boot.GetNumberOfFATs() < 2 || size <= kReach || sectorSize < 512) return size;
    std::vector<uint8_t> first(sectorSize), other(sectorSize);
    const int64_t fat1 = boot.GetReservedSectors();
    if (!device->ReadSectors(first.data(), fat1, 1)) return size;
    // Entry 0 holds the media byte and ones: a FAT's first sector, not zeros or file data.
    if (first[0] < 0xF0 || first[1] != 0xFF) return size;
    if (device->ReadSectors(other.data(), fat1 + size, 1) && SameFATStart(first, other, entryBytes))
        return size;
    int64_t found = 0;
    for (int64_t d = -kReach; d <= kReach; ++d) {
        if (d == 0 || !device->ReadSectors(other.data(), fat1 + size + d, 1)) continue;
        if (!SameFATStart(first, other, entryBytes)) continue;
        if (found != 0) return size;  // two places fit: neither is taken
        found = d;
    }
    if (found == 0) return size;
    const uint32_t onDisk = static_cast<uint32_t>(int64_t{size} + found);
    WriteLog(
        "FAT quick scan: the boot sector gives FATs of %u sectors; the second FAT begins %u sectors after "
        "the first, and that size is used\n",
        size, onDisk);
    return onDisk;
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
    const uint32_t sectorsPerFAT = FATSizeOnDisk(device, boot, bootType);
    IFATTable* table = CreateFATTable(device, boot.GetReservedSectors(), bootType, sectorsPerFAT, true, true);

    ResultCode result = 0;
    CFATSearchedPartitionInfo* record = nullptr;
    FATPartitionLayout layout;
    layout.fileSystemType = bootType;
    layout.volumeStartSector = 0;
    layout.sectorsPerCluster = boot.GetSectorsPerCluster();
    layout.hasRoot = true;
    const uint64_t fatArea = uint64_t{sectorsPerFAT} * boot.GetNumberOfFATs();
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
        record->sectorsPerFAT = sectorsPerFAT;
        record->clusterCount = static_cast<uint32_t>(std::min<uint64_t>(clusters, UINT32_MAX));
        record->rootLocation = rootLocation;
        record->evidenceFlags = bootType == 2 ? kEvidenceFAT32 : kEvidenceFAT16;
        m_records.push_back(record);

        if (m_builder) m_builder->AddRootNode(kSearcherFAT, 0);
        CFATPartitionSearch search(m_builder, progress, record, device, layout, table);
        result = search.Search();
        m_noteText = search.DescribeNote();
    }
    if (m_builder) {
        if (record) m_builder->SetUserData(record, device);
        m_builder->FlashBuild(kSearcherFAT);
    }
    ReleaseFATTable(table);
    return result;
}
