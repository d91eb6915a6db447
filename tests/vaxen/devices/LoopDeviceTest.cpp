// The same stamped image attached as a real loop device: the block-device ioctls
// give the geometry, and disk, volume, window and cache devices read it exactly.

#include <gtest/gtest.h>

#include <memory>

#include "devices/CDiskDevice.h"
#include "devices/CPartitionDevice.h"
#include "devices/CStorageDeviceWithCache.h"
#include "devices/CVolumeDevice.h"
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

}  // namespace
