// The same stamped image attached as a real loop device: the block-device ioctls
// give the geometry, and disk, volume, window and cache devices read it exactly.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "devices/CBadSectorMap.h"
#include "devices/CDiskDevice.h"
#include "devices/CPartitionDevice.h"
#include "devices/CStorageDeviceWithCache.h"
#include "devices/CVolumeDevice.h"
#include "devices/DeviceIo.h"
#include "support/TestSupport.h"
#include "vaxen/devices/StampedImage.h"

namespace {

constexpr uint64_t kSectors = 5 * 2048 + 3;  // 5 MiB and three sectors

TEST(LoopDeviceTest, DevicesReadTheBlockDeviceExactly)
{
    KV_REQUIRE_ROOT();
    kvtest::TempDir dir;
    std::string image = dir.File("stamped.img");
    ASSERT_TRUE(kvtest::WriteFileBytes(image, kvtest::StampedBytes(kSectors)));
    kvtest::LoopDevice loop(image);
    ASSERT_TRUE(loop.ok());

    CDiskDevice disk(loop.device().c_str());
    CVolumeDevice volume(loop.device().c_str());
    ASSERT_TRUE(disk.Open(nullptr));
    ASSERT_TRUE(volume.Open(nullptr));
    EXPECT_TRUE(disk.IsAccessible());
    EXPECT_EQ(disk.GetSectorSize(), 512u);
    EXPECT_EQ(disk.GetSectorCount(), kSectors);
    EXPECT_EQ(volume.GetSectorCount(), kSectors);

    const std::pair<int64_t, uint64_t> reads[] = {{0, kSectors},
                                                  {8191, 2},
                                                  {static_cast<int64_t>(kSectors) - 1, 1},
                                                  {static_cast<int64_t>(kSectors) - 2, 4}};
    for (auto [first, count] : reads) {
        SCOPED_TRACE("read " + std::to_string(count) + " at " + std::to_string(first));
        const bool inside = static_cast<uint64_t>(first) + count <= kSectors;
        auto want = kvtest::ExpectedSectors(kSectors, first, count);
        for (IStorageDevice* device :
             {static_cast<IStorageDevice*>(&disk), static_cast<IStorageDevice*>(&volume)}) {
            bool ok = false;
            auto got = kvtest::ReadFrom(*device, first, count, &ok);
            EXPECT_EQ(ok, inside);
            EXPECT_EQ(kvtest::FirstDifference(got, want), "");
        }
    }

    auto* record = new DiskDeviceRecord;
    record->sectorSize = disk.GetSectorSize();
    record->sectorCount = disk.GetSectorCount();
    disk.SetDeviceData(CreateDiskDeviceData(record));
    CPartitionDevice partition(&disk, 2048, 1000);
    ASSERT_TRUE(partition.Open(nullptr));
    bool ok = false;
    auto got = kvtest::ReadFrom(partition, 990, 20, &ok);
    EXPECT_FALSE(ok);  // cut at the window's end: the 10 sectors inside, zeros after
    EXPECT_EQ(ResultReasonOf(partition.GetLastError()), uint32_t{kReasonCutAtEnd});
    auto want = kvtest::ExpectedSectors(2048 + 1000, 2048 + 990, 20);
    EXPECT_EQ(kvtest::FirstDifference(got, want), "");

    // The deep-scan pattern through the cache: 2.5 blocks of 4096 sectors.
    CStorageDeviceWithCache cache(&volume);
    ASSERT_TRUE(cache.SetBlockSectors(4096));
    cache.StartReadAhead();
    for (int64_t b = 0; b < 3; ++b) {
        ASSERT_TRUE(cache.LoadBlock(b));
        for (auto [first, count] :
             {std::pair<int64_t, uint64_t>{b * 4096, 4096}, {b * 4096 + 4095, 2}, {b * 4096 - 1, 3}}) {
            if (first < 0) continue;
            bool inside = static_cast<uint64_t>(first) + count <= kSectors;
            auto fromCache = kvtest::ReadFrom(cache, first, count, &ok);
            EXPECT_EQ(ok, inside);
            // The volume refuses sectors past its end without touching the buffer.
            auto wanted = kvtest::ExpectedSectors(kSectors, first, count);
            if (!inside) {
                fromCache.resize(static_cast<uint64_t>(first) < kSectors ? (kSectors - first) * 512 : 0);
                wanted.resize(fromCache.size());
            }
            EXPECT_EQ(kvtest::FirstDifference(fromCache, wanted), "")
                << "block " << b << ", read at " << first;
        }
    }
    EXPECT_FALSE(cache.LoadBlock(3));
    cache.StopReadAhead();
}

// A disk with bad sectors as the kernel reports them: a loop device over a file whose FUSE server
// (the road check's) fails reads of some sectors with EIO. Read through the page cache, one bad
// sector fails the whole group of pages the cache reads with it; the good sectors beside it still
// come, and only the bad ones are lost.
TEST(LoopDeviceTest, OnlyTheBadSectorsOfAFailingDiskAreLost)
{
    KV_REQUIRE_ROOT();
    KV_REQUIRE_TOOL("python3");
    struct stat fuse {};
    if (::stat("/dev/fuse", &fuse) != 0) GTEST_SKIP() << "no /dev/fuse";
    constexpr uint64_t kDiskSectors = 8192;
    constexpr uint64_t kBadFirst = 4096 + 600;  // a page of 8 sectors, inside a 4 MiB block
    constexpr uint64_t kBadCount = 8;
    kvtest::TempDir dir;
    const std::string image = dir.File("stamped.img");
    ASSERT_TRUE(kvtest::WriteFileBytes(image, kvtest::StampedBytes(kDiskSectors)));
    kvtest::Mounted served(
        {"python3", std::string(KV_SOURCE_DIR) + "/tests/road/failing_disk.py", image, dir.File("served"),
         "--bad", std::to_string(kBadFirst) + "-" + std::to_string(kBadFirst + kBadCount - 1)},
        dir.File("served"));
    ASSERT_TRUE(served.ok());
    kvtest::LoopDevice loop(served.point() + "/disk.img");
    ASSERT_TRUE(loop.ok());
    CDiskDevice disk(loop.device().c_str());
    ASSERT_TRUE(disk.Open(nullptr));

    // A walk through the disk in 64 KiB reads, as a copy goes: the kernel's read-ahead grows, and
    // with it the groups of pages it reads together.
    std::vector<uint8_t> block(4096 * 512, 0xEE);
    for (uint64_t at = 0; at < kDiskSectors; at += 128)
        EXPECT_EQ(disk.ReadSectors(block.data(), static_cast<int64_t>(at), 128),
                  at + 128 <= kBadFirst || at >= kBadFirst + kBadCount)
            << "read at " << at;
    // The deep scan's way: a block read whole fails and is read again down to its bad sectors.
    EXPECT_FALSE(disk.ReadSectors(block.data(), 4096, 4096));
    CBadSectorMap bad;
    RescueSectors(&disk, block.data(), 4096, 4096, &bad, false, true);
    EXPECT_EQ(bad.Runs(),
              (std::vector<std::pair<uint64_t, uint64_t>>{{kBadFirst, kBadFirst + kBadCount - 1}}));
    auto want = kvtest::ExpectedSectors(kDiskSectors, 4096, 4096);
    std::fill_n(want.begin() + (kBadFirst - 4096) * 512, kBadCount * 512, 0);
    EXPECT_EQ(kvtest::FirstDifference(block, want), "");

    // Reads beside the bad sectors, which the cache has seen fail with them.
    const std::pair<int64_t, uint64_t> reads[] = {
        {kBadFirst - 8, 8}, {kBadFirst - 1, 1}, {kBadFirst + kBadCount, 1}, {kBadFirst + kBadCount, 64}};
    for (auto [first, count] : reads) {
        bool ok = false;
        auto got = kvtest::ReadFrom(disk, first, count, &ok);
        EXPECT_TRUE(ok) << "read " << count << " at " << first;
        EXPECT_EQ(kvtest::FirstDifference(got, kvtest::ExpectedSectors(kDiskSectors, first, count)), "")
            << "read " << count << " at " << first;
    }
    bool ok = true;
    kvtest::ReadFrom(disk, kBadFirst + 2, 1, &ok);
    EXPECT_FALSE(ok);
}

// A stamped disk of `sectors` served over FUSE with the ranges [first, last] failing, every request
// that reaches it logged (FIRST SIZE ERRNO a line), attached as a loop device and opened as a disk.
struct ServedFailingDisk {
    kvtest::TempDir dir;
    std::string log;
    std::unique_ptr<kvtest::Mounted> served;
    std::unique_ptr<kvtest::LoopDevice> loop;
    std::unique_ptr<CDiskDevice> disk;

    void Attach(uint64_t sectors, const std::vector<std::pair<uint64_t, uint64_t>>& failing)
    {
        const std::string image = dir.File("stamped.img");
        ASSERT_TRUE(kvtest::WriteFileBytes(image, kvtest::StampedBytes(sectors)));
        std::string bad;
        for (const auto& [first, last] : failing)
            bad += (bad.empty() ? "" : ",") + std::to_string(first) + "-" + std::to_string(last);
        log = dir.File("requests.log");
        served = std::make_unique<kvtest::Mounted>(
            std::vector<std::string>{"python3", std::string(KV_SOURCE_DIR) + "/tests/road/failing_disk.py",
                                     image, dir.File("served"), "--bad", bad, "--log", log, "--uncached",
                                     "1"},
            dir.File("served"));
        ASSERT_TRUE(served->ok());
        loop = std::make_unique<kvtest::LoopDevice>(served->point() + "/disk.img");
        ASSERT_TRUE(loop->ok());
        // The server gets a loop request in pieces of at most 1 MiB, and when a piece fails after
        // others came, the loop driver takes the short read and asks for the rest again: one read
        // of a bad sector would be logged twice, where a disk is asked once. Loop requests of at
        // most half a piece always go in one, and keep the log a disk's.
        std::ofstream limit("/sys/block/" + loop->kernelName() + "/queue/max_sectors_kb");
        limit << 512 << std::flush;
        ASSERT_TRUE(limit.good()) << "cannot limit the request size of " << loop->device();
        disk = std::make_unique<CDiskDevice>(loop->device().c_str());
        ASSERT_TRUE(disk->Open(nullptr));
    }

    // Reads the disk as a scan does: in pieces of 128 sectors (a piece that fails around its bad
    // sectors), then as a deep scan's blocks of 2048 sectors.
    void ReadAsScansDo(uint64_t sectors)
    {
        std::vector<uint8_t> block(2048 * 512);
        for (uint64_t at = 0; at < sectors; at += 128)
            if (!disk->ReadSectors(block.data(), static_cast<int64_t>(at), 128))
                ReadSectorsAroundBad(disk.get(), block.data(), at, 128);
        CStorageDeviceWithCache cache(disk.get());
        ASSERT_TRUE(cache.SetBlockSectors(2048));
        cache.StartReadAhead(0);
        for (int64_t b = 0; b * 2048 < static_cast<int64_t>(sectors); ++b) ASSERT_TRUE(cache.LoadBlock(b));
        cache.StopReadAhead();
    }
};

// The same disk, its server logging every request that reaches it (past the server's own file cache,
// as a disk gets them): after the first failure, met through the page cache, each bad sector is asked
// for twice over a whole run (a quick scan's walk, a deep scan's blocks, a recovery's copies), and
// the device layer knows exactly the bad sectors.
TEST(LoopDeviceTest, EachBadSectorIsAskedForTwice)
{
    KV_REQUIRE_ROOT();
    KV_REQUIRE_TOOL("python3");
    struct stat fuse {};
    if (::stat("/dev/fuse", &fuse) != 0) GTEST_SKIP() << "no /dev/fuse";
    constexpr uint64_t kDiskSectors = 16384;
    const std::vector<std::pair<uint64_t, uint64_t>> kBad = {
        {1500, 1500}, {5000, 5000}, {9001, 9003}, {12000, 12031}};
    ServedFailingDisk served;
    ASSERT_NO_FATAL_FAILURE(served.Attach(kDiskSectors, kBad));
    CDiskDevice& disk = *served.disk;
    ASSERT_NO_FATAL_FAILURE(served.ReadAsScansDo(kDiskSectors));
    std::vector<uint8_t> block(2048 * 512);
    for (uint64_t at = 0; at + 1000 <= kDiskSectors; at += 1000)
        ReadSectorsAroundBad(&disk, block.data(), at, 1000);

    CBadSectorMap known;
    disk.AddKnownUnreadable(&known);
    EXPECT_EQ(known.Runs(), kBad);
    std::ifstream requests(served.log);
    std::map<uint64_t, int> touches;
    for (uint64_t offset, size, error; requests >> offset >> size >> error;)
        for (const auto& [first, last] : kBad)
            for (uint64_t s = first; s <= last; ++s)
                if (offset / 512 <= s && s <= (offset + size - 1) / 512) ++touches[s];
    for (const auto& [first, last] : kBad)
        for (uint64_t s = first; s <= last; ++s) {
            EXPECT_GE(touches[s], 1) << "sector " << s;
            // The first bad sector is met through the page cache: its read-ahead asks for it, then the
            // kernel asks for the group of pages that failed alone, and gives back what came before
            // it; the device layer then asks the sector alone, past the cache, and no read asks again.
            EXPECT_LE(touches[s], s == 1500 ? 3 : 2) << "sector " << s;
        }
}

// The first read that fails goes through the page cache, which asks the device for the whole page
// around it twice (its read, then the page alone): a bad sector in that page outside the sector read
// is asked alone then, not by a later read over it as well as its own.
TEST(LoopDeviceTest, TheRestOfAPageThatFailedInThePageCacheIsAskedAlone)
{
    KV_REQUIRE_ROOT();
    KV_REQUIRE_TOOL("python3");
    struct stat fuse {};
    if (::stat("/dev/fuse", &fuse) != 0) GTEST_SKIP() << "no /dev/fuse";
    constexpr uint64_t kDiskSectors = 16384;
    constexpr uint64_t kBad = 5005;  // in the page of sectors 5000-5007
    ServedFailingDisk served;
    ASSERT_NO_FATAL_FAILURE(served.Attach(kDiskSectors, {{kBad, kBad}}));
    CDiskDevice& disk = *served.disk;
    bool ok = false;
    auto got = kvtest::ReadFrom(disk, 5002, 1, &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(kvtest::FirstDifference(got, kvtest::ExpectedSectors(kDiskSectors, 5002, 1)), "");
    std::vector<uint8_t> block(256 * 512);
    EXPECT_FALSE(ReadSectorsAroundBad(&disk, block.data(), 4900, 256));
    auto want = kvtest::ExpectedSectors(kDiskSectors, 4900, 256);
    std::fill_n(want.begin() + (kBad - 4900) * 512, 512, 0);
    EXPECT_EQ(kvtest::FirstDifference(block, want), "");

    CBadSectorMap known;
    disk.AddKnownUnreadable(&known);
    EXPECT_EQ(known.Runs(), (std::vector<std::pair<uint64_t, uint64_t>>{{kBad, kBad}}));
    std::ifstream requests(served.log);
    int touches = 0;
    for (uint64_t offset, size, error; requests >> offset >> size >> error;)
        if (offset / 512 <= kBad && kBad <= (offset + size - 1) / 512) ++touches;
    EXPECT_LE(touches, 3);
}

// A deep scan's first failure: its 4 MiB block, read whole past the page cache from a disk that has
// not failed yet, fails over a lone bad sector. The block is read again in 64 KiB steps up to the one
// that fails, not a sector at a time: the bad sector costs about as many one-sector requests as one
// met in a 64 KiB step later (the step before it, the stretch skipped past it read back), not one
// for every sector of the block (8192). It is asked three times at most (the block, its step, its
// own read), and every other sector of the block reads with its bytes. The disk runs a block past
// the one read: its last sectors are what anything that probes a new disk for signatures at its end
// reads too, and those requests are not the scan's.
TEST(LoopDeviceTest, ADeepScansFirstFailureIsNotReadASectorAtATime)
{
    KV_REQUIRE_ROOT();
    KV_REQUIRE_TOOL("python3");
    struct stat fuse {};
    if (::stat("/dev/fuse", &fuse) != 0) GTEST_SKIP() << "no /dev/fuse";
    constexpr uint64_t kDiskSectors = 3 * 8192, kBlock = 8192;
    for (uint64_t bad : {kBlock + 3000, kBlock + kBlock - 1}) {
        SCOPED_TRACE(bad);
        ServedFailingDisk served;
        ASSERT_NO_FATAL_FAILURE(served.Attach(kDiskSectors, {{bad, bad}}));
        std::vector<uint8_t> got;
        {
            CStorageDeviceWithCache cache(served.disk.get());
            ASSERT_TRUE(cache.SetBlockSectors(kBlock));
            cache.StartReadAhead(0);
            ASSERT_TRUE(cache.LoadBlock(0));
            ASSERT_TRUE(cache.LoadBlock(1));
            const uint8_t* block = cache.PeekSectorsAsRead(kBlock, kBlock);
            ASSERT_NE(block, nullptr);
            got.assign(block, block + kBlock * 512);
            cache.StopReadAhead();
        }
        auto want = kvtest::ExpectedSectors(kDiskSectors, kBlock, kBlock);
        std::fill_n(want.begin() + static_cast<long>((bad - kBlock) * 512), 512, 0);
        EXPECT_EQ(kvtest::FirstDifference(got, want), "");

        std::ifstream requests(served.log);
        int touches = 0, oneSector = 0;
        for (uint64_t offset, size, error; requests >> offset >> size >> error;) {
            if (size == 512) ++oneSector;
            if (offset / 512 <= bad && bad <= (offset + size - 1) / 512) ++touches;
        }
        EXPECT_GE(touches, 1);
        EXPECT_LE(touches, 3);
        EXPECT_LE(oneSector, 300) << oneSector << " one-sector requests";
    }
}

// A disk that dies part-way: every sector of an area fails. The reads skip ahead past the first
// failure in growing steps, as ddrescue's first pass does, instead of asking the area sector by
// sector: a few failed requests for thousands of bad sectors, over a whole read of the disk, a deep
// scan's blocks and reads beside them alike. Where a step lands on a sector that reads, the stretch
// is read back to the failure, so no readable sector after a dead area is lost: the sectors known
// unreadable are exactly the dead ones (failed, or skipped and not read).
TEST(LoopDeviceTest, ADeadAreaIsSkippedNotAskedSectorBySector)
{
    KV_REQUIRE_ROOT();
    KV_REQUIRE_TOOL("python3");
    struct stat fuse {};
    if (::stat("/dev/fuse", &fuse) != 0) GTEST_SKIP() << "no /dev/fuse";
    constexpr uint64_t kDiskSectors = 16384;
    // A dead stretch in the middle, and everything past 60 % of the disk.
    const std::vector<std::pair<uint64_t, uint64_t>> kDead = {{4000, 5999}, {9830, kDiskSectors - 1}};
    ServedFailingDisk served;
    ASSERT_NO_FATAL_FAILURE(served.Attach(kDiskSectors, kDead));
    CDiskDevice& disk = *served.disk;
    ASSERT_NO_FATAL_FAILURE(served.ReadAsScansDo(kDiskSectors));
    CBadSectorMap known;
    disk.AddKnownUnreadable(&known);
    EXPECT_EQ(known.Runs(), kDead);
    CBadSectorMap notRead;
    const int node = open(served.loop->device().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(node, 0);
    EXPECT_TRUE(KnownNotReadSectors(node, &notRead));
    close(node);
    EXPECT_GT(notRead.Total(), 0u);
    EXPECT_EQ(notRead.CountIn(0, kDiskSectors), notRead.Total());
    // The sectors beside the dead stretch read whole, exactly.
    bool ok = false;
    std::vector<uint8_t> after(2048 * 512);
    ok = disk.ReadSectors(after.data(), 6000, 2048);
    EXPECT_TRUE(ok);
    EXPECT_EQ(kvtest::FirstDifference(after, kvtest::ExpectedSectors(kDiskSectors, 6000, 2048)), "");

    std::ifstream requests(served.log);
    uint64_t failed = 0, deadSectors = 0;
    for (uint64_t offset, size, error; requests >> offset >> size >> error;)
        if (error != 0) ++failed;
    for (const auto& [first, last] : kDead) deadSectors += last - first + 1;
    // Sector by sector, each dead sector would fail at least once (8 554 requests); skipping costs a
    // request per step and a few for each failing read that met the area.
    EXPECT_LE(failed, 300u) << "of " << deadSectors << " dead sectors";
}

}  // namespace

// A disk and a partition of it are two block devices of their own, but one set of sectors: a sector
// found bad through the partition is the disk's sector at the partition's start + N, and a read of
// the whole disk does not ask for it again (nor the partition one the disk found).
TEST(LoopDeviceTest, APartitionAndItsDiskShareWhatFailed)
{
    KV_REQUIRE_ROOT();
    KV_REQUIRE_TOOL("python3");
    KV_REQUIRE_TOOL("partx");
    struct stat fuse {};
    if (::stat("/dev/fuse", &fuse) != 0) GTEST_SKIP() << "no /dev/fuse";
    constexpr uint64_t kDiskSectors = 16384;
    constexpr uint64_t kStart = 2048, kCount = 8192;
    const std::vector<uint64_t> kBad = {3000, 9000};  // both inside the partition
    kvtest::TempDir dir;
    const std::string image = dir.File("stamped.img");
    std::vector<uint8_t> bytes = kvtest::StampedBytes(kDiskSectors);
    // One primary partition in an MBR.
    std::fill_n(bytes.begin() + 446, 64, 0);
    bytes[446 + 4] = 0x83;
    for (int i = 0; i < 4; ++i) {
        bytes[446 + 8 + i] = static_cast<uint8_t>(kStart >> (8 * i));
        bytes[446 + 12 + i] = static_cast<uint8_t>(kCount >> (8 * i));
    }
    bytes[510] = 0x55;
    bytes[511] = 0xAA;
    ASSERT_TRUE(kvtest::WriteFileBytes(image, bytes));
    const std::string log = dir.File("requests.log");
    kvtest::Mounted served(
        {"python3", std::string(KV_SOURCE_DIR) + "/tests/road/failing_disk.py", image, dir.File("served"),
         "--bad", "3000-3000,9000-9000", "--log", log, "--uncached", "1"},
        dir.File("served"));
    ASSERT_TRUE(served.ok());
    std::string errors;
    const std::string loop = kvtest::AttachLoop(served.point() + "/disk.img", {"--read-only"}, &errors);
    ASSERT_FALSE(loop.empty()) << errors;
    struct Detach {
        std::string device;
        ~Detach()
        {
            kvtest::Run({"partx", "-d", device});
            kvtest::Run({"losetup", "-d", device});
        }
    } detach{loop};
    ASSERT_EQ(kvtest::Run({"partx", "-a", loop}).status, 0);
    // The kernel lists the partition; its node follows.
    const std::string node = loop + "p1";
    struct stat st {};
    for (int i = 0; i < 500 && ::stat(node.c_str(), &st) != 0; ++i) usleep(20000);
    ASSERT_EQ(::stat(node.c_str(), &st), 0) << node;

    CDiskDevice partition(node.c_str());
    ASSERT_TRUE(partition.Open(nullptr));
    CDiskDevice disk(loop.c_str());
    ASSERT_TRUE(disk.Open(nullptr));
    ASSERT_EQ(partition.GetSectorCount(), kCount);
    std::vector<uint8_t> block(128 * 512);
    // The partition's first half, then the whole disk, then the partition's second half.
    for (uint64_t at = 0; at < kCount / 2; at += 128) ReadSectorsAroundBad(&partition, block.data(), at, 128);
    for (uint64_t at = 0; at < kDiskSectors; at += 128) ReadSectorsAroundBad(&disk, block.data(), at, 128);
    for (uint64_t at = kCount / 2; at < kCount; at += 128)
        ReadSectorsAroundBad(&partition, block.data(), at, 128);

    CBadSectorMap onDisk, onPartition;
    disk.AddKnownUnreadable(&onDisk);
    partition.AddKnownUnreadable(&onPartition);
    EXPECT_EQ(onDisk.Runs(), (std::vector<std::pair<uint64_t, uint64_t>>{{3000, 3000}, {9000, 9000}}));
    EXPECT_EQ(onPartition.Runs(), (std::vector<std::pair<uint64_t, uint64_t>>{
                                      {3000 - kStart, 3000 - kStart}, {9000 - kStart, 9000 - kStart}}));
    std::ifstream requests(log);
    std::map<uint64_t, int> touches;
    for (uint64_t offset, size, error; requests >> offset >> size >> error;)
        for (uint64_t s : kBad)
            if (offset / 512 <= s && s <= (offset + size - 1) / 512) ++touches[s];
    // 3000 is met first, through the page cache (three requests); 9000 by the disk's walk, past the
    // cache (two); neither again by the other node.
    EXPECT_LE(touches[3000], 3);
    EXPECT_LE(touches[9000], 2);
}
