// Data recovery: partition lists, the partition of a node, copying in chunks with read and write
// failures, dates, and the embedded preview.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "base/EngineLog.h"
#include "devices/CBadSectorMap.h"
#include "devices/CStorageDeviceWithCache.h"
#include "devices/CVolumeDevice.h"
#include "devices/DeviceIo.h"
#include "nodes/CSearchedPartitionInfo.h"
#include "nodes/IFileReader.h"
#include "nodes/IFileSystemSearchController.h"
#include "recovery/CDataRecovery.h"
#include "recovery/CFoundTwice.h"
#include "recovery/CRecoveryTarget.h"
#include "support/MemoryDevice.h"
#include "support/RecordingDoubles.h"
#include "support/TestFileNode.h"
#include "support/TestSupport.h"

using namespace kvtest;
using kvtest::MemoryDevice;

namespace {

// Hands out copies of its records; remembers the capacities it was asked with.
class FakeSearcher : public IFileSystemSearchController {
public:
    void SetTreeBuilder(IDirectoryTreeBuilder*) override {}
    uint64_t GetPartitions(CSearchedPartitionInfo** partitions, int32_t capacity) override
    {
        capacities.push_back(capacity);
        if (!partitions || capacity < static_cast<int32_t>(records.size())) return records.size();
        for (size_t i = 0; i < records.size(); ++i) partitions[i] = new CSearchedPartitionInfo(records[i]);
        return records.size();
    }
    std::vector<CSearchedPartitionInfo> records;
    std::vector<int32_t> capacities;
};

CSearchedPartitionInfo Partition(uint16_t index, uint64_t volumeStart, uint64_t count, uint32_t spc,
                                 uint64_t startSector, double weight)
{
    CSearchedPartitionInfo p;
    p.partitionIndex = index;
    p.volumeStartSector = volumeStart;
    p.sectorCount = count;
    p.sectorsPerCluster = spc;
    p.startSector = startSector;
    p.sortWeight = weight;
    p.fileSystemType = kFileSystemFAT32;
    return p;
}

constexpr FILETIME kFileTime2020 = 132354432000000000ULL;  // 2020-06-01 00:00:00 UTC
constexpr FILETIME kFileTime2042 = 139166208000000000ULL;  // 2042-01-01 UTC, past a uint32 count since 1904

int64_t UnixOf(FILETIME t)
{
    return static_cast<int64_t>(t / 10000000) - 11644473600;
}

struct DataRecoveryDeleter {
    void operator()(IDataRecovery* r) const { r->Release(); }
};

// A 12 MiB device with one FAT-like partition: clusters of 8 sectors counted from sector 64.
struct Volume {
    static constexpr uint32_t kSpc = 8;
    static constexpr uint64_t kStart = 64;
    Volume() : device(MakeBytes())
    {
        searcher.records.push_back(Partition(0, 0, 24576, kSpc, kStart, 1.0));
        recovery.reset(new CDataRecovery());
        EXPECT_EQ(recovery->Init(&searcher, &device), 0u);
    }
    static std::vector<uint8_t> MakeBytes()
    {
        std::vector<uint8_t> bytes(12u << 20);
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>((i * 131) ^ (i >> 12));
        return bytes;
    }
    // The bytes a file of those runs and size holds.
    std::vector<uint8_t> Expected(const std::vector<DataRun>& runs, uint64_t size)
    {
        std::vector<uint8_t> out;
        const std::vector<uint8_t> bytes = MakeBytes();
        for (const DataRun& run : runs) {
            const uint64_t at = (kStart + run.start * kSpc) * 512;
            out.insert(out.end(), bytes.begin() + at, bytes.begin() + at + run.length * kSpc * 512);
        }
        out.resize(size);
        return out;
    }
    FakeSearcher searcher;
    MemoryDevice device;
    std::unique_ptr<CDataRecovery> recovery;
    NodeStore nodes;
};

}  // namespace

TEST(DataRecovery, TakesEveryPartitionAndSortsByWeight)
{
    FakeSearcher searcher;
    for (int i = 0; i < 300; ++i)
        searcher.records.push_back(Partition(i, i * 100, 100, 8, i * 100, (i * 37) % 300));
    MemoryDevice device(std::vector<uint8_t>(4096));
    CDataRecovery recovery;
    ASSERT_EQ(recovery.Init(&searcher, &device), 0u);
    EXPECT_EQ(searcher.capacities, (std::vector<int32_t>{256, 300}));
    ASSERT_EQ(recovery.GetPartitionCount(), 300u);
    const auto& list = recovery.GetPartitionList();
    for (size_t i = 1; i < 300; ++i) EXPECT_GE(list[i - 1]->sortWeight, list[i]->sortWeight);

    FakeSearcher none;
    CDataRecovery empty;
    EXPECT_EQ(ResultReasonOf(empty.Init(&none, &device)), kReasonNoPartitionFound);
    EXPECT_EQ(ResultReasonOf(empty.Init(nullptr, &device)), kReasonBadArgument);
}

TEST(DataRecovery, FindsTheNodesPartition)
{
    // P1 starts at device sector 1000 and counts its clusters (4 sectors) from sector 1032.
    FakeSearcher searcher;
    searcher.records = {Partition(0, 0, 1000, 8, 40, 3.0), Partition(1, 1000, 1000, 4, 1032, 2.0),
                        Partition(2, 2000, 1000, 1, 2000, 1.0)};
    MemoryDevice device(std::vector<uint8_t>(4096));
    CDataRecovery recovery;
    ASSERT_EQ(recovery.Init(&searcher, &device), 0u);
    NodeStore nodes;
    struct Case {
        const char* what;
        uint16_t index;
        int64_t position;
        std::vector<DataRun> runs;
        uint64_t size;
        int expected;  // partitionIndex of the answer
    } cases[] = {
        {"by index", 1, -1, {}, 100, 1},
        {"by position, runs and cluster size", 0xFFFF, 1500, {{10, 3}, {20, 2}}, 5 * 4 * 512, 1},
        {"cluster size disagrees", 0xFFFF, 1500, {{10, 3}, {20, 2}}, 5 * 8 * 512, 0},
        {"a run outside the partition", 0xFFFF, 1500, {{10, 3}, {400, 2}}, 5 * 4 * 512, 0},
        {"odd cluster size never matches", 0xFFFF, 2500, {{10, 2}}, 2 * 512, 0},
        {"position outside every partition", 0xFFFF, 5000, {{10, 3}}, 3 * 4 * 512, 0},
    };
    for (const Case& c : cases) {
        TestNode* node = nodes.Add(nullptr, "f", false, c.size);
        node->SetPartitionIndex(c.index);
        node->SetPosition(c.position);
        node->SetRuns(c.runs);
        CSearchedPartitionInfo* found = recovery.FindNodePartition(node);
        ASSERT_NE(found, nullptr) << c.what;
        EXPECT_EQ(found->partitionIndex, c.expected) << c.what;
    }

    // With a single partition every node belongs to it.
    FakeSearcher single;
    single.records = {Partition(7, 5000, 10, 2, 5000, 0.0)};
    CDataRecovery one;
    ASSERT_EQ(one.Init(&single, &device), 0u);
    TestNode* stray = nodes.Add(nullptr, "g", false, 1);
    stray->SetPartitionIndex(3);
    stray->SetPosition(99);
    EXPECT_EQ(one.FindNodePartition(stray)->partitionIndex, 7);
}

TEST(DataRecovery, CopiesFragmentedFilesWithTheirDates)
{
    Volume v;
    kvtest::TempDir dir;
    CFilesystemNode* root = v.nodes.Root("Card", 32);
    TestNode* folder = v.nodes.Add(root, "DCIM", true);
    folder->createTime = kFileTime2020;
    // Two runs across a 4 MiB chunk boundary, a last cluster used in part.
    const std::vector<DataRun> runs = {{600, 700}, {10, 500}};
    const uint64_t size = (1200ull * 8 - 3) * 512 + 17;
    TestNode* file = v.nodes.Add(folder, "a.jpg", false, size);
    file->SetRuns(runs);
    file->createTime = kFileTime2042;
    TestNode* empty = v.nodes.Add(folder, "empty.txt", false, 0);
    empty->createTime = kFileTime2020;
    // A file with all three times: the copy takes its own modification and access times.
    TestNode* dated = v.nodes.Add(folder, "dated.txt", false, 512);
    dated->SetRuns({{3, 1}});
    dated->createTime = kFileTime2020;
    dated->modifyTime = kFileTime2020 + 86400ull * 10000000 * 30;
    dated->accessTime = kFileTime2020 + 86400ull * 10000000 * 61;

    for (TestNode* node : {file, empty, dated}) {
        CRecoveryTarget target(dir.path());
        ASSERT_TRUE(target.EnterFolder("Fat_0001"));
        ASSERT_TRUE(target.EnterFolder("Card"));
        ASSERT_TRUE(target.EnterFolder("DCIM"));
        ASSERT_TRUE(target.CreateFile(node->GetName()));
        RecordingProgress progress;
        EXPECT_EQ(v.recovery->RecoverNodeTo(node, &target, &progress, 0), 0u) << node->GetName();
    }
    struct stat st;
    ASSERT_EQ(stat(dir.File("Fat_0001/Card/DCIM/a.jpg").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, UnixOf(kFileTime2042));
    EXPECT_EQ(st.st_atim.tv_sec, UnixOf(kFileTime2042));
    const std::vector<uint8_t> copied = kvtest::ReadFileBytes(dir.File("Fat_0001/Card/DCIM/a.jpg"));
    EXPECT_EQ(kvtest::Sha256OfBytes(copied), kvtest::Sha256OfBytes(v.Expected(runs, size)));
    ASSERT_EQ(stat(dir.File("Fat_0001/Card/DCIM/dated.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, UnixOf(dated->modifyTime));
    EXPECT_EQ(st.st_atim.tv_sec, UnixOf(dated->accessTime));
    ASSERT_EQ(stat(dir.File("Fat_0001/Card/DCIM/empty.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(st.st_mtim.tv_sec, UnixOf(kFileTime2020));
    // The folder takes its node's date; the device folder (a root without a date) and the
    // file-system folder keep theirs.
    ASSERT_EQ(stat(dir.File("Fat_0001/Card/DCIM").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, UnixOf(kFileTime2020));
    ASSERT_EQ(stat(dir.File("Fat_0001/Card").c_str(), &st), 0);
    EXPECT_GT(st.st_mtim.tv_sec, UnixOf(kFileTime2020) + 86400);
}

// Another thread may be walking a node's runs (the scan-result writer saving it) when a thumbnail or a
// recovery selects it, or asks where its content lies: none of these moves the walker's place.
TEST(DataRecovery, SelectingANodeLeavesAnotherWalkOfItsRunsInPlace)
{
    Volume v;
    kvtest::TempDir dir;
    CFilesystemNode* root = v.nodes.Root("Card", 32);
    const std::vector<DataRun> runs = {{600, 7}, {10, 5}, {300, 2}, {40, 1}};
    TestNode* file = v.nodes.Add(root, "a.jpg", false, 15ull * 8 * 512 - 100);
    file->SetRuns(runs);
    const std::function<void()> steps[] = {
        [&] {
            IFileReader* reader = v.recovery->SetRecoverNode(file);
            ASSERT_NE(reader, nullptr);
            std::vector<uint8_t> bytes(file->GetSize());
            EXPECT_EQ(reader->Read(0, bytes.data(), static_cast<uint32_t>(bytes.size()), nullptr),
                      bytes.size());
            reader->Release();
        },
        [&] {
            uint64_t offset = 0;
            EXPECT_TRUE(v.recovery->GetFirstDataByte(file, &offset));
        },
        [&] {
            std::vector<std::pair<uint64_t, uint64_t>> sectors;
            EXPECT_TRUE(v.recovery->GetDeviceSectorRuns(file, &sectors));
            EXPECT_EQ(sectors.size(), runs.size());
        },
        [&] {
            CRecoveryTarget target(dir.path());
            ASSERT_TRUE(target.CreateFile("a.jpg", nullptr));
            EXPECT_EQ(v.recovery->RecoverNodeTo(file, &target, nullptr, 0), 0u);
        },
    };
    std::vector<std::pair<int64_t, uint64_t>> want;
    for (const DataRun& run : runs) want.emplace_back(run.start, run.length);
    int index = 0;
    for (const auto& step : steps) {
        IDataRunList* list = file->GetDataRunList();
        std::vector<std::pair<int64_t, uint64_t>> walked;
        for (const DataRun* run = list->GetFirstRun(); run; run = list->GetNextRun()) {
            walked.emplace_back(run->start, run->length);
            if (walked.size() == 2) step();  // as another thread between two runs of the walk
        }
        EXPECT_EQ(walked, want) << "step " << index++;
    }
}

TEST(DataRecovery, OnlyTheSectorsThatCannotBeReadAreLost)
{
    // A file of two 4 MiB chunks and a bit in one run from cluster 0 (device sector 64). Sectors
    // that fail read as zeros in the copy; everything else is there, and the code says what happened.
    const uint64_t kFileSectors = 2400ull * 8;
    const uint64_t kDeviceSectors = 24576;
    struct Case {
        const char* what;
        std::vector<std::pair<uint64_t, uint64_t>> failing;  // {first file sector, count}
        uint64_t deviceSectors;                              // the device ends here
        bool guessed;                                        // the node's chain was not usable
        uint32_t reason;                                     // 0: plain success
        uint64_t copiedSectors;                              // length of the copy
        uint64_t fileClusters = 2400;
    };
    const Case cases[] = {
        {"whole", {}, kDeviceSectors, false, 0, kFileSectors},
        {"one sector in the second chunk",
         {{8192 + 5, 1}},
         kDeviceSectors,
         false,
         kReasonRecoveryReadFailed,
         kFileSectors},
        {"sectors in three chunks, one the last sector",
         {{0, 1}, {8191, 3}, {12000, 130}, {kFileSectors - 1, 1}},
         kDeviceSectors,
         false,
         kReasonRecoveryReadFailed,
         kFileSectors},
        // The device ends inside the file: the copy holds what lies inside, and is incomplete.
        {"cut by the device's end", {}, 64 + 17000, false, kReasonRecoveryIncomplete, 17000},
        {"cut and a hole", {{100, 2}}, 64 + 17000, false, kReasonRecoveryIncomplete, 17000},
        // Nothing of the file lies on the device: no empty file is left under its name.
        {"wholly past the device's end", {}, 64, false, kReasonRecoveryIncomplete, 0, 40},
        {"chain not usable", {}, kDeviceSectors, true, kReasonRecoveryGuessed, kFileSectors},
    };
    const std::vector<uint8_t> whole = Volume::MakeBytes();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> bytes(whole.begin(), whole.begin() + c.deviceSectors * 512);
        FakeSearcher searcher;
        searcher.records.push_back(Partition(0, 0, kDeviceSectors, Volume::kSpc, Volume::kStart, 1.0));
        MemoryDevice device(bytes);
        CDataRecovery recovery;
        ASSERT_EQ(recovery.Init(&searcher, &device), 0u);
        NodeStore nodes;
        const std::vector<DataRun> runs = {{0, c.fileClusters}};
        const uint64_t size = c.fileClusters * Volume::kSpc * 512;
        TestNode* file = nodes.Add(nodes.Root("Card", 32), "f.bin", false, size);
        file->SetRuns(runs);
        file->SetContentGuessed(c.guessed);
        std::vector<uint8_t> expected(whole.begin() + Volume::kStart * 512,
                                      whole.begin() + (Volume::kStart + c.copiedSectors) * 512);
        for (auto [first, count] : c.failing) {
            device.FailSectors(Volume::kStart + first, count);
            std::fill(expected.begin() + first * 512, expected.begin() + (first + count) * 512, 0);
        }
        kvtest::TempDir dir;
        CRecoveryTarget target(dir.path());
        ASSERT_TRUE(target.CreateFile("f.bin"));
        RecordingProgress progress;
        const ResultCode result = recovery.RecoverNodeTo(file, &target, &progress, 0);
        EXPECT_EQ(IsFailure(result), c.reason != 0);
        EXPECT_EQ(ResultReasonOf(result), c.reason);
        struct stat st;
        EXPECT_EQ(stat(dir.File("f.bin").c_str(), &st) == 0, c.copiedSectors != 0);
        const std::vector<uint8_t> copied = kvtest::ReadFileBytes(dir.File("f.bin"));
        ASSERT_EQ(copied.size(), expected.size());
        EXPECT_TRUE(copied == expected);
        // The copy never reaches past what the device holds.
        EXPECT_EQ(progress.records.back().done, std::min<uint64_t>(size, c.deviceSectors * 512));
        // A sector that failed answered: none is counted as giving no answer.
        EXPECT_EQ(recovery.GetUnansweredSectors(), 0u);
    }
}

// A chunk whose read stalls is left for the end of the copy, after every chunk that reads, and read
// again then in steps, a step that stalls a sector at a time: the copy holds every other byte, zeros
// only in the sectors that never came. A slow sector is asked for no more than three times (the
// stalled chunk, then its step and the sector itself), never once per sector of its chunk; a step
// that hangs whole costs its chunk, itself and kUnansweredInARow of its sectors, the rest of it lost
// unasked.
TEST(DataRecovery, AStalledChunkIsLeftForTheEndAndOnlyItsSlowSectorsAreLost)
{
    struct Case {
        const char* what;
        uint64_t slowFrom, slowCount;  // from the file's start, in its first chunk
        std::string order;
    };
    const Case cases[] = {
        {"a slow sector", 700, 1, "sLss"},
        // The step of 64 KiB at sector 640 of the file: the chunk, the step, three of its sectors.
        {"a hung step", 640, 128, "sL" + std::string(1 + kUnansweredInARow, 's')},
    };
    const std::vector<uint8_t> whole = Volume::MakeBytes();
    kvtest::TempDir dir;
    const std::string image = dir.File("disk.img");
    ASSERT_TRUE(kvtest::WriteFileBytes(image, whole));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CVolumeDevice device(image.c_str());
        ASSERT_TRUE(device.Open(nullptr));
        FakeSearcher searcher;
        searcher.records.push_back(Partition(0, 0, 24576, Volume::kSpc, Volume::kStart, 1.0));
        CDataRecovery recovery;
        ASSERT_EQ(recovery.Init(&searcher, &device), 0u);
        NodeStore nodes;
        TestNode* file = nodes.Add(nodes.Root("Card", 32), "f.bin", false, 2400ull * Volume::kSpc * 512);
        file->SetRuns({{0, 2400}});
        const uint64_t slow = Volume::kStart + c.slowFrom;
        const uint64_t slowEnd = slow + c.slowCount;
        const uint64_t lastChunk = Volume::kStart + 2 * 8192;
        std::vector<uint8_t> expected(whole.begin() + Volume::kStart * 512,
                                      whole.begin() + (Volume::kStart + 2400 * Volume::kSpc) * 512);
        std::fill(expected.begin() + c.slowFrom * 512, expected.begin() + (c.slowFrom + c.slowCount) * 512,
                  0);
        const std::string name = std::string("f") + std::to_string(c.slowCount) + ".bin";
        CRecoveryTarget target(dir.path());
        ASSERT_TRUE(target.CreateFile(name.c_str()));
        RecordingProgress progress;
        // Which reads came, in order: 's' for one that met a slow sector (it answers only once the
        // copy has ended, long past any wait), 'L' for one of the file's last chunk. The wait is wide
        // of a healthy read, which a busy machine may run late.
        auto order = std::make_shared<std::string>();
        auto lock = std::make_shared<std::mutex>();
        auto released = std::make_shared<std::condition_variable>();
        auto copyEnded = std::make_shared<bool>(false);
        auto inFlight = std::make_shared<int>(0);
        SetDeviceReadTimeout(std::chrono::seconds(2));
        SetDeviceReadPrimitive([=](int fd, void* buffer, size_t length, uint64_t offset) -> ssize_t {
            const bool slowOne = offset < slowEnd * 512 && slow * 512 < offset + length;
            {
                std::unique_lock<std::mutex> guard(*lock);
                if (slowOne) *order += 's';
                if (offset >= lastChunk * 512 && (order->empty() || order->back() != 'L')) *order += 'L';
                if (slowOne) {
                    ++*inFlight;
                    released->wait(guard, [&] { return *copyEnded; });
                    --*inFlight;
                    released->notify_all();
                }
            }
            return pread(fd, buffer, length, static_cast<off_t>(offset));
        });
        const ResultCode result = recovery.RecoverNodeTo(file, &target, &progress, 0);
        {
            std::unique_lock<std::mutex> guard(*lock);
            *copyEnded = true;
            released->notify_all();
            released->wait(guard, [&] { return *inFlight == 0; });
        }
        SetDeviceReadPrimitive({});
        SetDeviceReadTimeout(kDefaultDeviceReadTimeout);
        EXPECT_EQ(ResultReasonOf(result), kReasonRecoveryReadFailed);
        EXPECT_TRUE(kvtest::ReadFileBytes(dir.File(name)) == expected);
        // Stalled once, the rest of the file read, then the return to the slow sectors.
        EXPECT_EQ(*order, c.order);
        // Every sector lost gave no answer (asked, or left unasked in the step that hung).
        EXPECT_EQ(recovery.GetUnansweredSectors(), c.slowCount);
    }
}

// A copy that meets a bad sector reads the sectors beside it again whole, not one at a time: the
// device layer read each of them alone a moment ago (or for the scan that found the sector first) and
// knows which one failed. Over the scan and the copy no readable sector is asked for alone twice, a
// bad one is asked for twice at most, and every readable byte is exact. The file lies in two runs, so
// that sectors next to each other in the file may lie far apart on the device.
TEST(DataRecovery, TheSectorsBesideABadOneAreNotAskedForAloneAgain)
{
    // Clusters 0-999 (device sectors 64-8063), then 1500-2899 (device sectors 12064-23263).
    const std::vector<DataRun> runs = {{0, 1000}, {1500, 1400}};
    auto deviceSector = [](uint64_t fileSector) {
        return fileSector < 8000 ? Volume::kStart + fileSector : Volume::kStart + 12000 + (fileSector - 8000);
    };
    // What met the bad sectors before the copy: nothing, a quick scan's reads, or a deep scan's
    // blocks (the copy then reads through the scan's cache device, as after a scan that met some).
    enum class Scan { kNone, kReads, kBlocks };
    struct Case {
        const char* what;
        std::vector<uint64_t> bad;  // file sectors; the file is read again in steps of 128 of them
        Scan scan;
    };
    const Case cases[] = {
        {"a lone sector", {3000}, Scan::kNone},
        {"a lone sector a scan found", {3000}, Scan::kReads},
        {"a lone sector a deep scan found", {3000}, Scan::kBlocks},
        {"the first sector of a step", {5120}, Scan::kReads},
        {"the last sector of a step", {5247}, Scan::kNone},
        {"two sectors of one step", {6000, 6050}, Scan::kNone},
        {"the last sector of the first run and the first of the second", {7999, 8000}, Scan::kNone},
        {"a run of 40 across two steps", {}, Scan::kReads},
    };
    const std::vector<uint8_t> whole = Volume::MakeBytes();
    kvtest::TempDir dir;
    const std::string image = dir.File("disk.img");
    ASSERT_TRUE(kvtest::WriteFileBytes(image, whole));
    const uint64_t kFileSectors = 2400 * Volume::kSpc;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint64_t> badFile = c.bad;
        if (badFile.empty())
            for (uint64_t f = 9970; f < 10010; ++f) badFile.push_back(f);
        std::set<uint64_t> bad;
        for (uint64_t f : badFile) bad.insert(deviceSector(f));
        std::vector<uint8_t> expected;
        for (uint64_t f = 0; f < kFileSectors; ++f) {
            const auto at = whole.begin() + static_cast<long>(deviceSector(f) * 512);
            expected.insert(expected.end(), at, at + 512);
        }
        for (uint64_t f : badFile) std::fill_n(expected.begin() + static_cast<long>(f * 512), 512, 0);
        // Every request for a single sector, and every request over a bad one.
        struct Asked {
            std::mutex lock;
            std::map<uint64_t, int> alone;  // sector -> requests for it alone
            std::map<uint64_t, int> badTouches;
        };
        auto asked = std::make_shared<Asked>();
        SetDeviceReadPrimitive([asked, bad](int fd, void* buffer, size_t length, uint64_t offset) -> ssize_t {
            if (length == 0) return 0;
            const uint64_t first = offset / 512, last = (offset + length - 1) / 512;
            bool fails = false;
            {
                std::lock_guard<std::mutex> guard(asked->lock);
                if (first == last) ++asked->alone[first];
                for (auto it = bad.lower_bound(first); it != bad.end() && *it <= last; ++it) {
                    ++asked->badTouches[*it];
                    fails = true;
                }
            }
            if (fails) {
                errno = EIO;
                return -1;
            }
            return pread(fd, buffer, length, static_cast<off_t>(offset));
        });
        CVolumeDevice device(image.c_str());
        ASSERT_TRUE(device.Open(nullptr));
        if (c.scan == Scan::kReads) {
            std::vector<uint8_t> block(2048 * 512);
            for (uint64_t s : bad) ReadSectorsAroundBad(&device, block.data(), s / 2048 * 2048, 2048);
        }
        CStorageDeviceWithCache cache(&device);
        if (c.scan == Scan::kBlocks) {
            ASSERT_TRUE(cache.SetBlockSectors(2048));
            cache.StartReadAhead(0);
            for (int64_t block = 0; block < 12; ++block) ASSERT_TRUE(cache.LoadBlock(block));
            cache.StopReadAhead();
        }
        FakeSearcher searcher;
        searcher.records.push_back(Partition(0, 0, 24576, Volume::kSpc, Volume::kStart, 1.0));
        CDataRecovery recovery;
        ASSERT_EQ(recovery.Init(&searcher,
                                c.scan == Scan::kBlocks ? static_cast<IStorageDevice*>(&cache) : &device),
                  0u);
        NodeStore nodes;
        TestNode* file = nodes.Add(nodes.Root("Card", 32), "f.bin", false, kFileSectors * 512);
        file->SetRuns(runs);
        const std::string name = "f" + std::to_string(&c - cases) + ".bin";
        CRecoveryTarget target(dir.path());
        ASSERT_TRUE(target.CreateFile(name.c_str()));
        RecordingProgress progress;
        const ResultCode result = recovery.RecoverNodeTo(file, &target, &progress, 0);
        SetDeviceReadPrimitive({});
        EXPECT_EQ(ResultReasonOf(result), kReasonRecoveryReadFailed);
        const std::vector<uint8_t> copied = kvtest::ReadFileBytes(dir.File(name));
        ASSERT_EQ(copied.size(), expected.size());
        const auto differ = std::mismatch(copied.begin(), copied.end(), expected.begin()).first;
        EXPECT_TRUE(differ == copied.end())
            << "file sector " << (differ - copied.begin()) / 512 << " differs";
        std::lock_guard<std::mutex> guard(asked->lock);
        for (uint64_t s : bad) EXPECT_LE(asked->badTouches[s], 2) << "bad sector " << s;
        int askedTwice = 0;
        for (const auto& [sector, times] : asked->alone)
            if (!bad.count(sector) && times > 1) ++askedTwice;
        EXPECT_EQ(askedTwice, 0) << "readable sectors asked for alone more than once";
    }
}

// A file whose data lies in a failing area of 2 MiB: the reads skip past its failures and leave the
// stretches skipped "not read", which the copy's last pass asks a sector at a time. Where sectors fail
// here and there (a scratch), every readable sector of the file comes back with its bytes, only the
// bad ones are zeros and counted, no bad sector is asked more than twice, and the device's map holds
// the bad sectors and nothing not read. Where every sector fails (a dead area), that pass costs at
// most kScrapeFailuresInARow failed requests. A Stop during that pass keeps what it wrote, and the
// zero count says what is left. After a deep scan, whose cache device keeps its own map of what it
// could not read, the pass reads them all the same.
TEST(DataRecovery, SectorsSkippedInAFailingAreaAreReadLast)
{
    constexpr uint64_t kDeviceSectors = 24576;
    constexpr uint64_t kAreaFirst = Volume::kStart + 3000, kAreaSectors = 4096;
    struct Case {
        const char* what;
        uint32_t failingPercent;
        int stopAfter = -1;  // Stop after this many looks of the copy (one per chunk, one per sector last)
        bool afterDeepScan = false;  // copied through the cache device of a deep scan that met the area
    };
    const Case cases[] = {
        {"three sectors in ten failing, scattered", 30},
        {"every sector failing", 100},
        {"scattered, stopped during the last pass", 30, 200},
        {"scattered, after a deep scan's blocks", 30, -1, true},
    };
    std::mt19937_64 random(60);
    std::vector<uint8_t> whole(kDeviceSectors * 512);
    for (uint8_t& byte : whole) byte = static_cast<uint8_t>(random());
    kvtest::TempDir dir;
    const std::string image = dir.File("disk.img");
    ASSERT_TRUE(kvtest::WriteFileBytes(image, whole));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::set<uint64_t> bad;
        for (uint64_t s = kAreaFirst; s < kAreaFirst + kAreaSectors; ++s)
            if (random() % 100 < c.failingPercent) bad.insert(s);
        // Requests per bad sector, and the failed requests: in all, and when the copy reported its
        // last chunk (the last pass comes after).
        struct Asked {
            std::mutex lock;
            std::map<uint64_t, int> touches;
            int failed = 0;
            int failedWhenCopied = 0;
        };
        auto asked = std::make_shared<Asked>();
        struct PlainReadsAfter {
            ~PlainReadsAfter() { SetDeviceReadPrimitive({}); }
        } plainReadsAfter;
        SetDeviceReadPrimitive([=](int fd, void* buffer, size_t length, uint64_t offset) -> ssize_t {
            const uint64_t first = offset / 512, last = (offset + length - 1) / 512;
            bool fails = false;
            {
                std::lock_guard<std::mutex> guard(asked->lock);
                for (auto it = bad.lower_bound(first); it != bad.end() && *it <= last; ++it) {
                    ++asked->touches[*it];
                    fails = true;
                }
            }
            if (fails) {
                std::lock_guard<std::mutex> guard(asked->lock);
                ++asked->failed;
                errno = EIO;
                return -1;
            }
            return pread(fd, buffer, length, static_cast<off_t>(offset));
        });
        {
            CVolumeDevice device(image.c_str());
            ASSERT_TRUE(device.Open(nullptr));
            CStorageDeviceWithCache cache(&device);
            if (c.afterDeepScan) {
                ASSERT_TRUE(cache.SetBlockSectors(2048));
                cache.StartReadAhead(0);
                for (int64_t block = 0; block < 12; ++block) ASSERT_TRUE(cache.LoadBlock(block));
                cache.StopReadAhead();
            }
            FakeSearcher searcher;
            searcher.records.push_back(Partition(0, 0, kDeviceSectors, Volume::kSpc, Volume::kStart, 1.0));
            CDataRecovery recovery;
            ASSERT_EQ(
                recovery.Init(&searcher, c.afterDeepScan ? static_cast<IStorageDevice*>(&cache) : &device),
                0u);
            NodeStore nodes;
            const uint64_t fileSectors = 2400ull * Volume::kSpc;
            TestNode* file = nodes.Add(nodes.Root("Card", 32), "f.bin", false, fileSectors * 512);
            file->SetRuns({{0, 2400}});
            CRecoveryTarget target(dir.path());
            const std::string name = "f" + std::to_string(&c - cases) + ".bin";
            ASSERT_TRUE(target.CreateFile(name.c_str()));
            RecordingProgress progress;
            progress.stopAfter = c.stopAfter;
            progress.onRecord = [asked](const ProgressRecord&) {
                std::lock_guard<std::mutex> guard(asked->lock);
                asked->failedWhenCopied = asked->failed;
            };
            const bool stops = c.stopAfter >= 0;
            EXPECT_EQ(ResultReasonOf(recovery.RecoverNodeTo(file, &target, &progress, 0)),
                      stops ? kReasonRecoveryStopped : kReasonRecoveryReadFailed);

            const std::vector<uint8_t> copied = kvtest::ReadFileBytes(dir.File(name));
            ASSERT_EQ(copied.size(), fileSectors * 512);
            uint64_t readableLost = 0, wrong = 0;
            for (uint64_t s = 0; s < fileSectors; ++s) {
                const uint8_t* got = copied.data() + s * 512;
                const uint64_t at = Volume::kStart + s;
                if (bad.count(at)) {
                    if (std::any_of(got, got + 512, [](uint8_t b) { return b != 0; })) ++wrong;
                } else if (std::memcmp(got, whole.data() + at * 512, 512) != 0) {
                    ++(std::all_of(got, got + 512, [](uint8_t b) { return b == 0; }) ? readableLost : wrong);
                }
            }
            EXPECT_EQ(wrong, 0u);
            EXPECT_EQ(recovery.GetLastCopyZeroedBytes(), (bad.size() + readableLost) * 512);
            EXPECT_EQ(recovery.GetUnansweredSectors(), 0u);
            if (stops) {
                EXPECT_GT(readableLost, 0u);
            } else {
                EXPECT_EQ(readableLost, 0u) << "of " << kAreaSectors - bad.size() << " readable in the area";
                CBadSectorMap known;
                device.AddKnownUnreadable(&known);
                EXPECT_EQ(known.Total(), bad.size());
            }
        }
        std::lock_guard<std::mutex> guard(asked->lock);
        for (uint64_t s : bad) EXPECT_LE(asked->touches[s], 2) << "sector " << s;
        if (c.failingPercent == 100) {
            EXPECT_LE(asked->failed - asked->failedWhenCopied, static_cast<int>(kScrapeFailuresInARow));
        }
    }
}

// A recorded size is a number from the disk: a copy holds what the runs cover, never more than the
// device does, and says it is incomplete when that is less than the size; no zeros stand in for
// the rest.
TEST(DataRecovery, ACopyEndsWhereTheRunsOrTheDeviceEnd)
{
    const uint64_t kCluster = Volume::kSpc * 512;
    const uint64_t kDeviceBytes = 12u << 20;
    struct Case {
        const char* what;
        std::vector<DataRun> runs;
        uint64_t size;
        uint64_t copied;
        uint32_t reason;
    };
    const Case cases[] = {
        {"three clusters claiming 40 MiB", {{5, 3}}, 40u << 20, 3 * kCluster, kReasonRecoveryIncomplete},
        {"two runs claiming a terabyte",
         {{600, 700}, {10, 500}},
         uint64_t{1} << 40,
         1200 * kCluster,
         kReasonRecoveryIncomplete},
        {"a hole of 2^40 clusters",
         {{5, 2}, {-1, uint64_t{1} << 40}},
         uint64_t{1} << 50,
         kDeviceBytes,
         kReasonRecoveryIncomplete},
        {"a size inside the runs", {{5, 3}}, 2 * kCluster + 100, 2 * kCluster + 100, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Volume v;
        TestNode* file = v.nodes.Add(v.nodes.Root("Card", 32), "f.bin", false, c.size);
        file->SetRuns(c.runs);
        std::vector<DataRun> stored;
        for (const DataRun& run : c.runs)
            if (run.start >= 0) stored.push_back(run);
        uint64_t storedBytes = 0;
        for (const DataRun& run : stored) storedBytes += run.length * kCluster;
        std::vector<uint8_t> expected = v.Expected(stored, std::min(storedBytes, c.copied));
        expected.resize(c.copied, 0);  // a hole reads as zeros
        kvtest::TempDir dir;
        CRecoveryTarget target(dir.path());
        ASSERT_TRUE(target.CreateFile("f.bin"));
        RecordingProgress progress;
        const ResultCode result = v.recovery->RecoverNodeTo(file, &target, &progress, 0);
        EXPECT_EQ(ResultReasonOf(result), c.reason);
        EXPECT_EQ(IsFailure(result), c.reason != 0);
        const std::vector<uint8_t> copied = kvtest::ReadFileBytes(dir.File("f.bin"));
        ASSERT_EQ(copied.size(), c.copied);
        EXPECT_TRUE(copied == expected);
        ASSERT_FALSE(progress.records.empty());
        EXPECT_EQ(progress.records.back().done, c.copied);
        EXPECT_EQ(progress.records.back().total, c.copied);
    }
}

TEST(DataRecovery, AFailedWriteIsReportedAndTheSameChunkWrittenAgain)
{
    Volume v;
    kvtest::TempDir dir;
    const std::vector<DataRun> runs = {{0, 1300}};
    const uint64_t size = 1300ull * 8 * 512;
    TestNode* file = v.nodes.Add(v.nodes.Root("Card", 32), "f.bin", false, size);
    file->SetRuns(runs);

    // Files may not grow past 5 MiB until the sink, told of the failure, lifts the limit (as the
    // user resumes after making room).
    struct rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    small.rlim_cur = 5u << 20;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    RecordingProgress progress;
    int failures = 0;
    progress.onRecord = [&](const ProgressRecord& record) {
        if (ResultReasonOf(record.code) != kReasonRecoveryWriteFailed) return;
        ++failures;
        EXPECT_EQ(record.done, 4u << 20);  // nothing counted for the failed chunk
        setrlimit(RLIMIT_FSIZE, &old);
    };
    {
        CRecoveryTarget target(dir.path());
        ASSERT_TRUE(target.CreateFile("f.bin"));
        EXPECT_EQ(v.recovery->RecoverNodeTo(file, &target, &progress, 0), 0u);
    }
    EXPECT_EQ(failures, 1);
    EXPECT_EQ(kvtest::Sha256OfFile(dir.File("f.bin")), kvtest::Sha256OfBytes(v.Expected(runs, size)));

    // Without a sink nobody can resume, and a sink that goes on without pausing would retry for
    // ever on a full disk: both end with the failure after a few tries.
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    {
        CRecoveryTarget target(dir.path());
        ASSERT_TRUE(target.CreateFile("g.bin"));
        EXPECT_EQ(ResultReasonOf(v.recovery->RecoverNodeTo(file, &target, nullptr, 0)),
                  kReasonRecoveryWriteFailed);
    }
    {
        RecordingProgress goesOn;
        int reported = 0;
        goesOn.onRecord = [&](const ProgressRecord& record) {
            if (ResultReasonOf(record.code) == kReasonRecoveryWriteFailed) ++reported;
        };
        CRecoveryTarget target(dir.path());
        ASSERT_TRUE(target.CreateFile("h.bin"));
        EXPECT_EQ(ResultReasonOf(v.recovery->RecoverNodeTo(file, &target, &goesOn, 0)),
                  kReasonRecoveryWriteFailed);
        EXPECT_GE(reported, 1);
        EXPECT_LE(reported, 4);
    }
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, SIG_DFL);
}

TEST(DataRecovery, WithoutASelectedFileOnlyAnEmptyFileIsMade)
{
    Volume v;
    kvtest::TempDir dir;
    CFilesystemNode* root = v.nodes.Root("Card", 32);
    TestNode* folder = v.nodes.Add(root, "DCIM", true);
    TestNode* lost = v.nodes.Add(folder, "lost.bin", false, 4096);  // no run list
    for (IFileNode* node : {static_cast<IFileNode*>(folder), static_cast<IFileNode*>(lost)}) {
        EXPECT_EQ(v.recovery->SetRecoverNode(node), nullptr);
    }
    const std::string path = dir.File("out.bin");
    EXPECT_EQ(ResultReasonOf(v.recovery->RecoverTo(path.c_str(), nullptr, 0)), kReasonNoFileSelected);
    EXPECT_EQ(kvtest::ReadFileBytes(path).size(), 0u);
    // An existing path is never overwritten.
    ASSERT_TRUE(kvtest::WriteFileText(path, "mine"));
    EXPECT_EQ(ResultReasonOf(v.recovery->RecoverTo(path.c_str(), nullptr, 0)), kReasonCannotCreateOutput);
    EXPECT_EQ(kvtest::ReadFileBytes(path).size(), 4u);
}

// Each refusal leaves a log line that names the file or path and says why, the code in words.
TEST(DataRecovery, LogLinesSayWhatFailedAndWhy)
{
    Volume v;
    kvtest::TempDir dir, logs;
    SetEngineLogFolder(logs.path());
    CFilesystemNode* root = v.nodes.Root("Card", 32);
    TestNode* folder = v.nodes.Add(root, "DCIM", true);
    TestNode* lost = v.nodes.Add(folder, "lost.bin", false, 4096);  // no run list
    v.recovery->SetRecoverNode(folder);
    v.recovery->SetRecoverNode(lost);
    const std::string path = dir.File("out.bin");
    ASSERT_TRUE(kvtest::WriteFileText(path, "mine"));
    v.recovery->RecoverTo(path.c_str(), nullptr, 0);
    const std::vector<uint8_t> bytes = kvtest::ReadFileBytes(GetEngineLogPath());
    SetEngineLogFolder({});
    const std::string log(bytes.begin(), bytes.end());
    for (const std::string& line : {std::string("Recovery: nothing selected: \"DCIM\" is a folder"),
                                    std::string("Recovery: \"lost.bin\" cannot be read: "),
                                    "Recovery: " + path +
                                        " could not be created (File exists): failed in data "
                                        "recovery (check "}) {
        EXPECT_NE(log.find(line), std::string::npos) << line << "\nin:\n" << log;
    }
    EXPECT_NE(log.find("): the output file could not be created [0x10d"), std::string::npos) << log;
    EXPECT_EQ(log.find("SetRecoverNode"), std::string::npos) << log;
}

TEST(DataRecovery, FindsTheEmbeddedPreviewInsideTheFirst64KiB)
{
    struct Case {
        const char* what;
        uint64_t fileSize;
        std::vector<std::pair<uint32_t, std::vector<uint8_t>>> marks;
        uint32_t start;
        uint32_t length;
    } cases[] = {
        {"marker at 0 skipped, embedded one used",
         0x10000,
         {{0, {0xFF, 0xD8, 0xFF}}, {100, {0xFF, 0xD8, 0xFF}}, {2600, {0xFF, 0xD9}}},
         100,
         2504},
        {"end marker inside the 2000 bytes skipped",
         0x20000,
         {{8, {0xFF, 0xD8, 0xFF}}, {500, {0xFF, 0xD9}}, {9000, {0xFF, 0xD9}}},
         8,
         8996},
        {"a file one byte short", 0xFFFF, {{8, {0xFF, 0xD8, 0xFF}}, {9000, {0xFF, 0xD9}}}, 0, 0},
        {"end marker too close to the window's end",
         0x20000,
         {{8, {0xFF, 0xD8, 0xFF}}, {0x10000 - 3, {0xFF, 0xD9}}},
         0,
         0},
        {"no start marker", 0x20000, {{9000, {0xFF, 0xD9}}}, 0, 0},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> bytes(1 << 20, 0x11);
        for (const auto& [at, mark] : c.marks)
            std::copy(mark.begin(), mark.end(), bytes.begin() + 64 * 512 + at);
        MemoryDevice device(bytes);
        FakeSearcher searcher;
        searcher.records.push_back(Partition(0, 0, 2048, 8, 64, 1.0));
        CDataRecovery recovery;
        ASSERT_EQ(recovery.Init(&searcher, &device), 0u);
        NodeStore nodes;
        TestNode* file = nodes.Add(nodes.Root("Card", 32), "p.raw", false, c.fileSize);
        file->SetRuns({{0, 64}});
        IFileReader* reader = recovery.SetRecoverNode(file);
        ASSERT_NE(reader, nullptr);
        // The selected file's, and the same through the reader handed out.
        for (bool throughReader : {false, true}) {
            std::vector<uint8_t> out(0x10000);
            const uint32_t n =
                throughReader ? ReadEmbeddedThumbnail(reader, out.data(), static_cast<uint32_t>(out.size()))
                              : recovery.GetThumbnail(out.data(), static_cast<uint32_t>(out.size()));
            EXPECT_EQ(n, c.length) << c.what;
            if (n == c.length && n != 0) {
                EXPECT_TRUE(std::equal(out.begin(), out.begin() + n, bytes.begin() + 64 * 512 + c.start))
                    << c.what;
            }
            EXPECT_EQ(throughReader ? ReadEmbeddedThumbnail(reader, out.data(), 0xFFFF)
                                    : recovery.GetThumbnail(out.data(), 0xFFFF),
                      0u)
                << "a buffer below 64 KiB";
        }
        reader->Release();
    }
}

// A carved file is matched to a file-system file through both objects' partitions: the FAT-like
// volume counts clusters of 8 sectors from sector 64, the carver's partition single sectors from 0.
TEST(DataRecovery, ACarvedFileIsNotWrittenAgainWhenItsFileSystemTwinWasWrittenWhole)
{
    Volume v;
    FakeSearcher raw;
    raw.records.push_back(Partition(0, 0, 24576, 1, 0, 1.0));
    CDataRecovery carver;
    ASSERT_EQ(carver.Init(&raw, &v.device), 0u);
    const uint64_t kFileSector = Volume::kStart + 5 * Volume::kSpc;  // cluster 5
    const uint64_t kSize = 30000;
    struct Case {
        const char* what;
        std::vector<DataRun> fileRuns;
        uint64_t carvedSector;
        uint64_t carvedSize;
        bool writtenWhole;
        bool skipped;
    };
    const Case cases[] = {
        {"same start, carved 4 KiB longer", {{5, 2}, {40, 6}}, kFileSector, kSize + 4096, true, true},
        {"same start, carved a little shorter", {{5, 8}}, kFileSector, kSize - 700, true, true},
        {"the file-system copy failed", {{5, 8}}, kFileSector, kSize, false, false},
        {"one sector further", {{5, 8}}, kFileSector + 1, kSize, true, false},
        {"a carved file far longer: another file", {{5, 8}}, kFileSector, kSize + (1u << 20), true, false},
        {"a file whose first run has no storage", {{-1, 1}, {5, 7}}, kFileSector, kSize, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NodeStore nodes;
        TestNode* file = nodes.Add(nodes.Root("Card", 32), "PHOTO.JPG", false, kSize);
        file->SetRuns(c.fileRuns);
        TestNode* carved = nodes.Add(nodes.Root("(RAW Files)", 34), "104-170_000.jpg", false, c.carvedSize);
        carved->SetRuns({{static_cast<int64_t>(c.carvedSector), (c.carvedSize + 511) / 512}});
        CFoundTwice twins;
        twins.AddFileSystemFile(file, v.recovery.get());
        const bool putOff = twins.HasTwin(carved, &carver);
        twins.SetWritten(file, c.writtenWhole);
        EXPECT_EQ(twins.WrittenTwin(carved, &carver), c.skipped ? file : nullptr);
        EXPECT_EQ(putOff, c.skipped || !c.writtenWhole);
    }
}
