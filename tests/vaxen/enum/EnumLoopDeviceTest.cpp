// The device lists over the running system: images made with the real tools and
// attached as loop devices, compared with lsblk, blkid, mmls and fsapfsinfo.
// Other tests may attach loop devices at the same time, so only the devices made
// here are looked at, found by their kernel names.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "devices/CPartitionVirtualVolumeDevice.h"
#include "devices/CVolumeDevice.h"
#include "devices/IStorageDeviceData.h"
#include "enum/CEnumDeviceEx.h"
#include "enum/SysfsBlock.h"
#include "partitions/PartitionTableRecords.h"
#include "vaxen/enum/EnumTestImages.h"

namespace {

using kvtest::ImagePartition;

constexpr const char* kApfsTypeGuid = "7C3457EF-0000-11AA-AA11-00306543ECAC";

// A device's record when its holder is of that kind, else null.
constexpr auto* DiskRecord = &DeviceRecordOf<IDiskDeviceData>;
constexpr auto* VolumeRecord = &DeviceRecordOf<IVolumeDeviceData>;

std::string Trimmed(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    size_t start = text.find_first_not_of(' ');
    return start == std::string::npos ? std::string() : text.substr(start);
}

// A loop device that may be written to (to format a partition in place).
class WritableLoop {
public:
    WritableLoop(const std::string& image, uint64_t offset, uint64_t size)
    {
        m_device = kvtest::AttachLoop(
            image, {"--offset", std::to_string(offset), "--sizelimit", std::to_string(size)});
    }
    ~WritableLoop()
    {
        if (!m_device.empty()) kvtest::Run({"losetup", "-d", m_device});
    }
    const std::string& device() const { return m_device; }

private:
    std::string m_device;
};

struct Lists {
    CEnumDeviceEx lists{"/"};
    std::map<std::string, IStorageDevice*> disks;

    bool Build()
    {
        if (IsFailure(lists.Init())) return false;
        int32_t count = 0;
        lists.GetDisks(nullptr, &count);
        std::vector<IStorageDevice*> all(static_cast<size_t>(count));
        if (IsFailure(lists.GetDisks(all.data(), &count))) return false;
        for (IStorageDevice* disk : all) disks[DiskRecord(disk)->bsdName] = disk;
        return true;
    }
    std::vector<IStorageDevice*> Volumes(IStorageDevice* disk)
    {
        int32_t count = 0;
        EXPECT_EQ(lists.GetVolumes(disk, nullptr, &count), kResultOk);
        std::vector<IStorageDevice*> volumes(static_cast<size_t>(count));
        EXPECT_EQ(lists.GetVolumes(disk, volumes.data(), &count), kResultOk);
        return volumes;
    }
};

class EnumLoopDeviceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        KV_REQUIRE_ROOT();
        for (const char* tool :
             {"losetup", "mkfs.vfat", "sfdisk", "sgdisk", "mkapfs", "mmls", "blkid", "lsblk", "fsapfsinfo"}) {
            KV_REQUIRE_TOOL(tool);
        }
    }
    kvtest::TempDir m_dir;
};

TEST_F(EnumLoopDeviceTest, AttachedImagesAreListedAsTheToolsSeeThem)
{
    // A whole-disk FAT32 volume, an MBR disk, a GPT disk with FAT32 and APFS
    // partitions, and a 7 MiB image.
    const std::string whole = m_dir.File("whole.img");
    ASSERT_TRUE(kvtest::MakeWholeFatDisk(whole, 40ull << 20, "KVWHOLE"));
    const std::string mbr = m_dir.File("mbr.img");
    std::vector<ImagePartition> mbrParts;
    ASSERT_TRUE(kvtest::MakeMbrFatDisk(mbr, &mbrParts));

    const std::string gpt = m_dir.File("gpt.img");
    const std::vector<ImagePartition> gptParts = {{2048, 81920}, {83968, 1310720}, {1394688, 32768}};
    ASSERT_TRUE(kvtest::MakeSparseFile(gpt, 700ull << 20));
    kvtest::RunOrFail({"sgdisk", "-n", "1:2048:+40M", "-t", "1:0700", "-n", "2:83968:+640M", "-t",
                       std::string("2:") + kApfsTypeGuid, "-n", "3:1394688:+16M", "-t",
                       std::string("3:") + kApfsTypeGuid, gpt});
    kvtest::RunOrFail({"mkfs.vfat", "--offset=2048", "-F", "32", "-n", "KVGPTFAT", gpt, "40960"});
    {
        WritableLoop apfs(gpt, gptParts[1].start * 512, gptParts[1].sectors * 512);
        ASSERT_FALSE(apfs.device().empty());
        kvtest::RunOrFail({"mkapfs", "-L", "KvMade", apfs.device()});
    }
    // The APFS sample goes into the third partition.
    {
        std::vector<uint8_t> bytes = kvtest::ReadFileBytes(kvtest::Sample("apfs.raw"));
        ASSERT_FALSE(bytes.empty());
        ASSERT_LE(bytes.size(), gptParts[2].sectors * 512);
        ASSERT_TRUE(kvtest::PatchFile(gpt, gptParts[2].start * 512, bytes));
    }
    const std::string tiny = m_dir.File("tiny.img");
    ASSERT_TRUE(kvtest::MakeFatImage(tiny, 7ull << 20, 12, "TINY"));

    kvtest::LoopDevice wholeLoop(whole), mbrLoop(mbr), gptLoop(gpt), tinyLoop(tiny);
    ASSERT_TRUE(wholeLoop.ok() && mbrLoop.ok() && gptLoop.ok() && tinyLoop.ok());
    // A free loop device: nothing attached, size 0.
    const std::string freeLoop = Trimmed(kvtest::Run({"losetup", "--find"}).output);

    Lists lists;
    ASSERT_TRUE(lists.Build());
    EXPECT_EQ(lists.disks.count(tinyLoop.kernelName()), 0u) << "a 7 MiB disk is not listed";
    SysfsBlockDevice freeEntry;
    if (!freeLoop.empty() && ReadSysfsBlockDevice(freeLoop.substr(5), &freeEntry) &&
        freeEntry.sectors512 == 0) {
        EXPECT_EQ(lists.disks.count(freeEntry.name), 0u) << "an unattached loop device is not listed";
    }

    // Disk sizes as lsblk reports them; every loop disk is an attached image.
    for (const kvtest::LoopDevice* loop : {&wholeLoop, &mbrLoop, &gptLoop}) {
        SCOPED_TRACE(loop->device());
        ASSERT_EQ(lists.disks.count(loop->kernelName()), 1u);
        IStorageDevice* disk = lists.disks[loop->kernelName()];
        const uint64_t bytes = std::stoull(
            Trimmed(kvtest::RunOrFail({"lsblk", "-b", "-d", "-n", "-o", "SIZE", loop->device()})));
        EXPECT_EQ(disk->GetSectorCount() * disk->GetSectorSize(), bytes);
        EXPECT_EQ(DiskRecord(disk)->busType, kDiskBusVirtual);
        EXPECT_EQ(DiskRecord(disk)->writable, 0u) << "attached read-only";
    }

    // The whole-disk volume is the loop device itself.
    {
        IStorageDevice* disk = lists.disks[wholeLoop.kernelName()];
        EXPECT_EQ(DiskRecord(disk)->partitionScheme, kPartitionSchemeNone);
        std::vector<IStorageDevice*> volumes = lists.Volumes(disk);
        ASSERT_EQ(volumes.size(), 1u);
        ASSERT_NE(dynamic_cast<CVolumeDevice*>(volumes[0]), nullptr);
        VolumeDeviceRecord* record = VolumeRecord(volumes[0]);
        EXPECT_EQ(record->fileSystemType, kFileSystemFAT32);
        EXPECT_EQ(std::string(record->volumeName), kvtest::BlkidValue(wholeLoop.device(), 0, "LABEL"));
        EXPECT_STREQ(record->displayName, "KVWHOLE");
        EXPECT_EQ(std::string(record->bsdName), wholeLoop.kernelName());
        EXPECT_EQ(record->partitionId, -1);
    }

    // Partitioned disks: the kernel splits out nothing, so every partition is a
    // window volume; places from mmls, labels from blkid, APFS names from fsapfsinfo.
    struct Expected {
        FileSystemType kind;
        std::string name;
    };
    const struct {
        const kvtest::LoopDevice* loop;
        PartitionScheme scheme;
        std::vector<Expected> volumes;
    } disks[] = {
        {&mbrLoop,
         kPartitionSchemeMBR,
         {{kFileSystemFAT16, "ALPHA"}, {kFileSystemFAT32, "BETA"}, {kFileSystemUnknown, ""}}},
        {&gptLoop,
         kPartitionSchemeGPT,
         {{kFileSystemFAT32, "KVGPTFAT"}, {kFileSystemAPFS, "KvMade"}, {kFileSystemAPFS, "apfs_test"}}},
    };
    for (const auto& d : disks) {
        SCOPED_TRACE(d.loop->device());
        IStorageDevice* disk = lists.disks[d.loop->kernelName()];
        EXPECT_EQ(DiskRecord(disk)->partitionScheme, d.scheme);
        const std::vector<ImagePartition> mmls = kvtest::MmlsPartitions(d.loop->device());
        std::vector<IStorageDevice*> volumes = lists.Volumes(disk);
        ASSERT_EQ(volumes.size(), mmls.size());
        for (size_t i = 0; i < d.volumes.size(); ++i) {
            SCOPED_TRACE(i);
            ASSERT_NE(dynamic_cast<CPartitionVirtualVolumeDevice*>(volumes[i]), nullptr);
            VolumeDeviceRecord* record = VolumeRecord(volumes[i]);
            EXPECT_EQ(record->firstSector, mmls[i].start);
            EXPECT_EQ(volumes[i]->GetSectorCount(), mmls[i].sectors);
            EXPECT_EQ(record->fileSystemType, d.volumes[i].kind);
            EXPECT_EQ(std::string(record->volumeName), d.volumes[i].name);
            const uint64_t offset = mmls[i].start * 512;
            if (d.volumes[i].kind == kFileSystemAPFS) {
                const std::string info =
                    kvtest::RunOrFail({"fsapfsinfo", "-o", std::to_string(offset), d.loop->device()});
                EXPECT_NE(info.find("Name\t\t\t\t: " + d.volumes[i].name + "\n"), std::string::npos) << info;
                EXPECT_EQ(FormatGuid(record->partitionTypeGuid), kApfsTypeGuid);
            } else {
                EXPECT_EQ(std::string(record->volumeName),
                          kvtest::BlkidValue(d.loop->device(), offset, "LABEL"));
            }
        }
    }
}

// Volumes made by mkfs.vfat, mkfs.exfat and mkntfs inside MBR and GPT tables, with and without
// labels: each is named by its label as blkid reads it, else by its kind ("exFAT volume"), and has
// the place and size of its table entry.
TEST_F(EnumLoopDeviceTest, VolumesInsideTablesAreNamedByLabelOrKind)
{
    for (const char* tool : {"mkfs.exfat", "mkntfs"}) KV_REQUIRE_TOOL(tool);
    struct Volume {
        const char* type;  // as blkid reports it
        const char* label;
        FileSystemType kind;
        const char* shown;
    };
    const struct {
        const char* table;
        std::vector<Volume> volumes;
    } disks[] = {
        {"dos",
         {{"exfat", "PHOTOS", kFileSystemEXFAT, "PHOTOS"},
          {"ntfs", "", kFileSystemNTFS, "NTFS volume"},
          {"vfat", "", kFileSystemFAT32, "FAT32 volume"}}},
        {"gpt",
         {{"vfat", "CAMERA", kFileSystemFAT32, "CAMERA"},
          {"exfat", "", kFileSystemEXFAT, "exFAT volume"},
          {"ntfs", "WORK", kFileSystemNTFS, "WORK"}}},
    };
    constexpr uint64_t kPartitionSectors = 96 * 2048;  // 96 MiB
    std::vector<std::unique_ptr<kvtest::LoopDevice>> loops;
    for (const auto& d : disks) {
        const std::string image = m_dir.File(std::string(d.table) + ".img");
        ASSERT_TRUE(kvtest::MakeSparseFile(image, 300ull << 20));
        std::string script = std::string("label: ") + d.table + "\n";
        for (size_t i = 0; i < d.volumes.size(); ++i) {
            script += "start=" + std::to_string(2048 + i * kPartitionSectors) +
                      ", size=" + std::to_string(kPartitionSectors) + ", type=" +
                      (std::string(d.table) == "gpt" ? "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7" : "7") + "\n";
        }
        ASSERT_TRUE(kvtest::Sfdisk(image, script));
        for (size_t i = 0; i < d.volumes.size(); ++i) {
            const Volume& v = d.volumes[i];
            WritableLoop part(image, (2048 + i * kPartitionSectors) * 512, kPartitionSectors * 512);
            ASSERT_FALSE(part.device().empty());
            std::vector<std::string> argv;
            if (std::string(v.type) == "vfat") argv = {"mkfs.vfat", "-F", "32"};
            if (std::string(v.type) == "exfat") argv = {"mkfs.exfat"};
            if (std::string(v.type) == "ntfs") argv = {"mkntfs", "-q", "-F", "-Q"};
            if (*v.label) {
                argv.push_back(std::string(v.type) == "vfat" ? "-n" : "-L");
                argv.push_back(v.label);
            }
            argv.push_back(part.device());
            kvtest::RunOrFail(argv);
        }
        loops.push_back(std::make_unique<kvtest::LoopDevice>(image));
        ASSERT_TRUE(loops.back()->ok());
    }

    Lists lists;
    ASSERT_TRUE(lists.Build());
    for (size_t n = 0; n < loops.size(); ++n) {
        const kvtest::LoopDevice& loop = *loops[n];
        SCOPED_TRACE(loop.device());
        ASSERT_EQ(lists.disks.count(loop.kernelName()), 1u);
        const std::vector<IStorageDevice*> volumes = lists.Volumes(lists.disks[loop.kernelName()]);
        const std::vector<ImagePartition> mmls = kvtest::MmlsPartitions(loop.device());
        ASSERT_EQ(volumes.size(), disks[n].volumes.size());
        ASSERT_EQ(mmls.size(), volumes.size());
        for (size_t i = 0; i < volumes.size(); ++i) {
            SCOPED_TRACE(i);
            const Volume& v = disks[n].volumes[i];
            const uint64_t offset = mmls[i].start * 512;
            ASSERT_EQ(kvtest::BlkidValue(loop.device(), offset, "TYPE"), v.type);
            ASSERT_EQ(kvtest::BlkidValue(loop.device(), offset, "LABEL"), v.label);
            const VolumeDeviceRecord* record = VolumeRecord(volumes[i]);
            EXPECT_EQ(record->fileSystemType, v.kind);
            EXPECT_EQ(std::string(record->volumeName), v.label);
            EXPECT_STREQ(record->displayName, v.shown);
            EXPECT_EQ(record->firstSector, mmls[i].start);
            EXPECT_EQ(volumes[i]->GetSectorCount(), mmls[i].sectors);
        }
    }
}

TEST_F(EnumLoopDeviceTest, MountedVolumeIsMarkedAndNamedAfterItsFolder)
{
    KV_REQUIRE_TOOL("mkfs.ext4");
    const std::string image = m_dir.File("ext4.img");
    ASSERT_TRUE(kvtest::MakeSparseFile(image, 16ull << 20));
    kvtest::RunOrFail({"mkfs.ext4", "-q", image});
    kvtest::LoopDevice loop(image);
    ASSERT_TRUE(loop.ok());
    const std::string folder = m_dir.File("kv mount");
    std::filesystem::create_directory(folder);
    if (::mount(loop.device().c_str(), folder.c_str(), "ext4", MS_RDONLY, nullptr) != 0) {
        GTEST_SKIP() << "this machine cannot mount ext4 from a loop device";
    }
    Lists lists;
    const bool built = lists.Build();
    std::vector<IStorageDevice*> volumes;
    if (built && lists.disks.count(loop.kernelName()))
        volumes = lists.Volumes(lists.disks[loop.kernelName()]);
    ::umount(folder.c_str());

    ASSERT_TRUE(built);
    ASSERT_EQ(volumes.size(), 1u);
    VolumeDeviceRecord* record = VolumeRecord(volumes[0]);
    EXPECT_EQ(record->mounted, 1u);
    EXPECT_EQ(record->fileSystemType, kFileSystemUnknown);  // ext4 has no recogniser
    EXPECT_STREQ(record->displayName, "kv mount");
}

}  // namespace

namespace {

// A stick that answers no read (but of its last MiB): an image served by failing_disk.py in a mount
// namespace of its own, so that nothing else on the machine meets the hung mount, attached as a loop
// device through the server's root. Its server ends first at clean-up, so that the reads left
// waiting fail.
class StickThatAnswersNothing {
public:
    explicit StickThatAnswersNothing(const kvtest::TempDir& dir)
    {
        const std::string image = dir.File("silent.img");
        const std::string point = dir.File("silent");
        if (!kvtest::MakeWholeFatDisk(image, 16ull << 20, "KVSILENT")) return;
        kvtest::Run({"mkdir", "-p", point});
        const std::string script = std::string(KV_SOURCE_DIR) + "/tests/road/failing_disk.py";
        const std::string hang = "0-" + std::to_string((16ull << 20) / 512 - 2049);
        if (kvtest::Run({"unshare", "-m", "--propagation", "private", "python3", script, image, point,
                         "--hang", hang})
                .status != 0)
            return;
        const std::string pid = kvtest::Run({"pgrep", "-n", "-f", "--", script + " " + image}).output;
        m_server = std::atoi(pid.c_str());
        if (m_server <= 0) return;
        m_loop = std::make_unique<kvtest::LoopDevice>("/proc/" + std::to_string(m_server) + "/root" + point +
                                                      "/disk.img");
    }
    ~StickThatAnswersNothing()
    {
        if (m_server > 0) ::kill(m_server, SIGKILL);
        // The reads given up on fail now, and the loop device can go.
        for (int i = 0;
             i < 100 && kvtest::Run({"pgrep", "-f", "--", "of=/dev/null bs=4096 count=1 skip=7"}).status == 0;
             ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        m_loop.reset();
    }
    StickThatAnswersNothing(const StickThatAnswersNothing&) = delete;
    StickThatAnswersNothing& operator=(const StickThatAnswersNothing&) = delete;

    bool ok() const { return m_loop && m_loop->ok(); }
    const kvtest::LoopDevice& loop() const { return *m_loop; }

private:
    int m_server = 0;
    std::unique_ptr<kvtest::LoopDevice> m_loop;
};

}  // namespace

// A stick that answers nothing, read by another program whose read hangs too (as a copy of this
// application that quit during a read of it leaves one): the listing of the machine's disks goes on
// without it after its wait, lists it by its name and size as not answering, and an image beside it
// whole.
TEST_F(EnumLoopDeviceTest, AStickThatAnswersNothingIsListedAsNotAnswering)
{
    KV_REQUIRE_TOOL("unshare");
    KV_REQUIRE_TOOL("pgrep");
    struct stat fuse {};
    if (::stat("/dev/fuse", &fuse) != 0) GTEST_SKIP() << "no /dev/fuse";
    const std::string whole = m_dir.File("whole.img");
    ASSERT_TRUE(kvtest::MakeWholeFatDisk(whole, 40ull << 20, "KVBESIDE"));
    kvtest::LoopDevice wholeLoop(whole);
    ASSERT_TRUE(wholeLoop.ok());
    StickThatAnswersNothing silent(m_dir);
    ASSERT_TRUE(silent.ok());
    // Another program's read of it, which never comes back while the stick's server lives.
    kvtest::Run({"sh", "-c",
                 "dd if=" + silent.loop().device() +
                     " of=/dev/null bs=4096 count=1 skip=7 iflag=direct >/dev/null 2>&1 &"});

    Lists lists;
    auto built = std::async(std::launch::async, [&] { return lists.Build(); });
    ASSERT_EQ(built.wait_for(std::chrono::seconds(30)), std::future_status::ready)
        << "the listing waited for the stick that answers nothing";
    ASSERT_TRUE(built.get());
    IStorageDevice* stick = lists.disks[silent.loop().kernelName()];
    ASSERT_TRUE(stick);
    EXPECT_FALSE(lists.lists.IsAnswering(stick));
    EXPECT_EQ(DiskRecord(stick)->sectorCount * DiskRecord(stick)->sectorSize, 16ull << 20);
    EXPECT_TRUE(lists.Volumes(stick).empty());
    IStorageDevice* beside = lists.disks[wholeLoop.kernelName()];
    ASSERT_TRUE(beside);
    EXPECT_TRUE(lists.lists.IsAnswering(beside));
    const std::vector<IStorageDevice*> volumes = lists.Volumes(beside);
    ASSERT_EQ(volumes.size(), 1u);
    EXPECT_STREQ(VolumeRecord(volumes[0])->displayName, "KVBESIDE");
}
