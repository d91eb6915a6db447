// The sectors a deep-scan searcher keeps while the pass reads them: reads of them come from memory,
// the sectors between from the device in one read each, a failing device read fails the whole read but
// leaves the kept bytes, and a full budget sends further sectors to the device.
#include "nodes/CKeptSectors.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "support/MemoryDevice.h"

namespace {

std::vector<uint8_t> Numbered(uint64_t sectors)
{
    std::vector<uint8_t> bytes(sectors * 512);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i / 512 * 7 + i % 251 + 1);
    return bytes;
}

std::span<const uint8_t> SectorOf(const std::vector<uint8_t>& bytes, uint64_t sector)
{
    return std::span<const uint8_t>(bytes).subspan(sector * 512, 512);
}

TEST(KeptSectors, KeptSectorsComeFromMemoryAndTheRestFromTheDeviceInOneReadEach)
{
    const std::vector<uint8_t> disk = Numbered(32);
    kvtest::MemoryDevice device(disk);
    CKeptSectors kept;
    kept.SetDevice(&device);
    // What the pass read: two sectors, an empty one after them, and one further on.
    const std::vector<uint8_t> zeros(512, 0);
    ASSERT_TRUE(kept.Keep(2, SectorOf(disk, 2)));
    ASSERT_TRUE(kept.Keep(3, SectorOf(disk, 3)));
    ASSERT_TRUE(kept.Keep(10, SectorOf(disk, 10)));
    EXPECT_TRUE(kept.Keep(2, zeros));  // kept once, its first bytes stay
    EXPECT_EQ(kept.GetKeptSectors(), 3u);

    std::vector<uint8_t> out(16 * 512);
    ASSERT_TRUE(kept.ReadSectors(out.data(), 0, 16));
    EXPECT_TRUE(std::equal(out.begin(), out.end(), disk.begin()));
    EXPECT_EQ(device.ReadLog(), (std::vector<std::pair<int64_t, uint64_t>>{{0, 2}, {4, 6}, {11, 5}}));
    ASSERT_NE(kept.PeekSectors(2, 2), nullptr);
    EXPECT_TRUE(std::equal(disk.begin() + 2 * 512, disk.begin() + 4 * 512, kept.PeekSectors(2, 2)));
    EXPECT_EQ(kept.PeekSectors(3, 2), nullptr);

    // The device stops answering: the kept sectors still read, a range with others fails.
    device.FailSectors(0, 32);
    EXPECT_TRUE(kept.ReadSectors(out.data(), 2, 2));
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + 2 * 512, disk.begin() + 2 * 512));
    EXPECT_FALSE(kept.ReadSectors(out.data(), 2, 3));
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + 2 * 512, disk.begin() + 2 * 512));
    EXPECT_EQ(kept.FilledWhenFailing(2, 3), 2u);
}

TEST(KeptSectors, AFullBudgetKeepsNoMoreAndEmptySectorsCostNoBytes)
{
    const std::vector<uint8_t> disk = Numbered(64);
    kvtest::MemoryDevice device(disk);
    CKeptSectors kept(4 * 512 + 1024);
    kept.SetDevice(&device);
    const std::vector<uint8_t> zeros(512, 0);
    for (uint64_t s = 0; s < 32; ++s) EXPECT_TRUE(kept.Keep(100 + s, zeros));
    EXPECT_FALSE(kept.IsFull());
    uint64_t refusedAt = 0;
    for (uint64_t s = 0; s < 8 && refusedAt == 0; ++s)
        if (!kept.Keep(s, SectorOf(disk, s))) refusedAt = s;
    EXPECT_TRUE(kept.IsFull());
    ASSERT_GE(refusedAt, 3u);
    EXPECT_FALSE(kept.Holds(refusedAt));
    EXPECT_LE(kept.GetUsedBytes(), 4u * 512 + 1024);
    std::vector<uint8_t> out(8 * 512);
    ASSERT_TRUE(kept.ReadSectors(out.data(), 0, 8));
    EXPECT_TRUE(std::equal(out.begin(), out.end(), disk.begin()));
    kept.Clear();
    EXPECT_EQ(kept.GetKeptSectors(), 0u);
    EXPECT_FALSE(kept.IsFull());
}

}  // namespace
