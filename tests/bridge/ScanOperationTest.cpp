// The scan and recovery operations over a FAT32 image made by mkfs.vfat and mtools: what a scan
// files, pause and stop at a chosen progress record, a device that goes away mid-scan, saving and
// restoring through the save and restore threads, recovery byte for byte, a full destination and the
// folder dates of a recovery to a path.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <thread>

#include "ScanTestVolume.h"
#include "devices/CVolumeDevice.h"
#include "devices/DeviceIo.h"
#include "devices/DeviceRecords.h"
#include "devices/IStorageDeviceData.h"
#include "nodes/IFileNode.h"
#include "nodes/IFileReader.h"
#include "ops/QVCPPPublic.h"
#include "ops/QVSaveAndRestoreNodeOperate.h"
#include "ops/QVUIPublic.h"
#include "ops/QVUIRecovery.h"
#include "ops/QVUIScan.h"
#include "ops/ScanResultThreads.h"
#include "recovery/IDataRecovery.h"
#include "recovery/IRecoveryController.h"
#include "support/MemoryDevice.h"
#include "support/RecordingDoubles.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using scantest::FoundFiles;
using scantest::OpenVolume;

// 2019-03-10 12:00 UTC as a touch date; mcopy -m keeps it as the modification time.
constexpr const char* kModified = "2019-03-10 12:00:00 UTC";

class ScanOperationTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        KV_REQUIRE_TOOL("mkfs.vfat");
        KV_REQUIRE_TOOL("mcopy");
        image = dir.File("card.img");
        ASSERT_TRUE(kvtest::MakeFatImage(image, 64ull << 20, 32, "CARD"));
        ASSERT_TRUE(kvtest::MtoolsMkdir(image, "/DCIM"));
        for (int i = 0; i < 4; ++i) {
            const std::string name = "p" + std::to_string(i) + (i % 2 ? ".jpg" : ".txt");
            written[name] = kvtest::MakePatternFile(dir.File(name), 150000 + 40000 * i, i + 3);
            kvtest::RunOrFail({"touch", "-d", kModified, dir.File(name)});
            ASSERT_TRUE(kvtest::Run({"mcopy", "-m", "-i", image, dir.File(name), "::/DCIM/" + name}).status ==
                        0);
        }
        volume = OpenVolume(image);
        ASSERT_TRUE(volume);
        SharedUIScan().SetProgressHook(nullptr);
        SharedUIScan().SetDeepScan(0);
    }
    void TearDown() override
    {
        SharedUIScan().SetProgressHook(nullptr);
        SetSavedDeviceCatalog(nullptr);
    }

    ResultCode Scan(IRestoreContext* context = nullptr)
    {
        SharedUIScan().SetState(kOperationRunning);
        return SharedUIScan().DoScan(volume.get(), context);
    }

    kvtest::TempDir dir;
    std::string image;
    std::map<std::string, std::vector<uint8_t>> written;
    std::unique_ptr<CVolumeDevice> volume;
};

TEST_F(ScanOperationTest, QuickScanFilesEveryFileByTypeAndMonth)
{
    EXPECT_EQ(Scan(), 0u);
    QVUIScan& scan = SharedUIScan();
    EXPECT_EQ(scan.GetState(), kOperationIdle);
    EXPECT_EQ(scan.GetFileSystemNodes().size(), 1u);
    EXPECT_EQ(scan.GetFoundFileCount(), 4u);
    uint64_t bytes = 0;
    for (const auto& [name, data] : written) bytes += data.size();
    EXPECT_EQ(scan.GetFoundFileSize(), bytes);
    const TypeNodeMap types = scan.GetTypeNodeMap();
    size_t filed = 0;
    for (const auto& [bit, nodes] : types) filed += nodes.size();
    EXPECT_EQ(filed, 4u);
    // Every file was modified in March 2019 (local time of 12:00 UTC is still the 10th of March).
    const DateNodeMap modified = scan.GetModifyDateMap();
    ASSERT_EQ(modified.count(2019), 1u);
    ASSERT_EQ(modified.at(2019).count(3), 1u);
    EXPECT_EQ(modified.at(2019).at(3).size(), 4u);
    EXPECT_EQ(FoundFiles().count("/CARD/DCIM/p1.jpg"), 1u);
    EXPECT_NE(scan.GetNodeDataRecovery(scan.GetFileSystemNodes()[0]), nullptr);
}

// A recovery works on the scan it is given, not on whichever scan the process shares.
TEST(RecoveryOperation, WorksOnTheScanItIsGiven)
{
    kvtest::TempDir dir;
    QVUIScan scan;
    QVUIRecovery recovery(scan);
    scan.SetRecoveryRunCount(0);
    const uint32_t sharedRuns = SharedUIScan().GetRecoveryRunCount();
    recovery.SetOutputFolder(dir.path().c_str());
    recovery.SetState(kOperationRunning);
    EXPECT_EQ(recovery.RecoverSelectedFiles(), 0u);  // nothing checked
    EXPECT_EQ(scan.GetRecoveryRunCount(), 1u);
    EXPECT_EQ(SharedUIScan().GetRecoveryRunCount(), sharedRuns);
}

// A quick scan's root gets its data-recovery object once the walk of its volume has ended: the
// searcher hands its partitions over then, never while it is still inside its walk.
TEST_F(ScanOperationTest, RootRecoveryFollowsTheEndOfTheWalk)
{
    std::atomic<int> seenDuringWalk{0}, madeDuringWalk{0};
    // The searcher sends its end record from inside its walk.
    SharedUIScan().SetProgressHook([&](const ProgressRecord&) {
        QVUIScan& scan = SharedUIScan();
        for (IFilesystemNode* root : scan.GetFileSystemNodes()) {
            ++seenDuringWalk;
            if (scan.GetNodeDataRecovery(root)) ++madeDuringWalk;
        }
    });
    EXPECT_EQ(Scan(), 0u);
    EXPECT_GT(seenDuringWalk.load(), 0);
    EXPECT_EQ(madeDuringWalk.load(), 0);
    QVUIScan& scan = SharedUIScan();
    ASSERT_EQ(scan.GetFileSystemNodes().size(), 1u);
    EXPECT_NE(scan.GetNodeDataRecovery(scan.GetFileSystemNodes()[0]), nullptr);
}

TEST_F(ScanOperationTest, PauseAndStopAtAChosenRecord)
{
    std::atomic<int> records{0};
    SharedUIScan().SetProgressHook([&](const ProgressRecord&) {
        if (++records == 1) SharedUIScan().PauseOrResume();  // paused right after the start record
    });
    std::thread worker([&] { Scan(); });
    while (SharedUIScan().GetState() != kOperationPaused) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(records.load(), 1);  // a paused scan stands still
    SharedUIScan().StopOperation(0);
    worker.join();
    EXPECT_EQ(SharedUIScan().GetState(), kOperationIdle);
    EXPECT_TRUE(SharedUIScan().IsBuildResults());
    EXPECT_LT(SharedUIScan().GetFoundFileCount(), 4u);
}

TEST_F(ScanOperationTest, PausedScanGoesOnWhenResumed)
{
    std::atomic<int> records{0};
    SharedUIScan().SetProgressHook([&](const ProgressRecord&) {
        if (++records == 1) SharedUIScan().PauseOrResume();
    });
    std::thread worker([&] { Scan(); });
    while (SharedUIScan().GetState() != kOperationPaused) std::this_thread::sleep_for(5ms);
    SharedUIScan().PauseOrResume();
    worker.join();
    EXPECT_EQ(SharedUIScan().GetState(), kOperationIdle);
    EXPECT_EQ(SharedUIScan().GetFoundFileCount(), 4u);
}

TEST_F(ScanOperationTest, LoopDeviceDetachedMidScan)
{
    KV_REQUIRE_ROOT();
    kvtest::LoopDevice loop(image);
    ASSERT_TRUE(loop.ok());
    volume = OpenVolume(loop.device());
    ASSERT_TRUE(volume);
    bool detached = false;
    SharedUIScan().SetProgressHook([&](const ProgressRecord&) {
        if (detached) return;
        detached = true;
        // What the media monitor does when the scanned medium goes: detach, stop.
        kvtest::Run({"losetup", "-d", loop.device()});
        SharedUIScan().StopOperation(1);
    });
    Scan();
    EXPECT_TRUE(detached);
    EXPECT_EQ(SharedUIScan().GetState(), kOperationIdle);
    EXPECT_TRUE(SharedUIScan().IsBuildResults());
}

// A deep scan ended early keeps what it found, carved files included, whether the user stopped it or
// its medium went away: the results stay until the next scan.
TEST_F(ScanOperationTest, DeepScanEndedEarlyKeepsWhatItFound)
{
    KV_REQUIRE_TOOL("convert");
    for (int i = 0; i < 3; ++i) {
        const std::string name = dir.File("photo" + std::to_string(i) + ".jpg");
        ASSERT_EQ(kvtest::Run({"convert", "-size", "320x240", "xc:gray", "+noise", "Random", "-seed",
                               std::to_string(i + 1), name})
                      .status,
                  0);
        ASSERT_TRUE(kvtest::MtoolsCopyIn(image, name, "/DCIM/photo" + std::to_string(i) + ".jpg"));
    }
    volume = OpenVolume(image);
    ASSERT_TRUE(volume);
    auto carved = [] {
        uint64_t n = 0;
        for (const auto& [bit, nodes] : SharedUIScan().GetTypeNodeMap())
            for (IFileNode* node : nodes)
                if (SharedCPPPublic().GetFileSystemType(node) == kSearcherRAW) ++n;
        return n;
    };
    for (uint32_t deviceGone : {0u, 1u}) {
        // Stopped once the pass is past the photos (the first blocks of the data area).
        SharedUIScan().SetProgressHook([deviceGone](const ProgressRecord& r) {
            if (r.kind == kProgressStart && r.total > 0 && r.done * 3 >= r.total)
                SharedUIScan().StopOperation(deviceGone);
        });
        SharedUIScan().SetDeepScan(1);
        Scan();
        SharedUIScan().SetProgressHook(nullptr);
        EXPECT_EQ(SharedUIScan().GetState(), kOperationIdle) << deviceGone;
        EXPECT_GE(carved(), 3u) << "stopped with deviceGone " << deviceGone;
    }
    SharedUIScan().SetDeepScan(0);
}

// A deep scan stopped part-way (by the user, or its disk pulled) lists what it built beside the quick
// result it deepened: the quick tree stays, its files still recoverable, and the counts agree with the
// lists. One that runs to its end lists its own result alone; the next scan asked for drops the kept one.
TEST_F(ScanOperationTest, AStoppedDeepScanKeepsTheQuickResultBesideWhatItBuilt)
{
    QVUIScan& scan = SharedUIScan();
    auto filed = [&scan] {
        uint64_t n = 0;
        for (const auto& [bit, nodes] : scan.GetTypeNodeMap()) n += nodes.size();
        return n;
    };
    for (uint32_t deviceGone : {0u, 1u}) {
        SCOPED_TRACE(deviceGone ? "disk pulled" : "stopped");
        scan.SetDeepScan(0);
        ASSERT_EQ(Scan(), 0u);
        ASSERT_EQ(scan.GetFileSystemNodes().size(), 1u);
        IFilesystemNode* quickRoot = scan.GetFileSystemNodes()[0];
        ASSERT_EQ(scan.GetFoundFileCount(), 4u);
        // Stopped once the pass has read its first blocks (the volume's start, with its boot sector and
        // tables): the deep scan builds its tree of the volume from them.
        scan.SetProgressHook([deviceGone](const ProgressRecord& r) {
            if (r.kind != kProgressEnd && r.done > 0) SharedUIScan().StopOperation(deviceGone);
        });
        scan.NoteScanAsked();
        scan.SetDeepScan(1);
        Scan();
        scan.SetProgressHook(nullptr);
        EXPECT_TRUE(scan.WasLastScanStopped());
        const std::vector<IFilesystemNode*> roots = scan.GetFileSystemNodes();
        ASSERT_GE(roots.size(), 2u) << "the deep scan built no tree of its own";
        EXPECT_EQ(roots[0], quickRoot);
        EXPECT_GT(scan.GetFoundFileCount(), 4u);
        EXPECT_EQ(scan.GetFoundFileCount(), filed());
        EXPECT_NE(scan.GetNodeDataRecovery(quickRoot), nullptr);
        EXPECT_EQ(FoundFiles().count("/CARD/DCIM/p1.jpg"), 1u);
        // The next scan asked for: the kept result is no longer listed.
        scan.NoteScanAsked();
        const std::vector<IFilesystemNode*> after = scan.GetFileSystemNodes();
        EXPECT_EQ(std::count(after.begin(), after.end(), quickRoot), 0);
    }
    // A deep scan that ran to its end lists its own result alone.
    scan.SetDeepScan(0);
    ASSERT_EQ(Scan(), 0u);
    IFilesystemNode* quickRoot = scan.GetFileSystemNodes()[0];
    scan.NoteScanAsked();
    scan.SetDeepScan(1);
    Scan();
    const std::vector<IFilesystemNode*> roots = scan.GetFileSystemNodes();
    EXPECT_EQ(std::count(roots.begin(), roots.end(), quickRoot), 0);
    EXPECT_EQ(scan.GetFoundFileCount(), filed());
    scan.SetDeepScan(0);
}

// A device the lists let go of (a loop device gone and back under another object) lives as long as
// the results read from it: the quick result a deep scan keeps while it runs, and the deep result
// with the readers made from it, until the next scan has freed them.
TEST_F(ScanOperationTest, ResultsKeepTheDeviceTheyWereReadFrom)
{
    auto listed = [this] { return std::shared_ptr<IStorageDevice>(OpenVolume(image).release()); };
    std::shared_ptr<IStorageDevice> quickDevice = listed();
    ASSERT_TRUE(quickDevice);
    const std::weak_ptr<IStorageDevice> quickSeen = quickDevice;
    SharedUIScan().SetState(kOperationRunning);
    ASSERT_EQ(SharedUIScan().DoScan(quickDevice.get(), nullptr, quickDevice), 0u);
    quickDevice.reset();
    EXPECT_FALSE(quickSeen.expired()) << "the quick result still reads it";

    std::shared_ptr<IStorageDevice> deepDevice = listed();
    ASSERT_TRUE(deepDevice);
    const std::weak_ptr<IStorageDevice> deepSeen = deepDevice;
    bool quickAliveWhileDeep = true;
    SharedUIScan().SetProgressHook(
        [&](const ProgressRecord&) { quickAliveWhileDeep &= !quickSeen.expired(); });
    SharedUIScan().SetDeepScan(1);
    SharedUIScan().SetState(kOperationRunning);
    SharedUIScan().DoScan(deepDevice.get(), nullptr, deepDevice);
    SharedUIScan().SetProgressHook(nullptr);
    SharedUIScan().SetDeepScan(0);
    deepDevice.reset();
    EXPECT_TRUE(quickAliveWhileDeep);
    ASSERT_FALSE(deepSeen.expired()) << "the deep result still reads it";
    // The recovery's readers, made from the deep result, read the device it was read from.
    IFileNode* node = nullptr;
    for (const auto& [bit, nodes] : SharedUIScan().GetTypeNodeMap())
        for (IFileNode* n : nodes)
            if (std::string(n->GetName()) == "p1.jpg" &&
                SharedCPPPublic().GetFileSystemType(n) != kSearcherRAW)
                node = n;
    ASSERT_NE(node, nullptr);
    IDataRecovery* recovery = SharedUIRecovery().GetDataRecovery(SharedCPPPublic().GetFileSystemType(node));
    ASSERT_NE(recovery, nullptr);
    std::vector<uint8_t> head(4096);
    IFileReader* reader = recovery->SetRecoverNode(node);
    ASSERT_NE(reader, nullptr);
    uint32_t readError = 0;
    EXPECT_EQ(reader->Read(0, head.data(), static_cast<uint32_t>(head.size()), &readError), head.size());
    reader->Release();
    EXPECT_TRUE(std::equal(head.begin(), head.end(), written["p1.jpg"].begin()));

    // The next scan frees both results, and their devices after them.
    ASSERT_EQ(Scan(), 0u);
    EXPECT_TRUE(quickSeen.expired());
    EXPECT_TRUE(deepSeen.expired());
}

// A page's request for the readers (a thumbnail) frees none that a recovery may be copying through:
// readers made already stay, and none are made while a recovery runs.
TEST_F(ScanOperationTest, APageLeavesTheRecoverysReadersAlone)
{
    SharedUIScan().SetDeepScan(1);
    Scan();
    SharedUIScan().SetDeepScan(0);
    QVUIRecovery& recovery = SharedUIRecovery();
    IDataRecovery* made = recovery.GetDataRecovery(kSearcherRAW);
    ASSERT_NE(made, nullptr);
    EXPECT_FALSE(recovery.PrepareWhileIdle());
    EXPECT_EQ(recovery.GetDataRecovery(kSearcherRAW), made);

    recovery.ReleaseDataRecoveries();
    recovery.SetState(kOperationRunning);  // started meanwhile: it makes its own
    EXPECT_FALSE(recovery.PrepareWhileIdle());
    EXPECT_TRUE(recovery.IsDataRecoveryMapEmpty());
    recovery.SetState(kOperationIdle);
    EXPECT_TRUE(recovery.PrepareWhileIdle());
}

// A page showing the result a deep scan deepens asks for the readers (a thumbnail) while the scan
// runs: it gets none, since the scan's searchers are still being made and fed (readers made from them
// would race the scan's own thread); the scan makes them as it ends.
TEST_F(ScanOperationTest, APageMakesNoReadersWhileADeepScanRuns)
{
    ASSERT_EQ(Scan(), 0u);  // the quick result the page shows meanwhile
    int asked = 0;
    bool madeWhileScanning = false;
    SharedUIScan().SetProgressHook([&](const ProgressRecord& r) {
        // As the pages ask, from a thread of their own, at the start record and once blocks are read.
        if (r.kind != kProgressStart || (asked == 1 && r.done == 0) || asked == 2) return;
        ++asked;
        std::thread page([&] {
            if (SharedUIRecovery().IsDataRecoveryMapEmpty() && SharedUIScan().IsDeepScan())
                madeWhileScanning |= SharedUIRecovery().PrepareWhileIdle();
        });
        page.join();
    });
    SharedUIScan().SetDeepScan(1);
    Scan();
    SharedUIScan().SetProgressHook(nullptr);
    SharedUIScan().SetDeepScan(0);
    EXPECT_EQ(asked, 2);
    EXPECT_FALSE(madeWhileScanning);
    EXPECT_NE(SharedUIRecovery().GetDataRecovery(kSearcherRAW), nullptr);
}

// The page learns that a scan has ended from its end record, while the scan's thread still makes the
// readers of the result: a recovery started then waits for them (without them a quick result's files
// would be skipped), and the scan's last step, which replaces the recovery's readers, never frees
// them under the copy.
TEST_F(ScanOperationTest, ARecoveryStartedAsTheScanEndsWaitsForTheScansLastStep)
{
    QVUIRecovery& recovery = SharedUIRecovery();
    for (uint32_t deep : {0u, 1u}) {
        const std::string out = dir.File(deep ? "out-deep" : "out-quick");
        std::thread worker;
        bool copiedBeforeTheScanEnded = false;
        SharedUIScan().SetProgressHook([&](const ProgressRecord& r) {
            if (r.kind != kProgressEnd || worker.joinable()) return;
            // What the page does on seeing the scan idle: everything checked, a recovery started.
            EXPECT_EQ(SharedUIScan().GetState(), kOperationIdle);
            for (IFilesystemNode* root : SharedUIScan().GetFileSystemNodes())
                root->SetCheckState(kCheckStateChecked);
            recovery.SetOutputFolder(out.c_str());
            recovery.ClearNameCounters();
            recovery.SetState(kOperationRunning);
            worker = std::thread([&recovery] { recovery.RecoverSelectedFiles(); });
            // The scan's thread goes on late, as on a loaded machine.
            std::this_thread::sleep_for(300ms);
            copiedBeforeTheScanEnded = !kvtest::HashFilesBelow(out).empty();
        });
        SharedUIScan().SetDeepScan(deep);
        Scan();
        SharedUIScan().SetProgressHook(nullptr);
        SharedUIScan().SetDeepScan(0);
        ASSERT_TRUE(worker.joinable()) << deep;
        worker.join();
        EXPECT_FALSE(copiedBeforeTheScanEnded) << deep;
        EXPECT_EQ(recovery.GetState(), kOperationIdle) << deep;
        const std::multimap<std::string, std::string> recovered = kvtest::FileNamesByHash(out);
        for (const auto& [name, bytes] : written)
            EXPECT_EQ(recovered.count(kvtest::Sha256OfBytes(bytes)), 1u) << name << " deep " << deep;
    }
}

// A save that cannot be made ends with its error in the last record, never 0 after it; a save
// without the scanned device writes nothing.
TEST_F(ScanOperationTest, FailedSaveEndsWithItsError)
{
    ASSERT_EQ(Scan(), 0u);
    struct Case {
        const char* what;
        std::string path;
        IStorageDevice* device;
        uint32_t code;
    };
    const Case cases[] = {
        {"a missing folder", dir.File("missing/card.rsf"), volume.get(), kScanResultCannotOpen},
        {"no scanned device", dir.File("nodevice.rsf"), nullptr, kScanResultNoDevice},
    };
    for (const Case& c : cases) {
        SharedUIScan().SetDevice(c.device);
        kvtest::RecordingProgress sink;
        Static_SaveScanResult(c.path, &sink);
        ASSERT_FALSE(sink.records.empty()) << c.what;
        EXPECT_EQ(sink.records.back().kind, uint32_t{kProgressEnd}) << c.what;
        EXPECT_EQ(sink.records.back().code, c.code) << c.what;
        EXPECT_FALSE(std::filesystem::exists(c.path)) << c.what;
    }
    // The next save starts clean.
    SharedUIScan().SetDevice(volume.get());
    kvtest::RecordingProgress sink;
    Static_SaveScanResult(dir.File("card.rsf"), &sink);
    ASSERT_FALSE(sink.records.empty());
    EXPECT_EQ(sink.records.back().code, 0u);
}

// Another program truncates the image (page-cached, as just written) while a deep scan reads it:
// the scan reads zeros past the new end and ends as usual, with what it found kept.
TEST_F(ScanOperationTest, ImageTruncatedMidDeepScanEndsTheScanNotTheProcess)
{
    SharedUIScan().SetDeepScan(1);
    bool truncated = false;
    uint64_t doneAtTruncation = 0;
    SharedUIScan().SetProgressHook([&](const ProgressRecord& record) {
        if (truncated || record.done == 0 || record.done >= record.total) return;
        truncated = true;
        doneAtTruncation = record.done;
        ASSERT_EQ(truncate(image.c_str(), 8 << 20), 0);
    });
    Scan();
    SharedUIScan().SetDeepScan(0);
    EXPECT_TRUE(truncated);
    EXPECT_GT(doneAtTruncation, 0u);
    EXPECT_EQ(SharedUIScan().GetState(), kOperationIdle);
    EXPECT_TRUE(SharedUIScan().IsBuildResults());
    EXPECT_FALSE(SharedUIScan().GetFileSystemNodes().empty());
}

// A deep scan that could not read part of the device keeps what the engine said about it for the
// result page; the next scan that reads everything clears it.
TEST_F(ScanOperationTest, DeepScanKeepsWhatItCouldNotRead)
{
    SetDeviceReadPrimitive([](int fd, void* buffer, size_t length, uint64_t offset) -> ssize_t {
        if (offset < 9001 * 512 && offset + length > 9000 * 512) {
            errno = EIO;
            return -1;
        }
        return pread(fd, buffer, length, static_cast<off_t>(offset));
    });
    SharedUIScan().SetDeepScan(1);
    const ResultCode deep = Scan();
    SetDeviceReadPrimitive({});
    SharedUIScan().SetDeepScan(0);
    EXPECT_TRUE(IsNote(deep));
    EXPECT_EQ(SharedUIScan().GetUnreadableNote(), "unreadable: 1 of 131072 sectors; first: 9000-9000");
    EXPECT_EQ(Scan(), 0u);
    EXPECT_EQ(SharedUIScan().GetUnreadableNote(), "");
}

// A quick scan that could not read a folder's entries keeps a note of it for the result page, in the
// engine's words; the next scan that reads everything clears it.
TEST_F(ScanOperationTest, QuickScanKeepsThatItCouldNotReadAFolder)
{
    // DCIM's entries: the sector that begins with its "." entry.
    std::ifstream in(image, std::ios::binary);
    std::vector<char> sector(512);
    uint64_t dcim = 0;
    for (uint64_t at = 0; !dcim && in.read(sector.data(), 512); ++at)
        if (std::memcmp(sector.data(), ".          \x10", 12) == 0) dcim = at;
    ASSERT_NE(dcim, 0u);
    SetDeviceReadPrimitive([dcim](int fd, void* buffer, size_t length, uint64_t offset) -> ssize_t {
        if (offset <= dcim * 512 && offset + length > dcim * 512) {
            errno = EIO;
            return -1;
        }
        return pread(fd, buffer, length, static_cast<off_t>(offset));
    });
    const ResultCode quick = Scan();
    SetDeviceReadPrimitive({});
    EXPECT_TRUE(IsNote(quick));
    EXPECT_NE(SharedUIScan().GetUnreadableNote().find("folder sectors could not be read"), std::string::npos)
        << SharedUIScan().GetUnreadableNote();
    EXPECT_EQ(Scan(), 0u);
    EXPECT_EQ(SharedUIScan().GetUnreadableNote(), "");
}

TEST_F(ScanOperationTest, SavedScanRestoresThroughTheThreadsAndRecoversByteForByte)
{
    ASSERT_EQ(Scan(), 0u);
    const std::map<std::string, uint64_t> fresh = FoundFiles();
    const std::string saved = dir.File("card.rsf");
    kvtest::RecordingProgress saveSink;
    Static_SaveScanResult(saved, &saveSink);
    ASSERT_FALSE(saveSink.records.empty());
    EXPECT_EQ(saveSink.records.back().kind, uint32_t{kProgressEnd});
    for (const ProgressRecord& r : saveSink.records) EXPECT_EQ(r.code, 0u);

    // Not present: the restore ends with error 6 and no trees.
    SetSavedDeviceCatalog([] { return std::vector<SavedDeviceCandidate>{}; });
    SetRestoreStartDelay(0ms);
    kvtest::RecordingProgress absent;
    Static_RestoreScanResult(saved, &absent);
    // The last record is the one the progress window reads: it must carry the failure.
    ASSERT_FALSE(absent.records.empty());
    EXPECT_EQ(absent.records.back().kind, uint32_t{kProgressEnd});
    EXPECT_EQ(absent.records.back().code, uint32_t{kScanResultDeviceAbsent});
    EXPECT_TRUE(SharedUIScan().GetFileSystemNodes().empty());
    // The page names the device that is missing.
    EXPECT_EQ(LastRestoredDevice().name, "CARD");

    IStorageDevice* device = volume.get();
    SetSavedDeviceCatalog([device] {
        return std::vector<SavedDeviceCandidate>{
            {device, {device->GetSectorCount() * 512, -1, -1, 2, "CARD"}}};
    });
    SharedUIScan().SetState(kOperationRunning);
    Static_RestoreScanResult(saved, &SharedUIScan());
    EXPECT_EQ(SharedUIScan().GetState(), kOperationIdle);
    EXPECT_EQ(FoundFiles(), fresh);

    for (IFilesystemNode* root : SharedUIScan().GetFileSystemNodes()) root->SetCheckState(kCheckStateChecked);
    QVUIRecovery& recovery = SharedUIRecovery();
    recovery.SetOutputFolder(dir.File("out").c_str());
    recovery.ClearNameCounters();
    recovery.SetState(kOperationRunning);
    EXPECT_EQ(recovery.RecoverSelectedFiles(), 0u);
    EXPECT_EQ(recovery.GetState(), kOperationIdle);
    EXPECT_EQ(recovery.GetRecoveredFiles(), 4u);
    EXPECT_EQ(recovery.GetFailedFiles(), 0u);
    for (const auto& [name, bytes] : written) {
        EXPECT_EQ(kvtest::ReadFileBytes(dir.File("out") + "/Fat_0001/CARD/DCIM/" + name), bytes) << name;
    }
}

// Another card of the same size, label and file system where the saved one was: a restore against it
// alone says that it holds another volume; with both present, the saved card is found.
TEST_F(ScanOperationTest, ARestoreFindsTheSavedVolumeAmongOthersOfItsSize)
{
    ASSERT_EQ(Scan(), 0u);
    const std::map<std::string, uint64_t> fresh = FoundFiles();
    const std::string otherImage = dir.File("other.img");
    ASSERT_TRUE(kvtest::MakeFatImage(otherImage, 64ull << 20, 32, "CARD", {"-i", "0badcafe"}));
    std::unique_ptr<CVolumeDevice> other = OpenVolume(otherImage);
    ASSERT_TRUE(other);
    const auto candidate = [](IStorageDevice* d) {
        return SavedDeviceCandidate{d, {d->GetSectorCount() * 512, -1, -1, 2, "CARD"}};
    };
    IStorageDevice* saved = volume.get();
    SetSavedDeviceCatalog([&] { return std::vector<SavedDeviceCandidate>{candidate(saved)}; });
    const std::string file = dir.File("card.rsf");
    kvtest::RecordingProgress sink;
    Static_SaveScanResult(file, &sink);
    ASSERT_EQ(sink.records.back().code, 0u);
    SetRestoreStartDelay(0ms);

    SetSavedDeviceCatalog([&] { return std::vector<SavedDeviceCandidate>{candidate(other.get())}; });
    kvtest::RecordingProgress refused;
    Static_RestoreScanResult(file, &refused);
    EXPECT_EQ(refused.records.back().code, uint32_t{kScanResultOtherVolume});
    EXPECT_TRUE(SharedUIScan().GetFileSystemNodes().empty());

    SetSavedDeviceCatalog([&] {
        return std::vector<SavedDeviceCandidate>{candidate(other.get()), candidate(saved)};
    });
    SharedUIScan().SetState(kOperationRunning);
    Static_RestoreScanResult(file, &SharedUIScan());
    EXPECT_EQ(SharedUIScan().GetProgressRecord().code, 0u);
    EXPECT_EQ(FoundFiles(), fresh);
}

// A scan the application saved of a volume without a label (named after its device, "loop7") restores
// in the test driver, which names such an image after its file.
TEST_F(ScanOperationTest, TheTestDriverRestoresAScanTheApplicationSaved)
{
    const std::string plain = dir.File("plain.img");
    ASSERT_TRUE(kvtest::MakeFatImage(plain, 48ull << 20, 32));
    written["n.txt"] = kvtest::MakePatternFile(dir.File("n.txt"), 90000, 7);
    ASSERT_TRUE(kvtest::MtoolsCopyIn(plain, dir.File("n.txt"), "/n.txt"));
    volume = OpenVolume(plain, "loop7");
    ASSERT_TRUE(volume);
    ASSERT_EQ(Scan(), 0u);
    IStorageDevice* device = volume.get();
    SetSavedDeviceCatalog([device] {
        return std::vector<SavedDeviceCandidate>{
            {device, {device->GetSectorCount() * 512, 3, 0, 2, "loop7"}}};
    });
    const std::string saved = dir.File("app.rsf");
    kvtest::RecordingProgress sink;
    Static_SaveScanResult(saved, &sink);
    ASSERT_EQ(sink.records.back().code, 0u);
    const kvtest::CommandResult run = kvtest::Run({std::string(KV_BINARY_DIR) + "/tests/tools/scan-image",
                                                   plain, "--restore", saved, "--recover", dir.File("out")});
    EXPECT_EQ(run.status, 0) << run.errors;
    EXPECT_NE(run.output.find("n.txt"), std::string::npos) << run.output;
    EXPECT_EQ(kvtest::FileHashesByName(dir.File("out")).count("n.txt"), 1u);
}

TEST_F(ScanOperationTest, OnlyShownCheckedFilesAreRecovered)
{
    ASSERT_EQ(Scan(), 0u);
    for (IFilesystemNode* root : SharedUIScan().GetFileSystemNodes()) root->SetCheckState(kCheckStateChecked);
    SharedUIScan().SetSearchKey("jpg");  // a search hides the .txt files
    SharedUIScan().SearchFiles();
    QVUIRecovery& recovery = SharedUIRecovery();
    recovery.SetOutputFolder(dir.File("out").c_str());
    recovery.ClearNameCounters();
    recovery.SetState(kOperationRunning);
    EXPECT_EQ(recovery.RecoverSelectedFiles(), 0u);
    EXPECT_EQ(recovery.GetRecoveredFiles(), 2u);
    EXPECT_EQ(kvtest::ReadFileBytes(dir.File("out") + "/Fat_0001/CARD/DCIM/p1.jpg"), written["p1.jpg"]);
    struct stat st {};
    EXPECT_NE(stat((dir.File("out") + "/Fat_0001/CARD/DCIM/p0.txt").c_str(), &st), 0);
    SharedUIScan().SetSearchKey("");
}

// A deleted photo followed by old data is listed by the FAT searcher and carved as well; a recovery of
// everything writes it once, the file system's copy, byte for byte.
TEST_F(ScanOperationTest, APhotoFoundTwiceByADeepScanIsWrittenOnce)
{
    KV_REQUIRE_TOOL("convert");
    const std::string photo = dir.File("photo.jpg");
    ASSERT_EQ(kvtest::Run({"convert", "-size", "200x150", "xc:gray", "+noise", "Random", "-seed", "5", photo})
                  .status,
              0);
    kvtest::MakePatternFile(dir.File("old.bin"), 2u << 20, 17);
    // mtools takes the first free clusters: the photo lands where the old file began.
    ASSERT_TRUE(kvtest::MtoolsCopyIn(image, dir.File("old.bin"), "/old.bin"));
    ASSERT_TRUE(kvtest::MtoolsDelete(image, "/old.bin"));
    ASSERT_TRUE(kvtest::MtoolsCopyIn(image, photo, "/DCIM/photo.jpg"));
    ASSERT_TRUE(kvtest::MtoolsDelete(image, "/DCIM/photo.jpg"));
    volume = OpenVolume(image);
    ASSERT_TRUE(volume);
    const std::vector<uint8_t> bytes = kvtest::ReadFileBytes(photo);
    SharedUIScan().SetDeepScan(1);
    Scan();
    SharedUIScan().SetDeepScan(0);
    std::map<uint32_t, uint64_t> routes;  // searcher type -> files of the photo's size
    for (const auto& [bit, nodes] : SharedUIScan().GetTypeNodeMap())
        for (IFileNode* node : nodes)
            if (node->GetSize() == bytes.size()) ++routes[SharedCPPPublic().GetFileSystemType(node)];
    EXPECT_EQ(routes[kSearcherFAT], 1u);
    EXPECT_EQ(routes[kSearcherRAW] + routes[kSearcherLabelRAW], 1u);
    for (IFilesystemNode* root : SharedUIScan().GetFileSystemNodes()) root->SetCheckState(kCheckStateChecked);
    QVUIRecovery& recovery = SharedUIRecovery();
    recovery.SetOutputFolder(dir.File("out").c_str());
    recovery.ClearNameCounters();
    recovery.SetState(kOperationRunning);
    EXPECT_EQ(recovery.RecoverSelectedFiles(), 0u);
    uint64_t jpegs = 0, exact = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.File("out"))) {
        if (!entry.is_regular_file()) continue;
        const std::vector<uint8_t> got = kvtest::ReadFileBytes(entry.path().string());
        if (got.size() >= 3 && got[0] == 0xFF && got[1] == 0xD8 && got[2] == 0xFF) ++jpegs;
        if (got == bytes) ++exact;
    }
    EXPECT_EQ(jpegs, 1u);
    EXPECT_EQ(exact, 1u);
    // The account of the run: the carved twin was taken as the file system's copy; the folder named
    // holds every file written; every incomplete or guessed copy is listed by its path.
    EXPECT_EQ(recovery.GetFoundTwiceFiles(), 1u);
    const std::string folder = recovery.GetWrittenFilesFolder();
    EXPECT_EQ(folder.rfind(dir.File("out"), 0), 0u) << folder;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.File("out")))
        if (entry.is_regular_file()) {
            EXPECT_EQ(entry.path().string().rfind(folder + "/", 0), 0u) << entry.path();
        }
    const std::vector<std::string> incomplete = recovery.GetIncompleteFiles();
    EXPECT_EQ(incomplete.size(),
              std::min<uint64_t>(recovery.GetFailedFiles(), QVUIRecovery::kListedIncomplete));
    for (const std::string& path : incomplete) EXPECT_TRUE(std::filesystem::exists(path)) << path;
}

TEST_F(ScanOperationTest, FullDestinationPausesTheRecoveryUntilStopped)
{
    KV_REQUIRE_ROOT();
    ASSERT_EQ(Scan(), 0u);
    const std::string small = dir.File("small");
    ASSERT_EQ(mkdir(small.c_str(), 0700), 0);
    ASSERT_EQ(mount("tmpfs", small.c_str(), "tmpfs", 0, "size=128k"), 0);
    for (IFilesystemNode* root : SharedUIScan().GetFileSystemNodes()) root->SetCheckState(kCheckStateChecked);
    QVUIRecovery& recovery = SharedUIRecovery();
    recovery.SetOutputFolder(small.c_str());
    recovery.ClearNameCounters();
    recovery.SetState(kOperationRunning);
    ResultCode result = 0;
    std::thread worker([&] { result = recovery.RecoverSelectedFiles(); });
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (recovery.GetState() != kOperationPaused && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(recovery.GetState(), kOperationPaused);
    EXPECT_EQ(ResultReasonOf(recovery.GetProgressRecord().code), uint32_t{kReasonRecoveryWriteFailed});
    recovery.StopOperation(0);
    worker.join();
    umount2(small.c_str(), MNT_DETACH);
    EXPECT_EQ(recovery.GetState(), kOperationIdle);
    EXPECT_TRUE(IsFailure(result));
    EXPECT_GE(recovery.GetFailedFiles(), 1u);
}

TEST_F(ScanOperationTest, RecoverToAPathDatesItsFolders)
{
    ASSERT_EQ(Scan(), 0u);
    IFileNode* file = nullptr;
    for (const auto& [bit, nodes] : SharedUIScan().GetTypeNodeMap()) {
        for (IFileNode* node : nodes) {
            if (std::string(node->GetName()) == "p1.jpg") file = node;
        }
    }
    ASSERT_NE(file, nullptr);
    IFileNode* dcim = file->GetParent();
    ASSERT_NE(dcim->GetCreateTime(), 0u);
    IDataRecovery* recovery = SharedUIScan().GetNodeDataRecovery(file);
    ASSERT_NE(recovery, nullptr);
    const std::string top = dir.File("to");
    ASSERT_EQ(mkdir(top.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((top + "/CARD").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((top + "/CARD/DCIM").c_str(), 0700), 0);
    // A date of its own, far from the card's (the image was made seconds ago, maybe in this second).
    const timespec kept[2] = {{978307200, 0}, {978307200, 0}};  // 2001-01-01
    ASSERT_EQ(utimensat(AT_FDCWD, (top + "/CARD").c_str(), kept, 0), 0);
    IFileReader* reader = recovery->SetRecoverNode(file);
    ASSERT_NE(reader, nullptr);
    reader->Release();
    EXPECT_EQ(recovery->RecoverTo((top + "/CARD/DCIM/p1.jpg").c_str(), nullptr, 0), 0u);
    EXPECT_EQ(kvtest::ReadFileBytes(top + "/CARD/DCIM/p1.jpg"), written["p1.jpg"]);
    struct stat st {};
    ASSERT_EQ(stat((top + "/CARD/DCIM").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, FileTimeToUnixTime(dcim->GetCreateTime()));
    ASSERT_EQ(stat((top + "/CARD").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 978307200);  // the root's folder keeps its date
}

TEST_F(ScanOperationTest, WholeDiskQuickScanTakesEachVolumeAndARestoreGivesEachItsOwnRoots)
{
    const std::string second = dir.File("second.img");
    ASSERT_TRUE(kvtest::MakeFatImage(second, 40ull << 20, 32, "SECOND"));
    written["s.txt"] = kvtest::MakePatternFile(dir.File("s.txt"), 70000, 42);
    ASSERT_TRUE(kvtest::MtoolsCopyIn(second, dir.File("s.txt"), "/s.txt"));
    std::unique_ptr<CVolumeDevice> other = OpenVolume(second, "SECOND");
    kvtest::MemoryDevice disk(std::vector<uint8_t>(4096), 512, kStorageDeviceDisk);
    IStorageDevice* volumes[] = {volume.get(), other.get()};
    SharedUIScan().SetVolumeLister([&](IStorageDevice* d) {
        return d == &disk ? std::vector<IStorageDevice*>{volumes[0], volumes[1]}
                          : std::vector<IStorageDevice*>{};
    });
    SharedUIScan().SetState(kOperationRunning);
    EXPECT_EQ(SharedUIScan().DoScan(&disk, nullptr), 0u);
    EXPECT_EQ(SharedUIScan().GetState(), kOperationIdle);
    ASSERT_EQ(SharedUIScan().GetFileSystemNodes().size(), 2u);
    const std::map<std::string, uint64_t> fresh = FoundFiles();
    EXPECT_EQ(fresh.size(), 5u);
    EXPECT_EQ(fresh.count("/SECOND/s.txt"), 1u);

    SetSavedDeviceCatalog([&] {
        return std::vector<SavedDeviceCandidate>{{&disk, {4096, 0, -1, uint32_t(-1), "Disk"}}};
    });
    const std::string saved = dir.File("disk.rsf");
    kvtest::RecordingProgress sink;
    Static_SaveScanResult(saved, &sink);
    // Deleted after the save: a rebuilt scan still lists it as saved, a new scan would not.
    ASSERT_TRUE(kvtest::MtoolsDelete(second, "/s.txt"));
    SetRestoreStartDelay(0ms);
    SharedUIScan().SetState(kOperationRunning);
    Static_RestoreScanResult(saved, &SharedUIScan());
    EXPECT_EQ(FoundFiles(), fresh);
    // Each volume's files come back through that volume.
    for (IFilesystemNode* root : SharedUIScan().GetFileSystemNodes()) root->SetCheckState(kCheckStateChecked);
    QVUIRecovery& recovery = SharedUIRecovery();
    recovery.SetOutputFolder(dir.File("out").c_str());
    recovery.ClearNameCounters();
    recovery.SetState(kOperationRunning);
    EXPECT_EQ(recovery.RecoverSelectedFiles(), 0u);
    EXPECT_EQ(kvtest::ReadFileBytes(dir.File("out") + "/Fat_0001/SECOND/s.txt"), written["s.txt"]);
    EXPECT_EQ(kvtest::ReadFileBytes(dir.File("out") + "/Fat_0001/CARD/DCIM/p0.txt"), written["p0.txt"]);
    SharedUIScan().SetVolumeLister(nullptr);
}

}  // namespace
