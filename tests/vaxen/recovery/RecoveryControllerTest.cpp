// Recovery controllers: start and end records on every way out, the searcher per file system, and
// the deep scan's block loop over fake searchers.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "base/EngineLog.h"
#include "devices/CStorageDeviceData.h"
#include "devices/CVolumeDevice.h"
#include "devices/DeviceIo.h"
#include "nodes/ICompleteFileSystemSearchController.h"
#include "nodes/IDirectoryTree.h"
#include "nodes/IRecoveryFilter.h"
#include "recovery/CCompleteRecoveryController.h"
#include "recovery/IDataRecovery.h"
#include "recovery/IRecoveryController.h"
#include "recovery/RecoverySearchers.h"
#include "support/MemoryDevice.h"
#include "support/RecordingDoubles.h"
#include "support/TestSupport.h"
#include "vaxen/devices/StampedImage.h"

using namespace kvtest;
using kvtest::MemoryDevice;

namespace {

struct ControllerDeleter {
    void operator()(IRecoveryController* c) const { c->Release(); }
};
using ControllerPtr = std::unique_ptr<IRecoveryController, ControllerDeleter>;

// Records every call of the deep scan into a shared log.
struct CallLog {
    std::vector<std::string> calls;
};

class FakeCompleteSearcher : public ICompleteFileSystemSearchController {
public:
    static CallLog* log;
    static uint32_t nextType;
    FakeCompleteSearcher() : m_type(nextType) {}
    void SetTreeBuilder(IDirectoryTreeBuilder*) override {}
    uint64_t GetPartitions(CSearchedPartitionInfo**, int32_t) override { return 0; }
    void SetDevice(IStorageDevice*) override {}
    void SetBlockSectors(uint32_t sectors) override { Log("blocks " + std::to_string(sectors)); }
    void BeginSearch() override { Log("begin"); }
    void EndSearch(uint32_t build) override { Log("end " + std::to_string(build)); }
    void AnalyzeBlock(int64_t first, int64_t count) override
    {
        Log("block " + std::to_string(first) + " " + std::to_string(count));
    }
    void SetProgress(IProgress*) override { Log("progress"); }
    void SetRawHitMap(RawHitMap*) override { Log("hits"); }
    void SetKnownVolume(uint32_t known) override { Log("known " + std::to_string(known)); }

private:
    void Log(const std::string& what) { log->calls.push_back(std::to_string(m_type) + " " + what); }
    uint32_t m_type;
};
CallLog* FakeCompleteSearcher::log = nullptr;
uint32_t FakeCompleteSearcher::nextType = 0;

template <uint32_t Type>
ICompleteFileSystemSearchController* MakeFake()
{
    FakeCompleteSearcher::nextType = Type;
    return new FakeCompleteSearcher();
}

std::vector<std::string> Filter(const std::vector<std::string>& calls, const std::string& part)
{
    std::vector<std::string> out;
    for (const std::string& c : calls) {
        if (c.find(part) != std::string::npos) out.push_back(c);
    }
    return out;
}

}  // namespace

TEST(RecoveryController, FactoryAndTypes)
{
    for (int mode : {0, 1, 2}) {
        ControllerPtr c(CreateRecoveryController(mode));
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->GetType(), static_cast<uint32_t>(mode));
        EXPECT_EQ(c->SetFilter(nullptr), 0u);
        EXPECT_EQ(c->SetFilter(GetRecoveryFilter()), 1u);
    }
    EXPECT_EQ(CreateRecoveryController(3), nullptr);
    EXPECT_EQ(CreateRecoveryController(-1), nullptr);
}

TEST(RecoveryController, QuickScanEndsEveryFailureWithAnEndRecord)
{
    struct Case {
        const char* what;
        StorageDeviceType type;
        int fileSystemType;  // -1: no volume record
        uint32_t reason;
    } cases[] = {
        {"whole disk", kStorageDeviceDisk, 2, kReasonWholeDiskQuickScan},
        {"APFS has no quick search", kStorageDeviceVolume, 9, kReasonNoQuickSearcher},
        {"not recognised", kStorageDeviceVolume, 10, kReasonNoQuickSearcher},
        {"no volume record", kStorageDeviceVolume, -1, kReasonNoQuickSearcher},
    };
    for (const Case& c : cases) {
        MemoryDevice device(std::vector<uint8_t>(1 << 16));
        device.SetType(c.type);
        if (c.fileSystemType >= 0) device.AttachVolumeRecord(static_cast<uint32_t>(c.fileSystemType));
        ControllerPtr controller(CreateRecoveryController(0));
        controller->SetFilter(GetRecoveryFilter());
        RecordingProgress progress;
        RecordingTree sink;
        const ResultCode result = controller->Scan(&device, &progress, &sink);
        EXPECT_EQ(ResultModuleOf(result), kModuleController) << c.what;
        EXPECT_EQ(ResultReasonOf(result), c.reason) << c.what;
        ASSERT_EQ(progress.records.size(), 2u) << c.what;
        EXPECT_EQ(progress.records[0].kind, kProgressStart);
        EXPECT_EQ(progress.records[0].total, 1u);
        EXPECT_EQ(progress.records[0].done, 0u);
        EXPECT_EQ(progress.records[1].kind, kProgressEnd);
        EXPECT_EQ(progress.records[1].total, 1u);
        EXPECT_EQ(progress.records[1].done, 1u);
        EXPECT_EQ(progress.records[1].code, result);
        EXPECT_EQ(controller->CreateDataRecovery(32), nullptr) << c.what;
    }
    ControllerPtr controller(CreateRecoveryController(0));
    RecordingProgress progress;
    RecordingTree sink;
    EXPECT_EQ(ResultReasonOf(controller->Scan(nullptr, &progress, &sink)), kReasonFailed);
    EXPECT_TRUE(progress.records.empty());
}

TEST(RecoveryController, DeepScanHandsEveryBlockToEverySearcher)
{
    struct Case {
        uint32_t sectorSize;
        uint64_t sectors;  // in blocks of B = 4 MiB / sectorSize, plus a few
        std::vector<std::string> blocks;
        uint64_t total;
    };
    const Case cases[] = {
        {512, 1, {"33 block 0 1"}, 2},
        {512, 8192, {"33 block 0 8192"}, 2},
        {512, 8193, {"33 block 0 8192", "33 block 8192 1"}, 3},
        {512, 3 * 8192 - 1, {"33 block 0 8192", "33 block 8192 8192", "33 block 16384 8191"}, 4},
        {4096, 1025, {"33 block 0 1024", "33 block 1024 1"}, 3},
    };
    for (const Case& c : cases) {
        CallLog log;
        FakeCompleteSearcher::log = &log;
        MemoryDevice device(std::vector<uint8_t>(c.sectors * c.sectorSize), c.sectorSize);
        auto* controller = new CCompleteRecoveryController();
        controller->SetSearcherTableForTest(
            {{kSearcherExFat, &MakeFake<kSearcherExFat>, kSetupNone, kFileSystemUnknown},
             {kSearcherFAT, &MakeFake<kSearcherFAT>, kSetupRawHitMap, kFileSystemUnknown},
             {kSearcherRAW, &MakeFake<kSearcherRAW>, kSetupRawHitMap | kSetupProgress, kFileSystemUnknown}});
        ControllerPtr owner(controller);
        controller->SetFilter(GetRecoveryFilter());
        RecordingProgress progress;
        RecordingTree sink;
        EXPECT_EQ(controller->Scan(&device, &progress, &sink), 0u);
        EXPECT_EQ(Filter(log.calls, "33 block "), c.blocks) << c.sectors;
        EXPECT_EQ(Filter(log.calls, "34 block ").size(), c.blocks.size());
        EXPECT_EQ(Filter(log.calls, "hits"), (std::vector<std::string>{"32 hits", "34 hits"}));
        EXPECT_EQ(Filter(log.calls, "end"), (std::vector<std::string>{"33 end 1", "32 end 1", "34 end 1"}));
        const uint32_t expectedBlock = 4u * 1024 * 1024 / c.sectorSize;
        // Set up as each is made, in table order, before any block.
        ASSERT_GE(log.calls.size(), 3u);
        EXPECT_EQ(std::vector<std::string>(log.calls.begin(), log.calls.begin() + 3),
                  (std::vector<std::string>{"32 hits", "34 progress", "34 hits"}));
        EXPECT_EQ(Filter(log.calls, "33 blocks"),
                  (std::vector<std::string>{"33 blocks " + std::to_string(expectedBlock)}));
        // Start {2,1,0}, the block count {0,total,0}, one record per block at 80 percent, end {3,1,1}.
        ASSERT_EQ(progress.records.size(), c.blocks.size() + 3);
        EXPECT_EQ(progress.records[1].kind, kProgressPlain);
        EXPECT_EQ(progress.records[1].total, c.total);
        for (size_t b = 1; b <= c.blocks.size(); ++b) {
            EXPECT_EQ(progress.records[1 + b].done, static_cast<uint64_t>(b * 0.8));
            EXPECT_EQ(progress.records[1 + b].total, c.total);
        }
        EXPECT_EQ(progress.records.back().kind, kProgressEnd);
    }
}

TEST(RecoveryController, DeepScanStopsAndEmptyDevices)
{
    {
        // Stopped after the first block: no more blocks, the carver is not ended, the rest are, without
        // building results when the device went away.
        CallLog log;
        FakeCompleteSearcher::log = &log;
        MemoryDevice device(std::vector<uint8_t>(size_t{5} * 8192 * 512));
        auto* controller = new CCompleteRecoveryController();
        controller->SetSearcherTableForTest(
            {{kSearcherRAW, &MakeFake<kSearcherRAW>, kSetupNone, kFileSystemUnknown},
             {kSearcherNTFS, &MakeFake<kSearcherNTFS>, kSetupNone, kFileSystemUnknown}});
        ControllerPtr owner(controller);
        controller->SetFilter(GetRecoveryFilter());
        RecordingProgress progress;
        progress.stopAfter = 1;
        progress.buildResults = false;
        RecordingTree sink;
        EXPECT_EQ(controller->Scan(&device, &progress, &sink), 0u);
        EXPECT_EQ(Filter(log.calls, "block "),
                  (std::vector<std::string>{"34 block 0 8192", "35 block 0 8192"}));
        EXPECT_EQ(Filter(log.calls, "end"), (std::vector<std::string>{"35 end 0"}));
        EXPECT_EQ(progress.records.back().kind, kProgressEnd);
        EXPECT_EQ(controller->CreateDataRecovery(36), nullptr);
    }
    {
        CallLog log;
        FakeCompleteSearcher::log = &log;
        MemoryDevice device(std::vector<uint8_t>{});
        auto* controller = new CCompleteRecoveryController();
        controller->SetSearcherTableForTest(
            {{kSearcherExFat, &MakeFake<kSearcherExFat>, kSetupNone, kFileSystemUnknown}});
        ControllerPtr owner(controller);
        controller->SetFilter(GetRecoveryFilter());
        RecordingProgress progress;
        RecordingTree sink;
        const ResultCode result = controller->Scan(&device, &progress, &sink);
        EXPECT_EQ(ResultReasonOf(result), kReasonBadScanRange);
        EXPECT_EQ(Filter(log.calls, "end"), (std::vector<std::string>{"33 end 1"}));
        EXPECT_EQ(progress.records.back().kind, kProgressEnd);
        EXPECT_EQ(progress.records.back().code, result);
    }
    {
        // No searcher at all.
        MemoryDevice device(std::vector<uint8_t>(4096));
        auto* controller = new CCompleteRecoveryController();
        controller->SetSearcherTableForTest({});
        ControllerPtr owner(controller);
        controller->SetFilter(GetRecoveryFilter());
        RecordingProgress progress;
        RecordingTree sink;
        EXPECT_EQ(ResultReasonOf(controller->Scan(&device, &progress, &sink)), kReasonNoCompleteSearcher);
        EXPECT_EQ(progress.records.back().kind, kProgressEnd);
    }
    EXPECT_EQ(CCompleteRecoveryController::BlockSectorsFor(512), 8192u);
    EXPECT_EQ(CCompleteRecoveryController::BlockSectorsFor(4096), 1024u);
    EXPECT_EQ(CCompleteRecoveryController::BlockSectorsFor(0), 8192u);
    EXPECT_EQ(CCompleteRecoveryController::BlockSectorsFor(8u << 20), 1u);
}

// A block the deep scan could not read whole is read again down to its unreadable sector, and that
// is not passed on silently: from that block on the progress records say how many sectors were
// unreadable, and the log names them.
TEST(RecoveryController, DeepScanReportsUnreadableBlocks)
{
    kvtest::TempDir dir;
    SetEngineLogFolder(dir.path());
    CallLog log;
    FakeCompleteSearcher::log = &log;
    MemoryDevice device(std::vector<uint8_t>(size_t{3} * 8192 * 512));
    device.FailSector(8192 + 5);  // in block 1
    auto* controller = new CCompleteRecoveryController();
    controller->SetSearcherTableForTest(
        {{kSearcherExFat, &MakeFake<kSearcherExFat>, kSetupNone, kFileSystemUnknown}});
    ControllerPtr owner(controller);
    controller->SetFilter(GetRecoveryFilter());
    RecordingProgress progress;
    RecordingTree sink;
    testing::internal::CaptureStdout();
    // What was found stands, but the scan is no plain success: a note from the device, and the end
    // record says how much could not be read and where.
    const ResultCode result = controller->Scan(&device, &progress, &sink);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(IsNote(result));
    EXPECT_EQ(ResultModuleOf(result), kModuleDevice);
    EXPECT_EQ(controller->GetUnreadable().sectors, 1u);
    EXPECT_EQ(controller->GetUnreadable().scannedSectors, 3u * 8192);
    const std::string logPath = GetEngineLogPath();
    SetEngineLogFolder({});
    EXPECT_EQ(Filter(log.calls, "block ").size(), 3u);  // the searchers still get every block
    // Start, block count, blocks 0 to 2, end.
    ASSERT_EQ(progress.records.size(), 6u);
    EXPECT_EQ(progress.records[2].code, 0u);
    EXPECT_STREQ(progress.records[2].text, "");
    for (size_t r : {3, 4}) {
        EXPECT_EQ(ResultModuleOf(progress.records[r].code), kModuleDevice) << r;
        EXPECT_EQ(ResultReasonOf(progress.records[r].code), kReasonFailed) << r;
        EXPECT_STREQ(progress.records[r].text, "unreadable sectors: 1, stalled blocks: 0") << r;
    }
    EXPECT_EQ(progress.records[5].kind, kProgressEnd);
    EXPECT_EQ(progress.records[5].code, result);
    EXPECT_STREQ(progress.records[5].text, "unreadable: 1 of 24576 sectors; first: 8197-8197");
    const std::vector<uint8_t> logged = kvtest::ReadFileBytes(logPath);
    const std::string text(logged.begin(), logged.end());
    EXPECT_NE(text.find("deep scan: sectors 8197-8197 could not be read\n"), std::string::npos) << text;
    EXPECT_NE(text.find("deep scan: 1 sectors could not be read; 1 blocks failed, 0 of them stalled"),
              std::string::npos)
        << text;
}

namespace {

// Reads every block it is given through the device the controller hands it and checks the bytes
// against the stamped image: unreadable sectors come as zeros, everything else as stamped.
class CheckingSearcher : public FakeCompleteSearcher {
public:
    static uint64_t diskSectors;
    static std::vector<uint64_t> unreadable;
    void SetDevice(IStorageDevice* device) override { m_device = device; }
    void AnalyzeBlock(int64_t first, int64_t count) override
    {
        FakeCompleteSearcher::AnalyzeBlock(first, count);
        std::vector<uint8_t> got(static_cast<size_t>(count) * kvtest::kStampSector);
        m_device->ReadSectors(got.data(), first, static_cast<uint64_t>(count));
        std::vector<uint8_t> want = kvtest::ExpectedSectors(diskSectors, first, static_cast<uint64_t>(count));
        for (uint64_t bad : unreadable)
            if (bad >= static_cast<uint64_t>(first) && bad < static_cast<uint64_t>(first + count))
                std::fill_n(want.begin() + static_cast<ptrdiff_t>((bad - first) * kvtest::kStampSector),
                            kvtest::kStampSector, 0);
        EXPECT_EQ(kvtest::FirstDifference(got, want), "") << "block at " << first;
    }

private:
    IStorageDevice* m_device = nullptr;
};
uint64_t CheckingSearcher::diskSectors = 0;
std::vector<uint64_t> CheckingSearcher::unreadable;

ICompleteFileSystemSearchController* MakeChecking()
{
    FakeCompleteSearcher::nextType = kSearcherRAW;
    return new CheckingSearcher();
}

}  // namespace

// A failing disk is read once: the blocks read while the searchers wait for an area that stalled
// are kept, the area is read again into its block, and the searchers get every block in order
// without the device being asked for it again. Every read of the image goes through the read
// primitive, which counts how often each sector is asked for.
TEST(RecoveryController, DeepScanOfAFailingDiskReadsEachBlockOnce)
{
    static constexpr uint64_t kBlock = 8192;  // 4 MiB of 512-byte sectors
    static constexpr uint64_t kSectors = 6 * kBlock;
    kvtest::TempDir dir;
    const std::string image = dir.File("failing.img");
    ASSERT_TRUE(kvtest::WriteFileBytes(image, kvtest::StampedBytes(kSectors)));
    struct Case {
        int64_t window;                // blocks kept before the return; 0: the controller's own
        std::vector<uint64_t> stalls;  // sectors that answer only after the read timeout (late answers)
        uint64_t failing;              // a sector that fails
    };
    const Case cases[] = {
        {0, {kBlock + 3000}, 3 * kBlock + 100},
        // Returns in the middle of the device and goes on: a stall in block 1 and one in block 4.
        {2, {kBlock + 3000, 4 * kBlock + 7000}, 3 * kBlock + 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("window " + std::to_string(c.window));
        struct Shared {
            std::mutex lock;
            std::vector<uint8_t> reads = std::vector<uint8_t>(kSectors);
            std::atomic<int> inFlight{0};
        };
        auto shared = std::make_shared<Shared>();
        // A read timeout no plain read of a busy machine (or a sanitizer build) comes near.
        SetDeviceReadTimeout(std::chrono::milliseconds(1000));
        SetDeviceReadPrimitive([shared, c](int fd, void* buffer, size_t length, uint64_t offset) -> ssize_t {
            // Reads the engine gave up on still end here, and read the image: the test waits for them.
            ++shared->inFlight;
            struct Done {
                std::atomic<int>& count;
                ~Done() { --count; }
            } done{shared->inFlight};
            const uint64_t first = offset / 512;
            const uint64_t end = std::min<uint64_t>(kSectors, (offset + length + 511) / 512);
            {
                std::lock_guard<std::mutex> guard(shared->lock);
                for (uint64_t s = first; s < end; ++s)
                    if (shared->reads[s] < 255) ++shared->reads[s];
            }
            for (uint64_t stall : c.stalls)
                if (stall >= first && stall < end)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            if (c.failing == first) {
                errno = EIO;
                return -1;
            }
            // As a disk does: the bytes before a failing sector come.
            if (c.failing > first && c.failing < end) length = (c.failing - first) * 512;
            return pread(fd, buffer, length, static_cast<off_t>(offset));
        });

        CallLog log;
        FakeCompleteSearcher::log = &log;
        CheckingSearcher::diskSectors = kSectors;
        // A stalled sector answers late, and the late answer is kept: the searchers get its bytes.
        CheckingSearcher::unreadable = {c.failing};
        CVolumeDevice device(image.c_str());
        ASSERT_TRUE(device.Open(nullptr));
        auto* controller = new CCompleteRecoveryController();
        controller->SetSearcherTableForTest({{kSearcherRAW, &MakeChecking, kSetupNone, kFileSystemUnknown}});
        if (c.window) controller->SetReturnWindowForTest(c.window);
        ControllerPtr owner(controller);
        controller->SetFilter(GetRecoveryFilter());
        RecordingProgress progress;
        RecordingTree sink;
        controller->Scan(&device, &progress, &sink);
        owner.reset();
        SetDeviceReadPrimitive({});
        SetDeviceReadTimeout(kDefaultDeviceReadTimeout);
        for (int i = 0; i < 500 && shared->inFlight > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));

        std::vector<std::string> blocks;
        for (uint64_t b = 0; b < 6; ++b)
            blocks.push_back("34 block " + std::to_string(b * kBlock) + " " + std::to_string(kBlock));
        EXPECT_EQ(Filter(log.calls, "block "), blocks);
        // Each sector is asked for once, but in a block with a fault: there the read closes in on
        // the fault (in steps of 512 KiB, then sectors), asks for the sectors before it whole again
        // (the read of the block stopped there), and the return to a stalled area waits only
        // briefly for each piece (on a slow machine, a piece after the fault may be read again).
        std::vector<uint64_t> faults = c.stalls;
        faults.push_back(c.failing);
        std::lock_guard<std::mutex> guard(shared->lock);
        for (uint64_t s = 0; s < kSectors; ++s) {
            unsigned allowed = 1;
            for (uint64_t fault : faults) {
                const uint64_t step = fault / 1024 * 1024;
                if (s >= step && s < step + 2048)
                    allowed = 255;
                else if (s / kBlock == fault / kBlock)
                    allowed = std::max(allowed, 3u);
            }
            ASSERT_GE(shared->reads[s], 1u) << "sector " << s;
            ASSERT_LE(shared->reads[s], allowed) << "sector " << s;
        }
    }
}
