// A deep scan of a disk that stops answering (every read past some place fails, as a stick whose
// server went away): the scan pauses itself, says since when and how much could not be read, and
// keeps what it found; Resume tries again (pausing again while nothing reads), and once the device
// reads again the scan runs to its end. Stopped while paused it ends as any stopped scan does. The
// stretch of silence is made short here (the application waits a minute and 64 MiB).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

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
        EXPECT_TRUE(ListsFile(found, path, 120000u + 30000u * i)) << path;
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

// Saved after such a stop and opened again with the disk answering, the quick tree's files come back
// byte for byte: each tree was saved with the partitions of the reader it is recovered through.
TEST_F(SilentDeviceTest, AStoppedDeepScanSavedAndOpenedAgainRecoversTheQuickTreeExactly)
{
    dead->store(false);
    SharedUIScan().SetDeepScan(0);
    SharedUIScan().SetState(kOperationRunning);
    ASSERT_EQ(SharedUIScan().DoScan(volume.get(), nullptr), 0u);
    dead->store(true);
    SharedUIScan().NoteScanAsked();
    SharedUIScan().SetDeepScan(1);
    StartScan();
    Silence silence;
    ASSERT_TRUE(WaitForSilentPause(&silence));
    SharedUIScan().StopOperation(0);
    worker.join();
    dead->store(false);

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
        ASSERT_TRUE(kvtest::MakeFatImage(image, 64ull << 20, 32, "STICK"));
        for (const char* folder : {"/DCIM", "/DOCS", "/DCIM/TRIP"})
            ASSERT_TRUE(kvtest::MtoolsMkdir(image, folder));
        const char* early[] = {"/DCIM/a.txt", "/DCIM/TRIP/b.txt", "/DOCS/c.txt", "/d.txt"};
        for (int i = 0; i < 4; ++i) {
            kvtest::MakePatternFile(dir.File("early"), 20000 + 5000 * i, i + 11);
            ASSERT_TRUE(kvtest::MtoolsCopyIn(image, dir.File("early"), early[i]));
        }
        kvtest::MakePatternFile(dir.File("filler"), 26u << 20, 3);
        ASSERT_TRUE(kvtest::MtoolsCopyIn(image, dir.File("filler"), "/filler.bin"));
        ASSERT_TRUE(kvtest::MtoolsMkdir(image, "/DOCS/LATE"));
        kvtest::MakePatternFile(dir.File("late"), 30000, 9);
        ASSERT_TRUE(kvtest::MtoolsCopyIn(image, dir.File("late"), "/DOCS/LATE/e.txt"));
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
    SharedUIScan().PauseOrResume();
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
