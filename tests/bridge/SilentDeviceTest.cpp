// A deep scan of a disk that stops answering (every read past some place waits for an answer that
// does not come): the scan pauses itself, says since when the disk gave no answer, and keeps what it
// found; Resume tries again (pausing again while nothing answers), and once the device answers again
// the scan runs to its end. Stopped while paused it ends as any stopped scan does. A disk whose reads
// past some place fail at once is answering: its deep scan runs to its end and never pauses. The
// silence window and the read timeout are made short here.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ScanTestVolume.h"
#include "devices/CVolumeDevice.h"
#include "devices/DeviceIo.h"
#include "devices/DeviceRecords.h"
#include "devices/IStorageDeviceData.h"
#include "nodes/IFileNode.h"
#include "ops/QVResultTreeLock.h"
#include "ops/QVUIPublic.h"
#include "ops/QVUIRecovery.h"
#include "ops/QVUIScan.h"
#include "ops/ScanResultThreads.h"
#include "recovery/CCompleteRecoveryController.h"
#include "support/RecordingDoubles.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using scantest::FoundFiles;
using scantest::OpenVolume;

constexpr uint64_t kDeadFrom = uint64_t{24} << 20;  // the first byte that no longer answers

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

// Whether found lists a file whose path ends in path, of size bytes.
bool ListsFile(const std::map<std::string, uint64_t>& found, const std::string& path, uint64_t size)
{
    for (const auto& [name, got] : found)
        if (got == size && name.size() >= path.size() &&
            name.compare(name.size() - path.size(), path.size(), path) == 0)
            return true;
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
        SetDeviceSilenceWindow(1000ms);
        timeout = GetDeviceReadTimeout();
        SetDeviceReadTimeout(300ms);
        // A read past the place waits until the device answers again (Answer).
        SetDeviceReadPrimitive(
            [dead = dead](int fd, void* buffer, size_t length, uint64_t offset) -> ssize_t {
                if (offset + length > kDeadFrom) {
                    std::unique_lock<std::mutex> lock(dead->mutex);
                    dead->changed.wait(lock, [&] { return !dead->silent; });
                }
                return pread(fd, buffer, length, static_cast<off_t>(offset));
            });
        SharedUIScan().SetProgressHook(nullptr);
        SharedUIScan().SetDeepScan(1);
    }
    void TearDown() override
    {
        Answer(true);
        if (worker.joinable()) worker.join();
        SetDeviceReadPrimitive({});
        SetDeviceSilenceWindow(0ms);
        if (timeout.count() != 0) SetDeviceReadTimeout(timeout);
        SharedUIScan().SetDeepScan(0);
    }
    // The device answers every read from now on (true), or stops answering past the place again.
    void Answer(bool answers)
    {
        std::lock_guard<std::mutex> lock(dead->mutex);
        dead->silent = !answers;
        dead->changed.notify_all();
    }

    void StartScan()
    {
        SharedUIScan().SetState(kOperationRunning);
        worker = std::thread([this] { result = SharedUIScan().DoScan(volume.get(), nullptr); });
    }

    kvtest::TempDir dir;
    std::string image;
    std::unique_ptr<CVolumeDevice> volume;
    struct Dead {
        std::mutex mutex;
        std::condition_variable changed;
        bool silent = true;
    };
    std::shared_ptr<Dead> dead = std::make_shared<Dead>();
    std::chrono::milliseconds timeout{0};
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
    // Since the last answer, before the dead area: at or after the start, never later than now; the
    // bytes of the read that waits, which lies past the place.
    EXPECT_GE(first.since, started);
    EXPECT_LE(first.since, static_cast<int64_t>(std::time(nullptr)));
    EXPECT_GT(first.bytes, 0u);
    EXPECT_LE(first.bytes, (64ull << 20) - kDeadFrom);
    // A paused scan stands still: the record does not move.
    const ProgressRecord held = SharedUIScan().GetProgressRecord();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(SharedUIScan().GetProgressRecord().done, held.done);

    // Resumed while the device still does not answer: it pauses again after another window, the
    // time it stopped answering the same.
    SharedUIScan().PauseOrResume();
    Silence second;
    ASSERT_TRUE(WaitForSilentPause(&second));
    EXPECT_EQ(second.since, first.since);
    EXPECT_GT(second.bytes, 0u);

    // The device answers again: Resume runs the scan to its end, with the files that lie before the
    // dead area; what, if anything, was given up on before the device came back is named as unreadable.
    Answer(true);
    SharedUIScan().PauseOrResume();
    EXPECT_FALSE(SharedUIScan().GetDeviceSilence(nullptr, nullptr));
    // Reads given up before the device came back may make one more pause.
    int pausesAfter = 0;
    for (Silence more; WaitForSilentPause(&more) && pausesAfter < 5; ++pausesAfter)
        SharedUIScan().PauseOrResume();
    EXPECT_LE(pausesAfter, 1);
    worker.join();
    EXPECT_EQ(SharedUIScan().GetState(), kOperationIdle);
    EXPECT_TRUE(result == kResultOk || IsNote(result)) << DescribeResult(result);
    const std::map<std::string, uint64_t> found = FoundFiles();
    for (int i = 0; i < 3; ++i) {
        const std::string path = "/DCIM/shot" + std::to_string(i) + ".txt";
        EXPECT_TRUE(ListsFile(found, path, 120000u + 30000u * i)) << path;
    }
    if (IsNote(result)) {
        EXPECT_NE(SharedUIScan().GetUnreadableNote().find("unreadable: "), std::string::npos);
    }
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
    Answer(true);
    SharedUIScan().SetDeepScan(0);
    SharedUIScan().SetState(kOperationRunning);
    ASSERT_EQ(SharedUIScan().DoScan(volume.get(), nullptr), 0u);
    ASSERT_EQ(SharedUIScan().GetFileSystemNodes().size(), 1u);
    IFilesystemNode* quick = SharedUIScan().GetFileSystemNodes()[0];
    const uint64_t quickFiles = SharedUIScan().GetFoundFileCount();
    ASSERT_EQ(quickFiles, 3u);

    Answer(false);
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

// Saved after such a stop and opened again with the disk answering, the quick tree's files come back
// byte for byte: each tree was saved with the partitions of the reader it is recovered through.
TEST_F(SilentDeviceTest, AStoppedDeepScanSavedAndOpenedAgainRecoversTheQuickTreeExactly)
{
    Answer(true);
    SharedUIScan().SetDeepScan(0);
    SharedUIScan().SetState(kOperationRunning);
    ASSERT_EQ(SharedUIScan().DoScan(volume.get(), nullptr), 0u);
    Answer(false);
    SharedUIScan().NoteScanAsked();
    SharedUIScan().SetDeepScan(1);
    StartScan();
    Silence silence;
    ASSERT_TRUE(WaitForSilentPause(&silence));
    SharedUIScan().StopOperation(0);
    worker.join();
    Answer(true);

    const std::string saved = dir.File("stopped.rsf");
    kvtest::RecordingProgress saveSink;
    Static_SaveScanResult(saved, &saveSink);
    ASSERT_FALSE(saveSink.records.empty());
    ASSERT_EQ(saveSink.records.back().code, 0u);
    IStorageDevice* device = volume.get();
    SetSavedDeviceCatalog([device] {
        return std::vector<SavedDeviceCandidate>{
            {device, {device->GetSectorCount() * 512, -1, -1, 2, "STICK"}}};
    });
    SetRestoreStartDelay(0ms);
    SharedUIScan().SetState(kOperationRunning);
    Static_RestoreScanResult(saved, &SharedUIScan());
    ASSERT_EQ(SharedUIScan().GetProgressRecord().code, 0u);
    ASSERT_EQ(FoundFiles().count("/STICK/DCIM/shot2.txt"), 1u);

    for (IFilesystemNode* root : SharedUIScan().GetFileSystemNodes()) root->SetCheckState(kCheckStateChecked);
    QVUIRecovery& recovery = SharedUIRecovery();
    recovery.SetOutputFolder(dir.File("out").c_str());
    recovery.ClearNameCounters();
    recovery.SetState(kOperationRunning);
    recovery.RecoverSelectedFiles();
    // Every copy written of each (the deep scan may have listed it too), byte for byte.
    const std::multimap<std::string, std::string> out = kvtest::FileHashesByName(dir.File("out"));
    for (int i = 0; i < 3; ++i) {
        const std::string name = "shot" + std::to_string(i) + ".txt";
        const std::string want = kvtest::Sha256OfBytes(
            kvtest::MakePatternFile(dir.File("again-" + name), 120000 + 30000 * i, i + 5));
        EXPECT_GE(out.count(name), 1u) << name;
        for (auto [it, end] = out.equal_range(name); it != end; ++it) EXPECT_EQ(it->second, want) << name;
    }
}

// A stick that dies part-way as most do: every sector past 40 % of it fails, and each read of them is
// answered at once with an error (a FUSE-served loop device, read as the application reads a disk).
// The disk answers, so its deep scan is never said to have stopped answering, even with a short
// window: the reads skip ahead past the failures, the scan ends on its own, and it lists the files
// that lie before the place, their sizes exact, with a note of what could not be read.
TEST(FailingDiskDeepScan, RunsToItsEndWithoutCallingTheDiskSilentAndListsTheFilesBeforeThePlace)
{
    KV_REQUIRE_ROOT();
    KV_REQUIRE_TOOL("python3");
    KV_REQUIRE_TOOL("mkfs.vfat");
    KV_REQUIRE_TOOL("mcopy");
    struct stat fuse {};
    if (::stat("/dev/fuse", &fuse) != 0) GTEST_SKIP() << "no /dev/fuse";
    constexpr uint64_t kBytes = uint64_t{16} << 20;
    constexpr uint64_t kSectors = kBytes / 512;
    constexpr uint64_t kPlace = kSectors * 4 / 10;
    kvtest::TempDir dir;
    const std::string image = dir.File("stick.img");
    ASSERT_TRUE(kvtest::MakeFatImage(image, kBytes, 16, "STICK"));
    ASSERT_TRUE(kvtest::MtoolsMkdir(image, "/DCIM"));
    const std::map<std::string, uint64_t> early = {
        {"/DCIM/a.txt", 30000}, {"/DCIM/b.txt", 45000}, {"/c.txt", 60000}};
    uint32_t seed = 21;
    for (const auto& [path, size] : early) {
        kvtest::MakePatternFile(dir.File("early"), size, seed++);
        ASSERT_TRUE(kvtest::MtoolsCopyIn(image, dir.File("early"), path));
    }
    // Written after them, so lying past the place.
    kvtest::MakePatternFile(dir.File("late"), 9u << 20, 3);
    ASSERT_TRUE(kvtest::MtoolsCopyIn(image, dir.File("late"), "/DCIM/late.bin"));
    kvtest::Mounted served(
        {"python3", std::string(KV_SOURCE_DIR) + "/tests/road/failing_disk.py", image, dir.File("served"),
         "--bad", std::to_string(kPlace) + "-" + std::to_string(kSectors - 1), "--uncached", "1"},
        dir.File("served"));
    ASSERT_TRUE(served.ok());
    kvtest::LoopDevice loop(served.point() + "/disk.img");
    ASSERT_TRUE(loop.ok());
    std::unique_ptr<CVolumeDevice> volume = OpenVolume(loop.device(), "STICK");
    ASSERT_TRUE(volume);

    SetDeviceSilenceWindow(1000ms);
    SharedUIScan().SetProgressHook(nullptr);
    SharedUIScan().SetDeepScan(1);
    SharedUIScan().NoteScanAsked();
    SharedUIScan().SetState(kOperationRunning);
    ResultCode result = 0;
    std::thread worker([&] { result = SharedUIScan().DoScan(volume.get(), nullptr); });
    bool saidSilent = false;
    const auto limit = std::chrono::steady_clock::now() + 120s;
    while (SharedUIScan().GetState() != kOperationIdle && std::chrono::steady_clock::now() < limit) {
        if (SharedUIScan().GetDeviceSilence(nullptr, nullptr)) {
            saidSilent = true;
            SharedUIScan().StopOperation(0);
            break;
        }
        std::this_thread::sleep_for(5ms);
    }
    if (SharedUIScan().GetState() != kOperationIdle) SharedUIScan().StopOperation(0);
    worker.join();
    SetDeviceSilenceWindow(0ms);
    SharedUIScan().SetDeepScan(0);
    EXPECT_FALSE(saidSilent) << "a disk that answers with errors was said to have stopped answering";
    EXPECT_TRUE(IsNote(result)) << DescribeResult(result);
    EXPECT_NE(SharedUIScan().GetUnreadableNote().find("unreadable: "), std::string::npos);
    // Its dead tail is said: the disk failed, since the last block it gave readable sectors of.
    int64_t since = 0;
    EXPECT_EQ(SharedUIScan().GetDeviceFailure(&since), QVUIScan::kDeviceFailed);
    EXPECT_GT(since, 0);
    const std::map<std::string, uint64_t> found = FoundFiles();
    for (const auto& [path, size] : early) EXPECT_TRUE(ListsFile(found, path, size)) << path;
}

// A stick that dies: once a read reaches a place, every read fails, also of what was read before.
class DeadStickTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        KV_REQUIRE_TOOL("mkfs.vfat");
        KV_REQUIRE_TOOL("mcopy");
        // Four blocks of the deep scan: the first is read whole before the stick dies.
        MakeStick(kBytes);
        SharedUIScan().SetProgressHook(nullptr);
    }
    void MakeStick(uint64_t bytes)
    {
        volume.reset();
        image = dir.File("stick.img");
        std::remove(image.c_str());
        ASSERT_TRUE(kvtest::MakeFatImage(image, bytes, 16, "STICK"));
        ASSERT_TRUE(kvtest::MtoolsMkdir(image, "/DCIM"));
        kvtest::MakePatternFile(dir.File("shot.txt"), 150000, 7);
        ASSERT_TRUE(kvtest::MtoolsCopyIn(image, dir.File("shot.txt"), "/DCIM/shot.txt"));
        volume = OpenVolume(image, "STICK");
        ASSERT_TRUE(volume);
    }
    void TearDown() override
    {
        SetDeviceReadPrimitive({});
        SharedUIScan().SetDeepScan(0);
        CCompleteRecoveryController::SetFailingSayAfter(0ms);
    }
    // Every read fails from the first that reaches byte diesAt on, after failing->ms milliseconds.
    void DiesAt(uint64_t diesAt)
    {
        SetDeviceReadPrimitive([dead = dead, failing = failing, diesAt](int fd, void* buffer, size_t length,
                                                                        uint64_t offset) -> ssize_t {
            if (offset + length > diesAt) dead->store(true);
            if (dead->load()) {
                const int wait = failing->ms.load();
                ++(wait > 0 ? failing->slow : failing->fast);
                if (wait > 0) std::this_thread::sleep_for(std::chrono::milliseconds(wait));
                errno = EIO;
                return -1;
            }
            return pread(fd, buffer, length, static_cast<off_t>(offset));
        });
    }
    ResultCode Scan(uint32_t deep)
    {
        SharedUIScan().SetDeepScan(deep);
        SharedUIScan().NoteScanAsked();
        SharedUIScan().SetState(kOperationRunning);
        return SharedUIScan().DoScan(volume.get(), nullptr);
    }

    static constexpr uint64_t kBytes = uint64_t{16} << 20;
    std::shared_ptr<std::atomic<bool>> dead = std::make_shared<std::atomic<bool>>(false);
    // How long a read of the dead stick takes to fail, and how many failed so, and at once.
    struct Failing {
        std::atomic<int> ms{0};
        std::atomic<uint64_t> slow{0};
        std::atomic<uint64_t> fast{0};
    };
    std::shared_ptr<Failing> failing = std::make_shared<Failing>();
    kvtest::TempDir dir;
    std::string image;
    std::unique_ptr<CVolumeDevice> volume;
};

// Dead from 40 % on, its deep scan runs to its end and says the disk failed; what could not be read is
// what the scan could not read, not what a read beside the scan (a preview of a file found before)
// could not read later of what the scan read whole.
TEST_F(DeadStickTest, ADeepScanSaysTheDiskFailedAndCountsWhatWasRead)
{
    DiesAt(kBytes * 4 / 10);
    bool besideRead = false;
    SharedUIScan().SetProgressHook([&](const ProgressRecord&) {
        if (besideRead || !dead->load()) return;
        besideRead = true;
        std::vector<uint8_t> sectors(8 * 512);
        EXPECT_FALSE(volume->ReadSectors(sectors.data(), 64, 8));
    });
    const ResultCode result = Scan(1);
    SharedUIScan().SetProgressHook(nullptr);
    EXPECT_TRUE(besideRead);
    EXPECT_TRUE(IsNote(result)) << DescribeResult(result);
    int64_t since = 0;
    EXPECT_EQ(SharedUIScan().GetDeviceFailure(&since), QVUIScan::kDeviceFailed);
    EXPECT_GT(since, 0);
    unsigned long long bad = 0, total = 0;
    const std::string note = SharedUIScan().GetUnreadableNote();
    ASSERT_EQ(std::sscanf(note.c_str(), "unreadable: %llu of %llu sectors", &bad, &total), 2) << note;
    EXPECT_EQ(total, kBytes / 512);
    EXPECT_GE(bad, total / 2) << note;
    EXPECT_LE(bad, total - (uint64_t{4} << 20) / 512) << note;
}

// Its reads failing slowly, as a dying disk's do (the drive tries each request for a while): the dead
// part then takes far longer to cross than the time after which the disk is said to have failed. The
// failure is said while it is crossed, not once its reads have ended, whether the stick dies while
// the deep scan reads its first blocks (before the pass hands any over) or while the pass waits for a
// block; and what the scan read is counted as read all the same.
TEST_F(DeadStickTest, ADiskWhoseReadsFailSlowlyIsSaidToHaveFailedWhileItsDeadPartIsCrossed)
{
    CCompleteRecoveryController::SetFailingSayAfter(500ms);
    for (const uint64_t bytes : {kBytes, uint64_t{128} << 20}) {
        MakeStick(bytes);
        dead->store(false);
        failing->slow.store(0);
        failing->fast.store(0);
        // Each failed read takes 250 ms until the failure is said, then none (to keep the test short).
        failing->ms.store(250);
        const uint64_t diesAt = bytes * 35 / 100;
        DiesAt(diesAt);
        SharedUIScan().NoteScanAsked();  // the failure said of the last case goes
        std::atomic<bool> scanning{true};
        std::thread watch([&] {
            for (; scanning.load(); std::this_thread::sleep_for(5ms))
                if (SharedUIScan().GetDeviceFailure(nullptr) == QVUIScan::kDeviceFailed) failing->ms.store(0);
        });
        const ResultCode result = Scan(1);
        scanning.store(false);
        watch.join();
        SCOPED_TRACE(bytes);
        EXPECT_TRUE(IsNote(result)) << DescribeResult(result);
        int64_t since = 0;
        EXPECT_EQ(SharedUIScan().GetDeviceFailure(&since), QVUIScan::kDeviceFailed);
        EXPECT_GT(since, 0);
        // Said after a few slow failures: most of the dead part's reads came after it (before the
        // watch, every one of them came before it).
        EXPECT_GT(failing->fast.load(), failing->slow.load());
        // Unreadable: what lies past the place, and at most the rest of the block it lies in.
        const uint64_t total = bytes / 512;
        const uint64_t deadFrom = diesAt / 512;
        const uint64_t blockStart = deadFrom / 8192 * 8192;
        unsigned long long bad = 0, scanned = 0;
        const std::string note = SharedUIScan().GetUnreadableNote();
        ASSERT_EQ(std::sscanf(note.c_str(), "unreadable: %llu of %llu sectors", &bad, &scanned), 2) << note;
        EXPECT_EQ(scanned, total);
        EXPECT_GE(bad, total - deadFrom) << note;
        EXPECT_LE(bad, total - blockStart) << note;
    }
}

// Dead from the start (its file system was recognised before): the quick scan ends saying nothing of
// the disk could be read, not as a volume without files; so does a deep scan of it.
TEST_F(DeadStickTest, AScanOfADiskDeadFromTheStartSaysItCouldNotBeRead)
{
    DiesAt(0);
    const ResultCode result = Scan(0);
    EXPECT_EQ(ResultReasonOf(result), kReasonDeviceUnreadable) << DescribeResult(result);
    EXPECT_EQ(SharedUIScan().GetDeviceFailure(nullptr), QVUIScan::kDeviceUnreadable);
    EXPECT_EQ(ResultReasonOf(SharedUIScan().GetProgressRecord().code), kReasonDeviceUnreadable);
    const ResultCode deep = Scan(1);
    EXPECT_TRUE(IsNote(deep)) << DescribeResult(deep);
    EXPECT_EQ(SharedUIScan().GetDeviceFailure(nullptr), QVUIScan::kDeviceUnreadable);
}

}  // namespace

namespace {

constexpr uint64_t kHangFrom = uint64_t{24} << 20;  // the first byte whose read does not come back

// A quick scan whose disk stops answering part-way: reads past a place hang until the test lets
// them go (as a stick whose server holds every request), longer than Stop may take to show what
// was read before.
class HungQuickScanTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        KV_REQUIRE_TOOL("mkfs.vfat");
        KV_REQUIRE_TOOL("mcopy");
        image = dir.File("stick.img");
        // Allocated in order: the folders and files written first lie wholly before the silent
        // part, the filler reaches past its start, and the folder written after it lies in it. That
        // one is the deepest, so that the walk of the folders, by breadth or by depth, meets it last.
        ASSERT_TRUE(kvtest::MakeStickThatHangsLate(image, dir.path(), false));
        volume = OpenVolume(image, "STICK");
        ASSERT_TRUE(volume);
        SetDeviceReadPrimitive([hang = hang, from = hangFrom, uncached = uncached](
                                   int fd, void* buffer, size_t length, uint64_t offset) -> ssize_t {
            // As a device read past the page cache: every read asks the device, which answers.
            if (uncached) posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
            if (hang->armed.load() && offset + length > from) {
                std::unique_lock<std::mutex> lock(hang->mutex);
                hang->reached = true;
                hang->changed.notify_all();
                hang->changed.wait(lock, [&] { return hang->released; });
            }
            return pread(fd, buffer, length, static_cast<off_t>(offset));
        });
        SharedUIScan().SetProgressHook(nullptr);
        SharedUIScan().SetDeepScan(0);
    }
    void TearDown() override
    {
        Release();
        if (worker.joinable()) worker.join();
        SetDeviceReadPrimitive({});
    }
    void Release()
    {
        std::lock_guard<std::mutex> lock(hang->mutex);
        hang->released = true;
        hang->changed.notify_all();
    }
    bool WaitUntilReadsHang()
    {
        std::unique_lock<std::mutex> lock(hang->mutex);
        return hang->changed.wait_for(lock, 60s, [&] { return hang->reached; });
    }

    struct Hang {
        std::mutex mutex;
        std::condition_variable changed;
        bool reached = false;
        bool released = false;
        std::atomic<bool> armed{true};  // reads past the place hang only while armed
    };
    kvtest::TempDir dir;
    std::string image;
    std::unique_ptr<CVolumeDevice> volume;
    std::shared_ptr<Hang> hang = std::make_shared<Hang>();
    uint64_t hangFrom = kHangFrom;
    bool uncached = false;
    std::thread worker;
};

// Paused by the silence of its device (a read waits longer than the window, which is shorter than the
// read timeout here), the quick scan lists what it read before, without a Stop.
TEST_F(HungQuickScanTest, APauseForSilenceListsWhatWasReadBefore)
{
    SetDeviceSilenceWindow(1500ms);
    SharedUIScan().NoteScanAsked();
    SharedUIScan().SetState(kOperationRunning);
    worker = std::thread([this] { SharedUIScan().DoScan(volume.get(), nullptr); });
    ASSERT_TRUE(WaitUntilReadsHang());
    const std::set<std::string> early = {"/STICK/DCIM/a.txt", "/STICK/DCIM/TRIP/b.txt", "/STICK/DOCS/c.txt",
                                         "/STICK/d.txt"};
    bool paused = false;
    size_t listed = 0;
    for (const auto limit = std::chrono::steady_clock::now() + 60s;
         std::chrono::steady_clock::now() < limit && listed < early.size();
         std::this_thread::sleep_for(20ms)) {
        paused = SharedUIScan().GetDeviceSilence(nullptr, nullptr);
        if (!paused) continue;
        const std::map<std::string, uint64_t> found = FoundFiles();
        listed = 0;
        for (const std::string& path : early) listed += found.count(path);
    }
    EXPECT_TRUE(paused);
    EXPECT_EQ(listed, early.size());
    SharedUIScan().StopOperation(0);
    SetDeviceSilenceWindow(0ms);
}

// The read of the folder past the place is given up on (the read timeout is shorter than the hang),
// the scan pauses for the silence, the stick answers again and Go on is pressed: the folder whose
// read went unanswered is asked again, and its file is listed with the others. (It used to be
// noted unreadable and never asked again.)
TEST_F(HungQuickScanTest, GoOnAfterTheDiskAnswersReadsTheFolderGivenUpOnDuringTheSilence)
{
    KV_REQUIRE_TOOL("fls");
    SetDeviceSilenceWindow(1500ms);
    const std::chrono::milliseconds timeout = GetDeviceReadTimeout();
    SetDeviceReadTimeout(300ms);
    SharedUIScan().NoteScanAsked();
    SharedUIScan().SetState(kOperationRunning);
    worker = std::thread([this] { SharedUIScan().DoScan(volume.get(), nullptr); });
    ASSERT_TRUE(WaitUntilReadsHang());
    Silence silence;
    const bool paused = WaitForSilentPause(&silence);
    Release();
    if (paused) SharedUIScan().PauseOrResume();
    // Go on again whenever it pauses once more (a read given up on may come back late on a busy machine).
    for (const auto limit = std::chrono::steady_clock::now() + 60s;
         SharedUIScan().GetState() != kOperationIdle && std::chrono::steady_clock::now() < limit;) {
        if (SharedUIScan().GetState() == kOperationPaused) SharedUIScan().PauseOrResume();
        std::this_thread::sleep_for(20ms);
    }
    if (SharedUIScan().GetState() != kOperationIdle) SharedUIScan().StopOperation(0);
    worker.join();
    SetDeviceReadTimeout(timeout);
    SetDeviceSilenceWindow(0ms);
    EXPECT_TRUE(paused) << "the scan ended without pausing for the silence";
    EXPECT_TRUE(SharedUIScan().GetUnreadableNote().empty()) << SharedUIScan().GetUnreadableNote();
    // Every file sleuthkit lists is listed, and comes back exact.
    const std::map<std::string, uint64_t> found = FoundFiles();
    std::set<std::string> files;
    for (const kvtest::FlsEntry& entry : kvtest::FlsListing(image))
        if (entry.path.find('.') != std::string::npos) files.insert(entry.path);
    ASSERT_EQ(files.size(), 6u);
    for (const std::string& path : files) EXPECT_EQ(found.count("/STICK/" + path), 1u) << path;
    for (IFilesystemNode* root : SharedUIScan().GetFileSystemNodes()) root->SetCheckState(kCheckStateChecked);
    QVUIRecovery& recovery = SharedUIRecovery();
    recovery.SetOutputFolder((dir.File("out") + "/").c_str());
    recovery.ClearNameCounters();
    recovery.SetState(kOperationRunning);
    EXPECT_EQ(recovery.RecoverSelectedFiles(), kResultOk);
    const std::multimap<std::string, std::string> written = kvtest::FileHashesByName(dir.File("out"));
    const std::pair<const char*, std::vector<uint8_t>> want[] = {
        {"a.txt", kvtest::MakePatternFile(dir.File("again"), 20000, 11)},
        {"e.txt", kvtest::MakePatternFile(dir.File("again"), 30000, 9)}};
    for (const auto& [name, bytes] : want) {
        const auto it = written.find(name);
        EXPECT_TRUE(it != written.end() && it->second == kvtest::Sha256OfBytes(bytes)) << name;
    }
}

TEST_F(HungQuickScanTest, StopListsTheFoldersAndFilesReadBeforeTheSilenceAtOnce)
{
    SharedUIScan().NoteScanAsked();
    SharedUIScan().SetState(kOperationRunning);
    worker = std::thread([this] { SharedUIScan().DoScan(volume.get(), nullptr); });
    ASSERT_TRUE(WaitUntilReadsHang());
    // The scan waits on the silent part; nothing it read before may wait with it.
    std::this_thread::sleep_for(200ms);
    SharedUIScan().StopOperation(0);

    const std::map<std::string, uint64_t> found = FoundFiles();
    for (const auto& [path, size] : std::map<std::string, uint64_t>{{"/STICK/DCIM/a.txt", 20000},
                                                                    {"/STICK/DCIM/TRIP/b.txt", 25000},
                                                                    {"/STICK/DOCS/c.txt", 30000},
                                                                    {"/STICK/d.txt", 35000}}) {
        const auto it = found.find(path);
        EXPECT_TRUE(it != found.end() && it->second == size) << path;
    }
    EXPECT_EQ(found.count("/STICK/DOCS/LATE/e.txt"), 0u);
    // The header's count is that of the lists, and the tree holds the folders.
    uint64_t listed = 0;
    for (const auto& [bit, nodes] : SharedUIScan().GetTypeNodeMap()) listed += nodes.size();
    EXPECT_EQ(SharedUIScan().GetFoundFileCount(), listed);
    const std::vector<IFilesystemNode*> roots = SharedUIScan().GetFileSystemNodes();
    ASSERT_EQ(roots.size(), 1u);
    std::set<std::string> folders;
    QVResultTreeLock::ReadGuard trees;
    for (IFileNode* child = roots[0]->GetFirstChild(); child; child = child->GetNextSibling())
        if (child->IsDirectory()) folders.insert(child->GetName());
    EXPECT_TRUE(folders.count("DCIM") && folders.count("DOCS")) << folders.size();
}

// A deleted file's first cluster is checked by reading the places it may lie at; on this stick one of
// them lies in the silent part. That read is a check, not the scan's: it does not hold up the walk of
// the folders after it for a read timeout, so that when the scan pauses for the silence (a window
// after that read was asked, shorter than the read timeout here) it lists their files.
TEST_F(HungQuickScanTest, AProbeOfTheSilentPartHoldsUpNoFolder)
{
    volume.reset();
    image = dir.File("deleted.img");
    ASSERT_TRUE(kvtest::MakeStickThatHangsLate(image, dir.path(), true));
    volume = OpenVolume(image, "STICK");
    ASSERT_TRUE(volume);
    const std::chrono::milliseconds timeout = GetDeviceReadTimeout();
    SetDeviceReadTimeout(6s);
    SetDeviceSilenceWindow(3s);
    SharedUIScan().NoteScanAsked();
    SharedUIScan().SetState(kOperationRunning);
    worker = std::thread([this] { SharedUIScan().DoScan(volume.get(), nullptr); });
    ASSERT_TRUE(WaitUntilReadsHang());
    const std::set<std::string> early = {"/STICK/DCIM/a.txt", "/STICK/DCIM/TRIP/b.txt", "/STICK/DOCS/c.txt",
                                         "/STICK/d.txt"};
    bool paused = false;
    size_t listed = 0;
    for (const auto limit = std::chrono::steady_clock::now() + 10s;
         listed < early.size() && std::chrono::steady_clock::now() < limit;
         std::this_thread::sleep_for(20ms)) {
        paused = SharedUIScan().GetDeviceSilence(nullptr, nullptr);
        if (!paused) continue;
        const std::map<std::string, uint64_t> found = FoundFiles();
        listed = 0;
        for (const std::string& path : early) listed += found.count(path);
    }
    SharedUIScan().StopOperation(0);
    SetDeviceSilenceWindow(0ms);
    SetDeviceReadTimeout(timeout);
    EXPECT_TRUE(paused);
    EXPECT_EQ(listed, early.size());
}

// On FAT32 of more than 65 536 clusters a deleted file's first cluster is also checked a band
// (0x10000 clusters) further on, here in the silent part; and this stick, as a loop device over a
// server that holds every request once one hangs, answers no read at all after that one. The checks
// are read after the folders: the files of the folder read after the root are listed.
TEST_F(HungQuickScanTest, AStartCheckInTheSilentPartHoldsUpNoFolderOfADiskThatThenAnswersNothing)
{
    volume.reset();
    image = dir.File("bands.img");
    ASSERT_TRUE(kvtest::MakeFatImage(image, 64ull << 20, 32, "STICK", {"-s", "1"}));
    ASSERT_TRUE(kvtest::MtoolsMkdir(image, "/MUSIC"));
    const std::set<std::string> early = {"/STICK/MUSIC/a.txt", "/STICK/MUSIC/b.txt", "/STICK/c.txt"};
    uint32_t seed = 20;
    for (const char* name : {"/MUSIC/a.txt", "/MUSIC/b.txt", "/c.txt", "/gone.txt"}) {
        kvtest::MakePatternFile(dir.File("early"), 3000, ++seed);
        ASSERT_TRUE(kvtest::MtoolsCopyIn(image, dir.File("early"), name));
    }
    ASSERT_TRUE(kvtest::MtoolsDelete(image, "/gone.txt"));
    volume = OpenVolume(image, "STICK");
    ASSERT_TRUE(volume);
    SetDeviceReadPrimitive(
        [hang = hang, from = hangFrom](int fd, void* buffer, size_t length, uint64_t offset) -> ssize_t {
            std::unique_lock<std::mutex> lock(hang->mutex);
            if (offset + length > from || hang->reached) {
                hang->reached = true;
                hang->changed.notify_all();
                hang->changed.wait(lock, [&] { return hang->released; });
            }
            lock.unlock();
            return pread(fd, buffer, length, static_cast<off_t>(offset));
        });
    const std::chrono::milliseconds timeout = GetDeviceReadTimeout();
    SetDeviceReadTimeout(1s);
    SetDeviceSilenceWindow(500ms);
    SharedUIScan().NoteScanAsked();
    SharedUIScan().SetState(kOperationRunning);
    worker = std::thread([this] { SharedUIScan().DoScan(volume.get(), nullptr); });
    ASSERT_TRUE(WaitUntilReadsHang());
    size_t listed = 0;
    for (const auto limit = std::chrono::steady_clock::now() + 5s;
         listed < early.size() && std::chrono::steady_clock::now() < limit;
         std::this_thread::sleep_for(20ms)) {
        const std::map<std::string, uint64_t> found = FoundFiles();
        listed = 0;
        for (const std::string& path : early) listed += found.count(path);
    }
    SharedUIScan().StopOperation(0);
    SetDeviceSilenceWindow(0ms);
    SetDeviceReadTimeout(timeout);
    EXPECT_EQ(listed, early.size());
}

// A folder that grew across the stick (files added to it after the filler, so that its chain goes on
// past the silent part) holds up no other folder: the folders whose entries lie before that part are
// read before the walk goes on into it, and Stop lists their files.
TEST_F(HungQuickScanTest, AFolderThatGrewIntoTheSilentPartHoldsUpNoOtherFolder)
{
    volume.reset();
    image = dir.File("grown.img");
    ASSERT_TRUE(kvtest::MakeFatImage(image, 64ull << 20, 32, "STICK"));
    for (const char* folder : {"/DCIM", "/DOCS"}) ASSERT_TRUE(kvtest::MtoolsMkdir(image, folder));
    kvtest::MakePatternFile(dir.File("early"), 20000, 11);
    ASSERT_TRUE(kvtest::MtoolsCopyIn(image, dir.File("early"), "/DCIM/a.txt"));
    ASSERT_TRUE(kvtest::MtoolsCopyIn(image, dir.File("early"), "/DOCS/c.txt"));
    kvtest::MakePatternFile(dir.File("filler"), 26u << 20, 3);
    ASSERT_TRUE(kvtest::MtoolsCopyIn(image, dir.File("filler"), "/filler.bin"));
    // Long names: three entries each, more than the folder's first cluster (512 bytes) holds.
    for (int i = 0; i < 6; ++i)
        ASSERT_TRUE(kvtest::MtoolsCopyIn(image, dir.File("early"),
                                         "/DCIM/picture taken late " + std::to_string(i) + ".jpg"));
    volume = OpenVolume(image, "STICK");
    ASSERT_TRUE(volume);

    SharedUIScan().NoteScanAsked();
    SharedUIScan().SetState(kOperationRunning);
    worker = std::thread([this] { SharedUIScan().DoScan(volume.get(), nullptr); });
    ASSERT_TRUE(WaitUntilReadsHang());
    std::this_thread::sleep_for(200ms);
    SharedUIScan().StopOperation(0);
    const std::map<std::string, uint64_t> found = FoundFiles();
    EXPECT_EQ(found.count("/STICK/DCIM/a.txt"), 1u);
    EXPECT_EQ(found.count("/STICK/DOCS/c.txt"), 1u);
}

}  // namespace

namespace {

// The same stick, scanned deep.
class HungDeepScanTest : public HungQuickScanTest {
protected:
    void SetUp() override
    {
        HungQuickScanTest::SetUp();
        SharedUIScan().SetDeepScan(1);
        SetDeviceSilenceWindow(1500ms);
        timeout = GetDeviceReadTimeout();
        SetDeviceReadTimeout(300ms);
    }
    void TearDown() override
    {
        HungQuickScanTest::TearDown();
        SharedUIScan().SetDeepScan(0);
        SetDeviceSilenceWindow(0ms);
        SetDeviceReadTimeout(timeout);
    }
    std::chrono::milliseconds timeout{};
};

// Once its device has been silent for the window the deep scan pauses itself and says so, also when
// every read after that is given up on at once: it never runs on to an end, as if the disk had been read.
TEST_F(HungDeepScanTest, PausesForTheSilenceInsteadOfRunningToItsEnd)
{
    SharedUIScan().NoteScanAsked();
    SharedUIScan().SetState(kOperationRunning);
    worker = std::thread([this] { SharedUIScan().DoScan(volume.get(), nullptr); });
    ASSERT_TRUE(WaitUntilReadsHang());
    Silence silence;
    ASSERT_TRUE(WaitForSilentPause(&silence)) << "the scan ended without saying its device stopped answering";
    EXPECT_EQ(SharedUIScan().GetState(), kOperationPaused);
    SharedUIScan().StopOperation(0);
}

// Stopped while it waits for the silent stick, the deep scan lists the folders and files whose entries
// it read before the silent part, with their sizes, although every read of the stick is given up by then.
TEST_F(HungDeepScanTest, StoppedWhilePausedListsTheFoldersAndFilesBeforeTheSilentPart)
{
    SharedUIScan().NoteScanAsked();
    SharedUIScan().SetState(kOperationRunning);
    worker = std::thread([this] { SharedUIScan().DoScan(volume.get(), nullptr); });
    ASSERT_TRUE(WaitUntilReadsHang());
    Silence silence;
    ASSERT_TRUE(WaitForSilentPause(&silence));
    SharedUIScan().StopOperation(0);
    for (const auto limit = std::chrono::steady_clock::now() + 60s;
         SharedUIScan().GetState() != kOperationIdle && std::chrono::steady_clock::now() < limit;)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(SharedUIScan().GetState(), kOperationIdle);
    const std::map<std::string, uint64_t> found = FoundFiles();
    std::string listed;
    for (const auto& [path, size] : found) listed += path + " ";
    const char* early[] = {"/DCIM/a.txt", "/DCIM/TRIP/b.txt", "/DOCS/c.txt", "/d.txt"};
    for (int i = 0; i < 4; ++i)
        EXPECT_TRUE(ListsFile(found, early[i], 20000u + 5000u * i)) << early[i] << " in " << listed;
    EXPECT_EQ(listed.find("/DOCS/LATE/e.txt"), std::string::npos);
}

// The stick hangs inside the deep scan's first block, read past the page cache: the sectors before
// the hang answer each time the pass returns to the areas it left, so the watch never sees the window
// of silence, and the reads past it are given up on quickly. The scan still pauses and says the disk
// stopped answering instead of ending as if it had read the disk; once the disk answers, Resume reads
// what it had not.
class HungEarlyDeepScanTest : public HungDeepScanTest {
protected:
    HungEarlyDeepScanTest()
    {
        hangFrom = uint64_t{1536} << 10;
        uncached = true;
    }
    void SetUp() override
    {
        HungDeepScanTest::SetUp();
        SetDeviceSilenceWindow(3s);
    }
};

// The sectors before the hang answering again each time the pass returns to them do not put the pause
// off: it comes once the read that hangs has waited the window (here once it is given up on, the read
// timeout being the longer), not a window after the last of those answers.
TEST_F(HungEarlyDeepScanTest, PausesAWindowAfterTheReadThatHangsWasAsked)
{
    SetDeviceReadTimeout(5000ms);
    SharedUIScan().NoteScanAsked();
    SharedUIScan().SetState(kOperationRunning);
    worker = std::thread([this] { SharedUIScan().DoScan(volume.get(), nullptr); });
    ASSERT_TRUE(WaitUntilReadsHang());
    const auto hung = std::chrono::steady_clock::now();
    Silence silence;
    ASSERT_TRUE(WaitForSilentPause(&silence));
    // The read timeout is 5 s. Waiting for a window after the last answer of those sectors took over
    // 15 s here; the bound leaves room for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - hung, 9000ms);
    SharedUIScan().StopOperation(0);
}

TEST_F(HungEarlyDeepScanTest, PausesWhenTheAreasLeftDoNotAnswerAndResumeReadsThem)
{
    SharedUIScan().NoteScanAsked();
    SharedUIScan().SetState(kOperationRunning);
    worker = std::thread([this] { SharedUIScan().DoScan(volume.get(), nullptr); });
    ASSERT_TRUE(WaitUntilReadsHang());
    Silence silence;
    ASSERT_TRUE(WaitForSilentPause(&silence)) << "the scan ended as if it had read the disk";
    EXPECT_EQ(SharedUIScan().GetState(), kOperationPaused);
    EXPECT_GT(silence.bytes, 0u);
    Release();
    // Go on, and again whenever it pauses once more (on a busy machine a read given up on may come
    // back later than the window): the scan must then run to its end.
    SharedUIScan().PauseOrResume();
    for (const auto limit = std::chrono::steady_clock::now() + 120s;
         SharedUIScan().GetState() != kOperationIdle && std::chrono::steady_clock::now() < limit;) {
        if (SharedUIScan().GetState() == kOperationPaused) SharedUIScan().PauseOrResume();
        std::this_thread::sleep_for(20ms);
    }
    if (SharedUIScan().GetState() != kOperationIdle) SharedUIScan().StopOperation(0);
    worker.join();
    EXPECT_EQ(SharedUIScan().GetState(), kOperationIdle);
    const std::map<std::string, uint64_t> found = FoundFiles();
    const char* early[] = {"/DCIM/a.txt", "/DCIM/TRIP/b.txt", "/DOCS/c.txt", "/d.txt"};
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(ListsFile(found, early[i], 20000u + 5000u * i)) << early[i];
    EXPECT_TRUE(ListsFile(found, "/DOCS/LATE/e.txt", 30000u));
}

}  // namespace

namespace {

// A recovery from the same stick, scanned while it still answered: the stick stops answering past
// the place while the checked files are copied.
class HungRecoveryTest : public HungQuickScanTest {
protected:
    void SetUp() override
    {
        HungQuickScanTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        hang->armed.store(false);
        SharedUIScan().NoteScanAsked();
        SharedUIScan().SetState(kOperationRunning);
        ASSERT_EQ(SharedUIScan().DoScan(volume.get(), nullptr), 0u);
        ASSERT_EQ(FoundFiles().size(), 6u);
        for (IFilesystemNode* root : SharedUIScan().GetFileSystemNodes())
            root->SetCheckState(kCheckStateChecked);
        // The window longer than a read timeout, as in the application; both short.
        SetDeviceSilenceWindow(2500ms);
        timeout = GetDeviceReadTimeout();
        SetDeviceReadTimeout(1000ms);
        hang->armed.store(true);
        QVUIRecovery& recovery = SharedUIRecovery();
        recovery.SetOutputFolder((dir.File("out") + "/").c_str());
        recovery.ClearNameCounters();
        recovery.SetState(kOperationRunning);
        worker = std::thread([this] { result = SharedUIRecovery().RecoverSelectedFiles(); });
    }
    void TearDown() override
    {
        if (SharedUIRecovery().GetState() != kOperationIdle) SharedUIRecovery().StopOperation(1);
        HungQuickScanTest::TearDown();
        SetDeviceSilenceWindow(0ms);
        if (timeout.count() != 0) SetDeviceReadTimeout(timeout);
    }
    // Waits until the recovery paused itself for its silent device, or ended.
    bool WaitForSilentPause(Silence* out)
    {
        const auto limit = std::chrono::steady_clock::now() + 120s;
        while (std::chrono::steady_clock::now() < limit) {
            if (SharedUIRecovery().GetDeviceSilence(&out->since, &out->bytes)) return true;
            if (SharedUIRecovery().GetState() == kOperationIdle) return false;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }
    // What was written: file name → sha256, and what each file held on the stick.
    std::multimap<std::string, std::string> Written() { return kvtest::FileHashesByName(dir.File("out")); }
    std::map<std::string, std::string> Expected()
    {
        std::map<std::string, std::string> want;
        const char* early[] = {"a.txt", "b.txt", "c.txt", "d.txt"};
        for (int i = 0; i < 4; ++i)
            want[early[i]] =
                kvtest::Sha256OfBytes(kvtest::MakePatternFile(dir.File("again"), 20000 + 5000 * i, i + 11));
        want["e.txt"] = kvtest::Sha256OfBytes(kvtest::MakePatternFile(dir.File("again"), 30000, 9));
        want["filler.bin"] = kvtest::Sha256OfBytes(kvtest::MakePatternFile(dir.File("again"), 26u << 20, 3));
        return want;
    }

    std::chrono::milliseconds timeout{0};
    ResultCode result = 0;
};

// The recovery pauses within the window and says since when; while paused it stands still. Once the
// stick answers again, Go on copies every file whole.
TEST_F(HungRecoveryTest, PausesForTheSilenceAndGoesOnWholeOnceTheDiskAnswers)
{
    const int64_t started = static_cast<int64_t>(std::time(nullptr));
    Silence silence;
    ASSERT_TRUE(WaitForSilentPause(&silence))
        << "the recovery ended without saying its device stopped answering";
    EXPECT_EQ(SharedUIRecovery().GetState(), kOperationPaused);
    EXPECT_GE(silence.since, started);
    EXPECT_LE(silence.since, static_cast<int64_t>(std::time(nullptr)));
    const uint64_t filesDone = SharedUIRecovery().GetRecoveredFiles();
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(SharedUIRecovery().GetRecoveredFiles(), filesDone);

    Release();
    SharedUIRecovery().PauseOrResume();
    EXPECT_FALSE(SharedUIRecovery().GetDeviceSilence(nullptr, nullptr));
    worker.join();
    EXPECT_EQ(result, kResultOk) << DescribeResult(result);
    EXPECT_EQ(SharedUIRecovery().GetFailedFiles(), 0u);
    const std::multimap<std::string, std::string> out = Written();
    for (const auto& [name, hash] : Expected()) {
        EXPECT_EQ(out.count(name), 1u) << name;
        const auto it = out.find(name);
        if (it != out.end()) {
            EXPECT_EQ(it->second, hash) << name;
        }
    }
}

// Stopped while paused, the recovery ends at once, the stick still silent: what was copied before
// stays, byte for byte, and the file cut short is counted as not recovered whole.
TEST_F(HungRecoveryTest, StoppedWhilePausedKeepsWhatWasCopied)
{
    Silence silence;
    ASSERT_TRUE(WaitForSilentPause(&silence))
        << "the recovery ended without saying its device stopped answering";
    SharedUIRecovery().StopOperation(1);
    EXPECT_FALSE(SharedUIRecovery().GetDeviceSilence(nullptr, nullptr));
    worker.join();
    EXPECT_EQ(SharedUIRecovery().GetState(), kOperationIdle);
    EXPECT_TRUE(IsFailure(result));
    EXPECT_GE(SharedUIRecovery().GetFailedFiles(), 1u);
    const std::multimap<std::string, std::string> out = Written();
    const std::map<std::string, std::string> want = Expected();
    size_t whole = 0;
    for (const auto& [name, hash] : out) {
        const auto it = want.find(name);
        ASSERT_NE(it, want.end()) << name;
        whole += hash == it->second;
    }
    // Every file the recovery counts as copied whole is whole; the one cut short and those never
    // reached are not among them.
    EXPECT_EQ(whole, SharedUIRecovery().GetRecoveredFiles() - SharedUIRecovery().GetFailedFiles());
    EXPECT_LT(whole, want.size());
}

}  // namespace
