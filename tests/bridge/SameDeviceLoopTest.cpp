// A destination folder on the scanned device, however it is mounted: the whole disk through FUSE
// (exfat-fuse, ntfs-3g) or the kernel, a partition mounted through a loop device over the disk, an
// image file stored on the disk and mounted through a loop device or FUSE. Folders elsewhere pass.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <QString>

#include <memory>
#include <string>
#include <vector>

#include "controller/QVUIController.h"
#include "devices/CDiskDevice.h"
#include "devices/CVolumeDevice.h"
#include "devices/DeviceRecords.h"
#include "devices/IStorageDeviceData.h"
#include "ops/QVUIScan.h"
#include "support/TestSupport.h"

namespace {

// A writable loop device (the tests format and mount through it), always detached.
class WritableLoop {
public:
    explicit WritableLoop(const std::string& image, uint64_t offset = 0, uint64_t size = 0)
    {
        std::vector<std::string> options;
        if (offset) options.insert(options.end(), {"--offset", std::to_string(offset)});
        if (size) options.insert(options.end(), {"--sizelimit", std::to_string(size)});
        m_device = kvtest::AttachLoop(image, options);
    }
    ~WritableLoop()
    {
        if (!m_device.empty()) kvtest::Run({"losetup", "-d", m_device});
    }
    bool ok() const { return !m_device.empty(); }
    const std::string& device() const { return m_device; }
    std::string kernelName() const { return m_device.substr(m_device.rfind('/') + 1); }

private:
    std::string m_device;
};

using kvtest::Mounted;

// The scanned whole disk, with the record the enumeration gives it.
std::unique_ptr<CDiskDevice> ScannedDisk(const WritableLoop& loop)
{
    std::unique_ptr<CDiskDevice> disk(CreateDiskDevice(loop.device().c_str()));
    struct stat st {};
    if (stat(loop.device().c_str(), &st) != 0) return nullptr;
    auto* record = new DiskDeviceRecord();
    CopyRecordText(record->bsdName, loop.kernelName());
    record->busType = kDiskBusVirtual;
    record->deviceNumber = (major(st.st_rdev) << 24) | minor(st.st_rdev);
    disk->SetDeviceData(CreateDiskDeviceData(record));
    return disk;
}

bool SameDevice(const std::string& folder)
{
    return QVUIController::IsRecoveryToSameDevice(QString::fromStdString(folder)) != 0;
}

class SameDeviceLoopTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!kvtest::IsRoot()) GTEST_SKIP() << "needs root (loop devices, mounts)";
        for (const char* tool :
             {"losetup", "mkfs.exfat", "mount.exfat-fuse", "mkfs.ext4", "mkntfs", "ntfs-3g"})
            KV_REQUIRE_TOOL(tool);
    }
    void TearDown() override { SharedUIScan().SetDevice(nullptr); }

    bool MakeExFat(const std::string& image, uint64_t bytes)
    {
        return kvtest::Run({"truncate", "-s", std::to_string(bytes), image}).status == 0 &&
               kvtest::Run({"mkfs.exfat", image}).status == 0;
    }
    bool MakeExt4(const std::string& image, uint64_t bytes)
    {
        return kvtest::Run({"truncate", "-s", std::to_string(bytes), image}).status == 0 &&
               kvtest::Run({"mkfs.ext4", "-q", "-F", image}).status == 0;
    }

    bool MakeNtfs(const std::string& image, uint64_t bytes)
    {
        return kvtest::Run({"truncate", "-s", std::to_string(bytes), image}).status == 0 &&
               kvtest::Run({"mkntfs", "-F", "-Q", "-q", image}).status == 0;
    }

    kvtest::TempDir dir;
};

TEST_F(SameDeviceLoopTest, WholeDiskStickThroughFuseKernelAndImagesStoredOnIt)
{
    // An exFAT stick without a partition table, and an unrelated ext4 disk.
    const std::string stickImage = dir.File("stick.img");
    const std::string otherImage = dir.File("other.img");
    ASSERT_TRUE(MakeExFat(stickImage, 48u << 20));
    ASSERT_TRUE(MakeExt4(otherImage, 32u << 20));
    WritableLoop stick(stickImage);
    WritableLoop other(otherImage);
    ASSERT_TRUE(stick.ok() && other.ok());
    std::unique_ptr<CDiskDevice> scanned = ScannedDisk(stick);
    ASSERT_TRUE(scanned);
    SharedUIScan().SetDevice(scanned.get());

    Mounted fuse({"mount.exfat-fuse", stick.device(), dir.File("stick")}, dir.File("stick"));
    ASSERT_TRUE(fuse.ok());
    Mounted kernel({"mount", other.device(), dir.File("other")}, dir.File("other"));
    ASSERT_TRUE(kernel.ok());
    ASSERT_EQ(kvtest::Run({"mkdir", fuse.point() + "/DCIM"}).status, 0);

    // Images stored on the stick: an ext4 one through a loop device, an NTFS one through ntfs-3g
    // (a plain FUSE mount of a file: its device number is anonymous).
    ASSERT_TRUE(MakeExt4(fuse.point() + "/inner-ext4.img", 16u << 20));
    ASSERT_TRUE(MakeNtfs(fuse.point() + "/inner-ntfs.img", 8u << 20));
    WritableLoop inner(fuse.point() + "/inner-ext4.img");
    ASSERT_TRUE(inner.ok());
    Mounted innerKernel({"mount", inner.device(), dir.File("inner-ext4")}, dir.File("inner-ext4"));
    Mounted innerFuse({"ntfs-3g", fuse.point() + "/inner-ntfs.img", dir.File("inner-ntfs")},
                      dir.File("inner-ntfs"));
    ASSERT_TRUE(innerKernel.ok() && innerFuse.ok());

    struct Case {
        const char* what;
        std::string folder;
        bool same;
    };
    const Case cases[] = {
        {"the stick through exfat-fuse", fuse.point(), true},
        {"a folder on it", fuse.point() + "/DCIM", true},
        {"an image on it, loop device, kernel mount", innerKernel.point(), true},
        {"an image on it, FUSE", innerFuse.point(), true},
        {"an unrelated disk", kernel.point(), false},
        {"the folder holding the stick's image", dir.path(), false},
    };
    for (const Case& c : cases) EXPECT_EQ(SameDevice(c.folder), c.same) << c.what;

    // Scanning the other disk: its kernel mount is the scanned device, the stick is not.
    std::unique_ptr<CDiskDevice> otherDisk = ScannedDisk(other);
    SharedUIScan().SetDevice(otherDisk.get());
    EXPECT_TRUE(SameDevice(kernel.point()));
    EXPECT_FALSE(SameDevice(fuse.point()));
}

TEST_F(SameDeviceLoopTest, PartitionsMountedThroughLoopDevicesOverTheDisk)
{
    // A disk whose partitions the kernel does not split out: ext4 at 8 MiB, NTFS at 32 MiB.
    constexpr uint64_t kMiB = 1u << 20;
    const std::string diskImage = dir.File("disk.img");
    const std::string ext4Image = dir.File("p1.img");
    const std::string ntfsImage = dir.File("p2.img");
    ASSERT_TRUE(MakeExt4(ext4Image, 24 * kMiB));
    ASSERT_TRUE(MakeNtfs(ntfsImage, 24 * kMiB));
    ASSERT_EQ(kvtest::Run({"truncate", "-s", std::to_string(64 * kMiB), diskImage}).status, 0);
    ASSERT_EQ(kvtest::Run({"dd", "if=" + ext4Image, "of=" + diskImage, "bs=1M", "seek=8", "conv=notrunc",
                           "status=none"})
                  .status,
              0);
    ASSERT_EQ(kvtest::Run({"dd", "if=" + ntfsImage, "of=" + diskImage, "bs=1M", "seek=32", "conv=notrunc",
                           "status=none"})
                  .status,
              0);
    WritableLoop disk(diskImage);
    ASSERT_TRUE(disk.ok());
    std::unique_ptr<CDiskDevice> scanned = ScannedDisk(disk);
    ASSERT_TRUE(scanned);

    // mount's own loop device over the disk (kernel), and ntfs-3g on a loop device over it (fuseblk).
    Mounted first(
        {"mount", "-o", "offset=" + std::to_string(8 * kMiB) + ",sizelimit=" + std::to_string(24 * kMiB),
         disk.device(), dir.File("p1")},
        dir.File("p1"));
    WritableLoop second(disk.device(), 32 * kMiB, 24 * kMiB);
    ASSERT_TRUE(second.ok());
    Mounted secondFuse({"ntfs-3g", second.device(), dir.File("p2")}, dir.File("p2"));
    ASSERT_TRUE(first.ok() && secondFuse.ok());

    SharedUIScan().SetDevice(scanned.get());
    EXPECT_TRUE(SameDevice(first.point()));
    EXPECT_TRUE(SameDevice(secondFuse.point()));

    // A partition the engine read from the table itself (no kernel node) counts as its whole disk.
    std::unique_ptr<CVolumeDevice> window(CreateVolumeDevice(disk.device().c_str()));
    auto* record = new VolumeDeviceRecord();
    record->diskDevice = scanned.get();
    record->partitionId = 1;
    window->SetDeviceData(CreateVolumeDeviceData(record));
    SharedUIScan().SetDevice(window.get());
    EXPECT_TRUE(SameDevice(first.point()));
    EXPECT_FALSE(SameDevice(dir.path()));
}

TEST_F(SameDeviceLoopTest, FuseMountWhoseSourceNamesNoDeviceAndFoldersThatCannotBeTold)
{
    KV_REQUIRE_TOOL("fusefat");
    KV_REQUIRE_TOOL("mkfs.vfat");
    // fusefat names itself as the mount's source: the program's open device ties it to the stick.
    const std::string stickImage = dir.File("stick.img");
    ASSERT_TRUE(kvtest::MakeFatImage(stickImage, 40u << 20, 32, "STICK"));
    WritableLoop stick(stickImage);
    ASSERT_TRUE(stick.ok());
    std::unique_ptr<CDiskDevice> scanned = ScannedDisk(stick);
    ASSERT_TRUE(scanned);
    SharedUIScan().SetDevice(scanned.get());
    Mounted fuse({"fusefat", "-o", "rw+", stick.device(), dir.File("stick")}, dir.File("stick"));
    ASSERT_TRUE(fuse.ok());
    EXPECT_EQ(QVUIController::RecoveryDestinationPlace(QString::fromStdString(fuse.point())), 1);
    EXPECT_TRUE(SameDevice(fuse.point()));
    EXPECT_EQ(QVUIController::RecoveryDestinationPlace(QString::fromStdString(dir.path())), 0);

    // An overlay whose folders have moved away since it was mounted: its device cannot be told.
    const std::unique_ptr<Mounted> overlay = kvtest::MountOverlayThenMoveItsFolders(dir.path());
    ASSERT_TRUE(overlay);
    EXPECT_EQ(QVUIController::RecoveryDestinationPlace(QString::fromStdString(overlay->point())), 2);
    EXPECT_TRUE(SameDevice(overlay->point()));
}

}  // namespace
