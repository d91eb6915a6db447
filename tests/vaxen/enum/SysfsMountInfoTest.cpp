// The kernel-facing readers: sysfs block entries over a fake tree, the bus type
// from device paths, and the mountinfo parser over sample text.

#include <gtest/gtest.h>

#include <algorithm>

#include "devices/DeviceRecords.h"
#include "enum/MountInfo.h"
#include "enum/SysfsBlock.h"
#include "vaxen/enum/FakeSystemRoot.h"

// The fake disks are written with designated initialisers that name only what matters.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

// Checks three readers of kernel text: block device entries built in a fake sysfs tree, bus types
// taken from device path strings, and mount lines given as sample text. The block tests first fill
// a FakeSystemRoot, then pass its root to the readers, so the disks must be added before the read.
// The listed records go through IsListableDisk and BusTypeFromDevicePath, which work from the
// record or path alone. The mount tests parse text into entries and then look up a mount by major
// and minor number. The lookup helper here returns a pointer into the caller's vector, or null, so
// the vector must outlive the pointer and stay unchanged.
const SysfsBlockDevice* Find(const std::vector<SysfsBlockDevice>& devices, const std::string& name)
{
    auto it = std::find_if(devices.begin(), devices.end(), [&](const auto& d) { return d.name == name; });
    return it == devices.end() ? nullptr : &*it;
}

constexpr uint64_t kMiB512 = 2048;  // 512-byte sectors per MiB

TEST(SysfsBlockTest, ReadsEntriesAndDecidesWhichDisksAreListed)
{
    kvtest::FakeSystemRoot fake;
    const std::string ata = "devices/pci0000:00/0000:00:1f.2/ata1/host0/target0:0:0/0:0:0:0/block";
    fake.AddDisk({.name = "sda",
                  .busFolder = ata,
                  .major = 8,
                  .minor = 0,
                  .sectors512 = 1024 * kMiB512,
                  .scsiType = 0,
                  .vendor = "ATA",
                  .model = "Samsung SSD"});
    fake.AddPartition({.disk = "sda",
                       .name = "sda1",
                       .number = 1,
                       .major = 8,
                       .minor = 1,
                       .start512 = 2048,
                       .sectors512 = 100 * kMiB512});
    fake.AddPartition({.disk = "sda",
                       .name = "sda5",
                       .number = 5,
                       .major = 8,
                       .minor = 5,
                       .start512 = 300000,
                       .sectors512 = 200 * kMiB512});
    const std::string nvme = "devices/pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0";
    // The size stays in 512-byte units even though the logical block is 4096 bytes: 4096 * 2048
    // sectors make 4 GiB. Scaling by the logical block size would give eight times that.
    fake.AddDisk({.name = "nvme0n1",
                  .busFolder = nvme,
                  .major = 259,
                  .minor = 0,
                  .sectors512 = 4096 * kMiB512,
                  .logicalBlockSize = 4096,
                  .model = "NVMe disk"});
    fake.AddPartition({.disk = "nvme0n1",
                       .name = "nvme0n1p1",
                       .number = 1,
                       .major = 259,
                       .minor = 1,
                       .start512 = 2048,
                       .sectors512 = 512 * kMiB512});
    fake.AddDisk({.name = "loop0",
                  .major = 7,
                  .minor = 0,
                  .sectors512 = 8 * kMiB512,
                  .readOnly = true,
                  .backingFile = "/srv/images/card.img"});
    fake.AddDisk({.name = "loop1", .major = 7, .minor = 1, .sectors512 = 8 * kMiB512 - 1});  // one short
    fake.AddDisk({.name = "loop7", .major = 7, .minor = 7, .sectors512 = 0});                // not attached
    fake.AddDisk({.name = "sr0", .major = 11, .minor = 0, .sectors512 = 700 * kMiB512, .removable = true});
    fake.AddDisk({.name = "cdrom", .major = 11, .minor = 1, .sectors512 = 700 * kMiB512, .scsiType = 5});
    fake.AddDisk({.name = "zram0", .major = 252, .minor = 0, .sectors512 = 1024 * kMiB512});
    fake.AddDisk({.name = "ram0", .major = 1, .minor = 0, .sectors512 = 16 * kMiB512});

    std::vector<SysfsBlockDevice> devices = ReadSysfsBlockDevices(fake.root());
    // The reader itself filters nothing: five sd and nvme entries plus seven others make 12, with
    // partitions and the empty loop7 among them. Choosing what to show is left to IsListableDisk.
    ASSERT_EQ(devices.size(), 12u);
    ASSERT_TRUE(std::is_sorted(devices.begin(), devices.end(),
                               [](const auto& a, const auto& b) { return a.name < b.name; }));

    const SysfsBlockDevice* sda = Find(devices, "sda");
    ASSERT_NE(sda, nullptr);
    EXPECT_FALSE(sda->isPartition);
    EXPECT_EQ(sda->major, 8u);
    // 1024 * 2048 = 2097152 sectors of 512 bytes, which is 1073741824 bytes, or 1024 << 20.
    EXPECT_EQ(sda->SizeBytes(), 1024ull << 20);
    EXPECT_EQ(sda->model, "ATA Samsung SSD");
    // The path begins with /sys/ and not with the root the entry was read from, so the bus rules
    // see the same form of path under a fake root as on a real system.
    EXPECT_EQ(sda->devicePath, "/sys/" + ata + "/sda");
    EXPECT_EQ(BusTypeFromDevicePath(sda->devicePath), kDiskBusSATA);

    const SysfsBlockDevice* sda5 = Find(devices, "sda5");
    ASSERT_NE(sda5, nullptr);
    EXPECT_TRUE(sda5->isPartition);
    EXPECT_EQ(sda5->parentName, "sda");
    EXPECT_EQ(sda5->partitionNumber, 5u);
    EXPECT_EQ(sda5->start512, 300000u);
    EXPECT_EQ(sda5->minor, 5u);

    // A partition takes its disk's logical block size.
    const SysfsBlockDevice* p1 = Find(devices, "nvme0n1p1");
    ASSERT_NE(p1, nullptr);
    EXPECT_EQ(p1->logicalBlockSize, 4096u);
    EXPECT_EQ(p1->parentName, "nvme0n1");
    EXPECT_EQ(BusTypeFromDevicePath(p1->devicePath), kDiskBusOther);

    const SysfsBlockDevice* loop0 = Find(devices, "loop0");
    ASSERT_NE(loop0, nullptr);
    EXPECT_TRUE(loop0->readOnly);
    // A loop disk has no vendor or model here, so its title is the last part of the backing file's
    // path: /srv/images/card.img gives card.img.
    EXPECT_EQ(loop0->model, "card.img");
    EXPECT_EQ(BusTypeFromDevicePath(loop0->devicePath), kDiskBusVirtual);

    std::vector<std::string> listed;
    for (const auto& device : devices) {
        if (IsListableDisk(device)) listed.push_back(device.name);
    }
    // Partitions are left out, as are loop1 at 16383 sectors and the empty loop7. The optical
    // drives, zram0 and ram0 are above the size limit, so something other than size has to exclude
    // them. sr0 sets no SCSI type and cdrom lacks the sr name, so neither of those signs would
    // catch both. The order follows the sorted device list.
    EXPECT_EQ(listed, (std::vector<std::string>{"loop0", "nvme0n1", "sda"}));

    SysfsBlockDevice one;
    // Reading a single device reports failure through its result, both for a name that climbs out
    // of the folder and for a disk that was not added.
    EXPECT_FALSE(ReadSysfsBlockDevice("../sda", &one, fake.root()));
    EXPECT_FALSE(ReadSysfsBlockDevice("sdz", &one, fake.root()));
}

// What a disk row is titled: vendor and model as the kernel gives them, never a bus id.
TEST(SysfsBlockTest, DiskNamesPeopleCanTellApart)
{
    const struct {
        std::string name, vendor, model, expected;
    } cases[] = {
        {"sda", "ATA", "Samsung SSD", "ATA Samsung SSD"},
        {"sdb", "SanDisk", "SanDisk Cruzer", "SanDisk Cruzer"},  // the model already names the vendor
        {"sdc", "Kingston", "", "Kingston"},
        {"vda", "0x1af4", "", ""},  // virtio: a PCI id, no model; the disk's row takes the kernel name
        {"vdb", "0x1AF4", "0x0002", ""},
    };
    kvtest::FakeSystemRoot fake;
    uint32_t minor = 0;
    for (const auto& c : cases) {
        // The running minor gives the fake disks distinct device numbers, 8:0 to 8:4.
        fake.AddDisk({.name = c.name,
                      .major = 8,
                      .minor = minor++,
                      .sectors512 = 64 * kMiB512,
                      .vendor = c.vendor,
                      .model = c.model});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SysfsBlockDevice device;
        // Reads by name through the single-device call, so the title rules are checked there and
        // not just in the full listing.
        ASSERT_TRUE(ReadSysfsBlockDevice(c.name, &device, fake.root()));
        EXPECT_EQ(device.model, c.expected);
    }
}

TEST(SysfsBlockTest, ExactlyEightMiBIsListed)
{
    SysfsBlockDevice device;
    device.name = "loop2";
    device.sectors512 = 8 * kMiB512;
    EXPECT_TRUE(IsListableDisk(device));
    device.sectors512 = 8 * kMiB512 - 1;
    EXPECT_FALSE(IsListableDisk(device));
    // Times 512 this wraps to 2^64 - 512, which still looks far larger than 8 MiB. A minimum check
    // on the byte count alone would accept it, so the overflow has to be caught separately.
    device.sectors512 = ~uint64_t{0};  // a size that overflows in bytes is not a disk
    EXPECT_FALSE(IsListableDisk(device));
}

TEST(SysfsBlockTest, BusTypeFromDevicePath)
{
    // Order matters, because the USB and ATA paths also hold host and target folders: usb or ata
    // must win before those mean SCSI. A partition's path gives its disk's bus. Being under
    // virtual/block is not enough for the virtual bus, as dm-0 shows. The path with data, hosting
    // and loopy guards against matching mere pieces of names: "data" contains "ata", and "hosting"
    // starts with "host".
    const struct {
        const char* path;
        uint32_t bus;
    } cases[] = {
        {"/sys/devices/pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host4/target4:0:0/4:0:0:0/block/sdb",
         kDiskBusUSB},
        {"/sys/devices/pci0000:00/0000:00:1f.2/ata3/host2/target2:0:0/2:0:0:0/block/sda", kDiskBusSATA},
        {"/sys/devices/pci0000:00/0000:00:1f.2/ata3/host2/target2:0:0/2:0:0:0/block/sda/sda2", kDiskBusSATA},
        {"/sys/devices/pci0000:00/0000:00:05.0/virtio2/host0/target0:0:0/0:0:0:0/block/sdc", kDiskBusSCSI},
        {"/sys/devices/virtual/block/loop3", kDiskBusVirtual},
        {"/sys/devices/virtual/block/loop3/loop3p1", kDiskBusVirtual},
        {"/sys/devices/pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0/nvme0n1", kDiskBusOther},
        {"/sys/devices/pci0000:00/0000:00:04.0/virtio1/block/vda", kDiskBusOther},
        {"/sys/devices/virtual/block/dm-0", kDiskBusOther},
        {"/sys/devices/platform/data/hosting/loopy", kDiskBusOther},
        {"", kDiskBusOther},
    };
    for (const auto& c : cases) EXPECT_EQ(BusTypeFromDevicePath(c.path), c.bus) << c.path;
}

TEST(MountInfoTest, ParsesSampleText)
{
    // Zero, one or two optional fields stand before the "-", so the file system type must be found
    // from that separator and not by counting columns. The last line has no newline and must still
    // be parsed.
    const std::string sample =
        "22 27 0:21 / /sys rw,relatime - sysfs sysfs rw\n"
        "27 1 254:0 / / rw,relatime shared:1 - ext4 /dev/vda rw\n"
        "90 27 7:3 / /media/My\\040Card\\134x rw,nosuid master:3 shared:9 - vfat /dev/loop3 rw\n"
        "91 27 7:3 /photos /srv/bind rw - vfat /dev/loop3 rw\n"
        "92 27 259:1 /sub /mnt/sub rw - ext4 /dev/nvme0n1p1 rw\n"
        "93 27 259:1 / /mnt/whole\\012line rw - ext4 /dev/nvme0n1p1 rw\n"
        "garbage line\n"
        "94 27 x:1 / /bad rw - ext4 /dev/bad rw\n"
        "95 27 8:1 / /no-separator rw ext4 /dev/sda1 rw\n"
        "96 27 8:2 / /tail\\04 rw - ext4 /dev/sda2 rw";
    std::vector<MountInfoEntry> entries = ParseMountInfo(sample);
    // Ten lines less three: the garbage line, the one whose major is "x", and the one without a
    // separator. A bad line is skipped without ending the parse, so the later /tail line becomes
    // entries[6].
    ASSERT_EQ(entries.size(), 7u);
    EXPECT_EQ(entries[1].mountPoint, "/");
    EXPECT_EQ(entries[1].fsType, "ext4");
    EXPECT_EQ(entries[1].source, "/dev/vda");
    // Escapes are three octal digits: \040 is 32, a space, and \134 is 92, a backslash. The
    // doubled backslashes in the sample are only C++ quoting.
    EXPECT_EQ(entries[2].mountPoint, "/media/My Card\\x");
    EXPECT_EQ(entries[2].fsType, "vfat");
    EXPECT_EQ(entries[6].mountPoint, "/tail\\04");  // a cut escape stays as it is

    // A whole mount has "/" as its fourth field. 7:3 has one at entries[2], ahead of the /photos
    // bind mount, while 259:1 has /sub at entries[4] and its whole mount only at entries[5], so
    // taking the first match would fail there.
    const struct {
        uint32_t major, minor;
        const char* mountPoint;  // null: not mounted
    } cases[] = {
        {7, 3, "/media/My Card\\x"},   // the first whole mount, not the bind mount after it
        {259, 1, "/mnt/whole\nline"},  // a whole mount wins over an earlier sub-folder mount
        {254, 0, "/"},
        {8, 1, nullptr},  // its line had no "-" separator
        {7, 4, nullptr},
    };
    for (const auto& c : cases) {
        const MountInfoEntry* entry = FindMountOfDevice(entries, c.major, c.minor);
        if (c.mountPoint == nullptr) {
            EXPECT_EQ(entry, nullptr) << c.major << ":" << c.minor;
        } else {
            // Has to be an ASSERT, since the next line dereferences the entry.
            ASSERT_NE(entry, nullptr) << c.major << ":" << c.minor;
            EXPECT_EQ(entry->mountPoint, c.mountPoint);
        }
    }
    // Only the sub-folder mount of a device: it is still mounted.
    std::vector<MountInfoEntry> only = ParseMountInfo("92 27 259:1 /sub /mnt/sub rw - ext4 /dev/x rw\n");
    ASSERT_NE(FindMountOfDevice(only, 259, 1), nullptr);
}

TEST(MountInfoTest, ReadsTheRunningSystem)
{
    // Uses the real mount table of the test process, so only what holds on a running Linux system
    // is checked: some entries, one of them mounted at "/".
    std::vector<MountInfoEntry> entries = ReadMountInfo("/");
    ASSERT_FALSE(entries.empty());
    EXPECT_TRUE(
        std::any_of(entries.begin(), entries.end(), [](const auto& e) { return e.mountPoint == "/"; }));
    kvtest::TempDir empty;
    // A root without a mount table gives an empty list, the same result as a table with no usable
    // lines. The slash is added so that the root ends in one, like "/" above.
    EXPECT_TRUE(ReadMountInfo(empty.path() + "/").empty());
}

}  // namespace
