// The recovery's destination check on real loop devices and real mounts (as root): the scanned stick
// mounted through FUSE programs whose source names no device (fusefat), through ntfs-3g, the kernel,
// a bind mount and an overlay, reached through a link or a folder still to be made; FUSE programs that
// hold the stick's image file open; folders elsewhere. Then scan-image refusing such a folder before
// it writes anything.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "devices/CVolumeDevice.h"
#include "recovery/RecoveryDestination.h"
#include "support/TestSupport.h"

namespace {

const std::string kScanImage = std::string(KV_BINARY_DIR) + "/tests/tools/scan-image";

// A loop device over an image (writable: the FUSE programs write through it), always detached.
class Loop {
public:
    explicit Loop(const std::string& image) { m_device = kvtest::AttachLoop(image); }
    ~Loop()
    {
        for (int i = 0; i < 50 && !m_device.empty(); ++i) {
            if (kvtest::Run({"losetup", "-d", m_device}).status == 0) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    bool ok() const { return !m_device.empty(); }
    const std::string& device() const { return m_device; }

private:
    std::string m_device;
};

using kvtest::Mounted;

const char* PlaceText(DestinationPlace place)
{
    switch (place) {
        case DestinationPlace::kOtherDevice:
            return "another device";
        case DestinationPlace::kScannedDevice:
            return "the scanned device";
        case DestinationPlace::kUnknownDevice:
            return "a device that cannot be told";
    }
    return "?";
}

class RecoveryDestinationTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        KV_REQUIRE_ROOT();
        for (const char* tool :
             {"losetup", "mkfs.vfat", "mcopy", "fusefat", "mkntfs", "ntfs-3g", "mkfs.ext4"})
            KV_REQUIRE_TOOL(tool);
    }

    // A FAT32 stick with a present and a deleted file.
    bool MakeStick(const std::string& image)
    {
        if (!kvtest::MakeFatImage(image, 40u << 20, 32, "STICK")) return false;
        const std::string keep = dir.File("keep.bin");
        const std::string gone = dir.File("gone.bin");
        kvtest::WriteFileBytes(keep, kvtest::SeededNoise(300000, 1));
        kvtest::WriteFileBytes(gone, kvtest::SeededNoise(200000, 2));
        return kvtest::Run({"mcopy", "-i", image, keep, gone, "::/"}).status == 0 &&
               kvtest::Run({"mdel", "-i", image, "::/gone.bin"}).status == 0;
    }

    kvtest::TempDir dir;
};

TEST_F(RecoveryDestinationTest, EveryMountOfTheScannedStickIsRefusedAndOthersPass)
{
    const std::string stickImage = dir.File("stick.img");
    const std::string otherImage = dir.File("other.img");
    const std::string ntfsImage = dir.File("ntfs.img");
    const std::string ext4Image = dir.File("ext4.img");
    ASSERT_TRUE(MakeStick(stickImage));
    ASSERT_TRUE(MakeStick(otherImage));
    ASSERT_TRUE(kvtest::MakeNtfsImage(ntfsImage, 16u << 20));
    ASSERT_EQ(kvtest::Run({"truncate", "-s", "24M", ext4Image}).status, 0);
    ASSERT_EQ(kvtest::Run({"mkfs.ext4", "-q", "-F", ext4Image}).status, 0);
    Loop stick(stickImage), other(otherImage), ntfs(ntfsImage), ext4(ext4Image);
    ASSERT_TRUE(stick.ok() && other.ok() && ntfs.ok() && ext4.ok());

    // fusefat names itself as the source, not the device it reads.
    Mounted stickFuse({"fusefat", "-o", "rw+", stick.device(), dir.File("stick")}, dir.File("stick"));
    Mounted otherFuse({"fusefat", "-o", "rw+", other.device(), dir.File("other")}, dir.File("other"));
    Mounted ntfsFuse({"ntfs-3g", ntfs.device(), dir.File("ntfs")}, dir.File("ntfs"));
    ASSERT_TRUE(stickFuse.ok() && otherFuse.ok() && ntfsFuse.ok());
    ASSERT_EQ(mkdir((stickFuse.point() + "/DCIM").c_str(), 0755), 0);
    ASSERT_EQ(symlink((stickFuse.point() + "/DCIM").c_str(), dir.File("link").c_str()), 0);
    Mounted bind({"mount", "--bind", stickFuse.point() + "/DCIM", dir.File("bind")}, dir.File("bind"));
    ASSERT_TRUE(bind.ok());

    // An ext4 stick: an overlay writing into it, a bind mount of a folder on it.
    Mounted ext4Kernel({"mount", ext4.device(), dir.File("ext4")}, dir.File("ext4"));
    ASSERT_TRUE(ext4Kernel.ok());
    for (const std::string& folder : {ext4Kernel.point() + "/up", ext4Kernel.point() + "/work",
                                      dir.File("lower"), dir.File("tup"), dir.File("twork")})
        ASSERT_EQ(mkdir(folder.c_str(), 0755), 0) << folder;
    Mounted overlayOnStick(
        kvtest::OverlayMountCommand(dir.File("lower"), ext4Kernel.point() + "/up",
                                    ext4Kernel.point() + "/work", dir.File("overlay-stick")),
        dir.File("overlay-stick"));
    Mounted overlayElsewhere(kvtest::OverlayMountCommand(dir.File("lower"), dir.File("tup"),
                                                         dir.File("twork"), dir.File("overlay-elsewhere")),
                             dir.File("overlay-elsewhere"));
    Mounted tmpfs({"mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", dir.File("tmpfs")}, dir.File("tmpfs"));
    ASSERT_TRUE(overlayOnStick.ok() && overlayElsewhere.ok() && tmpfs.ok());

    struct Case {
        const char* what;
        std::vector<std::string> scanned;
        std::string folder;
        DestinationPlace place;
    };
    const std::vector<std::string> scannedStick = {stick.device()};
    const std::vector<std::string> scannedImage = {stickImage};
    const std::vector<std::string> scannedExt4 = {ext4.device()};
    const Case cases[] = {
        {"the stick through fusefat", scannedStick, stickFuse.point(), DestinationPlace::kScannedDevice},
        {"a folder still to be made on it", scannedStick, stickFuse.point() + "/DCIM/new/sub",
         DestinationPlace::kScannedDevice},
        {"a link into it", scannedStick, dir.File("link"), DestinationPlace::kScannedDevice},
        {"a bind mount of a folder on it", scannedStick, bind.point(), DestinationPlace::kScannedDevice},
        {"the stick's image scanned, its loop device mounted", scannedImage, stickFuse.point(),
         DestinationPlace::kScannedDevice},
        {"another stick through fusefat", scannedStick, otherFuse.point(), DestinationPlace::kOtherDevice},
        {"another disk through ntfs-3g", scannedStick, ntfsFuse.point(), DestinationPlace::kOtherDevice},
        {"the NTFS disk scanned, its ntfs-3g mount",
         {ntfs.device()},
         ntfsFuse.point(),
         DestinationPlace::kScannedDevice},
        {"the folder holding the images", scannedStick, dir.path(), DestinationPlace::kOtherDevice},
        {"tmpfs", scannedStick, tmpfs.point(), DestinationPlace::kOtherDevice},
        {"an overlay writing into the ext4 stick", scannedExt4, overlayOnStick.point(),
         DestinationPlace::kScannedDevice},
        {"an overlay writing elsewhere", scannedExt4, overlayElsewhere.point(),
         DestinationPlace::kOtherDevice},
        {"the ext4 stick itself", scannedExt4, ext4Kernel.point() + "/up", DestinationPlace::kScannedDevice},
    };
    for (const Case& c : cases) {
        const DestinationCheck check = CheckDestinationDevice(c.scanned, c.folder);
        EXPECT_EQ(check.place, c.place)
            << c.what << ": " << PlaceText(check.place) << " (" << check.reason << ")";
        EXPECT_EQ(check.reason.empty(), check.place == DestinationPlace::kOtherDevice) << c.what;
    }

    // The scanned device as the engine opened it: its path names it.
    std::unique_ptr<CVolumeDevice> volume(CreateVolumeDevice(stick.device().c_str()));
    ASSERT_TRUE(volume->Open(nullptr));
    EXPECT_EQ(CheckDestinationDevice(volume.get(), dir.File("link")).place, DestinationPlace::kScannedDevice);
    EXPECT_EQ(CheckDestinationDevice(volume.get(), tmpfs.point()).place, DestinationPlace::kOtherDevice);
}

TEST_F(RecoveryDestinationTest, FuseProgramsHoldingTheImageAndFoldersThatCannotBeTold)
{
    const std::string stickImage = dir.File("stick.img");
    ASSERT_TRUE(MakeStick(stickImage));
    Loop stick(stickImage);
    ASSERT_TRUE(stick.ok());
    // fusefat given the image file itself: only its open descriptor ties the mount to the stick.
    Mounted imageFuse({"fusefat", "-o", "ro", stickImage, dir.File("image")}, dir.File("image"));
    ASSERT_TRUE(imageFuse.ok());
    EXPECT_EQ(CheckDestinationDevice({stick.device()}, imageFuse.point()).place,
              DestinationPlace::kScannedDevice);

    // An overlay whose upper folder has moved away since: nothing says where it writes.
    const std::unique_ptr<Mounted> overlay = kvtest::MountOverlayThenMoveItsFolders(dir.path());
    ASSERT_TRUE(overlay);
    const DestinationCheck moved = CheckDestinationDevice({stick.device()}, overlay->point());
    EXPECT_EQ(moved.place, DestinationPlace::kUnknownDevice) << moved.reason;
    EXPECT_NE(moved.reason.find(dir.File("ov/")), std::string::npos) << moved.reason;
}

// A FUSE server that stopped answering (SIGSTOP), mounted in a mount namespace of its own so that it
// blocks nothing else on the machine, with a shell there holding the namespace. A recovery into a
// folder below the hung mount is refused once the folder gives no answer in time, instead of waiting
// with the kernel; a recovery elsewhere runs as if the mount were not there.
TEST_F(RecoveryDestinationTest, AHungMountBlocksNoRecovery)
{
    for (const char* tool : {"python3", "unshare", "nsenter", "timeout"}) KV_REQUIRE_TOOL(tool);
    if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "needs /dev/fuse";
    const std::string stickImage = dir.File("stick.img");
    ASSERT_TRUE(MakeStick(stickImage));
    ASSERT_TRUE(kvtest::WriteFileBytes(dir.File("served.img"), std::vector<uint8_t>(1u << 20)));
    ASSERT_EQ(mkdir(dir.File("hung").c_str(), 0700), 0);
    const std::string script = "python3 '" + std::string(KV_SOURCE_DIR) + "/tests/road/failing_disk.py' '" +
                               dir.File("served.img") + "' '" + dir.File("hung") +
                               "' || exit 1\n"
                               "server=$(pgrep -n -f 'failing_disk.py .*" +
                               dir.File("hung") +
                               "') || exit 1\n"
                               "kill -STOP \"$server\"\n"
                               "echo \"$server\" > '" +
                               dir.File("server.pid") +
                               "'\n"
                               "echo $$ > '" +
                               dir.File("namespace.pid") +
                               "'\n"
                               "exec sleep 600\n";
    ASSERT_TRUE(kvtest::WriteFileText(dir.File("hang.sh"), script));
    ASSERT_EQ(
        kvtest::Run({"sh", "-c",
                     "unshare -m --propagation private sh '" + dir.File("hang.sh") + "' >/dev/null 2>&1 &"})
            .status,
        0);
    auto readText = [](const std::string& path) {
        const std::vector<uint8_t> bytes = kvtest::ReadFileBytes(path);
        return std::string(bytes.begin(), bytes.end());
    };
    std::string server, holder;
    for (int i = 0; i < 300 && (server.empty() || holder.empty()); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        server = readText(dir.File("server.pid"));
        holder = readText(dir.File("namespace.pid"));
    }
    // Ended however the test ends: the server first (its connection goes, and with it every wait on
    // it), then the namespace's shell.
    struct Ender {
        const std::string& server;
        const std::string& holder;
        ~Ender()
        {
            for (const std::string& pid : {server, holder}) {
                const std::string number = pid.substr(0, pid.find_first_of(" \n"));
                if (!number.empty()) kvtest::Run({"kill", "-KILL", number});
            }
        }
    } ender{server, holder};
    ASSERT_FALSE(server.empty());
    ASSERT_FALSE(holder.empty());
    const std::string ns = holder.substr(0, holder.find_first_of(" \n"));

    // Into a folder still to be made below the hung mount, from inside its namespace: looking the
    // name up waits on the server, so the folder's device cannot be told.
    // Its look-up thread stays waiting on the server after the refusal; a sanitizer build's leak
    // check at exit stops every thread first, and that one never stops, so it is left out here.
    const char* sanitizer = std::getenv("ASAN_OPTIONS");
    const std::string noLeakCheck = std::string("ASAN_OPTIONS=") +
                                    (sanitizer && *sanitizer ? std::string(sanitizer) + ":" : "") +
                                    "detect_leaks=0";
    const kvtest::CommandResult refused =
        kvtest::Run({"nsenter", "-t", ns, "-m", "env", noLeakCheck, "timeout", "120", kScanImage, stickImage,
                     "--recover", dir.File("hung") + "/new/out"});
    EXPECT_EQ(refused.status, 5) << refused.errors;
    EXPECT_NE(refused.errors.find("did not answer in time"), std::string::npos) << refused.errors;

    // Anywhere else, from this namespace and from the hung mount's own: the recovery runs.
    for (const bool inside : {false, true}) {
        SCOPED_TRACE(inside ? "inside the namespace" : "outside it");
        const std::string out = dir.File(inside ? "out-inside" : "out-outside");
        std::vector<std::string> argv = {"timeout", "120", kScanImage, stickImage, "--recover", out};
        if (inside) argv.insert(argv.begin(), {"nsenter", "-t", ns, "-m"});
        const kvtest::CommandResult run = kvtest::Run(argv);
        EXPECT_EQ(run.status, 0) << run.errors;
        EXPECT_FALSE(kvtest::ListTree(out).empty());
    }
}

TEST_F(RecoveryDestinationTest, ScanImageWritesNothingOntoTheScannedDevice)
{
    KV_REQUIRE_TOOL("mkntfs");
    const std::string stickImage = dir.File("stick.img");
    const std::string ntfsImage = dir.File("ntfs.img");
    ASSERT_TRUE(MakeStick(stickImage));
    ASSERT_TRUE(kvtest::MakeNtfsImage(ntfsImage, 16u << 20));
    Loop stick(stickImage), ntfs(ntfsImage);
    ASSERT_TRUE(stick.ok() && ntfs.ok());
    Mounted stickFuse({"fusefat", "-o", "rw+", stick.device(), dir.File("stick")}, dir.File("stick"));
    Mounted ntfsFuse({"ntfs-3g", ntfs.device(), dir.File("ntfs")}, dir.File("ntfs"));
    ASSERT_TRUE(stickFuse.ok() && ntfsFuse.ok());
    ASSERT_EQ(symlink(stickFuse.point().c_str(), dir.File("to-stick").c_str()), 0);
    ASSERT_EQ(symlink(ntfsFuse.point().c_str(), dir.File("to-ntfs").c_str()), 0);
    kvtest::WriteFileBytes(ntfsFuse.point() + "/photo.jpg", kvtest::SeededNoise(150000, 3));
    ASSERT_EQ(kvtest::Run({"sync"}).status, 0);

    struct Case {
        const char* what;
        std::string device;
        std::string link;
        std::string mountPoint;
    };
    for (const Case& c :
         {Case{"FAT stick through fusefat", stick.device(), dir.File("to-stick"), stickFuse.point()},
          Case{"NTFS disk through ntfs-3g", ntfs.device(), dir.File("to-ntfs"), ntfsFuse.point()}}) {
        const std::set<std::string> before = kvtest::ListTree(c.mountPoint);
        kvtest::CommandResult run = kvtest::Run({kScanImage, c.device, "--recover", c.link + "/out"});
        EXPECT_EQ(run.status, 5) << c.what << ": " << run.errors;
        EXPECT_NE(run.errors.find("lies on the scanned device"), std::string::npos) << run.errors;
        EXPECT_EQ(kvtest::ListTree(c.mountPoint), before) << c.what;
    }

    // Elsewhere the same run recovers, the deleted file included.
    kvtest::CommandResult run = kvtest::Run({kScanImage, stick.device(), "--recover", dir.File("out")});
    EXPECT_EQ(run.status, 0) << run.errors;
    const auto names = kvtest::FileNamesByHash(dir.File("out"));
    EXPECT_EQ(names.count(kvtest::Sha256OfBytes(kvtest::SeededNoise(300000, 1))), 1u);
}

// An image named relative to the working folder is the same image: a loop device over it mounted
// through fusefat is the scanned device however the image and the folder are named.
TEST_F(RecoveryDestinationTest, ScanImageGivenARelativeImagePathWritesNothingOntoItsMount)
{
    const std::string stickImage = dir.File("stick.img");
    ASSERT_TRUE(MakeStick(stickImage));
    ASSERT_EQ(mkdir(dir.File("sub").c_str(), 0755), 0);
    Loop stick(stickImage);
    ASSERT_TRUE(stick.ok());
    Mounted stickFuse({"fusefat", "-o", "rw+", stick.device(), dir.File("stick")}, dir.File("stick"));
    ASSERT_TRUE(stickFuse.ok());
    ASSERT_EQ(kvtest::Run({"sync"}).status, 0);
    const std::set<std::string> before = kvtest::ListTree(stickFuse.point());

    struct Case {
        const char* image;
        const char* folder;
        std::vector<std::string> extra;
    };
    for (const Case& c :
         {Case{"stick.img", "stick/out", {}}, Case{"./stick.img", "stick/out", {}},
          Case{"sub/../stick.img", "./stick/new/out", {}}, Case{"../stick.img", "../stick/out", {}},
          Case{"stick.img", "stick/out", {"--offset", "0"}}}) {
        const bool fromSub = std::string(c.image).rfind("../", 0) == 0;
        std::vector<std::string> argv = {
            "env", "-C", fromSub ? dir.File("sub") : dir.path(), kScanImage, c.image, "--recover", c.folder};
        argv.insert(argv.end(), c.extra.begin(), c.extra.end());
        kvtest::CommandResult run = kvtest::Run(argv);
        EXPECT_EQ(run.status, 5) << c.image << " " << c.folder << ": " << run.errors;
        EXPECT_NE(run.errors.find("lies on the scanned device"), std::string::npos) << run.errors;
        EXPECT_EQ(kvtest::ListTree(stickFuse.point()), before) << c.image << " " << c.folder;
    }

    // A relative folder elsewhere still takes the files.
    kvtest::CommandResult run =
        kvtest::Run({"env", "-C", dir.path(), kScanImage, "stick.img", "--recover", "out"});
    EXPECT_EQ(run.status, 0) << run.errors;
    EXPECT_EQ(
        kvtest::FileNamesByHash(dir.File("out")).count(kvtest::Sha256OfBytes(kvtest::SeededNoise(300000, 1))),
        1u);
}

// A destination with no inodes left, and a read-only one: the files that cannot be made count as
// not recovered, and scan-image and the engine's log both say which file and why, in the system's
// words (a log that only said "no place" left the reason to guess).
TEST_F(RecoveryDestinationTest, AFileThatCannotBeMadeIsLoggedWithItsReason)
{
    const std::string image = dir.File("stick.img");
    ASSERT_TRUE(MakeStick(image));
    // Two inodes: the tmpfs's own folder and one more.
    Mounted few({"mount", "-t", "tmpfs", "-o", "size=1m,nr_inodes=2", "tmpfs", dir.File("few")},
                dir.File("few"));
    Mounted readOnly({"mount", "-t", "tmpfs", "-o", "size=1m,ro", "tmpfs", dir.File("ro")}, dir.File("ro"));
    ASSERT_TRUE(few.ok() && readOnly.ok());
    const struct {
        const char* what;
        std::string folder;
        int error;
    } cases[] = {{"no inodes left", few.point(), ENOSPC},
                 {"a read-only file system", readOnly.point(), EROFS}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        kvtest::TempDir log;
        const kvtest::CommandResult run =
            kvtest::Run({kScanImage, "--log", log.path(), image, "--recover", c.folder});
        EXPECT_EQ(run.status, 3) << run.errors;
        const std::string reason = std::strerror(c.error);
        EXPECT_NE(run.errors.find("scan-image: no place to recover keep.bin: "), std::string::npos)
            << run.errors;
        EXPECT_NE(run.errors.find(reason), std::string::npos) << run.errors;
        const std::vector<uint8_t> bytes = kvtest::ReadFileBytes(log.File("kestrova.log"));
        const std::string text(bytes.begin(), bytes.end());
        const size_t line = text.find("Recovery: no place to recover \"keep.bin\": ");
        ASSERT_NE(line, std::string::npos) << text;
        EXPECT_NE(text.substr(line, text.find('\n', line) - line).find(reason), std::string::npos) << text;
    }
}

}  // namespace

namespace {

// A destination whose file system has less room than the files listed: the check says so with its
// figures (a folder still to be made judged by its parent), and scan-image writes nothing there.
TEST_F(RecoveryDestinationTest, ARecoveryLargerThanTheFreeSpaceIsRefusedBeforeItStarts)
{
    const std::string stickImage = dir.File("stick.img");
    ASSERT_TRUE(MakeStick(stickImage));
    ASSERT_EQ(mkdir(dir.File("small").c_str(), 0755), 0);
    Mounted small({"mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs", dir.File("small")}, dir.File("small"));
    ASSERT_TRUE(small.ok());
    const DestinationSpace tight = CheckDestinationSpace(small.point() + "/not/made/yet", 500000);
    EXPECT_TRUE(tight.known);
    EXPECT_FALSE(tight.Fits());
    EXPECT_LE(tight.freeBytes, 256u << 10);
    EXPECT_TRUE(CheckDestinationSpace(small.point(), 4096).Fits());

    // The stick lists 300 000 bytes present (and 200 000 deleted): neither fits in 256 KiB.
    kvtest::CommandResult run = kvtest::Run({kScanImage, stickImage, "--recover", small.point() + "/out"});
    EXPECT_EQ(run.status, 5) << run.errors;
    EXPECT_NE(run.errors.find("free"), std::string::npos) << run.errors;
    EXPECT_TRUE(kvtest::ListTree(small.point()).empty());
}

}  // namespace
