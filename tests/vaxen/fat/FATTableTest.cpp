// Allocation tables (validity, entry widening, the two copies) and cluster
// chains turned into data runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <vector>

#include "base/ByteOrder.h"
#include "fat/CDoubleFATTable.h"
#include "fat/CFAT12Table.h"
#include "fat/CFAT16Table.h"
#include "fat/CFAT32Table.h"
#include "fat/FATChainToDataRuns.h"
#include "fat/IFATTable.h"
#include "nodes/IDataRunList.h"
#include "support/MemoryDevice.h"

using namespace kvtest;

namespace {

// FAT32 bytes with the usual first two entries and the given chain entries.
std::vector<uint8_t> Fat32Bytes(uint32_t entries, const std::map<uint32_t, uint32_t>& values)
{
    std::vector<uint8_t> bytes(entries * 4, 0);
    StoreLE32(&bytes[0], 0x0FFFFFF8);
    StoreLE32(&bytes[4], 0x0FFFFFFF);
    for (auto [cluster, value] : values) StoreLE32(&bytes[cluster * 4], value);
    return bytes;
}

class MapTable : public IFATTable {
public:
    explicit MapTable(std::map<uint32_t, uint32_t> next) : m_next(std::move(next))
    {
        // A cluster named by more than one entry is joined, as a copy held whole records it.
        std::map<uint32_t, int> named;
        for (auto [cluster, value] : m_next) ++named[value];
        for (auto [value, count] : named) {
            if (count > 1) m_joined.push_back(value);
        }
    }
    uint32_t GetNextCluster(uint32_t cluster) override
    {
        auto it = m_next.find(cluster);
        return it == m_next.end() ? 0 : it->second;
    }
    bool IsJoined(uint32_t cluster) override
    {
        return std::count(m_joined.begin(), m_joined.end(), cluster) != 0;
    }

private:
    std::map<uint32_t, uint32_t> m_next;
    std::vector<uint32_t> m_joined;
};

std::vector<std::pair<int64_t, uint64_t>> Runs(IDataRunList* list)
{
    std::vector<std::pair<int64_t, uint64_t>> runs;
    if (!list) return runs;
    for (const DataRun* run = list->GetFirstRun(); run; run = list->GetNextRun()) {
        runs.emplace_back(run->start, run->length);
    }
    list->Release();
    return runs;
}

using RunVector = std::vector<std::pair<int64_t, uint64_t>>;

}  // namespace

TEST(FATTable, Fat32DamageCostsOnlyItsChains)
{
    // Every table keeps an intact chain 10 -> 12 -> 11 beside the damage; the damage is judged
    // chain by chain: the table stays usable, only the broken entry ends its chain.
    const uint32_t kEnd = 0x0FFFFFFF;
    struct Case {
        const char* what;
        std::map<uint32_t, uint32_t> values;
        bool sound;
        std::vector<uint32_t> joined;
        std::map<uint32_t, uint32_t> answers;  // cluster -> GetEntry
    };
    const Case cases[] = {
        {"two chains", {{2, 3}, {3, kEnd}, {4, 6}, {6, kEnd}}, true, {}, {{2, 3}, {4, 6}}},
        {"reserved top bits are not part of the value", {{2, 0xF0000003}, {3, kEnd}}, true, {}, {{2, 3}}},
        {"self loop at 5", {{5, 5}}, false, {}, {{5, kFATBrokenEntry}}},
        {"3 and 4 both point to 6", {{3, 6}, {4, 6}, {6, kEnd}}, false, {6}, {{3, 6}, {4, 6}}},
        {"loop of two", {{5, 6}, {6, 5}}, false, {}, {{5, 6}, {6, 5}}},
        {"loop behind a tail", {{2, 5}, {5, 6}, {6, 7}, {7, 5}}, false, {5}, {{7, 5}}},
        {"value 1", {{4, 1}}, false, {}, {{4, kFATBrokenEntry}}},
        {"value past the table", {{4, 200}}, false, {}, {{4, kFATBrokenEntry}}},
        {"a broken entry does not hide a join", {{4, 1}, {3, 6}, {5, 6}, {6, kEnd}}, false, {6}, {{4, 1}}},
        {"bad cluster mark", {{4, 0x0FFFFFF7}}, true, {}, {{4, kFATBadCluster}}},
    };
    for (const Case& c : cases) {
        CFAT32Table table(nullptr, 0, 0);
        auto values = c.values;
        values.insert({{10, 12}, {12, 11}, {11, kEnd}});
        const auto bytes = Fat32Bytes(128, values);
        table.LoadFromBytes(bytes.data(), bytes.size());
        EXPECT_TRUE(table.IsValid()) << c.what;
        EXPECT_EQ(table.IsSound(), c.sound) << c.what;
        for (uint32_t cluster = 2; cluster < 20; ++cluster) {
            const bool joined = std::count(c.joined.begin(), c.joined.end(), cluster) != 0;
            EXPECT_EQ(table.IsJoined(cluster), joined) << c.what << " cluster " << cluster;
        }
        for (auto [cluster, value] : c.answers) EXPECT_EQ(table.GetEntry(cluster), value) << c.what;
        EXPECT_EQ(table.GetEntry(10), 12u) << c.what;
        EXPECT_EQ(table.GetEntry(12), 11u) << c.what;
    }
    // A copy whose first entries are no FAT start is refused.
    auto notAStart = Fat32Bytes(128, {});
    StoreLE32(&notAStart[0], 0);
    CFAT32Table refused(nullptr, 0, 0);
    refused.LoadFromBytes(notAStart.data(), notAStart.size());
    EXPECT_FALSE(refused.IsValid());
    CFAT32Table masked(nullptr, 0, 0);
    const auto bytes = Fat32Bytes(16, {{2, 0xF0000003}});
    masked.LoadFromBytes(bytes.data(), bytes.size());
    EXPECT_EQ(masked.GetEntry(2), 3u);
    EXPECT_EQ(masked.GetEntry(16), 0u);

    // A long descending chain is checked in linear time (a quadratic check would hang here).
    const uint32_t kEntries = 1u << 20;
    std::vector<uint8_t> big(kEntries * 4, 0);
    StoreLE32(&big[0], 0x0FFFFFF8);
    StoreLE32(&big[4], 0x0FFFFFFF);
    for (uint32_t c = 3; c < kEntries; ++c) StoreLE32(&big[c * 4], c - 1);
    StoreLE32(&big[8], kEnd);
    CFAT32Table descending(nullptr, 0, 0);
    descending.LoadFromBytes(big.data(), big.size());
    EXPECT_TRUE(descending.IsValid());
    EXPECT_TRUE(descending.IsSound());
}

TEST(FATTable, NarrowEntriesAreWidened)
{
    std::vector<uint8_t> fat16(64, 0);
    StoreLE32(&fat16[0], 0xFFFFFFF8);
    StoreLE16(&fat16[2 * 2], 0xFFF7);
    StoreLE16(&fat16[3 * 2], 0xFFF8);
    StoreLE16(&fat16[4 * 2], 0xFFFF);
    StoreLE16(&fat16[5 * 2], 6);
    CFAT16Table table16(nullptr, 0, 0);
    table16.LoadFromBytes(fat16.data(), fat16.size());
    EXPECT_TRUE(table16.IsValid());
    EXPECT_EQ(table16.GetEntry(2), 0x0FFFFFF7u);
    EXPECT_EQ(table16.GetEntry(3), 0x0FFFFFF8u);
    EXPECT_EQ(table16.GetEntry(4), 0x0FFFFFF8u);
    EXPECT_EQ(table16.GetEntry(5), 6u);
    EXPECT_EQ(table16.GetEntry(32), 0u);

    // FAT12: entries 2 = 0x003, 3 = 0xFFF in bytes 3-5; the last entry may not read past the table.
    std::vector<uint8_t> fat12 = {0xF8, 0xFF, 0xFF, 0x03, 0xF0, 0xFF, 0x00};
    CFAT12Table table12(nullptr, 0, 0);
    table12.LoadFromBytes(fat12.data(), fat12.size());
    EXPECT_TRUE(table12.IsValid());
    EXPECT_EQ(table12.GetEntry(2), 3u);
    EXPECT_EQ(table12.GetEntry(3), 0xFFFFFFFFu);
    EXPECT_EQ(table12.GetEntry(4), 0u);  // its word would need byte 7

    // FAT12's bad-cluster mark 0xFF7 widens like FAT16's 0xFFF7, never taken as cluster 0xFF7.
    const std::vector<uint8_t> bad12 = {0xF8, 0xFF, 0xFF, 0xF7, 0xFF, 0xFF, 0x00};
    CFAT12Table badTable(nullptr, 0, 0);
    badTable.LoadFromBytes(bad12.data(), bad12.size());
    EXPECT_EQ(badTable.GetEntry(2), 0x0FFFFFF7u);
}

TEST(FATTable, SecondCopyStandsInForABrokenFirst)
{
    // Two FAT32 copies of 256 sectors each at sector 32.
    const uint32_t kLength = 256;
    std::vector<uint8_t> volume((32 + 2 * kLength + 8) * 512, 0);
    auto good = Fat32Bytes(kLength * 128, {{2, 3}, {3, 0x0FFFFFFF}, {5, 9}, {9, 0x0FFFFFFF}});
    auto broken = good;
    StoreLE32(&broken[5 * 4], 5);  // a self loop
    for (const auto& [copy, bytes] : {std::pair{0u, &broken}, std::pair{1u, &good}}) {
        std::copy(bytes->begin(), bytes->end(), volume.begin() + (32 + copy * kLength) * 512);
    }
    kvtest::MemoryDevice device(volume, 512);
    device.AttachVolumeRecord(2);

    std::unique_ptr<IFATTable> both(CreateFATTable(&device, 32, 2, kLength, true, true));
    EXPECT_EQ(both->GetNextCluster(5), 9u);
    std::unique_ptr<IFATTable> firstOnly(CreateFATTable(&device, 32, 2, kLength, true, false));
    EXPECT_EQ(firstOnly->GetNextCluster(5), kFATBrokenEntry);  // only the damaged chain ends
    EXPECT_EQ(firstOnly->GetNextCluster(2), 3u);
    std::unique_ptr<IFATTable> secondOnly(CreateFATTable(&device, 32, 2, kLength, false, true));
    EXPECT_EQ(secondOnly->GetNextCluster(2), 3u);

    // Both copies damaged in different places: each answers for what the other holds broken.
    auto brokenToo = good;
    StoreLE32(&brokenToo[2 * 4], 1);
    StoreLE32(&brokenToo[7 * 4], 7);  // damage in a cluster no file uses
    std::copy(brokenToo.begin(), brokenToo.end(), volume.begin() + (32 + kLength) * 512);
    kvtest::MemoryDevice damaged(volume, 512);
    damaged.AttachVolumeRecord(2);
    std::unique_ptr<IFATTable> mended(CreateFATTable(&damaged, 32, 2, kLength, true, true));
    EXPECT_EQ(mended->GetNextCluster(5), 9u);
    EXPECT_EQ(mended->GetNextCluster(2), 3u);
    EXPECT_EQ(mended->GetNextCluster(7), 0u);  // the first copy's sound answer stands
    // A FAT32 copy shorter than 256 sectors (of 512 bytes) is not loaded.
    std::unique_ptr<IFATTable> tooShort(CreateFATTable(&device, 32, 2, 255, true, true));
    EXPECT_EQ(tooShort->GetNextCluster(2), 0u);

    uint32_t type = 0;
    EXPECT_TRUE(DetectFATTableStart(std::span<const uint8_t>(good.data(), 8), &type));
    EXPECT_EQ(type, 2u);
    const uint8_t fat16Start[8] = {0xF8, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0};
    EXPECT_TRUE(DetectFATTableStart(fat16Start, &type));
    EXPECT_EQ(type, 1u);
    EXPECT_FALSE(DetectFATTableStart(std::span<const uint8_t>(fat16Start, 4), &type));
    EXPECT_TRUE(IsValidFATCluster(2));
    EXPECT_FALSE(IsValidFATCluster(0x0FFFFFF0));
}

TEST(FATChains, RunsOfLiveAndDeletedFiles)
{
    const uint32_t kEnd = 0x0FFFFFFF;
    const uint64_t kCluster = 512;  // one sector per cluster
    struct Case {
        const char* what;
        std::map<uint32_t, uint32_t> table;
        uint32_t first;
        uint64_t size;
        bool deleted;
        RunVector expected;
    };
    const Case cases[] = {
        // An end mark before the size: the chain, no cluster after it.
        {"contiguous chain ending early", {{10, 11}, {11, kEnd}}, 10, 3 * kCluster, false, {{8, 2}}},
        {"fragmented chain ending early",
         {{10, 11}, {11, 20}, {20, kEnd}},
         10,
         5 * kCluster,
         false,
         {{8, 2}, {18, 1}}},
        // A free entry before the size (a cleared table): the rest is taken as contiguous.
        {"chain cut by a free entry", {{10, 11}}, 10, 3 * kCluster, false, {{8, 3}}},
        {"chain longer than the size",
         {{10, 11}, {11, 12}, {12, 13}, {13, kEnd}},
         10,
         kCluster,
         false,
         {{8, 1}}},
        {"fragmented", {{10, 11}, {11, 20}, {20, kEnd}}, 10, 3 * kCluster - 7, false, {{8, 2}, {18, 1}}},
        {"chain leaving the volume", {{10, 5000}, {5000, kEnd}}, 10, 2 * kCluster, false, {}},
        {"bad-cluster mark followed as a cluster", {{10, 0x0FFFFFF7}}, 10, 2 * kCluster, false, {}},
        {"deleted, table cleared", {}, 10, 3 * kCluster, true, {{8, 3}}},
        {"deleted, chain kept", {{10, 20}, {20, kEnd}}, 10, 3 * kCluster, true, {{8, 1}, {18, 2}}},
        {"deleted, looping chain", {{10, 11}, {11, 10}}, 10, 4 * kCluster, true, {{8, 4}}},
        {"deleted, past the volume", {}, 998, 5 * kCluster, true, {{996, 4}}},
        {"cluster below 2", {}, 1, kCluster, false, {}},
    };
    for (const Case& c : cases) {
        MapTable table(c.table);
        FATChainToDataRuns chains(&table, 512, 1, 1000);  // clusters 2..1001 lie in the volume
        EXPECT_EQ(Runs(chains.BuildRunList(c.first, c.size, c.deleted)), c.expected) << c.what;
    }
    FATChainToDataRuns noTable(nullptr, 512, 1, 1000);
    EXPECT_EQ(noTable.BuildRunList(10, 10, false), nullptr);
}

TEST(FATChains, AChainThatCannotBeUsedFallsBackAndSaysSo)
{
    const uint32_t kEnd = 0x0FFFFFFF;
    const uint64_t kCluster = 512;
    // File A: 10 -> 11 -> 30 -> 31 (4 clusters); file B: 20 -> 40 -> 41 (3 clusters). Damage to
    // one entry of A must leave B whole.
    const std::map<uint32_t, uint32_t> intact = {{10, 11}, {11, 30}, {30, 31},  {31, kEnd},
                                                 {20, 40}, {40, 41}, {41, kEnd}};
    struct Case {
        const char* what;
        std::map<uint32_t, uint32_t> damage;
        RunVector a, b;
        bool aBroken;
    };
    const Case cases[] = {
        {"intact", {}, {{8, 2}, {28, 2}}, {{18, 1}, {38, 2}}, false},
        {"a self-pointing entry elsewhere", {{50, 50}}, {{8, 2}, {28, 2}}, {{18, 1}, {38, 2}}, false},
        {"A's entry broken", {{11, kFATBrokenEntry}}, {{8, 4}}, {{18, 1}, {38, 2}}, true},
        {"A loops", {{30, 10}}, {{8, 4}}, {{18, 1}, {38, 2}}, true},
        // A's second entry now joins B's chain: A runs 10, 11, 40, 41 — as long as A's size, so the
        // chain is kept, and B (whose length agrees) keeps its own.
        {"A joins B, same length", {{11, 40}}, {{8, 2}, {38, 2}}, {{18, 1}, {38, 2}}, false},
        // A's first entry joins B: A runs 10, 40, 41 — shorter than its size, so it is not used.
        {"A joins B, wrong length", {{10, 40}}, {{8, 4}}, {{18, 1}, {38, 2}}, true},
        // A's chain cleared after its second cluster: the rest is taken as contiguous, a guess.
        {"A's chain ends early", {{11, 0}}, {{8, 4}}, {{18, 1}, {38, 2}}, true},
    };
    for (const Case& c : cases) {
        auto entries = intact;
        for (auto [cluster, value] : c.damage) entries[cluster] = value;
        MapTable table(entries);
        FATChainToDataRuns chains(&table, 512, 1, 1000);
        bool aBroken = !c.aBroken, bBroken = true;
        EXPECT_EQ(Runs(chains.BuildRunList(10, 4 * kCluster, false, &aBroken)), c.a) << c.what;
        EXPECT_EQ(aBroken, c.aBroken) << c.what;
        EXPECT_EQ(Runs(chains.BuildRunList(20, 3 * kCluster - 100, false, &bBroken)), c.b) << c.what;
        EXPECT_FALSE(bBroken) << c.what;
    }
}

TEST(FATChains, AStepBudgetSharedByManyEntriesBoundsTheWork)
{
    // One chain split into 400 pieces (10 -> 12 -> 14 ...), as a hostile directory could make
    // thousands of entries name it.
    std::map<uint32_t, uint32_t> entries;
    for (uint32_t c = 10; c < 808; c += 2) entries[c] = c + 2;
    entries[808] = 0x0FFFFFFF;
    MapTable table(entries);
    FATChainToDataRuns chains(&table, 512, 1, 1000);
    uint64_t budget = 500;
    chains.SetStepBudget(&budget);

    // The first entry follows the whole chain, the second until the budget is spent, then its
    // rest is taken as consecutive clusters; later ones follow nothing.
    for (bool deleted : {false, true}) {
        SCOPED_TRACE(deleted ? "deleted" : "live");
        budget = 500;
        RunVector first = Runs(chains.BuildRunList(10, 400 * 512, deleted));
        EXPECT_EQ(first.size(), 400u);
        RunVector second = Runs(chains.BuildRunList(10, 400 * 512, deleted));
        EXPECT_LT(second.size(), 200u);
        EXPECT_GT(second.size(), 1u);
        EXPECT_EQ(budget, 0u);
        RunVector third = Runs(chains.BuildRunList(10, 400 * 512, deleted));
        uint64_t clusters = 0;
        for (const auto& run : third) clusters += run.second;
        EXPECT_LE(third.size(), 1u);
        EXPECT_EQ(clusters, 400u);  // still the file's whole size, read as consecutive clusters
    }
}
