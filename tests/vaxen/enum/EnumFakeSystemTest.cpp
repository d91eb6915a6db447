// The enumeration and the device lists over a fake system root: sysfs entries
// and mountinfo written by the test, device nodes that are disk images made by
// mkfs.vfat and sfdisk. Partitions, labels and sizes are checked against mmls
// and blkid.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "devices/CPartitionDevice.h"
#include "devices/CPartitionVirtualVolumeDevice.h"
#include "devices/CVolumeDevice.h"
#include "devices/DeviceIo.h"
#include "devices/IStorageDeviceData.h"
#include "enum/CEnumDevice.h"
#include "enum/CEnumDeviceEx.h"
#include "vaxen/enum/EnumTestImages.h"
#include "vaxen/enum/FakeSystemRoot.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using kvtest::ImagePartition;

// A device's record when its holder is of that kind, else null.
constexpr auto* DiskRecord = &DeviceRecordOf<IDiskDeviceData>;
constexpr auto* PartitionRecord = &DeviceRecordOf<IPartitionDeviceData>;
constexpr auto* VolumeRecord = &DeviceRecordOf<IVolumeDeviceData>;

// Asks twice: a null array makes the first call report only the number of devices, and the second
// call fills an array of just that size. With `volumes` true the volume list is asked, else the
// partition list. The checks are EXPECT, not ASSERT, because a fatal gtest assertion can stand
// only in a function that returns void; after a failure the caller still gets a vector. The
// pointers stay owned by `lists`.
std::vector<IStorageDevice*> Fetch(IEnumDeviceEx& lists, IStorageDevice* disk, bool volumes)
{
    int32_t count = 0;
    ResultCode r =
        volumes ? lists.GetVolumes(disk, nullptr, &count) : lists.GetPartitions(disk, nullptr, &count);
    EXPECT_EQ(r, kResultOk);
    std::vector<IStorageDevice*> devices(static_cast<size_t>(count));
    r = volumes ? lists.GetVolumes(disk, devices.data(), &count)
                : lists.GetPartitions(disk, devices.data(), &count);
    EXPECT_EQ(r, kResultOk);
    EXPECT_EQ(static_cast<size_t>(count), devices.size());
    return devices;
}

// Sector 0 counts from the start of the device itself, so for a partition or a window this is the
// first sector of that partition, not of the disk. The buffer takes the device's own sector size.
std::vector<uint8_t> ReadFirstSector(IStorageDevice* device)
{
    std::vector<uint8_t> sector(device->GetSectorSize());
    EXPECT_TRUE(device->ReadSectors(sector.data(), 0, 1));
    return sector;
}

// Reads the expected bytes straight from the image file with pread, past all device code, so that
// a wrong offset in a device cannot also be in the value it is compared with. `offset` is in
// bytes: callers multiply a start sector by 512.
std::vector<uint8_t> ImageBytes(const std::string& image, uint64_t offset, size_t length)
{
    std::vector<uint8_t> bytes(length);
    int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::pread(fd, bytes.data(), length, static_cast<off_t>(offset)), static_cast<ssize_t>(length));
    ::close(fd);
    return bytes;
}

// No bus type is given when a disk is added; the usb2 folder in this path goes with the USB bus
// that the disk test expects for sdb, as ata2 in the path of sdc goes with SATA.
constexpr const char* kUsbPath =
    "devices/pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host4/target4:0:0/4:0:0:0/block";

// Reads of one device node of the fake system hang until let go of (a device that stopped answering):
// installed as the read primitive while it lives.
class HangingNode {
public:
    // The read primitive sees only a descriptor, never a path, so the node is remembered by inode
    // and file system number and each read is matched against these with fstat. Reads of other
    // nodes go straight on to pread.
    explicit HangingNode(const std::string& node)
    {
        struct stat hung {};
        EXPECT_EQ(::stat(node.c_str(), &hung), 0);
        SetDeviceReadPrimitive(
            [state = m_state, hung](int fd, void* buffer, size_t length, uint64_t offset) -> ssize_t {
                struct stat st {};
                if (::fstat(fd, &st) == 0 && st.st_ino == hung.st_ino && st.st_dev == hung.st_dev) {
                    // Counted before the wait, so that Asked() includes a read that is still
                    // hanging.
                    state->asked.fetch_add(1);
                    std::unique_lock<std::mutex> guard(state->lock);
                    // The flag never goes back to false, so after LetGo() later reads of the node
                    // are still counted but pass without waiting, and the hung ones go on to the
                    // real pread below.
                    state->cv.wait(guard, [&] { return state->open; });
                }
                return ::pread(fd, buffer, length, static_cast<off_t>(offset));
            });
    }
    ~HangingNode()
    {
        // Wakes the reads still waiting before the primitive is taken away. A test may have called
        // LetGo() already; a second call changes nothing.
        LetGo();
        SetDeviceReadPrimitive({});
    }
    HangingNode(const HangingNode&) = delete;
    HangingNode& operator=(const HangingNode&) = delete;

    // Sets the flag under the lock: a read that has just found it false is then either already
    // waiting or has yet to check, and cannot miss the wake-up. All waiters are woken, since more
    // than one read may hang.
    void LetGo()
    {
        {
            std::lock_guard<std::mutex> guard(m_state->lock);
            m_state->open = true;
        }
        m_state->cv.notify_all();
    }
    int Asked() const { return m_state->asked.load(); }

private:
    // Held by shared pointer both here and in the installed primitive, so a read that is still
    // waiting does not depend on the HangingNode object itself. The lock guards `open` only;
    // `asked` is atomic because it is raised before the lock is taken.
    struct State {
        std::mutex lock;
        std::condition_variable cv;
        bool open = false;
        std::atomic<int> asked{0};
    };
    std::shared_ptr<State> m_state = std::make_shared<State>();
};

// The images and the fake root are made once for the whole suite and shared by its tests, which
// only read them; each test builds its own CEnumDeviceEx over the root. A test that changed the
// root would change what the tests after it see.
class EnumFakeSystemTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Returning before anything is allocated leaves s_fake null, which is how SetUp() learns
        // that the tools are missing.
        if (!kvtest::HaveTool("mkfs.vfat") || !kvtest::HaveTool("sfdisk") || !kvtest::HaveTool("mmls"))
            return;
        s_images = new kvtest::TempDir;
        s_fake = new kvtest::FakeSystemRoot;
        s_mbr = s_images->File("mbr.img");
        s_whole = s_images->File("whole.img");
        s_twin = s_images->File("twin.img");
        ASSERT_TRUE(kvtest::MakeMbrFatDisk(s_mbr, &s_mbrParts));
        // 40 MiB is 81920 sectors of 512 bytes, the size given for loop5 below. The file system
        // starts at sector 0 with no partition table before it.
        ASSERT_TRUE(kvtest::MakeWholeFatDisk(s_whole, 40ull << 20, "WHOLE"));
        ASSERT_TRUE(kvtest::MakeTwinPartitionDisk(s_twin, &s_twinParts));
        ASSERT_TRUE(kvtest::MakeSparseFile(s_images->File("tiny.img"), 7ull << 20));

        kvtest::FakeSystemRoot& fake = *s_fake;
        // A USB stick whose partitions the kernel shows.
        fake.AddDisk({.name = "sdb",
                      .busFolder = kUsbPath,
                      .major = 8,
                      .minor = 16,
                      .sectors512 = 131072,
                      .removable = true,
                      .vendor = "Generic",
                      .model = "Flash Disk"});
        // The node's length has to agree with the sysfs size: 64 MiB / 512 = 131072 sectors.
        ASSERT_TRUE(fake.AddNode("sdb", s_mbr, 0, 64ull << 20));
        // Gives sdb1 to sdb3 the device numbers 8:17 to 8:19, following the disk's own 8:16. The
        // mount lines below refer to these numbers.
        for (uint32_t i = 0; i < 3; ++i) {
            const std::string name = "sdb" + std::to_string(i + 1);
            fake.AddPartition({.disk = "sdb",
                               .name = name,
                               .number = i + 1,
                               .major = 8,
                               .minor = 17 + i,
                               .start512 = s_mbrParts[i].start,
                               .sectors512 = s_mbrParts[i].sectors});
            // Each partition node shows only its own slice of the disk image, so its sector 0 is
            // the partition's first sector. Start and size are in sectors and become bytes here.
            ASSERT_TRUE(fake.AddNode(name, s_mbr, s_mbrParts[i].start * 512, s_mbrParts[i].sectors * 512));
        }
        // The same disk attached as an image: the kernel splits out no partition.
        fake.AddDisk({.name = "loop4", .major = 7, .minor = 4, .sectors512 = 131072, .backingFile = s_mbr});
        // Uses the same image as sdb, so both disks must show the same table entries, while their
        // volumes come about in different ways.
        ASSERT_TRUE(fake.AddNode("loop4", s_mbr, 0, 64ull << 20));
        fake.AddDisk({.name = "loop5", .major = 7, .minor = 5, .sectors512 = 81920, .backingFile = s_whole});
        ASSERT_TRUE(fake.AddNode("loop5", s_whole, 0, 40ull << 20));
        // Two partitions of one size; the kernel shows only the second.
        fake.AddDisk({.name = "sdc",
                      .busFolder = "devices/pci0000:00/0000:00:1f.2/ata2/host1/target1:0:0/1:0:0:0/block",
                      .major = 8,
                      .minor = 32,
                      .sectors512 = 49152,
                      .model = "Twin"});
        // 24 MiB / 512 = 49152 sectors, as given above.
        ASSERT_TRUE(fake.AddNode("sdc", s_twin, 0, 24ull << 20));
        // Entry 1 of the table is left out on purpose: the listing has to notice that sdc2 does
        // not cover it, although both have the same size.
        fake.AddPartition({.disk = "sdc",
                           .name = "sdc2",
                           .number = 2,
                           .major = 8,
                           .minor = 34,
                           .start512 = s_twinParts[1].start,
                           .sectors512 = s_twinParts[1].sectors});
        ASSERT_TRUE(fake.AddNode("sdc2", s_twin, s_twinParts[1].start * 512, s_twinParts[1].sectors * 512));
        // Not listed: under 8 MiB, and a loop device with nothing attached.
        fake.AddDisk({.name = "loop6", .major = 7, .minor = 6, .sectors512 = 14336});
        // 7 MiB / 512 = 14336 sectors. The node exists and can be read, so its size alone is what
        // keeps loop6 off the list.
        ASSERT_TRUE(fake.AddNode("loop6", s_images->File("tiny.img"), 0, 7ull << 20));
        fake.AddDisk({.name = "loop7", .major = 7, .minor = 7, .sectors512 = 0});
        // The third field of a line is the device number: 8:17 is sdb1 and 8:19 is sdb3, while
        // sdb2 has no line and so counts as not mounted. mountinfo writes a space as the octal
        // escape \040, so the last folder of the third line is really "data stash"; the doubled
        // backslash puts the escape into the file as it stands.
        fake.SetMountInfo(
            "27 1 254:0 / / rw - ext4 /dev/vda rw\n"
            "90 27 8:17 / /media/usb rw - vfat /dev/sdb1 rw\n"
            "91 27 8:19 / /mnt/data\\040stash rw - ext4 /dev/sdb3 rw\n");
    }

    // Also runs when the setup returned early; deleting a null pointer does nothing.
    static void TearDownTestSuite()
    {
        delete s_fake;
        delete s_images;
        s_fake = nullptr;
        s_images = nullptr;
    }

    void SetUp() override
    {
        if (s_fake == nullptr) KV_TOOL_MISSING("needs mkfs.vfat, sfdisk and mmls");
    }

    // The listed disks by kernel name.
    static std::map<std::string, IStorageDevice*> DisksByName(IEnumDeviceEx& lists)
    {
        int32_t count = 0;
        EXPECT_EQ(lists.GetDisks(nullptr, &count), kResultOk);
        std::vector<IStorageDevice*> disks(static_cast<size_t>(count));
        EXPECT_EQ(lists.GetDisks(disks.data(), &count), kResultOk);
        // Callers look disks up with [], which gives a null pointer for a name that is not listed,
        // so a test that depends on a disk should check the size or the name first. The pointers
        // stay valid only as long as the build they come from, unless they are retained.
        std::map<std::string, IStorageDevice*> byName;
        for (IStorageDevice* disk : disks) byName[DiskRecord(disk)->bsdName] = disk;
        return byName;
    }

    // Plain pointers, so that nothing is made before the tools have been looked for.
    // TearDownTestSuite() frees them.
    static kvtest::TempDir* s_images;
    static kvtest::FakeSystemRoot* s_fake;
    static std::string s_mbr, s_whole, s_twin;
    // Start and size of each partition in 512-byte sectors, filled in by the image makers; index 0
    // is entry 1 of the table.
    static std::vector<ImagePartition> s_mbrParts, s_twinParts;
};

kvtest::TempDir* EnumFakeSystemTest::s_images = nullptr;
kvtest::FakeSystemRoot* EnumFakeSystemTest::s_fake = nullptr;
std::string EnumFakeSystemTest::s_mbr, EnumFakeSystemTest::s_whole, EnumFakeSystemTest::s_twin;
std::vector<ImagePartition> EnumFakeSystemTest::s_mbrParts, EnumFakeSystemTest::s_twinParts;

// Checks the set and order of the listed disks first, then the record of each against a table of
// expected values.
TEST_F(EnumFakeSystemTest, ListsDisksWithTheirRecords)
{
    CEnumDeviceEx lists(s_fake->root());
    ASSERT_EQ(lists.Init(), kResultOk);
    int32_t count = 0;
    ASSERT_EQ(lists.GetDisks(nullptr, &count), kResultOk);
    std::vector<IStorageDevice*> disks(static_cast<size_t>(count));
    ASSERT_EQ(lists.GetDisks(disks.data(), &count), kResultOk);
    std::vector<std::string> names;
    for (IStorageDevice* disk : disks) names.push_back(DiskRecord(disk)->bsdName);
    // The order is checked too: the loop disks come before sdb although sdb was added first. loop6
    // and loop7 must not appear.
    EXPECT_EQ(names, (std::vector<std::string>{"loop4", "loop5", "sdb", "sdc"}));

    const struct {
        const char* name;
        DiskBusType bus;
        PartitionScheme scheme;
        // For an attached image the name is the file name without its folder; for the others it is
        // vendor and model, or the model alone where no vendor was given, as for sdc.
        const char* registryName;
        uint64_t sectors;
        // Major number in the top byte, minor number below it: sdb, 8:16, becomes 8 * 16777216 +
        // 16 = 134217744.
        uint32_t deviceNumber;
    } cases[] = {
        {"loop4", kDiskBusVirtual, kPartitionSchemeMBR, "mbr.img", 131072, (7u << 24) | 4},
        {"loop5", kDiskBusVirtual, kPartitionSchemeNone, "whole.img", 81920, (7u << 24) | 5},
        {"sdb", kDiskBusUSB, kPartitionSchemeMBR, "Generic Flash Disk", 131072, (8u << 24) | 16},
        {"sdc", kDiskBusSATA, kPartitionSchemeMBR, "Twin", 49152, (8u << 24) | 32},
    };
    auto byName = DisksByName(lists);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(byName.count(c.name), 1u);
        IStorageDevice* disk = byName[c.name];
        DiskDeviceRecord* record = DiskRecord(disk);
        EXPECT_EQ(disk->GetDeviceType(), kStorageDeviceDisk);
        EXPECT_EQ(record->busType, c.bus);
        EXPECT_EQ(record->partitionScheme, c.scheme);
        EXPECT_STREQ(record->registryName, c.registryName);
        EXPECT_EQ(record->sectorCount, c.sectors);
        EXPECT_EQ(disk->GetSectorCount(), c.sectors);
        EXPECT_EQ(record->sectorSize, 512u);
        // Whole cylinders only, as the division rounds down: 131072 / 16065 gives 8, 81920 gives 5
        // and 49152 gives 3.
        EXPECT_EQ(record->cylinders, c.sectors / 16065);
        EXPECT_EQ(record->deviceNumber, c.deviceNumber);
        EXPECT_EQ(record->writable, 1u);
        EXPECT_TRUE(disk->IsAccessible());
    }
}

// Takes the expected places from mmls and the labels from blkid, both run on the image file, and
// compares them with the partitions and volumes of three disks: one whose partitions the kernel
// shows, one where it shows none, and one without a table.
TEST_F(EnumFakeSystemTest, PartitionsAndVolumesMatchTheIndependentReaders)
{
    CEnumDeviceEx lists(s_fake->root());
    ASSERT_EQ(lists.Init(), kResultOk);
    auto byName = DisksByName(lists);
    const std::vector<ImagePartition> mmls = kvtest::MmlsPartitions(s_mbr);
    ASSERT_EQ(mmls.size(), 3u);

    std::vector<std::string> labels;
    std::vector<std::string> types;
    for (const auto& p : mmls) {
        // blkid is pointed at the byte offset of the partition inside the image, hence the factor
        // 512.
        labels.push_back(kvtest::BlkidValue(s_mbr, p.start * 512, "LABEL"));
        types.push_back(kvtest::BlkidValue(s_mbr, p.start * 512, "VERSION"));
    }
    // Pins what the tools themselves answer. Without this, a blkid that answered nothing would
    // make every label empty, and the comparisons below would no longer test the names they are
    // meant to.
    EXPECT_EQ(labels, (std::vector<std::string>{"ALPHA", "BETA", ""}));
    EXPECT_EQ(types, (std::vector<std::string>{"FAT16", "FAT32", ""}));
    // The third partition stays unknown although the mount line of sdb3 says ext4: the expected
    // kind follows what blkid finds in the partition, not what the mount table claims.
    const FileSystemType kinds[] = {kFileSystemFAT16, kFileSystemFAT32, kFileSystemUnknown};

    // The table entries of both disks that hold the image, and the windows of the
    // disk whose partitions the kernel does not show, agree with mmls and blkid.
    for (const char* diskName : {"sdb", "loop4"}) {
        SCOPED_TRACE(diskName);
        IStorageDevice* disk = byName[diskName];
        std::vector<IStorageDevice*> partitions = Fetch(lists, disk, false);
        ASSERT_EQ(partitions.size(), 3u);
        for (size_t i = 0; i < 3; ++i) {
            PartitionDeviceRecord* record = PartitionRecord(partitions[i]);
            ASSERT_NE(record, nullptr);
            EXPECT_EQ(partitions[i]->GetDeviceType(), kStorageDevicePartition);
            // Entries are numbered from 1, the vector from 0.
            EXPECT_EQ(record->partitionIndex, static_cast<int32_t>(i + 1));
            EXPECT_EQ(record->firstSector, mmls[i].start);
            EXPECT_EQ(record->sectorCount, mmls[i].sectors);
            EXPECT_EQ(record->fileSystemType, kinds[i]);
            EXPECT_EQ(std::string(record->volumeName), labels[i]);
            EXPECT_EQ(record->diskDevice, disk);
        }
    }

    // sdb: the kernel's partitions are its volumes, named by label, else by the
    // mount folder, else by the kernel name.
    std::vector<IStorageDevice*> volumes = Fetch(lists, byName["sdb"], true);
    ASSERT_EQ(volumes.size(), 3u);
    const char* displayNames[] = {"ALPHA", "BETA", "data stash"};
    // Being mounted does not change the name of a volume that has a label: sdb1 is mounted on
    // /media/usb and is still shown as ALPHA. Only sdb3, which has no label, takes the name of its
    // folder.
    const uint32_t mounted[] = {1, 0, 1};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        // The class tells the two ways apart: a CVolumeDevice here, where the kernel has a
        // partition node, and a CPartitionVirtualVolumeDevice for loop4 below, where it has none.
        ASSERT_NE(dynamic_cast<CVolumeDevice*>(volumes[i]), nullptr);
        VolumeDeviceRecord* record = VolumeRecord(volumes[i]);
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->partitionId, static_cast<int32_t>(i + 1));
        EXPECT_EQ(record->firstSector, mmls[i].start);
        EXPECT_EQ(record->sectorCount, mmls[i].sectors);
        EXPECT_EQ(record->fileSystemType, kinds[i]);
        EXPECT_EQ(std::string(record->volumeName), labels[i]);
        EXPECT_STREQ(record->displayName, displayNames[i]);
        EXPECT_EQ(std::string(record->bsdName), "sdb" + std::to_string(i + 1));
        EXPECT_EQ(record->mounted, mounted[i]);
        // The partition's own number, not that of its disk: 8:17 for sdb1 up to 8:19 for sdb3.
        EXPECT_EQ(record->deviceNumber, (8u << 24) | (17 + i));
        EXPECT_EQ(record->diskDevice, byName["sdb"]);
    }

    // loop4: every partition becomes a window volume over the disk, named by its label, else by the
    // entry's number (no kernel name to fall back on).
    volumes = Fetch(lists, byName["loop4"], true);
    const char* windowNames[] = {"ALPHA", "BETA", "Partition 3"};
    ASSERT_EQ(volumes.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        ASSERT_NE(dynamic_cast<CPartitionVirtualVolumeDevice*>(volumes[i]), nullptr);
        VolumeDeviceRecord* record = VolumeRecord(volumes[i]);
        EXPECT_EQ(record->partitionId, static_cast<int32_t>(i + 1));
        EXPECT_EQ(record->firstSector, mmls[i].start);
        // The window reports the size of its partition, not the 131072 sectors of the disk it
        // reads through.
        EXPECT_EQ(volumes[i]->GetSectorCount(), mmls[i].sectors);
        EXPECT_EQ(record->fileSystemType, kinds[i]);
        EXPECT_EQ(std::string(record->volumeName), labels[i]);
        EXPECT_STREQ(record->displayName, windowNames[i]);
        EXPECT_STREQ(record->bsdName, "");
        // Not mounted, although the same content is mounted as sdb1: the mount lines name 8:17 and
        // 8:19, which are partitions of sdb.
        EXPECT_EQ(record->mounted, 0u);
        // Proves the shift of the window: its sector 0 has to be the disk's sector mmls[i].start.
        EXPECT_EQ(ReadFirstSector(volumes[i]), ImageBytes(s_mbr, mmls[i].start * 512, 512));
    }

    // loop5: no table; the whole disk is the one volume and the one partition (-1).
    volumes = Fetch(lists, byName["loop5"], true);
    ASSERT_EQ(volumes.size(), 1u);
    VolumeDeviceRecord* whole = VolumeRecord(volumes[0]);
    EXPECT_EQ(whole->partitionId, -1);
    EXPECT_EQ(whole->fileSystemType, kFileSystemFAT32);
    EXPECT_STREQ(whole->volumeName, "WHOLE");
    EXPECT_STREQ(whole->displayName, "WHOLE");
    EXPECT_EQ(kvtest::BlkidValue(s_whole, 0, "LABEL"), "WHOLE");
    std::vector<IStorageDevice*> partitions = Fetch(lists, byName["loop5"], false);
    ASSERT_EQ(partitions.size(), 1u);
    EXPECT_EQ(PartitionRecord(partitions[0])->partitionIndex, -1);
    // The one partition covers the whole disk: 40 MiB / 512 = 81920 sectors.
    EXPECT_EQ(partitions[0]->GetSectorCount(), 81920u);
}

// Guards against matching the kernel's partitions to table entries by size alone: sdc2 would then
// also pass for entry 1, and that partition would be missing from the list.
TEST_F(EnumFakeSystemTest, PartitionOfTheSameSizeElsewhereGetsItsOwnWindow)
{
    CEnumDeviceEx lists(s_fake->root());
    ASSERT_EQ(lists.Init(), kResultOk);
    // The map is a temporary, but the disk pointer taken from it belongs to `lists` and outlives
    // it.
    std::vector<IStorageDevice*> volumes = Fetch(lists, DisksByName(lists)["sdc"], true);
    // The kernel's sdc2 first, then a window for partition 1, which has the same
    // size but lies elsewhere.
    ASSERT_EQ(volumes.size(), 2u);
    ASSERT_NE(dynamic_cast<CVolumeDevice*>(volumes[0]), nullptr);
    // No mount line names 8:34, so the name can only come from the label.
    EXPECT_STREQ(VolumeRecord(volumes[0])->displayName, "TWIN");
    ASSERT_NE(dynamic_cast<CPartitionVirtualVolumeDevice*>(volumes[1]), nullptr);
    EXPECT_EQ(VolumeRecord(volumes[1])->partitionId, 1);
    EXPECT_EQ(VolumeRecord(volumes[1])->firstSector, s_twinParts[0].start);
    EXPECT_EQ(VolumeRecord(volumes[1])->fileSystemType, kFileSystemUnknown);
}

// Walks through the contract of the three queries: refusal before Init() and after Uninit(),
// counting with a null array, copying into an array of a given capacity, and bad disk arguments.
TEST_F(EnumFakeSystemTest, CountThenFetchProtocol)
{
    CEnumDeviceEx lists(s_fake->root());
    IStorageDevice* array[8] = {};
    int32_t count = 8;
    // Before a build every query is refused.
    EXPECT_EQ(ResultReasonOf(lists.GetDisks(array, &count)), kReasonNotInitialised);
    // array[0] is null here, and yet the reason is the missing build and not the missing disk: the
    // state is checked before the arguments.
    EXPECT_EQ(ResultReasonOf(lists.GetVolumes(array[0], array, &count)), kReasonNotInitialised);
    EXPECT_EQ(ResultReasonOf(lists.Uninit()), kReasonNotInitialised);
    ASSERT_EQ(lists.Init(), kResultOk);

    auto byName = DisksByName(lists);
    IStorageDevice* sdb = byName["sdb"];
    // A real device of this very build, but a volume, so it tests that a disk argument is looked
    // for among the listed disks and not merely checked for null.
    IStorageDevice* notADisk = Fetch(lists, sdb, true)[0];
    const struct {
        const char* what;
        int op;  // 0 disks, 1 partitions, 2 volumes
        IStorageDevice* disk;
        bool nullArray;
        int32_t capacity;
        uint32_t reason;  // 0 success
        // On success this is the number of devices, so a capacity of 8 comes back as 4 for the
        // disks; on a refusal the caller's value stays, 3 for "disks: too small". Capacity 0 with
        // a real array differs by query: disks and partitions succeed and report 0, while volumes
        // refuse it as too small.
        int32_t countAfter;
    } cases[] = {
        {"disks: count", 0, nullptr, true, 0, 0, 4},
        {"disks: too small", 0, nullptr, false, 3, kReasonBufferTooSmall, 3},
        {"disks: exact", 0, nullptr, false, 4, 0, 4},
        {"disks: larger", 0, nullptr, false, 8, 0, 4},
        {"disks: capacity 0", 0, nullptr, false, 0, 0, 0},
        {"partitions: count", 1, sdb, true, 0, 0, 3},
        {"partitions: too small", 1, sdb, false, 2, kReasonBufferTooSmall, 2},
        {"partitions: capacity 0", 1, sdb, false, 0, 0, 0},
        {"partitions: null disk", 1, nullptr, false, 8, kReasonMissingData, 8},
        {"partitions: not a listed disk", 1, notADisk, false, 8, kReasonBadArgument, 8},
        {"volumes: count", 2, sdb, true, 0, 0, 3},
        {"volumes: exact", 2, sdb, false, 3, 0, 3},
        {"volumes: too small", 2, sdb, false, 2, kReasonBufferTooSmall, 2},
        {"volumes: capacity 0", 2, sdb, false, 0, kReasonBufferTooSmall, 0},
        {"volumes: null disk", 2, nullptr, false, 8, kReasonMissingData, 8},
        {"volumes: not a listed disk", 2, notADisk, false, 8, kReasonBadArgument, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Cleared anew for each case, so that a pointer copied by an earlier case cannot hide or
        // fake a copy in this one.
        IStorageDevice* out[8] = {};
        count = c.capacity;
        IStorageDevice** array = c.nullArray ? nullptr : out;
        ResultCode r = c.op == 0   ? lists.GetDisks(array, &count)
                       : c.op == 1 ? lists.GetPartitions(c.disk, array, &count)
                                   : lists.GetVolumes(c.disk, array, &count);
        if (c.reason == 0) {
            EXPECT_EQ(r, kResultOk);
        } else {
            EXPECT_TRUE(IsFailure(r));
            EXPECT_EQ(ResultModuleOf(r), kModuleEnum);
            EXPECT_EQ(ResultReasonOf(r), c.reason);
        }
        EXPECT_EQ(count, c.countAfter);
        if (c.reason != 0 || c.nullArray) {
            EXPECT_EQ(out[0], nullptr) << "nothing may be copied";
        }
    }
    EXPECT_TRUE(IsFailure(lists.GetDisks(array, nullptr)));

    // The window volumes are made once per build: two calls hand out the same objects.
    EXPECT_EQ(Fetch(lists, byName["loop4"], true), Fetch(lists, byName["loop4"], true));

    EXPECT_EQ(lists.Uninit(), kResultOk);
    count = 8;
    EXPECT_EQ(ResultReasonOf(lists.GetDisks(array, &count)), kReasonNotInitialised);
    // `sdb` comes from the build just released, so the refusal has to come before the pointer is
    // used.
    EXPECT_EQ(ResultReasonOf(lists.GetPartitions(sdb, array, &count)), kReasonNotInitialised);
}

// Takes a window, a volume and a partition from one build, retains them, releases and rebuilds the
// lists, and then reads through the retained devices. Retain() turns a plain pointer from the
// lists into shared ownership of the same object.
TEST_F(EnumFakeSystemTest, RebuildKeepsRetainedDevicesAlive)
{
    CEnumDeviceEx lists(s_fake->root());
    ASSERT_EQ(lists.Init(), kResultOk);
    auto byName = DisksByName(lists);
    // Index 1 is the second partition, index 0 the first; the reads at the end use the matching
    // entries of s_mbrParts.
    IStorageDevice* window = Fetch(lists, byName["loop4"], true)[1];
    IStorageDevice* volume = Fetch(lists, byName["sdb"], true)[0];
    IStorageDevice* partition = Fetch(lists, byName["sdb"], false)[1];
    // A scan and the results of the previous scan keep their devices.
    std::shared_ptr<IStorageDevice> keptWindow = lists.Retain(window);
    std::shared_ptr<IStorageDevice> keptVolume = lists.Retain(volume);
    std::shared_ptr<IStorageDevice> keptPartition = lists.Retain(partition);
    ASSERT_EQ(keptWindow.get(), window);
    ASSERT_EQ(keptVolume.get(), volume);
    ASSERT_EQ(keptPartition.get(), partition);
    EXPECT_EQ(lists.Retain(nullptr), nullptr);

    // Release and build again, twice (the second Init without an Uninit).
    ASSERT_EQ(lists.Uninit(), kResultOk);
    // The window itself still lives through keptWindow, but Retain() knows only the devices of the
    // current build, and there is none now.
    EXPECT_EQ(lists.Retain(window), nullptr);
    ASSERT_EQ(lists.Init(), kResultOk);
    ASSERT_EQ(lists.Init(), kResultOk);
    // Init() on lists that are already built replaces the old build: four disks, not eight.
    EXPECT_EQ(DisksByName(lists).size(), 4u);

    // The retained window and partition still read through their disk, which the
    // lists no longer hold.
    EXPECT_EQ(ReadFirstSector(keptWindow.get()), ImageBytes(s_mbr, s_mbrParts[1].start * 512, 512));
    EXPECT_EQ(ReadFirstSector(keptPartition.get()), ImageBytes(s_mbr, s_mbrParts[1].start * 512, 512));
    EXPECT_EQ(ReadFirstSector(keptVolume.get()), ImageBytes(s_mbr, s_mbrParts[0].start * 512, 512));
    // Goes from the window's record to its disk, so retaining a window has to keep that disk alive
    // as well.
    EXPECT_STREQ(DiskRecord(VolumeRecord(keptWindow.get())->diskDevice)->bsdName, "loop4");
}

// A device that stopped answering (a stick whose firmware hung, an image on a share that hangs) is
// asked once by the listing, which lists every other device as ever and ends; the next listing
// asks it nothing more while that read still waits.
TEST_F(EnumFakeSystemTest, ADeviceThatDoesNotAnswerHoldsUpNeitherTheListNorTheNextOne)
{
    HangingNode device(s_fake->root() + "/dev/loop5");
    // The timeout is set through a free function and not on `lists`, so the old value is kept and
    // put back at the end for the tests that follow.
    const std::chrono::milliseconds timeout = GetDeviceReadTimeout();
    SetDeviceReadTimeout(std::chrono::milliseconds(200));

    CEnumDeviceEx lists(s_fake->root());
    for (int listing = 0; listing < 2; ++listing) {
        SCOPED_TRACE(listing == 0 ? "first listing" : "the listing after it");
        // Run on another thread so that the test can give up waiting; a listing that hangs would
        // otherwise hang the test itself.
        auto built = std::async(std::launch::async, [&] { return lists.Init(); });
        if (built.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
            // Needed before FAIL returns: the destructor of a future from std::async waits for its
            // task, and a listing stuck on the hung read would never end.
            device.LetGo();
            FAIL() << "the listing waited for the device that does not answer";
        }
        ASSERT_EQ(built.get(), kResultOk);
        auto byName = DisksByName(lists);
        ASSERT_EQ(byName.size(), 4u);
        EXPECT_EQ(DiskRecord(byName["loop4"])->partitionScheme, kPartitionSchemeMBR);
        EXPECT_EQ(Fetch(lists, byName["loop4"], false).size(), 3u);
        EXPECT_EQ(Fetch(lists, byName["sdb"], true).size(), 3u);
        // The size is still known because it stands in sysfs, which can be read without asking the
        // device.
        EXPECT_EQ(DiskRecord(byName["loop5"])->sectorCount, 81920u);
        EXPECT_FALSE(lists.IsAnswering(byName["loop5"]));
        EXPECT_TRUE(lists.IsAnswering(byName["loop4"]));
    }
    // One read over both listings: the second must not have asked the device again.
    EXPECT_EQ(device.Asked(), 1);
    device.LetGo();
    // The read given up on comes back before the primitive goes.
    const int fd = ::open((s_fake->root() + "/dev/loop5").c_str(), O_RDONLY | O_CLOEXEC);
    // Waits at most 500 * 10 ms = 5 seconds, and ends as soon as no read is outstanding.
    for (int i = 0; i < 500 && HasUnansweredReads(fd); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ::close(fd);
    SetDeviceReadTimeout(timeout);
}

// A disk whose look waits longer than the listing waits for the looks (a read that hangs in the
// kernel, its opening behind another program's hung read) costs the listing that wait only: the
// listing ends while the read still waits, lists every other disk whole and that one by its name and
// size as not answering; the next listing asks it nothing while the look lasts. Once it answers, the
// lists are told, once, and the listing after that lists it whole.
TEST_F(EnumFakeSystemTest, ListingGoesOnWithoutADiskStillBeingLookedAt)
{
    HangingNode device(s_fake->root() + "/dev/loop4");
    // Atomic because the callback may run on another thread, and declared before `lists` so that
    // it is destroyed after them, as the callback holds a reference to it.
    std::atomic<int> told{0};
    CEnumDeviceEx lists(s_fake->root());
    // Shortens the wait for the looks to 300 ms. The read timeout is left as it is here, so what
    // ends the listing is this wait.
    lists.SetAnswerWaitForTesting(std::chrono::milliseconds(300));
    lists.SetLateAnswerCallback([&told] { told.fetch_add(1); });
    for (int listing = 0; listing < 2; ++listing) {
        SCOPED_TRACE(listing == 0 ? "first listing" : "the listing after it");
        auto built = std::async(std::launch::async, [&] { return lists.Init(); });
        if (built.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            // As in the test before, the read has to be let go first, or the future's destructor
            // would wait for the stuck listing.
            device.LetGo();
            FAIL() << "the listing waited for the disk that does not answer";
        }
        ASSERT_EQ(built.get(), kResultOk);
        auto byName = DisksByName(lists);
        ASSERT_EQ(byName.size(), 4u);
        // Holds in the second round as well: the look begun by the first listing still lasts, and
        // no second read is sent.
        ASSERT_EQ(device.Asked(), 1) << "the read still waits";
        EXPECT_FALSE(lists.IsAnswering(byName["loop4"]));
        EXPECT_EQ(DiskRecord(byName["loop4"])->sectorCount, 131072u);
        // An unanswered disk has neither partitions nor volumes, and both queries still succeed
        // with a count of 0.
        EXPECT_TRUE(Fetch(lists, byName["loop4"], true).empty());
        EXPECT_TRUE(Fetch(lists, byName["loop4"], false).empty());
        EXPECT_TRUE(lists.IsAnswering(byName["sdb"]));
        EXPECT_EQ(Fetch(lists, byName["sdb"], true).size(), 3u);
        EXPECT_EQ(DiskRecord(byName["loop5"])->sectorCount, 81920u);
    }
    EXPECT_EQ(told.load(), 0);
    device.LetGo();
    // The answer comes in on its own time after LetGo(), so the test polls for it, for at most
    // 1000 * 10 ms = 10 seconds.
    for (int i = 0; i < 1000 && told.load() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(told.load(), 1);
    ASSERT_EQ(lists.Init(), kResultOk);
    auto byName = DisksByName(lists);
    EXPECT_TRUE(lists.IsAnswering(byName["loop4"]));
    EXPECT_EQ(DiskRecord(byName["loop4"])->partitionScheme, kPartitionSchemeMBR);
    EXPECT_EQ(Fetch(lists, byName["loop4"], false).size(), 3u);
    // Still one: a listing in which every disk answers in time does not call back.
    EXPECT_EQ(told.load(), 1);
}

// Every disk is looked at on a thread of its own, all at once: disks of every file system the list
// names (FAT32 whole and in a GPT partition, exFAT, NTFS) are named and typed as blkid names them,
// listing after listing. Under ThreadSanitizer (scripts/tsan-bridge) this is the check that the
// recognisers and table readers share nothing a look at another disk writes.
TEST(EnumParallelLooksTest, DisksOfEveryKindLookedAtTogetherAreNamedAsBlkidNamesThem)
{
    // Asked for one by one, since this test stands outside the fixture and its SetUp().
    for (const char* tool : {"mkfs.vfat", "mkfs.exfat", "mkntfs", "sfdisk", "blkid"}) KV_REQUIRE_TOOL(tool);
    kvtest::TempDir images;
    const struct {
        const char* name;
        const char* label;
        FileSystemType kind;
        uint64_t start;  // sectors: where blkid finds the volume
    } disks[] = {
        {"fat32", "PFAT", kFileSystemFAT32, 0},
        {"exfat", "PEXFAT", kFileSystemEXFAT, 0},
        {"ntfs", "PNTFS", kFileSystemNTFS, 0},
        {"gpt", "PGPT", kFileSystemFAT32, 2048},
    };
    const uint64_t bytes = 40ull << 20;
    for (const auto& d : disks) {
        const std::string path = images.File(std::string(d.name) + ".img");
        ASSERT_TRUE(kvtest::MakeSparseFile(path, bytes));
        std::vector<std::string> make;
        // One of these branches fills `make` for each disk. The GPT disk is of the FAT32 kind too,
        // and only the test for start 0 keeps it out of the whole-disk command.
        if (d.kind == kFileSystemEXFAT) make = {"mkfs.exfat", "-L", d.label, path};
        if (d.kind == kFileSystemNTFS) make = {"mkntfs", "-F", "-Q", "-q", "-L", d.label, path};
        if (d.kind == kFileSystemFAT32 && d.start == 0) make = {"mkfs.vfat", "-F", "32", "-n", d.label, path};
        if (d.start != 0) {
            // The partition ends at sector 2048 + 75776 = 77824 of 81920, which leaves room for
            // the second copy of the GPT at the end of the disk.
            ASSERT_TRUE(kvtest::Sfdisk(
                path, "label: gpt\nstart=2048, size=75776, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\n"));
            // mkfs.vfat takes the offset in sectors but the size in blocks of 1024 bytes, so 75776
            // sectors become 37888 blocks.
            make = {"mkfs.vfat", "--offset=2048", "-F", "32", "-n", d.label, path, std::to_string(75776 / 2)};
        }
        const kvtest::CommandResult made = kvtest::Run(make);
        ASSERT_EQ(made.status, 0) << make[0] << ": " << made.errors;
        // Makes sure that the image carries its label before the listing is judged by it.
        ASSERT_EQ(kvtest::BlkidValue(path, d.start * 512, "LABEL"), d.label);
    }
    kvtest::FakeSystemRoot fake;
    // Numbers the disks loop1 to loop4 in the order of the table above; the checks below pair them
    // up again by index.
    uint32_t minor = 1;
    for (const auto& d : disks) {
        const std::string name = "loop" + std::to_string(minor);
        const std::string path = images.File(std::string(d.name) + ".img");
        fake.AddDisk(
            {.name = name, .major = 7, .minor = minor, .sectors512 = bytes / 512, .backingFile = path});
        ASSERT_TRUE(fake.AddNode(name, path, 0, bytes));
        ++minor;
    }
    CEnumDeviceEx lists(fake.root());
    // The same object is built three times without Uninit() in between, so each round starts all
    // the looks anew.
    for (int listing = 0; listing < 3; ++listing) {
        SCOPED_TRACE(listing);
        ASSERT_EQ(lists.Init(), kResultOk);
        int32_t count = 0;
        ASSERT_EQ(lists.GetDisks(nullptr, &count), kResultOk);
        std::vector<IStorageDevice*> found(static_cast<size_t>(count));
        ASSERT_EQ(lists.GetDisks(found.data(), &count), kResultOk);
        // Has to be fatal: the loop below uses the index of a found disk to pick its expected row.
        ASSERT_EQ(found.size(), std::size(disks));
        for (size_t i = 0; i < found.size(); ++i) {
            SCOPED_TRACE(disks[i].name);
            EXPECT_TRUE(lists.IsAnswering(found[i]));
            const std::vector<IStorageDevice*> volumes = Fetch(lists, found[i], true);
            // One volume in each case: the whole disk for the first three, the single partition
            // for the GPT disk.
            ASSERT_EQ(volumes.size(), 1u);
            EXPECT_EQ(VolumeRecord(volumes[0])->fileSystemType, disks[i].kind);
            EXPECT_STREQ(VolumeRecord(volumes[0])->volumeName, disks[i].label);
        }
    }
}

// A root without any disk makes Init() fail, and the lists then count as never built: queries and
// Uninit() are refused with the same reason as before a first Init().
TEST(EnumDeviceListsTest, NoDiskFound)
{
    kvtest::FakeSystemRoot empty;
    CEnumDeviceEx lists(empty.root());
    ResultCode r = lists.Init();
    EXPECT_EQ(ResultModuleOf(r), kModuleEnum);
    EXPECT_EQ(ResultReasonOf(r), kReasonFailed);
    int32_t count = 0;
    EXPECT_EQ(ResultReasonOf(lists.GetDisks(nullptr, &count)), kReasonNotInitialised);
    EXPECT_EQ(ResultReasonOf(lists.Uninit()), kReasonNotInitialised);
}

}  // namespace
