// The sectors a deep-scan searcher keeps while the pass reads them: reads of them come from memory,
// the sectors between from the device in one read each, a failing device read fails the whole read but
// leaves the kept bytes, and a full budget sends further sectors to the device.
#include "nodes/CKeptSectors.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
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

// Runs of every length up to the longest a run takes, zero sectors between them, gaps filled later out
// of order: whatever chunk each run's bytes ended up in, every kept sector reads back as it was kept,
// from memory.
TEST(KeptSectors, ManyRunsReadBackAsKeptFromMemory)
{
    const uint32_t sectorSize = 512;
    const uint64_t sectors = 6000;
    // Each sector its number in its first bytes, the rest one value; every 50th all zeros.
    std::vector<uint8_t> disk(sectors * sectorSize);
    for (uint64_t s = 0; s < sectors; ++s) {
        if (s % 50 == 7) continue;
        std::memset(disk.data() + s * sectorSize, static_cast<int>(s * 7 % 255 + 1), sectorSize);
        std::memcpy(disk.data() + s * sectorSize, &s, sizeof s);
    }
    const auto sectorOf = [&](uint64_t s) {
        return std::span<const uint8_t>(disk).subspan(s * sectorSize, sectorSize);
    };
    kvtest::MemoryDevice device(disk, sectorSize);
    CKeptSectors kept;
    kept.SetDevice(&device);
    // Ascending, a gap every 37 sectors but one long stretch (longer than one run holds).
    const auto gap = [](uint64_t s) { return s % 37 == 0 && (s < 1000 || s > 3500); };
    for (uint64_t s = 0; s < sectors; ++s) {
        if (!gap(s)) {
            ASSERT_TRUE(kept.Keep(s, sectorOf(s)));
        }
    }
    for (uint64_t s = sectors; s-- > 0;) {
        if (gap(s)) {
            ASSERT_TRUE(kept.Keep(s, sectorOf(s)));
        }
    }
    EXPECT_EQ(kept.GetKeptSectors(), sectors);

    device.FailSectors(0, sectors);
    std::vector<uint8_t> out(disk.size());
    ASSERT_TRUE(kept.ReadSectors(out.data(), 0, sectors));
    EXPECT_TRUE(out == disk);
    for (uint64_t s = 0; s < sectors; ++s) {
        const uint8_t* peeked = kept.PeekSectors(static_cast<int64_t>(s), 1);
        ASSERT_EQ(peeked == nullptr, s % 50 == 7) << s;
        if (peeked) {
            ASSERT_EQ(std::memcmp(peeked, sectorOf(s).data(), sectorSize), 0) << s;
        }
    }
}

}  // namespace
