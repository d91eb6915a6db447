#pragma once
// The FAT quick search over a disk image, set up as a scan does it: the image opened as a volume
// device with a volume record, the searcher with recording doubles, and the one partition record it
// reports. Tests that use it link kv_fat.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "devices/CVolumeDevice.h"
#include "devices/DeviceRecords.h"
#include "devices/FileSystemType.h"
#include "devices/IStorageDeviceData.h"
#include "fat/CFATQuickSearcher.h"
#include "nodes/CSearchedPartitionInfo.h"
#include "nodes/IQuickFileSystemSearchController.h"
#include "support/RecordingDoubles.h"

namespace kvtest {

// Opens an image file as a volume device carrying a volume record of that file-system
// type, as the device lists would hand it to a quick scan; null (and a failure) when
// the image cannot be opened.
inline std::unique_ptr<CVolumeDevice> OpenImageVolume(const std::string& image, FileSystemType fileSystemType)
{
    std::unique_ptr<CVolumeDevice> device(CreateVolumeDevice(image.c_str()));
    if (!device || !device->Open(nullptr)) return nullptr;
    auto* record = new VolumeDeviceRecord();
    record->fileSystemType = fileSystemType;
    record->sectorSize = device->GetSectorSize();
    record->sectorCount = device->GetSectorCount();
    device->SetDeviceData(CreateVolumeDeviceData(record));
    return device;
}

// Everything one quick search over an image made, destroyed in the reverse order of making.
struct FATImageScan {
    std::unique_ptr<CVolumeDevice> device;
    RecordingTreeBuilder builder;
    RecordingProgress progress;
    std::unique_ptr<IQuickFileSystemSearchController> searcher;
    std::unique_ptr<CSearchedPartitionInfo> partition;
};

// Opens the image as a volume of that type and runs the FAT quick search over it. False, with the
// test's failure recorded, when the image cannot be opened, the search does not answer 0 or it does
// not report exactly one partition.
inline bool RunFATQuickSearch(const std::string& image, FileSystemType fileSystemType, FATImageScan& scan)
{
    scan.device = OpenImageVolume(image, fileSystemType);
    EXPECT_NE(scan.device, nullptr);
    if (!scan.device) return false;
    scan.searcher.reset(CreateFATQuickSearcher());
    scan.searcher->SetTreeBuilder(&scan.builder);
    const ResultCode result = scan.searcher->QuickSearchFiles(scan.device.get(), &scan.progress);
    EXPECT_EQ(result, 0u);
    if (result != 0) return false;
    CSearchedPartitionInfo* partitions[1] = {};
    const uint64_t count = scan.searcher->GetPartitions(partitions, 1);
    EXPECT_EQ(count, 1u);
    if (count != 1) return false;
    scan.partition.reset(partitions[0]);
    return true;
}

}  // namespace kvtest
