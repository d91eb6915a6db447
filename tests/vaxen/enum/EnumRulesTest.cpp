// The rules of the device lists on hand-made devices: when a partition counts as
// a volume the kernel shows, the sort order, and the texts put into records.

#include <gtest/gtest.h>

#include <memory>

#include "devices/CDiskDevice.h"
#include "devices/CPartitionDevice.h"
#include "devices/CPartitionVirtualVolumeDevice.h"
#include "devices/IStorageDeviceData.h"
#include "enum/CEnumDevice.h"
#include "enum/CEnumDeviceEx.h"
#include "support/TestSupport.h"

namespace {

// Every test gets its own temporary folder with a 64 MiB sparse image and an opened disk on it.
// Partition and Volume build devices that hold the fixture's disk by raw pointer, so they have to
// stay locals of a test body, which die before m_disk does.
class EnumRulesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(kvtest::MakeSparseFile(m_dir.File("disk.img"), 64ull << 20));
        m_disk.reset(CreateDiskDevice(m_dir.File("disk.img").c_str()));
        ASSERT_TRUE(m_disk->Open(nullptr));
        auto* record = new DiskDeviceRecord;
        // 131072 sectors of 512 bytes are exactly the 64 MiB of the image, so record and file
        // agree.
        record->sectorSize = 512;
        record->sectorCount = 131072;
        CopyRecordText(record->bsdName, "loop9");
        m_disk->SetDeviceData(CreateDiskDeviceData(record));
    }

    // Place and size go both to the device and into its record, and the two must match. FAT32 and
    // "DATA" are claims of the record alone; nothing is written to the image.
    std::unique_ptr<IStorageDevice> Partition(int32_t index, uint64_t first, uint64_t count)
    {
        std::unique_ptr<IStorageDevice> partition(CreatePartitionDevice(m_disk.get(), first, count));
        // EXPECT, since gtest's ASSERT macros return without a value and so do not compile in a
        // function that returns one.
        EXPECT_TRUE(partition->Open(nullptr));
        auto* record = new PartitionDeviceRecord;
        record->sectorSize = 512;
        record->sectorCount = count;
        record->firstSector = first;
        record->partitionIndex = index;
        record->diskDevice = m_disk.get();
        record->fileSystemType = kFileSystemFAT32;
        CopyRecordText(record->volumeName, "DATA");
        partition->SetDeviceData(CreatePartitionDeviceData(record));
        return partition;
    }

    // Unlike a partition, a volume is not opened here and its record gets no diskDevice. The
    // sector size goes into the record only, which lets a case vary it without touching the disk.
    std::unique_ptr<IStorageDevice> Volume(int32_t id, uint64_t first, uint64_t count,
                                           uint64_t sectorSize = 512)
    {
        std::unique_ptr<IStorageDevice> volume(new CPartitionVirtualVolumeDevice(m_disk.get(), first, count));
        auto* record = new VolumeDeviceRecord;
        record->sectorSize = sectorSize;
        record->sectorCount = count;
        record->firstSector = first;
        record->partitionId = id;
        volume->SetDeviceData(CreateVolumeDeviceData(record));
        return volume;
    }

    // Members are destroyed in reverse order, so the disk goes before the folder that holds its
    // image.
    kvtest::TempDir m_dir;
    std::unique_ptr<CDiskDevice> m_disk;
};

TEST_F(EnumRulesTest, PartitionMatchesAVolumeAtItsPlaceWithinTenMiB)
{
    std::unique_ptr<IStorageDevice> partition = Partition(1, 2048, 60000);
    // 10 MiB are 20480 sectors of 512 bytes. Around the partition's 60000 sectors that gives 80480
    // and 39520 as the last sizes still accepted, and one sector further either way is refused.
    // The smaller sizes also catch an unsigned difference that wraps.
    const struct {
        const char* what;
        uint64_t first, count, sectorSize;
        bool same;
    } cases[] = {
        {"same place and size", 2048, 60000, 512, true},
        {"20480 sectors (10 MiB) larger", 2048, 80480, 512, true},
        {"20480 sectors smaller", 2048, 39520, 512, true},
        {"20481 sectors larger", 2048, 80481, 512, false},
        {"20481 sectors smaller", 2048, 39519, 512, false},
        {"same size elsewhere", 100000, 60000, 512, false},
        {"other sector size", 2048, 60000, 4096, false},
    };
    for (const auto& c : cases) {
        // The id stays 1 in every case, so only place, size and sector size can change the answer.
        std::unique_ptr<IStorageDevice> volume = Volume(1, c.first, c.count, c.sectorSize);
        EXPECT_EQ(IsSameStorageDevice(partition.get(), volume.get()), c.same) << c.what;
    }
    EXPECT_FALSE(IsSameStorageDevice(nullptr, partition.get()));

    // Merging: only the partition without a volume becomes a window, in partition order.
    std::unique_ptr<IStorageDevice> other = Partition(2, 70000, 60000);
    // This volume covers the first partition exactly. The second has the same size but starts at
    // 70000, so size alone must not pair them.
    std::unique_ptr<IStorageDevice> shown = Volume(1, 2048, 60000);
    StorageDeviceList windows;
    // ASSERT here and on the size below, because windows[0] is read next and must exist.
    ASSERT_EQ(MergePartitionsIntoVolumes({shown.get()}, {partition.get(), other.get()}, windows), kResultOk);
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(windows[0]->GetDeviceType(), kStorageDeviceVolume);
    // The record belongs to the window. The checks below show that the second partition's start,
    // number, file system and label were carried over, its partitionIndex 2 arriving as
    // partitionId.
    auto* record = dynamic_cast<IVolumeDeviceData*>(windows[0]->GetDeviceData())->GetRecord();
    EXPECT_EQ(record->firstSector, 70000u);
    EXPECT_EQ(record->partitionId, 2);
    EXPECT_EQ(record->fileSystemType, kFileSystemFAT32);
    EXPECT_STREQ(record->volumeName, "DATA");
    EXPECT_EQ(record->diskDevice, m_disk.get());

    // Only a partition with its record can become a window.
    std::unique_ptr<IStorageDevice> window;
    // A volume is the wrong kind of source, which is reported differently from a partition that
    // lacks its record.
    EXPECT_EQ(ResultReasonOf(CreatePartitionVolumeDevice(shown.get(), &window)), kReasonBadArgument);
    std::unique_ptr<IStorageDevice> bare(CreatePartitionDevice(m_disk.get(), 0, 100));
    EXPECT_EQ(ResultReasonOf(CreatePartitionVolumeDevice(bare.get(), &window)), kReasonMissingData);
    // Neither failure may leave a device in the output pointer.
    EXPECT_EQ(window, nullptr);
}

// The comparison acts as a "comes before" test: false means either "after" or "not ordered".
TEST_F(EnumRulesTest, SortOrder)
{
    std::vector<std::unique_ptr<IStorageDevice>> volumes;
    // Pushed in the order 3, -1, 1, so volumes[0] has id 3, volumes[1] id -1 and volumes[2] id 1.
    // Place and size are equal, which leaves the id to decide.
    for (int32_t id : {3, -1, 1}) volumes.push_back(Volume(id, 0, 100));
    std::unique_ptr<IStorageDevice> p1 = Partition(1, 0, 100);
    std::unique_ptr<IStorageDevice> p2 = Partition(2, 0, 100);
    EXPECT_TRUE(CompareStorageDevices(volumes[1].get(), volumes[2].get()));  // -1 before 1
    EXPECT_TRUE(CompareStorageDevices(volumes[2].get(), volumes[0].get()));
    EXPECT_FALSE(CompareStorageDevices(volumes[0].get(), volumes[2].get()));
    EXPECT_TRUE(CompareStorageDevices(p1.get(), p2.get()));
    EXPECT_FALSE(CompareStorageDevices(p1.get(), volumes[0].get())) << "different kinds are not ordered";
    EXPECT_FALSE(CompareStorageDevices(nullptr, p1.get()));

    // Disks by kernel name, byte by byte.
    auto disk = [&](const char* name) {
        // The name is the only field set in the record, and the disk is never opened.
        std::unique_ptr<IStorageDevice> d(CreateDiskDevice(m_dir.File("disk.img").c_str()));
        auto* record = new DiskDeviceRecord;
        CopyRecordText(record->bsdName, name);
        d->SetDeviceData(CreateDiskDeviceData(record));
        return d;
    };
    // In the fifth character '1' is less than '2', so loop10 precedes loop2, though by number it
    // would follow. The temporary disks live until the end of the full expression, so the raw
    // pointers are valid during the call.
    EXPECT_TRUE(CompareStorageDevices(disk("loop10").get(), disk("loop2").get()));
    EXPECT_FALSE(CompareStorageDevices(disk("sdb").get(), disk("sda").get()));
}

TEST(EnumTextTest, RawDevicePathsAreKernelNames)
{
    char path[32];
    EXPECT_TRUE(MakeRawDevicePath("sdb1", path, sizeof path));
    EXPECT_STREQ(path, "/dev/sdb1");
    // An empty name, a dot name or one with a slash would name /dev itself or something outside
    // its top level.
    for (const char* bad : {"", ".", "..", "../sda", "a/b"})
        EXPECT_FALSE(MakeRawDevicePath(bad, path, sizeof path));
    // 35 characters plus "/dev/" and the closing null need 41 bytes and the buffer has 32. The
    // call must fail instead of returning a cut path.
    EXPECT_FALSE(MakeRawDevicePath("a-very-long-kernel-name-indeed-here", path, sizeof path));
}

}  // namespace
