// The device lists the pages see, over an enumerator of memory devices: numbering, hidden boot and
// bookkeeping partitions, failed queries, refused records and the records' fields; the disk page's
// nodes.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "devices/DeviceRecords.h"
#include "devices/DiskVolumeNodeData.h"
#include "devices/QVUIDeviceData.h"
#include "enum/IEnumDeviceEx.h"
#include "support/MemoryDevice.h"

namespace {

using kvtest::MemoryDevice;

// Disks and their volumes as given; a disk in failVolumes answers no volume count.
class ListEnumerator : public IEnumDeviceEx {
public:
    // Returns the result the test put in initResult; zero lets the lists reach the ready state,
    // and a failure code leaves them building.
    ResultCode Init() override { return initResult; }
    ResultCode Uninit() override
    {
        // Counted so that a test can tell whether the lists really gave the enumeration back,
        // which their state alone does not show.
        uninits += 1;
        return 0;
    }
    // Asked twice by a caller: first with a null array to learn the count, then with an array of
    // that size to be filled.
    ResultCode GetDisks(IStorageDevice** devices, int32_t* count) override
    {
        return Copy(disks, devices, count);
    }
    ResultCode GetPartitions(IStorageDevice*, IStorageDevice**, int32_t* count) override
    {
        *count = 0;
        // Success with a count of zero, so what the lists show below a disk comes from GetVolumes
        // alone.
        return 0;
    }
    ResultCode GetVolumes(IStorageDevice* disk, IStorageDevice** devices, int32_t* count) override
    {
        // The failure is checked before the map is read. A disk with no entry in volumes is no
        // failure: operator[] makes an empty list for it, and the answer is success with a count
        // of zero.
        if (failVolumes.count(disk)) return MakeResult(kModuleEnum, 1, kReasonFailed);
        return Copy(volumes[disk], devices, count);
    }
    std::shared_ptr<IStorageDevice> Retain(IStorageDevice*) override { return nullptr; }

    // With a null array the size of the list goes into *count. With an array, *count is read as
    // its capacity and is not written again: three devices and a capacity of 2 copy the first two
    // and leave the count at 2.
    static ResultCode Copy(const std::vector<IStorageDevice*>& list, IStorageDevice** devices, int32_t* count)
    {
        if (!devices) {
            *count = static_cast<int32_t>(list.size());
            return 0;
        }
        for (size_t i = 0; i < list.size() && i < static_cast<size_t>(*count); ++i) devices[i] = list[i];
        return 0;
    }

    // These members are the script of a test. The devices are plain pointers owned by the test
    // body, so they must live as long as a list may still hand them out.
    ResultCode initResult = 0;
    int uninits = 0;
    std::vector<IStorageDevice*> disks;
    std::map<IStorageDevice*, std::vector<IStorageDevice*>> volumes;
    std::set<IStorageDevice*> failVolumes;
};

// On a GPT disk a volume with this partition type is left out of the visible list; on an MBR disk
// the same bytes hide nothing.
constexpr uint8_t kEfiGuid[16] = {0x28, 0x73, 0x2A, 0xC1, 0x1F, 0xF8, 0xD2, 0x11,
                                  0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B};
constexpr uint8_t kDataGuid[16] = {0xA2, 0xA0, 0xD0, 0xEB, 0xE5, 0xB9, 0x33, 0x44,
                                   0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7};

// Builds disks and volumes whose records say what the test needs, independent of the few bytes of
// memory behind them.
class DeviceDataTest : public ::testing::Test {
protected:
    // The memory behind the disk is one sector of 512 bytes, while the record claims as many
    // sectors as asked for. Capacities expected below therefore come from the record: 1000 sectors
    // give 512000.
    std::unique_ptr<MemoryDevice> Disk(PartitionScheme scheme, DiskBusType bus, const char* name,
                                       uint64_t sectors)
    {
        auto disk = std::make_unique<MemoryDevice>(std::vector<uint8_t>(512), 512, kStorageDeviceDisk);
        DiskDeviceRecord* r = disk->AttachDiskRecord();
        r->partitionScheme = scheme;
        r->busType = bus;
        CopyRecordText(r->registryName, name);
        // The same kernel name for all disks of this helper; a test that depends on telling disks
        // apart by it must overwrite it, as the identity test does.
        CopyRecordText(r->bsdName, "sdz");
        r->sectorCount = sectors;
        return disk;
    }
    // Gives a volume a FAT32 record that points back to its disk. The volume is not listed by
    // this: the test must also enter it under its disk in lists.volumes.
    std::unique_ptr<MemoryDevice> Volume(IStorageDevice* disk, const char* name,
                                         const uint8_t* guid = nullptr, const char* appleType = "")
    {
        auto volume = std::make_unique<MemoryDevice>(std::vector<uint8_t>(1024), 512, kStorageDeviceVolume);
        VolumeDeviceRecord* r = volume->AttachVolumeRecord(kFileSystemFAT32);
        r->diskDevice = disk;
        r->sectorCount = 2048;
        CopyRecordText(r->displayName, name);
        // Without a type the field stays as the new record has it; exactly 16 bytes are copied
        // otherwise.
        if (guid) std::memcpy(r->partitionTypeGuid, guid, 16);
        CopyRecordText(r->applePartitionType, appleType);
        return volume;
    }
    ListEnumerator lists;
    std::vector<std::unique_ptr<MemoryDevice>> keep;
};

TEST_F(DeviceDataTest, ListsNumberDisksAndHideBootPartitions)
{
    auto gpt = Disk(kPartitionSchemeGPT, kDiskBusUSB, "Stick", 1000);
    auto mbr = Disk(kPartitionSchemeMBR, kDiskBusVirtual, "", 4000);
    auto apple = Disk(kPartitionSchemeApple, kDiskBusSATA, "Mac", 8000);
    auto failed = Disk(kPartitionSchemeMBR, kDiskBusSATA, "NoVolumes", 10);
    auto refused = Disk(kPartitionSchemeMBR, kDiskBusSATA, "Refused", 10);
    // The nonzero state word is what gets this disk refused: five disks are enumerated and four
    // records come out.
    refused->AttachDiskRecord()->stateWord = 1;
    auto efi = Volume(gpt.get(), "EFI", kEfiGuid);
    auto data1 = Volume(gpt.get(), "DATA1", kDataGuid);
    auto data2 = Volume(gpt.get(), "DATA2", kDataGuid);
    auto mbrEfi = Volume(mbr.get(), "", kEfiGuid);  // never hidden on MBR
    auto map = Volume(apple.get(), "map", nullptr, "Apple_partition_map");
    auto hfs = Volume(apple.get(), "Mac HD", nullptr, "Apple_HFS");
    auto free = Volume(apple.get(), "free", nullptr, "Apple_Free");
    lists.disks = {gpt.get(), mbr.get(), apple.get(), failed.get(), refused.get()};
    lists.volumes[gpt.get()] = {efi.get(), data1.get(), data2.get()};
    lists.volumes[mbr.get()] = {mbrEfi.get()};
    lists.volumes[apple.get()] = {map.get(), hfs.get(), free.get()};
    // Only the volume query of this disk fails; the disk itself is still enumerated.
    lists.failVolumes.insert(failed.get());

    QVUIDeviceData data(&lists);
    // Constructing the object does not enumerate yet; the state moves on with Init.
    EXPECT_EQ(data.GetState(), kDeviceDataNotBuilt);
    data.Init();
    // One disk that fails its volume query does not spoil the whole enumeration, so the state is
    // still ready.
    ASSERT_EQ(data.GetState(), kDeviceDataReady);
    std::vector<DiskVolumeData> records;
    data.GetDeviceList(records);
    ASSERT_EQ(records.size(), 4u);  // the refused disk is left out
    EXPECT_STREQ(records[0].name, "Stick");
    EXPECT_EQ(records[0].capacity, 512000);
    EXPECT_EQ(records[0].isUsb, 1);
    // The virtual bus is what sets this flag, as USB sets isUsb on the disk before.
    EXPECT_EQ(records[1].isDmg, 1);
    ASSERT_EQ(records[0].children.size(), 2u);
    // Numbers are places in the full volume list, not in the visible one: EFI holds 0 though it is
    // hidden, so DATA1 keeps 1 and DATA2 keeps 2. Renumbering the visible children would make
    // GetDevice return the wrong volume.
    EXPECT_EQ(records[0].children[0].volumeIndex, 1);
    EXPECT_EQ(records[0].children[1].volumeIndex, 2);
    EXPECT_EQ(records[0].children[0].diskIndex, 0);
    EXPECT_EQ(records[0].children[0].fileSystem, kFileSystemFAT32);
    EXPECT_EQ(records[1].children.size(), 1u);
    // Of the three Apple partitions the map and the free space are dropped by their type text, and
    // the HFS one stays.
    ASSERT_EQ(records[2].children.size(), 1u);
    EXPECT_STREQ(records[2].children[0].name, "Mac HD");
    // The disk with the failed query is kept in the list with no children, yet IsDisk answers 0
    // for it.
    EXPECT_TRUE(records[3].children.empty());
    EXPECT_EQ(data.IsDisk(failed.get()), 0);
    EXPECT_EQ(data.IsDisk(gpt.get()), 1);

    EXPECT_EQ(data.GetDevice(0, 0), efi.get());  // hidden, but still addressable
    // A volume index of -1 means the disk itself.
    EXPECT_EQ(data.GetDevice(0, -1), gpt.get());
    EXPECT_EQ(data.GetDevice(-1, 0), nullptr);
    EXPECT_EQ(data.GetDevice(5, -1), nullptr);
    // Disk 0 has three volumes counting the hidden one, so 2 is the last valid index and 3 is one
    // past it.
    EXPECT_EQ(data.GetDevice(0, 3), nullptr);
    int32_t d = 0, v = 0;
    EXPECT_EQ(data.GetDeviceIndex(data2.get(), &d, &v), 1);
    EXPECT_EQ(d, 0);
    EXPECT_EQ(v, 2);
    MemoryDevice stranger(std::vector<uint8_t>(512));
    // For an unknown device both outputs are overwritten with -1, so the 0 and 2 of the previous
    // call cannot be mistaken for an answer.
    EXPECT_EQ(data.GetDeviceIndex(&stranger, &d, &v), 0);
    EXPECT_EQ(d, -1);
    EXPECT_EQ(v, -1);
    EXPECT_EQ(data.GetVisibleVolumes(gpt.get()), (std::vector<IStorageDevice*>{data1.get(), data2.get()}));

    // The disk page's nodes: untitled names, the device path of a disk, none for a volume.
    DiskVolumeNodeData::SetUntitledName("Untitled");
    // Record 1 is the disk with the empty name, so its node shows the untitled name. Its path is
    // /dev/ with the kernel name, and its capacity is 4000 sectors of 512 bytes.
    DiskVolumeNodeData disk(records[1]);
    EXPECT_EQ(disk.Name(), "Untitled");
    EXPECT_EQ(disk.DiskPath(), "/dev/sdz");
    EXPECT_EQ(disk.Capacity(), 2048000);
    DiskVolumeNodeData volume(records[1].children[0]);
    EXPECT_EQ(volume.Name(), "Untitled");
    EXPECT_TRUE(volume.DiskPath().empty());

    // From the ready state a refresh releases the enumeration once and empties the lists, while
    // the state still reads ready. A ready state is thus no proof that a device index resolves.
    data.Refresh();
    EXPECT_EQ(lists.uninits, 1);
    EXPECT_EQ(data.GetDevice(0, -1), nullptr);
    EXPECT_EQ(data.GetState(), kDeviceDataReady);
}

// A failed Init neither reaches the ready state nor falls back to the unbuilt one, and the device
// list it gives is empty.
TEST_F(DeviceDataTest, FailedEnumerationStaysBuilding)
{
    lists.initResult = MakeResult(kModuleEnum, 1, kReasonFailed);
    QVUIDeviceData data(&lists);
    data.Init();
    EXPECT_EQ(data.GetState(), kDeviceDataBuilding);
    std::vector<DiskVolumeData> records;
    data.GetDeviceList(records);
    EXPECT_TRUE(records.empty());
    data.Refresh();  // not ready: nothing released
    EXPECT_EQ(lists.uninits, 0);
}

}  // namespace

namespace {

// A media event rebuilds the lists with new objects: the scanned disk or volume is found again by its
// kernel name, device number, size and place, never by the name people see (two sticks of one model);
// a device that is gone, or another one now under its kernel name, is not found.
TEST_F(DeviceDataTest, ScannedDeviceIsFoundAgainByItsIdentityAfterARebuild)
{
    // All disks get the same visible name, so a search by name could not tell them apart; kernel
    // name, device number and size are left to do it.
    auto MakeDisk = [&](const char* kernel, uint32_t number, uint64_t sectors) {
        auto disk = Disk(kPartitionSchemeMBR, kDiskBusUSB, "SanDisk Cruzer", sectors);
        DiskDeviceRecord* record = DeviceRecordOf<IDiskDeviceData>(disk.get());
        CopyRecordText(record->bsdName, kernel);
        record->deviceNumber = number;
        return disk;
    };
    // Name, type and sector count are alike for all volumes here, which leaves the first sector
    // and the disk to decide.
    auto MakeVolume = [&](IStorageDevice* disk, int32_t id, uint64_t first) {
        auto volume = Volume(disk, "DATA", kDataGuid);
        VolumeDeviceRecord* record = DeviceRecordOf<IVolumeDeviceData>(volume.get());
        record->partitionId = id;
        record->firstSector = first;
        return volume;
    };
    // The device number holds the major part above bit 24 and the minor part below it: 8 and 16
    // here.
    auto sdb = MakeDisk("sdb", 8u << 24 | 16, 4000);
    auto sdbVolume = MakeVolume(sdb.get(), 2, 2048);
    lists.disks = {sdb.get()};
    lists.volumes[sdb.get()] = {sdbVolume.get()};
    QVUIDeviceData data(&lists);
    data.Init();
    DeviceIdentity disk, volume;
    ASSERT_TRUE(data.GetDeviceIdentity(sdb.get(), &disk));
    ASSERT_TRUE(data.GetDeviceIdentity(sdbVolume.get(), &volume));
    MemoryDevice stranger(std::vector<uint8_t>(512));
    // The failing call gets the identity that is already filled. The cases below still search with
    // it, so a refusal must leave it as it was.
    EXPECT_FALSE(data.GetDeviceIdentity(&stranger, &disk));

    struct Case {
        const char* what;
        const char* kernel;
        uint32_t number;
        uint64_t sectors;
        uint64_t volumeFirst;
        bool diskFound;
        bool volumeFound;
    };
    // Each row changes one aspect of the first disk or volume, and the last one both kernel name
    // and number. In the second row the volume itself is unchanged, but its disk now has 8000
    // sectors instead of 4000, so the volume is lost with it.
    const Case cases[] = {
        {"the same disk, new objects, another stick of its model beside it", "sdb", 8u << 24 | 16, 4000, 2048,
         true, true},
        {"another disk under the freed kernel name", "sdb", 8u << 24 | 16, 8000, 2048, false, false},
        {"another device number", "sdb", 8u << 24 | 32, 4000, 2048, false, false},
        {"another partition layout", "sdb", 8u << 24 | 16, 4000, 4096, true, false},
        {"the disk is gone", "sdc", 8u << 24 | 32, 4000, 2048, false, false},
    };
    for (const Case& c : cases) {
        auto rebuilt = MakeDisk(c.kernel, c.number, c.sectors);
        auto rebuiltVolume = MakeVolume(rebuilt.get(), 2, c.volumeFirst);
        // Listed first on purpose: a match by model name, or by the old index 0, would return this
        // stick instead of the rebuilt disk.
        auto sameModel = MakeDisk("sdd", 8u << 24 | 48, 4000);
        lists.disks = {sameModel.get(), rebuilt.get()};
        // The keys are addresses of disks freed at the end of the previous round. A new disk may
        // get the same address and would then inherit stale volumes.
        lists.volumes.clear();
        lists.volumes[rebuilt.get()] = {rebuiltVolume.get()};
        // The lists are released before Init so that it enumerates again and the search runs over
        // the new objects. Found devices must then be the new pointers, not those the identities
        // were taken from.
        data.ReleaseLists();
        data.Init();
        EXPECT_EQ(data.FindDevice(disk), c.diskFound ? rebuilt.get() : nullptr) << c.what;
        EXPECT_EQ(data.FindDevice(volume), c.volumeFound ? rebuiltVolume.get() : nullptr) << c.what;
    }
}

}  // namespace
