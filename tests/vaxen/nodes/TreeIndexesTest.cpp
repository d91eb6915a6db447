#include <algorithm>
#include <cstdint>
#include <random>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include "nodes/TreeIndexes.h"

namespace {

// Random inserts, lookups and removals against std::unordered_map on a table kept well filled, so
// that probe runs form and removals shift entries back; the free-slot key itself is a key too.
TEST(TreeIndexes, FlatMapMatchesAReferenceMap)
{
    // Tables that grow from nothing, tables made at once for a given count and tables told a count
    // (right, or far beyond what comes): sizes that are no power of two, where probe runs wrap
    // around the end of the array.
    struct Sizing {
        size_t reserved;
        size_t expected;
    };
    for (const Sizing sizing : {Sizing{0, 0}, Sizing{0, 0}, Sizing{0, 0}, Sizing{1, 0}, Sizing{100, 0},
                                Sizing{301, 0}, Sizing{0, 300}, Sizing{0, 7}, Sizing{0, SIZE_MAX}}) {
        std::mt19937_64 random(sizing.reserved + sizing.expected % 1000 + 1);
        FlatMap<int64_t, int, INT64_MIN> map;
        map.Reserve(sizing.reserved);
        map.Expect(sizing.expected);
        std::unordered_map<int64_t, int> reference;
        for (int step = 0; step < 20000; ++step) {
            const int64_t key = random() % 7 == 0 ? INT64_MIN : static_cast<int64_t>(random() % 300) * 64;
            switch (random() % 3) {
                case 0:
                    map[key] = step;
                    reference[key] = step;
                    break;
                case 1:
                    EXPECT_EQ(map.Erase(key), reference.erase(key) == 1);
                    break;
                default: {
                    const int* found = map.Find(key);
                    auto it = reference.find(key);
                    ASSERT_EQ(found != nullptr, it != reference.end());
                    if (found) {
                        EXPECT_EQ(*found, it->second);
                    }
                }
            }
            ASSERT_EQ(map.Size(), reference.size());
        }
        size_t seen = 0;
        map.ForEach([&](int64_t key, int& value) {
            seen += 1;
            EXPECT_EQ(reference.at(key), value);
        });
        EXPECT_EQ(seen, reference.size());
    }
}

// Entries stay in arrival order with their states, from one kept inline to a list and back, and
// across moves (as the table moves buckets when it grows or shifts entries back).
TEST(TreeIndexes, BucketKeepsArrivalOrderAndStates)
{
    int a = 0, b = 0, c = 0;
    NodeBucket<int, uint32_t> bucket;
    EXPECT_TRUE(bucket.Empty());
    EXPECT_TRUE(bucket.Entries().empty());
    bucket.Add(&a, 1);
    ASSERT_EQ(bucket.Entries().size(), 1u);
    bucket.Find(&a)->state |= 0x10;
    bucket.Add(&b, 2);
    bucket.Add(&c, 3);
    ASSERT_EQ(bucket.Entries().size(), 3u);
    EXPECT_EQ(bucket.Entries()[0].node, &a);
    EXPECT_EQ(bucket.Entries()[0].state, 0x11u);
    EXPECT_EQ(bucket.Entries()[2].node, &c);
    bucket.Remove(&b);
    ASSERT_EQ(bucket.Entries().size(), 2u);
    EXPECT_EQ(bucket.Entries()[1].node, &c);
    EXPECT_EQ(bucket.Find(&b), nullptr);
    NodeBucket<int, uint32_t> moved(std::move(bucket));
    EXPECT_TRUE(bucket.Empty());
    ASSERT_NE(moved.Find(&c), nullptr);
    EXPECT_EQ(moved.Find(&c)->state, 3u);
    moved.Remove(&a);
    moved.Remove(&c);
    EXPECT_TRUE(moved.Empty());

    NodeBucket<int, uint32_t> one;
    one.Add(&b, 7);
    NodeBucket<int, uint32_t> other;
    other.Add(&a, 1);
    other.Add(&c, 2);
    other = std::move(one);  // a list replaced by one node inline
    ASSERT_EQ(other.Entries().size(), 1u);
    EXPECT_EQ(other.Entries()[0].node, &b);
    EXPECT_EQ(other.Entries()[0].state, 7u);
    EXPECT_TRUE(one.Empty());
    other.Remove(&b);
    EXPECT_TRUE(other.Empty());
}

// A table of buckets that grows and shifts entries back keeps every node with its state.
TEST(TreeIndexes, TableOfBucketsKeepsStatesWhileItGrows)
{
    std::vector<int> nodes(5000);
    FlatMap<int64_t, NodeBucket<int, uint32_t>, INT64_MIN> table;
    for (size_t i = 0; i < nodes.size(); ++i)
        table[static_cast<int64_t>(i % 1700)].Add(&nodes[i], static_cast<uint32_t>(i));
    for (int64_t key = 0; key < 1700; key += 3) EXPECT_TRUE(table.Erase(key));
    for (size_t i = 0; i < nodes.size(); ++i) {
        const int64_t key = static_cast<int64_t>(i % 1700);
        auto* bucket = table.Find(key);
        if (key % 3 == 0) {
            EXPECT_EQ(bucket, nullptr);
            continue;
        }
        ASSERT_NE(bucket, nullptr);
        auto* entry = bucket->Find(&nodes[i]);
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->state, i);
    }
}

// A bucket of many nodes (one id given to very many nodes) against a plain list: Find, FindFirst
// over the entries of one key in arrival order, and removals anywhere, from a few entries (walked
// whole) to many (looked up).
TEST(TreeIndexes, BucketOfManyNodesFindsByNodeAndByKey)
{
    std::mt19937_64 random(7);
    std::vector<int> nodes(3000);
    auto keyOf = [&nodes](const NodeBucket<int, uint32_t>::Entry& entry) {
        return static_cast<uint64_t>(entry.node - nodes.data()) % 37;
    };
    NodeBucket<int, uint32_t> bucket;
    std::vector<int*> reference;
    for (size_t i = 0; i < nodes.size(); ++i) {
        if (random() % 4 == 0 && !reference.empty()) {
            const size_t at = random() % reference.size();
            bucket.Remove(reference[at]);
            EXPECT_EQ(bucket.Find(reference[at]), nullptr);
            reference.erase(reference.begin() + static_cast<long>(at));
        }
        bucket.Add(&nodes[i], static_cast<uint32_t>(i), keyOf);
        reference.push_back(&nodes[i]);
        ASSERT_EQ(bucket.Entries().size(), reference.size());
        int* probe = reference[random() % reference.size()];
        auto* entry = bucket.Find(probe);
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->node, probe);
        EXPECT_EQ(entry->state, static_cast<uint32_t>(probe - nodes.data()));

        // The second entry of a key in arrival order; matches sees only entries of that key.
        const uint64_t key = random() % 37;
        int seen = 0;
        bool otherKey = false;
        auto* second = bucket.FindFirst(key, [&](auto& candidate) {
            if (keyOf(candidate) != key) {
                otherKey = true;
                return false;
            }
            return ++seen == 2;
        });
        auto it = std::find_if(reference.begin(), reference.end(), [&](int* node) {
            return static_cast<uint64_t>(node - nodes.data()) % 37 == key;
        });
        if (it != reference.end()) {
            it = std::find_if(it + 1, reference.end(), [&](int* node) {
                return static_cast<uint64_t>(node - nodes.data()) % 37 == key;
            });
        }
        ASSERT_EQ(second != nullptr, it != reference.end());
        if (second) {
            EXPECT_EQ(second->node, *it);
        }
        if (reference.size() > NodeBucket<int, uint32_t>::kLookupFrom) {
            EXPECT_FALSE(otherKey);
        }
    }
}

// Tables of 2 MiB or more come mapped from the kernel: buckets (free while all zero) and vectors
// (constructed in every slot) alike keep what they hold, through removals that shift entries back
// and a reserve that moves everything into a bigger array, and free it with the table.
TEST(TreeIndexes, MappedTablesKeepTheirEntries)
{
    std::vector<int> nodes(150000);
    FlatMap<int64_t, NodeBucket<int, uint32_t>, INT64_MIN> buckets;
    buckets.Reserve(nodes.size());
    FlatMap<uint64_t, std::vector<int*>, UINT64_MAX> lists;
    for (size_t i = 0; i < nodes.size(); ++i) {
        buckets[static_cast<int64_t>(i * 7919)].Add(&nodes[i], static_cast<uint32_t>(i));
        lists[i % 40000].push_back(&nodes[i]);
    }
    lists.Reserve(200000);
    for (size_t i = 0; i < nodes.size(); i += 5) EXPECT_TRUE(buckets.Erase(static_cast<int64_t>(i * 7919)));
    for (uint64_t key = 0; key < 40000; key += 3) EXPECT_TRUE(lists.Erase(key));
    EXPECT_EQ(buckets.Size(), nodes.size() - nodes.size() / 5);
    for (size_t i = 0; i < nodes.size(); ++i) {
        auto* bucket = buckets.Find(static_cast<int64_t>(i * 7919));
        if (i % 5 == 0) {
            EXPECT_EQ(bucket, nullptr);
            continue;
        }
        ASSERT_NE(bucket, nullptr);
        ASSERT_EQ(bucket->Entries().size(), 1u);
        EXPECT_EQ(bucket->Entries()[0].state, i);
    }
    for (uint64_t key = 0; key < 40000; ++key) {
        const std::vector<int*>* list = lists.Find(key);
        ASSERT_EQ(list != nullptr, key % 3 != 0);
        if (list) {
            ASSERT_FALSE(list->empty());
            EXPECT_EQ(list->front(), &nodes[key]);
        }
    }
}

// The filter never answers "absent" for a key it was given, and answers "maybe" for few others: a
// "maybe" costs the index one look at its slots, so a filter that said it often would be worthless.
TEST(TreeIndexes, KeyFilterNeverMissesAKeyAndRarelyClaimsOne)
{
    for (const size_t keys : {size_t{100}, size_t{20000}, size_t{1} << 20}) {
        KeyFilter filter(keys);
        ASSERT_TRUE(filter.Enabled());
        std::mt19937_64 random(keys);
        std::vector<uint64_t> added;
        for (size_t i = 0; i < keys; ++i) {
            // Runs of neighbouring ids, as file systems number them, and scattered ones.
            added.push_back(i % 2 ? random() : 5'000'000 + i);
            filter.Add(added.back());
        }
        for (const uint64_t key : added) ASSERT_TRUE(filter.MayHold(key)) << key;
        size_t claimed = 0;
        constexpr size_t kTried = 100000;
        for (size_t i = 0; i < kTried; ++i) claimed += filter.MayHold(random() | (uint64_t{1} << 63));
        EXPECT_LT(claimed, kTried / 10) << keys << " keys";
    }
    EXPECT_FALSE(KeyFilter().Enabled());
}

}  // namespace
