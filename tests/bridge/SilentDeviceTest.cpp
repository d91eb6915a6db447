// A deep scan of a disk that stops answering (every read past some place fails, as a stick whose
// server went away): the scan pauses itself, says since when and how much could not be read, and
// keeps what it found; Resume tries again (pausing again while nothing reads), and once the device
// reads again the scan runs to its end. Stopped while paused it ends as any stopped scan does. The
// stretch of silence is made short here (the application waits a minute and 64 MiB).
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "ScanTestVolume.h"
#include "devices/CVolumeDevice.h"
#include "devices/DeviceIo.h"
#include "devices/DeviceRecords.h"
#include "devices/IStorageDeviceData.h"
#include "nodes/IFileNode.h"
#include "ops/QVUIPublic.h"
#include "ops/QVUIScan.h"
#include "recovery/CCompleteRecoveryController.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using scantest::FoundFiles;
using scantest::OpenVolume;

constexpr uint64_t kDeadFrom = uint64_t{24} << 20;  // the first byte that no longer reads
constexpr uint64_t kStretchBytes = uint64_t{8} << 20;

struct Silence {
    int64_t since = 0;
    uint64_t bytes = 0;
};

// Waits until the scan paused itself for a silent device, or ended; what it said, if it paused.
bool WaitForSilentPause(Silence* out)
{
    // Each wholly unreadable block is read again down to its sectors first: seconds each, more on a busy
    // machine.
    const auto limit = std::chrono::steady_clock::now() + 300s;
    while (std::chrono::steady_clock::now() < limit) {
        if (SharedUIScan().GetDeviceSilence(&out->since, &out->bytes)) return true;
        if (SharedUIScan().GetState() == kOperationIdle) return false;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

class SilentDeviceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        KV_REQUIRE_TOOL("mkfs.vfat");
        KV_REQUIRE_TOOL("mcopy");
        image = dir.File("stick.img");
        ASSERT_TRUE(kvtest::MakeFatImage(image, 64ull << 20, 32, "STICK"));
        ASSERT_TRUE(kvtest::MtoolsMkdir(image, "/DCIM"));
        for (int i = 0; i < 3; ++i) {
            const std::string name = "shot" + std::to_string(i) + ".txt";
            kvtest::MakePatternFile(dir.File(name), 120000 + 30000 * i, i + 5);
            ASSERT_TRUE(kvtest::MtoolsCopyIn(image, dir.File(name), "/DCIM/" + name));
        }
        volume = OpenVolume(image, "STICK");
        ASSERT_TRUE(volume);
        CCompleteRecoveryController::SetSilentStretch(0ms, kStretchBytes);
        SetDeviceReadPrimitive(
            [dead = dead](int fd, void* buffer, size_t length, uint64_t offset) -> ssize_t {
                if (dead->load() && offset + length > kDeadFrom) {
                    errno = EIO;
                    return -1;
                }
                return pread(fd, buffer, length, static_cast<off_t>(offset));
            });
        SharedUIScan().SetProgressHook(nullptr);
        SharedUIScan().SetDeepScan(1);
    }
    void TearDown() override
    {
        SetDeviceReadPrimitive({});
        CCompleteRecoveryController::SetSilentStretch(CCompleteRecoveryController::kSilentStretch,
                                                      CCompleteRecoveryController::kSilentStretchBytes);
        SharedUIScan().SetDeepScan(0);
    }

    void StartScan()
    {
        SharedUIScan().SetState(kOperationRunning);
        worker = std::thread([this] { result = SharedUIScan().DoScan(volume.get(), nullptr); });
    }

    kvtest::TempDir dir;
    std::string image;
    std::unique_ptr<CVolumeDevice> volume;
    std::shared_ptr<std::atomic<bool>> dead = std::make_shared<std::atomic<bool>>(true);
    std::thread worker;
    ResultCode result = 0;
};

TEST_F(SilentDeviceTest, PausesItselfResumeTriesAgainAndRunsToTheEndOnceTheDeviceReads)
{
    const int64_t started = static_cast<int64_t>(std::time(nullptr));
    StartScan();
    Silence first;
    ASSERT_TRUE(WaitForSilentPause(&first));
    EXPECT_EQ(SharedUIScan().GetState(), kOperationPaused);
    // Since the last block that read, before the dead area: at or after the start, never later than now.
    EXPECT_GE(first.since, started);
    EXPECT_LE(first.since, static_cast<int64_t>(std::time(nullptr)));
    EXPECT_GE(first.bytes, kStretchBytes);
    EXPECT_LE(first.bytes, (64ull << 20) - kDeadFrom);
    // A paused scan stands still: the record does not move.
    const ProgressRecord held = SharedUIScan().GetProgressRecord();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(SharedUIScan().GetProgressRecord().done, held.done);

    // Resumed while the device still does not answer: it pauses again after another stretch, the
    // time it stopped answering the same, the bytes more.
    SharedUIScan().PauseOrResume();
    Silence second;
    ASSERT_TRUE(WaitForSilentPause(&second));
    EXPECT_EQ(second.since, first.since);
    EXPECT_GE(second.bytes, first.bytes + kStretchBytes);

    // The device answers again: Resume runs the scan to its end, with the files that lie before the
    // dead area, and what was not read before the device came back named as unreadable.
    dead->store(false);
    SharedUIScan().PauseOrResume();
    EXPECT_FALSE(SharedUIScan().GetDeviceSilence(nullptr, nullptr));
    // Blocks read ahead before the device came back failed already: they may make one more stretch.
    int pausesAfter = 0;
    for (Silence more; WaitForSilentPause(&more) && pausesAfter < 5; ++pausesAfter)
        SharedUIScan().PauseOrResume();
    EXPECT_LE(pausesAfter, 1);
    worker.join();
    EXPECT_EQ(SharedUIScan().GetState(), kOperationIdle);
    EXPECT_TRUE(IsNote(result)) << DescribeResult(result);
    const std::map<std::string, uint64_t> found = FoundFiles();
    for (int i = 0; i < 3; ++i) {
        const std::string path = "/DCIM/shot" + std::to_string(i) + ".txt";
        bool listed = false;
        for (const auto& [name, size] : found)
            listed = listed || (name.size() >= path.size() &&
                                name.compare(name.size() - path.size(), path.size(), path) == 0 &&
                                size == 120000u + 30000u * i);
        EXPECT_TRUE(listed) << path;
    }
    EXPECT_NE(SharedUIScan().GetUnreadableNote().find("unreadable: "), std::string::npos);
    EXPECT_FALSE(SharedUIScan().GetDeviceSilence(nullptr, nullptr));
}

TEST_F(SilentDeviceTest, StoppedWhilePausedEndsAsAStoppedScanKeepingWhatItFound)
{
    StartScan();
    Silence silence;
    ASSERT_TRUE(WaitForSilentPause(&silence));
    SharedUIScan().StopOperation(0);
    EXPECT_FALSE(SharedUIScan().GetDeviceSilence(nullptr, nullptr));
    worker.join();
    EXPECT_EQ(SharedUIScan().GetState(), kOperationIdle);
    EXPECT_TRUE(SharedUIScan().IsBuildResults());
    EXPECT_FALSE(SharedUIScan().GetFileSystemNodes().empty());
    EXPECT_GE(SharedUIScan().GetFoundFileCount(), 3u);
}

// The deep scan of a quick result, its disk silent part-way: paused, then stopped, it lists the quick
// tree (beside what it built, if anything), and the count it gives is that of the lists.
TEST_F(SilentDeviceTest, AStoppedSilentDeepScanListsTheQuickResultBesideItsOwn)
{
    dead->store(false);
    SharedUIScan().SetDeepScan(0);
    SharedUIScan().SetState(kOperationRunning);
    ASSERT_EQ(SharedUIScan().DoScan(volume.get(), nullptr), 0u);
    ASSERT_EQ(SharedUIScan().GetFileSystemNodes().size(), 1u);
    IFilesystemNode* quick = SharedUIScan().GetFileSystemNodes()[0];
    const uint64_t quickFiles = SharedUIScan().GetFoundFileCount();
    ASSERT_EQ(quickFiles, 3u);

    dead->store(true);
    SharedUIScan().NoteScanAsked();
    SharedUIScan().SetDeepScan(1);
    StartScan();
    Silence silence;
    ASSERT_TRUE(WaitForSilentPause(&silence));
    SharedUIScan().StopOperation(0);
    worker.join();
    const std::vector<IFilesystemNode*> roots = SharedUIScan().GetFileSystemNodes();
    ASSERT_FALSE(roots.empty());
    EXPECT_EQ(roots[0], quick);
    uint64_t listed = 0;
    for (const auto& [bit, nodes] : SharedUIScan().GetTypeNodeMap()) listed += nodes.size();
    EXPECT_EQ(SharedUIScan().GetFoundFileCount(), listed);
    EXPECT_GE(listed, quickFiles);
    EXPECT_NE(SharedUIScan().GetNodeDataRecovery(quick), nullptr);
    EXPECT_EQ(FoundFiles().count("/STICK/DCIM/shot2.txt"), 1u);
}

}  // namespace
