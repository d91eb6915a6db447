// The read-ahead cache device compared with the device it wraps: block edges, a
// device of 2.5 blocks, reads before, inside and after the current block, reads past
// the end, skipped and late loads, failed inner reads, and a long run with a slow
// inner device that would hang on a lost wake-up.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <random>
#include <thread>

#include "devices/CBadSectorMap.h"
#include "devices/CStorageDeviceWithCache.h"
#include "devices/CVolumeDevice.h"
#include "devices/DeviceIo.h"
#include "support/TestSupport.h"
#include "vaxen/devices/StampedImage.h"

namespace {

// Sectors around every block edge and the device end, checked against the truth. A read
// past the end fails; its bytes are checked where the inner device gives zeros there (a
// volume leaves the buffer as it was).
void CheckReadsAroundBlock(CStorageDeviceWithCache& cache, IStorageDevice& inner, uint64_t blockStart,
                           uint64_t blockLength, bool zerosPastEnd = true)
{
    const uint64_t total = inner.GetSectorCount();
    const uint64_t blockEnd = std::min(blockStart + blockLength, total);
    const std::pair<int64_t, uint64_t> reads[] = {
        {static_cast<int64_t>(blockStart), 1},
        {static_cast<int64_t>(blockStart), blockEnd - blockStart},
        {static_cast<int64_t>(blockEnd) - 1, 1},
        {static_cast<int64_t>(blockStart) - 1, 2},  // spans into the block from before
        {static_cast<int64_t>(blockEnd) - 1, 3},    // spans out of it
        {static_cast<int64_t>(blockEnd), 2},        // after it
        {0, 1},                                     // well before it
        {static_cast<int64_t>(blockStart) - 1, blockEnd - blockStart + 2},  // around it
        {static_cast<int64_t>(total) - 1, 4},                               // past the device end
        {static_cast<int64_t>(total), 1},
    };
    for (auto [first, count] : reads) {
        if (first < 0 || count == 0) continue;
        SCOPED_TRACE("block at " + std::to_string(blockStart) + ", read " + std::to_string(count) + " at " +
                     std::to_string(first));
        bool ok = false;
        auto got = kvtest::ReadFrom(cache, first, count, &ok);
        EXPECT_EQ(ok, static_cast<uint64_t>(first) + count <= total);
        if (ok || zerosPastEnd) {
            EXPECT_EQ(kvtest::FirstDifference(got, kvtest::ExpectedSectors(total, first, count)), "");
        }
    }
}

TEST(CacheDeviceTest, ServesEveryBlockLikeTheInnerDevice)
{
    struct Case {
        uint64_t sectors;
        uint32_t blockLength;
    };
    const Case cases[] = {
        {160, 64},    // 2.5 blocks
        {200, 7},     // many more blocks than the queue holds
        {300, 1000},  // less than one block
        {128, 64},    // exactly two blocks
    };
    for (const Case& c : cases) {
        for (bool takesAdvice : {false, true}) {
            SCOPED_TRACE("sectors " + std::to_string(c.sectors) + ", block " + std::to_string(c.blockLength) +
                         (takesAdvice ? ", asks the kernel" : ""));
            kvtest::MemoryDevice inner(kvtest::StampedBytes(c.sectors));
            if (takesAdvice) inner.TakeAdvice();
            inner.WatchThread(std::this_thread::get_id());  // before the read-ahead thread starts
            CStorageDeviceWithCache cache(&inner);
            EXPECT_EQ(cache.GetDeviceType(), kStorageDeviceMemory);
            EXPECT_EQ(cache.GetSectorCount(), c.sectors);
            ASSERT_TRUE(cache.SetBlockSectors(c.blockLength));
            cache.StartReadAhead();
            CheckReadsAroundBlock(cache, inner, 0, 0);  // before the first load: all from the inner device

            const uint64_t blocks = (c.sectors + c.blockLength - 1) / c.blockLength;
            for (uint64_t b = 0; b < blocks; ++b) {
                ASSERT_TRUE(cache.LoadBlock(static_cast<int64_t>(b)));
                EXPECT_EQ(cache.GetCurrentBlock(), static_cast<int64_t>(b));
                // Reads inside the block must not reach the inner device.
                const uint64_t before = inner.WatchedReadCount();
                auto whole =
                    kvtest::ReadFrom(cache, static_cast<int64_t>(b * c.blockLength),
                                     std::min<uint64_t>(c.blockLength, c.sectors - b * c.blockLength));
                EXPECT_EQ(inner.WatchedReadCount(), before);
                CheckReadsAroundBlock(cache, inner, b * c.blockLength, c.blockLength);
            }
            EXPECT_FALSE(cache.LoadBlock(static_cast<int64_t>(blocks)));
            EXPECT_FALSE(cache.LoadBlock(-1));
            cache.StopReadAhead();
        }
    }
}

// Over a device that takes read-ahead asks, the ten blocks ahead are asked of the
// kernel, in order and never past the end, and only two are held in memory; other
// devices get ten blocks queued in memory.
TEST(CacheDeviceTest, AsksTheKernelAheadAndHoldsTwoBlocks)
{
    constexpr uint32_t kBlock = 8;
    constexpr uint64_t kSectors = 40 * kBlock + 3;
    constexpr uint64_t kBlocks = 41;
    for (bool takesAdvice : {false, true}) {
        SCOPED_TRACE(takesAdvice ? "asks the kernel" : "no asks");
        kvtest::MemoryDevice inner(kvtest::StampedBytes(kSectors));
        if (takesAdvice) inner.TakeAdvice();
        CStorageDeviceWithCache cache(&inner);
        ASSERT_TRUE(cache.SetBlockSectors(kBlock));
        cache.StartReadAhead();
        const uint32_t held =
            takesAdvice ? CStorageDeviceWithCache::kBlocksInMemory : CStorageDeviceWithCache::kQueueCapacity;
        EXPECT_EQ(cache.GetQueueLimit(), held);
        ASSERT_TRUE(cache.LoadBlock(0));
        // The thread refills the queue: then it holds block 0 and `held` more, and stops.
        auto readEnd = [&] {
            uint64_t end = 0;
            for (auto [first, count] : inner.ReadLog()) end = std::max<uint64_t>(end, first + count);
            return end;
        };
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (readEnd() < (1 + held) * kBlock && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(readEnd(), (1 + held) * kBlock);

        for (uint64_t b = 1; b < kBlocks; ++b) ASSERT_TRUE(cache.LoadBlock(static_cast<int64_t>(b)));
        cache.StopReadAhead();
        const auto asks = inner.AdviceLog();
        if (!takesAdvice) {
            EXPECT_TRUE(asks.empty());
            continue;
        }
        ASSERT_FALSE(asks.empty());
        EXPECT_EQ(asks.front(), (std::pair<int64_t, uint64_t>{0, 10 * kBlock}));
        uint64_t next = 0;
        for (auto [first, count] : asks) {
            EXPECT_EQ(static_cast<uint64_t>(first), next);  // each ask goes on where the last ended
            next = first + count;
        }
        EXPECT_EQ(next, kSectors);            // the whole device, and nothing past its end
        EXPECT_LT(asks.size(), kBlocks / 2);  // asked for in batches, not block by block
    }
}

TEST(CacheDeviceTest, NeverServesABlockItDoesNotHold)
{
    kvtest::MemoryDevice inner(kvtest::StampedBytes(400));
    CStorageDeviceWithCache cache(&inner);
    ASSERT_TRUE(cache.SetBlockSectors(10));
    cache.StartReadAhead();
    ASSERT_TRUE(cache.LoadBlock(0));
    // A skipped range of blocks: block 15 is found after the ones before it are dropped.
    ASSERT_TRUE(cache.LoadBlock(15));
    CheckReadsAroundBlock(cache, inner, 150, 10);
    // Going back cannot be served from the queue: nothing is current and reads go through.
    EXPECT_FALSE(cache.LoadBlock(3));
    EXPECT_EQ(cache.GetCurrentBlock(), -1);
    CheckReadsAroundBlock(cache, inner, 30, 10);

    ASSERT_TRUE(cache.LoadBlock(16));
    cache.StopReadAhead();
    // After the stop no block can be had: block 17 must not be served from block 16's bytes.
    EXPECT_FALSE(cache.LoadBlock(17));
    EXPECT_EQ(cache.GetCurrentBlock(), -1);
    CheckReadsAroundBlock(cache, inner, 170, 10);
}

// An inner device whose reads of some sectors fail without touching the buffer.
class FlakyDevice : public kvtest::MemoryDevice {
public:
    using MemoryDevice::MemoryDevice;
    bool ReadSectors(void* buffer, int64_t first, uint64_t count) override
    {
        if (delay.count()) std::this_thread::sleep_for(delay);
        if (static_cast<uint64_t>(first) < failTo && static_cast<uint64_t>(first) + count > failFrom)
            return false;
        return MemoryDevice::ReadSectors(buffer, first, count);
    }
    uint64_t failFrom = 0, failTo = 0;
    std::chrono::microseconds delay{0};
};

// A block whose read fails is read again down to the sectors that stay unreadable: those are zeros
// and fail every read that touches them, the rest of the block is data, and the block is counted.
TEST(CacheDeviceTest, FailedBlockReadsGiveZerosNotOldBytes)
{
    FlakyDevice inner(kvtest::StampedBytes(100));
    inner.failFrom = 23;
    inner.failTo = 25;
    CStorageDeviceWithCache cache(&inner);
    ASSERT_TRUE(cache.SetBlockSectors(10));
    cache.StartReadAhead();
    for (int64_t b = 0; b < 10; ++b) {
        ASSERT_TRUE(cache.LoadBlock(b));
        bool ok = false;
        auto got = kvtest::ReadFrom(cache, b * 10, 10, &ok);
        auto want = kvtest::ExpectedSectors(100, b * 10, 10);
        if (b == 2) std::fill(want.begin() + 3 * 512, want.begin() + 5 * 512, 0);
        EXPECT_EQ(kvtest::FirstDifference(got, want), "") << "block " << b;
        // The zeros of unreadable sectors are never handed out as data.
        EXPECT_EQ(ok, b != 2) << "block " << b;
        EXPECT_FALSE(cache.IsCurrentBlockFailed()) << "block " << b;
        EXPECT_EQ(cache.GetCurrentBlockUnreadable(), b == 2 ? 2u : 0u) << "block " << b;
        EXPECT_EQ(cache.GetFailedBlocks(), b >= 2 ? 1u : 0u) << "block " << b;
        if (b == 2) {
            ok = false;
            EXPECT_EQ(kvtest::FirstDifference(kvtest::ReadFrom(cache, 20, 3, &ok),
                                              kvtest::ExpectedSectors(100, 20, 3)),
                      "");
            EXPECT_TRUE(ok);
            kvtest::ReadFrom(cache, 22, 2, &ok);
            EXPECT_FALSE(ok);
            // A sector at a time, as a searcher reads a block it cannot read whole: only the two
            // unreadable ones fail, in place or copied.
            for (int64_t sector = 20; sector < 30; ++sector) {
                const bool readable = sector != 23 && sector != 24;
                kvtest::ReadFrom(cache, sector, 1, &ok);
                EXPECT_EQ(ok, readable) << "sector " << sector;
                EXPECT_EQ(cache.PeekSectors(sector, 1) != nullptr, readable) << "sector " << sector;
            }
            kvtest::ReadFrom(cache, 25, 5, &ok);
            EXPECT_TRUE(ok);
            EXPECT_EQ(cache.PeekSectors(20, 3), cache.PeekSectors(20, 1));
            EXPECT_EQ(cache.PeekSectors(20, 4), nullptr);
        }
    }
    // Nothing known to be unreadable is asked of the device again, whoever reads it: a read beside
    // the scan gets the sectors around them.
    const uint64_t reads = inner.ReadCount();
    bool ok = true;
    auto want = kvtest::ExpectedSectors(100, 20, 7);
    std::fill(want.begin() + 3 * 512, want.begin() + 5 * 512, 0);
    EXPECT_EQ(kvtest::FirstDifference(kvtest::ReadFrom(cache, 20, 7, &ok), want), "");
    EXPECT_FALSE(ok);
    EXPECT_EQ(inner.ReadCount(), reads + 2);
    EXPECT_EQ(cache.GetBadSectors().Total(), 2u);
    EXPECT_EQ(cache.GetStalledBlocks(), 0u);
    cache.StopReadAhead();
}

// Over a volume device the blocks are read without a copy; a block whose read fails
// or stalls past the timeout is zeros, and the blocks after it are whole. The stalled block
// costs a few waits, not one per sector.
TEST(CacheDeviceTest, FailedAndStalledBlocksOfAVolume)
{
    constexpr uint64_t kSectors = 64 * 8;  // eight blocks of 64 sectors
    kvtest::TempDir dir;
    std::string image = dir.File("stamped.img");
    ASSERT_TRUE(kvtest::WriteFileBytes(image, kvtest::StampedBytes(kSectors)));
    CVolumeDevice volume(image.c_str());
    ASSERT_TRUE(volume.Open(nullptr));

    auto release = std::make_shared<std::atomic<bool>>(false);
    SetDeviceReadPrimitive([release](int fd, void* buffer, size_t length, uint64_t offset) -> ssize_t {
        const uint64_t sector = offset / 512;
        if (sector >= 128 && sector < 192) return -1;  // block 2 fails
        if (sector >= 320 && sector < 384) {           // block 5 stalls until the test ends
            while (!release->load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            std::memset(buffer, 0xAB, length);
            return static_cast<ssize_t>(length);
        }
        return pread(fd, buffer, length, static_cast<off_t>(offset));
    });
    // Long enough that a plain read of a loaded machine is never taken for a stall.
    SetDeviceReadTimeout(std::chrono::milliseconds(500));
    {
        CStorageDeviceWithCache cache(&volume);
        ASSERT_TRUE(cache.SetBlockSectors(64));
        cache.StartReadAhead();
        for (int64_t b = 0; b < 8; ++b) {
            ASSERT_TRUE(cache.LoadBlock(b));
            bool ok = false;
            auto got = kvtest::ReadFrom(cache, b * 64, 64, &ok);
            auto want = kvtest::ExpectedSectors(kSectors, b * 64, 64);
            if (b == 2 || b == 5) want.assign(want.size(), 0);
            EXPECT_EQ(kvtest::FirstDifference(got, want), "") << "block " << b;
            EXPECT_EQ(ok, b != 2 && b != 5) << "block " << b;
            EXPECT_EQ(cache.IsCurrentBlockStalled(), b == 5) << "block " << b;
        }
        EXPECT_EQ(cache.GetFailedBlocks(), 2u);
        EXPECT_EQ(cache.GetStalledBlocks(), 1u);
        // The stalled block's sectors did not answer; those of the failed one are not counted so.
        EXPECT_EQ(cache.GetUnansweredSectors(), 64u);
        cache.StopReadAhead();
    }
    release->store(true);
    SetDeviceReadPrimitive({});
    SetDeviceReadTimeout(kDefaultDeviceReadTimeout);
}

// A block whose read stalls part-way, 1.5 MiB into a 4 MiB block: the read is given up at the
// timeout and goes on in a new buffer, so the sectors read before the stall are not in it. They are
// read again with the rest, never handed on as zeros; only the stalled sectors are lost. The pass
// takes the rest of the block with the sectors that hang; once it is over, a read of that rest (a
// recovery's) asks the device again and gets its bytes (it used to get zeros).
TEST(CacheDeviceTest, AStalledBlockKeepsNoZerosForTheSectorsBeforeTheStall)
{
    constexpr uint64_t kBlock = 8192;
    constexpr uint64_t kSectors = 2 * kBlock;
    constexpr uint64_t kStall = 3072;  // sectors [kStall, kStall + 8) answer only when released
    kvtest::TempDir dir;
    std::string image = dir.File("stamped.img");
    ASSERT_TRUE(kvtest::WriteFileBytes(image, kvtest::StampedBytes(kSectors)));
    CVolumeDevice volume(image.c_str());
    ASSERT_TRUE(volume.Open(nullptr));
    auto release = std::make_shared<std::atomic<bool>>(false);
    SetDeviceReadPrimitive([release](int fd, void* buffer, size_t length, uint64_t offset) -> ssize_t {
        if (offset < (kStall + 8) * 512 && kStall * 512 < offset + length)
            while (!release->load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return pread(fd, buffer, length, static_cast<off_t>(offset));
    });
    SetDeviceReadTimeout(std::chrono::milliseconds(300));
    {
        CStorageDeviceWithCache cache(&volume);
        ASSERT_TRUE(cache.SetBlockSectors(kBlock));
        cache.StartReadAhead();
        ASSERT_TRUE(cache.LoadBlock(0));
        EXPECT_TRUE(cache.IsCurrentBlockStalled());
        bool ok = false;
        auto before = kvtest::ReadFrom(cache, 0, kStall, &ok);
        EXPECT_TRUE(ok);
        EXPECT_EQ(kvtest::FirstDifference(before, kvtest::ExpectedSectors(kSectors, 0, kStall)), "");
        const CBadSectorMap bad = cache.GetBadSectors();
        EXPECT_EQ(bad.CountIn(0, kStall), 0u);
        EXPECT_GE(bad.CountIn(kStall, 8), 1u);
        cache.StopReadAhead();
        // Once the pass is over, what gave no answer in it is asked again: the sectors after the
        // ones that hang, which the pass took with them, read.
        auto after = kvtest::ReadFrom(cache, kStall + 8, kBlock - kStall - 8, &ok);
        EXPECT_TRUE(ok);
        EXPECT_EQ(kvtest::FirstDifference(after,
                                          kvtest::ExpectedSectors(kSectors, kStall + 8, kBlock - kStall - 8)),
                  "");
    }
    release->store(true);
    SetDeviceReadPrimitive({});
    SetDeviceReadTimeout(kDefaultDeviceReadTimeout);
}

// Many small blocks from a slow device, random reads in each: any lost wake-up hangs,
// any misplaced block shows in the data.
TEST(CacheDeviceTest, LongRunWithASlowInnerDevice)
{
    auto run = std::async(std::launch::async, [] {
        constexpr uint64_t kSectors = 3000;
        FlakyDevice inner(kvtest::StampedBytes(kSectors));
        inner.delay = std::chrono::microseconds(50);
        std::mt19937 random(7);
        for (uint32_t blockLength : {3u, 16u}) {
            CStorageDeviceWithCache cache(&inner);
            EXPECT_TRUE(cache.SetBlockSectors(blockLength));
            cache.StartReadAhead();
            const uint64_t blocks = (kSectors + blockLength - 1) / blockLength;
            for (uint64_t b = 0; b < blocks; ++b) {
                EXPECT_TRUE(cache.LoadBlock(static_cast<int64_t>(b)));
                if (random() % 4 == 0) std::this_thread::sleep_for(std::chrono::microseconds(random() % 200));
                int64_t first =
                    static_cast<int64_t>(b * blockLength) + static_cast<int64_t>(random() % 7) - 3;
                if (first < 0) first = 0;
                uint64_t count = 1 + random() % (2 * blockLength);
                auto got = kvtest::ReadFrom(cache, first, count);
                std::string difference =
                    kvtest::FirstDifference(got, kvtest::ExpectedSectors(kSectors, first, count));
                EXPECT_EQ(difference, "") << "block " << b;
                if (!difference.empty()) break;
            }
            // Destroyed while the thread may still wait for room: the destructor stops it.
        }
    });
    ASSERT_EQ(run.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the cache hung";
    run.get();
}

// Analysers that look for a file's end read ahead of the scan. Such reads of the next
// block, which the thread has queued or is reading, come from memory and never reach
// the inner device; only a block whose read failed is asked of the device again, and
// that read says it failed. Over every queue length, with and without kernel asks.
TEST(CacheDeviceTest, ReadsAheadOfTheScanComeFromQueuedBlocks)
{
    constexpr uint64_t kSectors = 400;  // 40 blocks of 10 sectors
    for (bool takesAdvice : {false, true}) {
        SCOPED_TRACE(takesAdvice ? "with asks" : "without asks");
        FlakyDevice inner(kvtest::StampedBytes(kSectors));
        inner.failFrom = 150;  // block 15
        inner.failTo = 160;
        inner.delay = std::chrono::microseconds(300);  // the scan often waits for a block in flight
        if (takesAdvice) inner.TakeAdvice();
        CStorageDeviceWithCache cache(&inner);
        ASSERT_TRUE(cache.SetBlockSectors(10));
        cache.StartReadAhead();
        for (int64_t b = 0; b < 39; ++b) {
            ASSERT_TRUE(cache.LoadBlock(b));
            const std::pair<int64_t, uint64_t> sideReads[] = {
                {(b + 1) * 10 + 2, 5},  // inside the next block
                {b * 10 + 8, 4},        // from this block into the next
                {(b + 1) * 10 + 1, 9},  // the rest of the next block
            };
            for (auto [first, count] : sideReads) {
                SCOPED_TRACE("block " + std::to_string(b) + ", read " + std::to_string(count) + " at " +
                             std::to_string(first));
                bool ok = false;
                auto got = kvtest::ReadFrom(cache, first, count, &ok);
                const bool touchesFailed = static_cast<uint64_t>(first) < 160 && first + count > 150;
                EXPECT_EQ(ok, !touchesFailed);
                // Zeros where the sectors could not be read, as the device's own read gives.
                auto want = kvtest::ExpectedSectors(kSectors, first, count);
                for (uint64_t s = 150; s < 160; ++s)
                    if (s >= static_cast<uint64_t>(first) && s < first + count)
                        std::fill_n(want.begin() + static_cast<long>((s - first) * kvtest::kStampSector),
                                    kvtest::kStampSector, 0);
                EXPECT_EQ(kvtest::FirstDifference(got, want), "");
            }
        }
        cache.StopReadAhead();
        // Every read beside the scan came from queued blocks, also those of block 15, which was
        // read down to its unreadable sectors once: the device saw block reads only (and the
        // re-reads of block 15, which fail and are not logged).
        for (auto [first, count] : inner.ReadLog()) EXPECT_TRUE(first % 10 == 0 && count == 10) << first;
        EXPECT_EQ(cache.GetQueuedBlockReads(), 39u * 3);
    }
}

// A read beside the scan that reaches further ahead than the asked blocks makes the
// cache ask the kernel that far ahead from then on (so the next such reads find their
// bytes in its cache), still in order, in batches and never past the end.
TEST(CacheDeviceTest, AsksAsFarAheadAsReadsBesideTheScanReach)
{
    constexpr uint32_t kBlock = 8;
    constexpr uint64_t kBlocks = 200;
    constexpr uint64_t kReach = 30;  // blocks ahead of the current one
    kvtest::MemoryDevice inner(kvtest::StampedBytes(kBlocks * kBlock));
    inner.TakeAdvice();
    CStorageDeviceWithCache cache(&inner);
    ASSERT_TRUE(cache.SetBlockSectors(kBlock));
    cache.StartReadAhead();
    uint64_t askedBeforeSideRead = 0;
    for (uint64_t b = 0; b + kReach + 1 < kBlocks; ++b) {
        ASSERT_TRUE(cache.LoadBlock(static_cast<int64_t>(b)));
        // Wait until the thread refilled the queue: it asks before it reads.
        const uint64_t refilled = (b + 1 + CStorageDeviceWithCache::kBlocksInMemory) * kBlock;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        auto readEnd = [&] {
            uint64_t end = 0;
            for (auto [first, count] : inner.ReadLog())
                if (count == kBlock) end = std::max<uint64_t>(end, first + count);  // not the side reads
            return end;
        };
        while (readEnd() < refilled && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        const uint64_t at = (b + kReach) * kBlock + 2;
        if (b == 0) {
            for (auto [first, count] : inner.AdviceLog()) askedBeforeSideRead += count;
        } else {
            // Every side read after the first lies inside what was asked for by now.
            uint64_t asked = 0;
            for (auto [first, count] : inner.AdviceLog()) asked = std::max<uint64_t>(asked, first + count);
            EXPECT_GE(asked, at + 4) << "block " << b;
        }
        bool ok = false;
        auto got = kvtest::ReadFrom(cache, static_cast<int64_t>(at), 4, &ok);
        EXPECT_TRUE(ok);
        EXPECT_EQ(kvtest::FirstDifference(got, kvtest::ExpectedSectors(kBlocks * kBlock, at, 4)), "");
    }
    for (uint64_t b = kBlocks - kReach - 1; b < kBlocks; ++b)
        ASSERT_TRUE(cache.LoadBlock(static_cast<int64_t>(b)));
    cache.StopReadAhead();
    EXPECT_EQ(askedBeforeSideRead, uint64_t{CStorageDeviceWithCache::kQueueCapacity} * kBlock);
    const auto asks = inner.AdviceLog();
    uint64_t next = 0;
    for (auto [first, count] : asks) {
        EXPECT_EQ(static_cast<uint64_t>(first), next);
        next = first + count;
    }
    EXPECT_EQ(next, kBlocks * kBlock);
    EXPECT_LT(asks.size(), kBlocks / 3);
}

}  // namespace

// Searchers look at the current block in place, and the carver keeps blocks it may look
// back into: a view covers the current block only (never a failed one), and a shared
// block keeps its bytes however many blocks the thread reads after it.
TEST(CacheDeviceTest, PeeksAndSharesTheCurrentBlockInPlace)
{
    constexpr uint32_t kBlock = 10;
    constexpr uint64_t kSectors = 305;  // a short last block
    for (bool takesAdvice : {false, true}) {
        SCOPED_TRACE(takesAdvice ? "asks the kernel" : "no asks");
        FlakyDevice inner(kvtest::StampedBytes(kSectors));
        inner.failFrom = 40;
        inner.failTo = 41;
        if (takesAdvice) inner.TakeAdvice();
        CStorageDeviceWithCache cache(&inner);
        ASSERT_TRUE(cache.SetBlockSectors(kBlock));
        const size_t blockBytes = size_t{kBlock} * 512;
        EXPECT_EQ(cache.PeekSectors(0, 1), nullptr);  // no block loaded yet
        cache.StartReadAhead();
        std::vector<std::pair<uint64_t, std::shared_ptr<const uint8_t[]>>> kept;
        for (uint64_t b = 0; b * kBlock < kSectors; ++b) {
            ASSERT_TRUE(cache.LoadBlock(static_cast<int64_t>(b)));
            const uint64_t first = b * kBlock;
            const uint64_t count = std::min<uint64_t>(kBlock, kSectors - first);
            const bool failed = b == 4;
            const uint8_t* all = cache.PeekSectors(static_cast<int64_t>(first), count);
            EXPECT_EQ(all == nullptr, failed) << "block " << b;
            if (all) {
                const std::vector<uint8_t> got(all, all + count * 512);
                EXPECT_EQ(kvtest::FirstDifference(got, kvtest::ExpectedSectors(kSectors, first, count)), "");
                EXPECT_EQ(cache.PeekSectors(static_cast<int64_t>(first + 1), count - 1), all + 512);
            }
            EXPECT_EQ(cache.PeekSectors(static_cast<int64_t>(first), count + 1), nullptr);  // past the block
            if (first > 0) {
                EXPECT_EQ(cache.PeekSectors(static_cast<int64_t>(first) - 1, 2), nullptr);
            }
            EXPECT_EQ(cache.ShareCurrentBlock(static_cast<int64_t>(first), count, blockBytes + 512), nullptr);
            // A block read again down to its unreadable sector is shared with zeros there.
            auto shared = cache.ShareCurrentBlock(static_cast<int64_t>(first), count, blockBytes);
            EXPECT_NE(shared, nullptr) << "block " << b;
            if (shared && b % 3 == 0) kept.emplace_back(first, std::move(shared));
            // Let go of the oldest now and then: its buffer may then be read into again.
            if (kept.size() > 6) kept.erase(kept.begin());
            for (const auto& [at, bytes] : kept) {
                const uint64_t n = std::min<uint64_t>(kBlock, kSectors - at);
                std::vector<uint8_t> got(bytes.get(), bytes.get() + blockBytes);
                auto want = kvtest::ExpectedSectors(kSectors, at, n);
                want.resize(blockBytes, 0);  // zeros after a short last block
                if (at == 40) std::fill(want.begin(), want.begin() + 512, 0);
                ASSERT_EQ(kvtest::FirstDifference(got, want), "") << "block at " << at << ", now at " << b;
            }
        }
        cache.StopReadAhead();
    }
}

// A volume on a block device, its pages all in the page cache or some evicted: every block,
// the short last one too, is read past the cache, and all of them give the device's bytes, at
// block edges, to reads beside the scan and to holders of a shared block that outlive the cache.
TEST(CacheDeviceTest, ReadsBlockDeviceBlocksWithOrWithoutThePageCache)
{
    KV_REQUIRE_ROOT();
    constexpr uint32_t kBlock = 64;                  // 32 KiB, whole pages
    constexpr uint64_t kSectors = 12 * kBlock + 24;  // twelve whole blocks and a short one
    kvtest::TempDir dir;
    std::string image = dir.File("stamped.img");
    ASSERT_TRUE(kvtest::WriteFileBytes(image, kvtest::StampedBytes(kSectors)));
    kvtest::LoopDevice loop(image);
    ASSERT_TRUE(loop.ok());
    CVolumeDevice volume(loop.device().c_str());
    ASSERT_TRUE(volume.Open(nullptr));
    ASSERT_EQ(volume.GetSectorCount(), kSectors);
    for (bool evictSome : {false, true}) {
        SCOPED_TRACE(evictSome ? "blocks 3 and 7 evicted" : "all cached");
        const int fd = open(loop.device().c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        std::vector<uint8_t> all(kSectors * 512);
        ASSERT_EQ(pread(fd, all.data(), all.size(), 0), static_cast<ssize_t>(all.size()));  // into the cache
        if (evictSome)
            for (uint64_t b : {3, 7}) posix_fadvise(fd, b * kBlock * 512, kBlock * 512, POSIX_FADV_DONTNEED);
        close(fd);
        std::shared_ptr<const uint8_t[]> kept;
        {
            CStorageDeviceWithCache cache(&volume);
            ASSERT_TRUE(cache.SetBlockSectors(kBlock));
            cache.StartReadAhead();
            for (uint64_t b = 0; b * kBlock < kSectors; ++b) {
                ASSERT_TRUE(cache.LoadBlock(static_cast<int64_t>(b)));
                const uint64_t first = b * kBlock;
                const uint64_t count = std::min<uint64_t>(kBlock, kSectors - first);
                const uint8_t* held = cache.PeekSectors(static_cast<int64_t>(first), count);
                ASSERT_NE(held, nullptr);
                EXPECT_EQ(kvtest::FirstDifference(std::vector<uint8_t>(held, held + count * 512),
                                                  kvtest::ExpectedSectors(kSectors, first, count)),
                          "")
                    << "block " << b;
                CheckReadsAroundBlock(cache, volume, first, kBlock, false);
                // Ahead of the scan, across two blocks the thread may have queued.
                const int64_t ahead = static_cast<int64_t>(first + 2 * kBlock - 5);
                if (static_cast<uint64_t>(ahead) + 10 <= kSectors) {
                    bool ok = false;
                    auto got = kvtest::ReadFrom(cache, ahead, 10, &ok);
                    EXPECT_TRUE(ok);
                    EXPECT_EQ(kvtest::FirstDifference(got, kvtest::ExpectedSectors(kSectors, ahead, 10)), "");
                }
                if (b == 1) kept = cache.ShareCurrentBlock(static_cast<int64_t>(first), count, kBlock * 512);
            }
            EXPECT_FALSE(cache.IsCurrentBlockFailed());
            EXPECT_EQ(cache.GetFailedBlocks(), 0u);
            EXPECT_TRUE(cache.IsReadingDirect());
            EXPECT_EQ(cache.GetDirectBlocks(), 13u);
            EXPECT_EQ(cache.GetMappedBlocks(), 0u);
            cache.StopReadAhead();
        }
        ASSERT_NE(kept, nullptr);
        EXPECT_EQ(kvtest::FirstDifference(std::vector<uint8_t>(kept.get(), kept.get() + kBlock * 512),
                                          kvtest::ExpectedSectors(kSectors, kBlock, kBlock)),
                  "");
    }
}

// Pages of a block device the kernel holds, as mincore reports them for a mapping of it.
uint64_t CachedPages(int fd, size_t bytes)
{
    void* memory = mmap(nullptr, bytes, PROT_READ, MAP_SHARED, fd, 0);
    if (memory == MAP_FAILED) return ~uint64_t{0};
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> held((bytes + page - 1) / page);
    uint64_t cached = ~uint64_t{0};
    if (mincore(memory, bytes, held.data()) == 0)
        cached = static_cast<uint64_t>(
            std::count_if(held.begin(), held.end(), [](unsigned char h) { return h & 1; }));
    munmap(memory, bytes);
    return cached;
}

// A deep scan of a block device streams it once: the blocks go from the device into the scan's
// memory and the kernel's cache of the device is left as it was, neither filled with the whole
// disk (pushing out what other programs use) nor copied out of page by page.
TEST(CacheDeviceTest, ScanOfABlockDeviceLeavesItsPageCacheAlone)
{
    KV_REQUIRE_ROOT();
    constexpr uint32_t kBlock = 256;  // 128 KiB
    constexpr uint64_t kSectors = 40 * kBlock + 8;
    kvtest::TempDir dir;
    std::string image = dir.File("stamped.img");
    ASSERT_TRUE(kvtest::WriteFileBytes(image, kvtest::StampedBytes(kSectors)));
    kvtest::LoopDevice loop(image);
    ASSERT_TRUE(loop.ok());
    CVolumeDevice volume(loop.device().c_str());
    ASSERT_TRUE(volume.Open(nullptr));
    const int fd = open(loop.device().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
    ASSERT_EQ(CachedPages(fd, kSectors * 512), 0u);
    {
        CStorageDeviceWithCache cache(&volume);
        ASSERT_TRUE(cache.SetBlockSectors(kBlock));
        cache.StartReadAhead();
        for (uint64_t b = 0; b * kBlock < kSectors; ++b) {
            ASSERT_TRUE(cache.LoadBlock(static_cast<int64_t>(b)));
            const uint64_t first = b * kBlock;
            const uint64_t count = std::min<uint64_t>(kBlock, kSectors - first);
            const uint8_t* held = cache.PeekSectors(static_cast<int64_t>(first), count);
            ASSERT_NE(held, nullptr) << "block " << b;
            ASSERT_EQ(kvtest::FirstDifference(std::vector<uint8_t>(held, held + count * 512),
                                              kvtest::ExpectedSectors(kSectors, first, count)),
                      "")
                << "block " << b;
        }
        EXPECT_EQ(cache.GetFailedBlocks(), 0u);
        cache.StopReadAhead();
    }
    EXPECT_EQ(CachedPages(fd, kSectors * 512), 0u);
    close(fd);
}

// An image file shrinks while the scan reads it (another program truncates it): the scan goes
// on to the old end. Sectors still in the file come back exact, blocks past the new end are
// failed blocks of zeros, and the process lives (a mapped page past a file's end is SIGBUS).
TEST(CacheDeviceTest, ImageTruncatedMidScanGivesFailedBlocksNotACrash)
{
    constexpr uint32_t kBlock = 64;
    constexpr uint64_t kBlocks = 40;
    constexpr uint64_t kSectors = kBlocks * kBlock;
    constexpr uint64_t kKeptSectors = 3 * kBlock + 8;  // the new end, inside block 3
    kvtest::TempDir dir;
    std::string image = dir.File("stamped.img");
    ASSERT_TRUE(kvtest::WriteFileBytes(image, kvtest::StampedBytes(kSectors)));  // page-cached now
    CVolumeDevice volume(image.c_str());
    ASSERT_TRUE(volume.Open(nullptr));
    CStorageDeviceWithCache cache(&volume);
    ASSERT_TRUE(cache.SetBlockSectors(kBlock));
    cache.StartReadAhead();
    ASSERT_TRUE(cache.LoadBlock(0));
    // Let the thread queue what it can ahead before the file shrinks under it.
    for (int i = 0; i < 200 && cache.GetQueuedBlockReads() == 0; ++i) {
        bool ok = false;
        kvtest::ReadFrom(cache, kBlock * 2, 1, &ok);
    }
    ASSERT_EQ(truncate(image.c_str(), static_cast<off_t>(kKeptSectors * 512)), 0);
    uint64_t failedPastEnd = 0;
    for (uint64_t b = 0; b < kBlocks; ++b) {
        SCOPED_TRACE("block " + std::to_string(b));
        if (b > 0) {
            ASSERT_TRUE(cache.LoadBlock(static_cast<int64_t>(b)));
        }
        const uint64_t first = b * kBlock;
        std::vector<uint8_t> got(kBlock * 512);
        const uint8_t* held = cache.PeekSectors(static_cast<int64_t>(first), kBlock);
        if (held)
            got.assign(held, held + got.size());
        else
            cache.ReadSectors(got.data(), static_cast<int64_t>(first), kBlock);
        // Read before the truncation or after it: the bytes are the image's or zeros, nothing else.
        for (uint64_t s = 0; s < kBlock; ++s) {
            const std::vector<uint8_t> sector(got.begin() + s * 512, got.begin() + (s + 1) * 512);
            const bool zeros = std::all_of(sector.begin(), sector.end(), [](uint8_t v) { return v == 0; });
            if (!zeros) {
                EXPECT_EQ(kvtest::FirstDifference(sector, kvtest::ExpectedSectors(kSectors, first + s, 1)),
                          "")
                    << "sector " << first + s;
            }
        }
        if (first >= kKeptSectors + 2 * CStorageDeviceWithCache::kQueueCapacity * kBlock)
            failedPastEnd += cache.GetCurrentBlockUnreadable() == kBlock;
    }
    // Blocks well past the new end and past anything queued before it were read after it.
    EXPECT_EQ(failedPastEnd,
              kBlocks - (kKeptSectors / kBlock + 1 + 2 * CStorageDeviceWithCache::kQueueCapacity));
    EXPECT_EQ(cache.GetMappedBlocks(), 0u);
    cache.StopReadAhead();
}

// A device read primitive set (as tests of failing devices do) sees every block: none is
// mapped past it.
TEST(CacheDeviceTest, MapsNothingPastAnInjectedReadPrimitive)
{
    constexpr uint32_t kBlock = 64;
    constexpr uint64_t kSectors = 4 * kBlock;
    kvtest::TempDir dir;
    std::string image = dir.File("stamped.img");
    ASSERT_TRUE(kvtest::WriteFileBytes(image, kvtest::StampedBytes(kSectors)));
    CVolumeDevice volume(image.c_str());
    ASSERT_TRUE(volume.Open(nullptr));
    SetDeviceReadPrimitive([](int, void*, size_t, uint64_t) -> ssize_t { return -1; });
    {
        CStorageDeviceWithCache cache(&volume);
        ASSERT_TRUE(cache.SetBlockSectors(kBlock));
        cache.StartReadAhead();
        for (int64_t b = 0; b < 4; ++b) {
            ASSERT_TRUE(cache.LoadBlock(b));
            EXPECT_EQ(cache.GetCurrentBlockUnreadable(), kBlock) << "block " << b;
        }
        EXPECT_EQ(cache.GetMappedBlocks(), 0u);
        EXPECT_EQ(cache.GetFailedBlocks(), 4u);
    }
    SetDeviceReadPrimitive({});
}

// The map of unreadable sectors merges runs that touch, and counts and finds sectors across them.
TEST(BadSectorMapTest, MergesRunsAndCountsAcrossThem)
{
    CBadSectorMap bad;
    bad.Add(10, 5);  // 10-14
    bad.Add(20, 1);  // 20
    bad.Add(15, 2);  // touches 10-14: 10-16
    bad.Add(18, 3);  // 18-20, over 20
    bad.Add(0, 0);   // nothing
    bad.Add(12, 2);  // inside
    EXPECT_EQ(bad.Runs(), (std::vector<std::pair<uint64_t, uint64_t>>{{10, 16}, {18, 20}}));
    EXPECT_EQ(bad.Total(), 10u);
    EXPECT_EQ(bad.CountIn(0, 100), 10u);
    EXPECT_EQ(bad.CountIn(16, 3), 2u);  // 16 and 18
    EXPECT_EQ(bad.CountIn(17, 1), 0u);
    EXPECT_EQ(bad.NextBad(0, 100), 10u);
    EXPECT_EQ(bad.NextBad(17, 100), 18u);
    EXPECT_EQ(bad.NextBad(21, 100), 100u);
    EXPECT_EQ(bad.RunEnd(11), 17u);
    EXPECT_EQ(bad.RunEnd(17), 17u);
    bad.Add(17, 1);  // joins both
    EXPECT_EQ(bad.Runs(), (std::vector<std::pair<uint64_t, uint64_t>>{{10, 20}}));
    EXPECT_EQ(bad.Total(), 11u);
}

// Reading a failing range down to its unreadable sectors: a slow sector is waited for at full length
// once and then passed a sector at a time, but only in the coarse step where the read stalled; the
// range after it is read in coarse steps again, not a sector at a time to its end. The slow sector's
// answer, late as it is, is data: the read after it waits for it and takes it.
TEST(BadSectorMapTest, RescueStepsSectorBySectorOnlyWhereItStalled)
{
    constexpr uint64_t kSectors = 2048;
    constexpr uint64_t kSlow = 300;      // in the coarse step 256-383
    constexpr uint64_t kFailing = 1500;  // in the coarse step 1408-1535
    kvtest::TempDir dir;
    const std::string image = dir.File("stamped.img");
    ASSERT_TRUE(kvtest::WriteFileBytes(image, kvtest::StampedBytes(kSectors)));
    CVolumeDevice volume(image.c_str());
    ASSERT_TRUE(volume.Open(nullptr));
    struct Shared {
        std::atomic<int> inFlight{0};
        std::atomic<int> singleElsewhere{0};  // one-sector reads outside the steps of the two faults
    };
    auto shared = std::make_shared<Shared>();
    SetDeviceReadTimeout(std::chrono::milliseconds(200));
    SetDeviceReadPrimitive([shared](int fd, void* buffer, size_t length, uint64_t offset) -> ssize_t {
        const uint64_t first = offset / 512;
        const uint64_t end = (offset + length + 511) / 512;
        if (length == 512 && !(first >= 256 && first < 384) && !(first >= 1408 && first < 1536))
            ++shared->singleElsewhere;
        if (kSlow >= first && kSlow < end) {
            ++shared->inFlight;
            std::this_thread::sleep_for(std::chrono::milliseconds(600));
            --shared->inFlight;
        }
        if (kFailing == first) return -1;
        if (kFailing > first && kFailing < end) length = (kFailing - first) * 512;
        return pread(fd, buffer, length, static_cast<off_t>(offset));
    });
    std::vector<uint8_t> out(kSectors * 512);
    CBadSectorMap bad;
    const RescueResult result = RescueSectors(&volume, out.data(), 0, kSectors, &bad, false, false);
    SetDeviceReadPrimitive({});
    SetDeviceReadTimeout(kDefaultDeviceReadTimeout);
    for (int i = 0; i < 300 && shared->inFlight > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));

    EXPECT_TRUE(result.stalled);
    EXPECT_EQ(result.newlyBad, 1u);
    EXPECT_EQ(bad.Runs(), (std::vector<std::pair<uint64_t, uint64_t>>{{kFailing, kFailing}}));
    auto want = kvtest::ExpectedSectors(kSectors, 0, kSectors);
    std::fill_n(want.begin() + static_cast<long>(kFailing * 512), 512, 0);
    EXPECT_EQ(kvtest::FirstDifference(out, want), "");
    // The 1 600 sectors after the slow step are not read one by one (a busy machine may take one
    // coarse step for slow and step through it: a little room for that).
    EXPECT_LT(shared->singleElsewhere.load(), 300);
}

// In an area that has stalled, a slow sector that answers within the read timeout is data, asked for
// once: a shorter wait would take a late answer (or a busy machine's late start of the read) for an
// unreadable sector.
TEST(BadSectorMapTest, SlowSectorOfASlowAreaIsReadOnce)
{
    constexpr uint64_t kSectors = 512;
    constexpr uint64_t kSlow = 200;
    kvtest::TempDir dir;
    const std::string image = dir.File("stamped.img");
    ASSERT_TRUE(kvtest::WriteFileBytes(image, kvtest::StampedBytes(kSectors)));
    CVolumeDevice volume(image.c_str());
    ASSERT_TRUE(volume.Open(nullptr));
    struct Shared {
        std::atomic<int> inFlight{0};
        std::atomic<int> slowReads{0};
    };
    auto shared = std::make_shared<Shared>();
    SetDeviceReadTimeout(std::chrono::milliseconds(5000));
    SetDeviceReadPrimitive([shared](int fd, void* buffer, size_t length, uint64_t offset) -> ssize_t {
        const uint64_t first = offset / 512;
        const uint64_t end = (offset + length + 511) / 512;
        if (kSlow >= first && kSlow < end) {
            ++shared->slowReads;
            ++shared->inFlight;
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
            --shared->inFlight;
        }
        return pread(fd, buffer, length, static_cast<off_t>(offset));
    });
    std::vector<uint8_t> out(kSectors * 512);
    CBadSectorMap bad;
    const RescueResult result = RescueSectors(&volume, out.data(), 0, kSectors, &bad, true, false);
    SetDeviceReadPrimitive({});
    SetDeviceReadTimeout(kDefaultDeviceReadTimeout);
    for (int i = 0; i < 300 && shared->inFlight > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));

    EXPECT_FALSE(result.stalled);
    EXPECT_TRUE(bad.Empty());
    EXPECT_EQ(kvtest::FirstDifference(out, kvtest::ExpectedSectors(kSectors, 0, kSectors)), "");
    EXPECT_EQ(shared->slowReads.load(), 1);
}

// A failing read of a re-read is asked again a sector at a time: each bad sector is asked for twice
// (the read that failed and its own), whether the device gives the sectors before a bad one or fails
// the read whole, and the sectors the device gave are data.
TEST(BadSectorMapTest, FailingStepAsksEachBadSectorTwice)
{
    constexpr uint64_t kSectors = 1024;
    struct Case {
        const char* name;
        std::vector<uint64_t> failing;  // in the coarse step 256-383
        bool partial;                   // the device gives the sectors before a bad one
    };
    const Case cases[] = {
        {"one bad sector", {356}, true},
        {"two in one step", {300, 356}, true},
        {"read failed whole", {356}, false},
        {"two, read failed whole", {300, 301}, false},
    };
    kvtest::TempDir dir;
    const std::string image = dir.File("stamped.img");
    ASSERT_TRUE(kvtest::WriteFileBytes(image, kvtest::StampedBytes(kSectors)));
    CVolumeDevice volume(image.c_str());
    ASSERT_TRUE(volume.Open(nullptr));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto touches = std::make_shared<std::array<std::atomic<int>, kSectors>>();
        SetDeviceReadPrimitive([c, touches](int fd, void* buffer, size_t length, uint64_t offset) -> ssize_t {
            const uint64_t first = offset / 512;
            const uint64_t end = (offset + length + 511) / 512;
            for (uint64_t bad : c.failing) {
                if (bad < first || bad >= end) continue;
                if (bad == first || !c.partial) {
                    for (uint64_t s : c.failing)
                        if (s >= first && s < end) ++(*touches)[s];
                    errno = EIO;
                    return -1;
                }
                length = (bad - first) * 512;  // as a disk does: the sectors before the bad one come
                break;
            }
            return pread(fd, buffer, length, static_cast<off_t>(offset));
        });
        std::vector<uint8_t> out(kSectors * 512);
        CBadSectorMap bad;
        const RescueResult result = RescueSectors(&volume, out.data(), 0, kSectors, &bad, false, false);
        SetDeviceReadPrimitive({});

        EXPECT_EQ(result.newlyBad, c.failing.size());
        std::vector<std::pair<uint64_t, uint64_t>> runs;
        auto want = kvtest::ExpectedSectors(kSectors, 0, kSectors);
        for (uint64_t s : c.failing) {
            if (!runs.empty() && runs.back().second + 1 == s)
                runs.back().second = s;
            else
                runs.emplace_back(s, s);
            std::fill_n(want.begin() + static_cast<long>(s * 512), 512, 0);
        }
        EXPECT_EQ(bad.Runs(), runs);
        EXPECT_EQ(kvtest::FirstDifference(out, want), "");
        for (uint64_t s : c.failing) EXPECT_LE((*touches)[s].load(), 2) << "sector " << s;
    }
}

// The return to a block whose read stalled does not ask for the sectors before the stalled step again:
// they came whole in the block's read, which the block kept (on a disk that stopped answering, a
// second read of them would be lost). It asks for those after the step whole, with the usual wait:
// they were never asked for, and a read of them that a busy machine makes slow is neither taken for a
// stall nor stepped through a sector at a time (where short waits lose good sectors).
TEST(CacheDeviceTest, ReturnReadsAroundTheStalledStepWhole)
{
    // The stall lies in the block's third 512 KiB step, and 256 sectors follow that step.
    constexpr uint64_t kBlock = 2304;
    constexpr uint64_t kSlow = 1500;
    kvtest::TempDir dir;
    const std::string image = dir.File("stamped.img");
    ASSERT_TRUE(kvtest::WriteFileBytes(image, kvtest::StampedBytes(2 * kBlock)));
    CVolumeDevice volume(image.c_str());
    ASSERT_TRUE(volume.Open(nullptr));
    struct Shared {
        std::atomic<bool> returning{false};
        std::atomic<int> readsBefore{0};  // reads of sectors before the stalled step, on the return
        std::atomic<int> readsAfter{0};   // ... and of those after it
        std::atomic<int> inFlight{0};
    };
    auto shared = std::make_shared<Shared>();
    SetDeviceReadPrimitive([shared](int fd, void* buffer, size_t length, uint64_t offset) -> ssize_t {
        const uint64_t first = offset / 512;
        const uint64_t end = (offset + length + 511) / 512;
        if (shared->returning && (first < 1024 || (first >= 2048 && first < kBlock))) {
            ++(first < 1024 ? shared->readsBefore : shared->readsAfter);
            ++shared->inFlight;
            std::this_thread::sleep_for(std::chrono::milliseconds(40));  // a busy moment
            --shared->inFlight;
        }
        if (kSlow >= first && kSlow < end) {
            ++shared->inFlight;
            std::this_thread::sleep_for(std::chrono::milliseconds(600));
            --shared->inFlight;
        }
        return pread(fd, buffer, length, static_cast<off_t>(offset));
    });
    SetDeviceReadTimeout(std::chrono::milliseconds(300));  // a short wait of 10 ms
    {
        CStorageDeviceWithCache cache(&volume);
        ASSERT_TRUE(cache.SetBlockSectors(kBlock));
        cache.SetSkipSlowAreas(true);
        cache.StartReadAhead();
        ASSERT_TRUE(cache.LoadBlock(0));
        ASSERT_TRUE(cache.IsCurrentBlockDeferred());
        const uint64_t stallAt = cache.GetCurrentStallSector();
        EXPECT_EQ(stallAt, 1024u);
        ASSERT_TRUE(cache.KeepCurrentBlock());
        shared->returning = true;
        // The slow sector's late answer to the block's read is kept: the return takes it unasked.
        EXPECT_EQ(cache.ReturnToArea(0, kBlock, stallAt), 0u);
        shared->returning = false;
        EXPECT_TRUE(cache.GetBadSectors().Empty());
        EXPECT_EQ(shared->readsBefore.load(), 0);
        EXPECT_EQ(shared->readsAfter.load(), 1);
        ASSERT_TRUE(cache.LoadKeptBlock(0));
        bool ok = false;
        auto got = kvtest::ReadFrom(cache, 0, kBlock, &ok);
        auto want = kvtest::ExpectedSectors(2 * kBlock, 0, kBlock);
        EXPECT_TRUE(ok);
        EXPECT_EQ(kvtest::FirstDifference(got, want), "");
        cache.StopReadAhead();
    }
    SetDeviceReadPrimitive({});
    SetDeviceReadTimeout(kDefaultDeviceReadTimeout);
    for (int i = 0; i < 300 && shared->inFlight > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// A hang of a few sectors in a step read a sector at a time: past three in a row that give no
// answer, the rest of the step is taken with them unasked. Once sectors past that rest answer, the
// hang ended before it did, and the rest is asked after all, from its end back: only the sectors that
// hang are lost, in the return to a deferred block (whose step after the stalled one answers) and in
// a rescue whose later steps answer.
TEST(CacheDeviceTest, SectorsTakenWithAShortHangAreAskedOnceTheDeviceAnswersPastThem)
{
    constexpr uint64_t kBlock = 2304;  // the stall lies in the third 512 KiB step, 256 sectors follow it
    constexpr uint64_t kHung = 1500;   // 8 sectors from here in a block answer only when released
    kvtest::TempDir dir;
    const std::string image = dir.File("stamped.img");
    ASSERT_TRUE(kvtest::WriteFileBytes(image, kvtest::StampedBytes(2 * kBlock)));
    CVolumeDevice volume(image.c_str());
    ASSERT_TRUE(volume.Open(nullptr));
    struct Shared {
        std::atomic<uint64_t> hung{kHung};
        std::atomic<bool> released{false};
        std::atomic<int> inFlight{0};
    };
    auto shared = std::make_shared<Shared>();
    SetDeviceReadPrimitive([shared](int fd, void* buffer, size_t length, uint64_t offset) -> ssize_t {
        const uint64_t hung = shared->hung.load();
        ++shared->inFlight;
        if (offset < (hung + 8) * 512 && hung * 512 < offset + length)
            while (!shared->released.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        --shared->inFlight;
        return pread(fd, buffer, length, static_cast<off_t>(offset));
    });
    // Each hang let go of before the next, so that no read the first left waiting holds up the second.
    auto letGo = [&shared] {
        shared->released = true;
        for (int i = 0; i < 300 && shared->inFlight > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    };
    SetDeviceReadTimeout(std::chrono::milliseconds(150));
    {
        CStorageDeviceWithCache cache(&volume);
        ASSERT_TRUE(cache.SetBlockSectors(kBlock));
        cache.SetSkipSlowAreas(true);
        cache.StartReadAhead();
        ASSERT_TRUE(cache.LoadBlock(0));
        ASSERT_TRUE(cache.IsCurrentBlockDeferred());
        const uint64_t stallAt = cache.GetCurrentStallSector();
        ASSERT_TRUE(cache.KeepCurrentBlock());
        EXPECT_EQ(cache.ReturnToArea(0, kBlock, stallAt), 8u);
        EXPECT_EQ(cache.GetBadSectors().Runs(),
                  (std::vector<std::pair<uint64_t, uint64_t>>{{kHung, kHung + 7}}));
        EXPECT_EQ(cache.GetUnansweredSectors(), 8u);
        ASSERT_TRUE(cache.LoadKeptBlock(0));
        bool ok = true;
        auto got = kvtest::ReadFrom(cache, 0, kBlock, &ok);
        EXPECT_FALSE(ok);
        auto want = kvtest::ExpectedSectors(2 * kBlock, 0, kBlock);
        std::fill_n(want.begin() + kHung * 512, 8 * 512, 0);
        EXPECT_EQ(kvtest::FirstDifference(got, want), "");
        cache.StopReadAhead();
    }
    letGo();
    shared->hung = kBlock + kHung;
    shared->released = false;
    {
        // A rescue of a range not known to stall: the 64 KiB step with the hang is read a sector at a
        // time, and the steps after it answer.
        constexpr uint64_t kFrom = kBlock + kHung - 220, kCount = 512;
        std::vector<uint8_t> got(kCount * 512, 0xEE);
        CBadSectorMap bad;
        const RescueResult rescued = RescueSectors(&volume, got.data(), kFrom, kCount, &bad, false, false);
        EXPECT_EQ(rescued.newlyBad, 8u);
        EXPECT_EQ(rescued.unanswered, 8u);
        EXPECT_EQ(bad.Runs(),
                  (std::vector<std::pair<uint64_t, uint64_t>>{{kBlock + kHung, kBlock + kHung + 7}}));
        auto want = kvtest::ExpectedSectors(2 * kBlock, kFrom, kCount);
        std::fill_n(want.begin() + 220 * 512, 8 * 512, 0);
        EXPECT_EQ(kvtest::FirstDifference(got, want), "");
    }
    letGo();
    SetDeviceReadPrimitive({});
    SetDeviceReadTimeout(kDefaultDeviceReadTimeout);
}

// A block the reads skipped past a stall was never asked itself, and where it may stall is not
// known: the return asks for it whole once, and only what does not come so a sector at a time.
// Read a sector at a time at once, a healthy block cost a request per sector.
TEST(CacheDeviceTest, ReturnAsksASkippedBlockWholeFirst)
{
    constexpr uint64_t kBlock = 2304;
    struct Case {
        const char* name;
        uint64_t failing;  // a sector of the block that fails (0: none)
        int maxRequests;   // requests of the block's sectors at most (0: not counted)
    };
    const Case cases[] = {
        {"healthy", 0, 4},
        // Past the failure the device's own skip and trim decide how the rest is asked.
        {"one bad sector", kBlock + 1500, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kvtest::TempDir dir;
        const std::string image = dir.File("stamped.img");
        ASSERT_TRUE(kvtest::WriteFileBytes(image, kvtest::StampedBytes(2 * kBlock)));
        auto requests = std::make_shared<std::atomic<int>>(0);
        auto badAsked = std::make_shared<std::atomic<int>>(0);
        const uint64_t failing = c.failing;
        SetDeviceReadPrimitive(
            [requests, badAsked, failing](int fd, void* buffer, size_t length, uint64_t offset) -> ssize_t {
                const uint64_t first = offset / 512;
                const uint64_t end = (offset + length + 511) / 512;
                if (end > kBlock) ++*requests;
                if (failing >= first && failing < end) ++*badAsked;
                if (failing == first) {
                    errno = EIO;
                    return -1;
                }
                // As a disk does: the bytes before a failing sector come.
                if (failing > first && failing < end) length = (failing - first) * 512;
                return pread(fd, buffer, length, static_cast<off_t>(offset));
            });
        {
            CVolumeDevice volume(image.c_str());
            ASSERT_TRUE(volume.Open(nullptr));
            CStorageDeviceWithCache cache(&volume);
            ASSERT_TRUE(cache.SetBlockSectors(kBlock));
            EXPECT_EQ(cache.ReturnToArea(kBlock, kBlock), c.failing != 0 ? 1u : 0u);
            const CBadSectorMap bad = cache.GetBadSectors();
            EXPECT_EQ(bad.Total(), c.failing != 0 ? 1u : 0u);
            if (c.failing != 0) {
                EXPECT_TRUE(bad.Contains(c.failing));
            }
            if (c.maxRequests != 0) {
                EXPECT_LE(requests->load(), c.maxRequests);
            }
            // The whole read, the step it is closed in on by, and the sector alone.
            EXPECT_LE(badAsked->load(), 3);
        }
        SetDeviceReadPrimitive({});
    }
}

// A read over an unreadable sector on a device whose failing reads lose the whole piece (EIO for a
// read that touches it): ReadSectorsAroundBad gives every other sector, read again on the plain
// device and taken as the cache filled it inside the current block, where a failing read of the
// cache already gives every readable sector and zeros only in the bad one, as PeekSectorsAsRead
// shows them in place. Past the current block the cache is asked again, from the blocks it holds,
// not the device.
TEST(BadSectorMapTest, ReadSectorsAroundBadKeepsEveryReadableSector)
{
    constexpr uint64_t kSectors = 1024;
    constexpr uint64_t kBad = 300;
    kvtest::TempDir dir;
    const std::string image = dir.File("stamped.img");
    ASSERT_TRUE(kvtest::WriteFileBytes(image, kvtest::StampedBytes(kSectors)));
    CVolumeDevice volume(image.c_str());
    ASSERT_TRUE(volume.Open(nullptr));
    auto reads = std::make_shared<std::atomic<int>>(0);
    SetDeviceReadPrimitive([reads](int fd, void* buffer, size_t length, uint64_t offset) -> ssize_t {
        ++*reads;
        if (offset <= kBad * 512 && kBad * 512 < offset + length) {
            errno = EIO;
            return -1;
        }
        return pread(fd, buffer, length, static_cast<off_t>(offset));
    });
    auto expected = [](uint64_t first, uint64_t count) {
        auto want = kvtest::ExpectedSectors(kSectors, first, count);
        if (kBad >= first && kBad < first + count)
            std::fill_n(want.begin() + static_cast<long>((kBad - first) * 512), 512, 0);
        return want;
    };

    std::vector<uint8_t> out(256 * 512, 0xAA);
    EXPECT_FALSE(volume.ReadSectors(out.data(), 256, 256));
    EXPECT_NE(kvtest::FirstDifference(out, expected(256, 256)), "");  // the plain read lost more
    EXPECT_EQ(volume.FilledWhenFailing(256, 256), 0u);
    EXPECT_FALSE(ReadSectorsAroundBad(&volume, out.data(), 256, 256));
    EXPECT_EQ(kvtest::FirstDifference(out, expected(256, 256)), "");

    CStorageDeviceWithCache cache(&volume);
    ASSERT_TRUE(cache.SetBlockSectors(256));
    cache.StartReadAhead(1);
    ASSERT_TRUE(cache.LoadBlock(1));
    EXPECT_EQ(cache.GetCurrentBlockUnreadable(), 1u);
    EXPECT_EQ(cache.FilledWhenFailing(256, 256), 256u);
    EXPECT_EQ(cache.FilledWhenFailing(500, 24), 12u);
    EXPECT_EQ(cache.FilledWhenFailing(10, 5), 0u);
    std::fill(out.begin(), out.end(), 0xAA);
    EXPECT_FALSE(cache.ReadSectors(out.data(), 256, 256));
    EXPECT_EQ(kvtest::FirstDifference(out, expected(256, 256)), "");
    // In place: only for a scan that takes the bad sector as zeros.
    EXPECT_EQ(cache.PeekSectors(256, 256), nullptr);
    EXPECT_NE(cache.PeekSectors(310, 100), nullptr);
    const uint8_t* held = cache.PeekSectorsAsRead(256, 256);
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(kvtest::FirstDifference(std::vector<uint8_t>(held, held + 256 * 512), expected(256, 256)), "");
    EXPECT_EQ(cache.PeekSectorsAsRead(256, 257), nullptr);
    ASSERT_TRUE(cache.WaitForBlock(2, std::chrono::seconds(10)));
    std::vector<uint8_t> across(240 * 512, 0xAA);
    const int before = reads->load();
    EXPECT_FALSE(ReadSectorsAroundBad(&cache, across.data(), 280, 240));
    EXPECT_EQ(reads->load(), before);
    EXPECT_EQ(kvtest::FirstDifference(across, expected(280, 240)), "");
    cache.StopReadAhead();
    SetDeviceReadPrimitive({});
}
