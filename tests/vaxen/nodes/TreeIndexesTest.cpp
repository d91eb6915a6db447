#include <cstdint>
#include <random>
#include <unordered_map>

#include <gtest/gtest.h>

#include "nodes/TreeIndexes.h"

namespace {

// Random inserts, lookups and removals against std::unordered_map on a table kept well filled, so
// that probe runs form and removals shift entries back; the free-slot key itself is a key too.
TEST(TreeIndexes, FlatMapMatchesAReferenceMap)
{
    for (uint64_t seed : {1u, 2u, 3u}) {
        std::mt19937_64 random(seed);
        FlatMap<int64_t, int, INT64_MIN> map;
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

TEST(TreeIndexes, BucketKeepsArrivalOrder)
{
    int a = 0, b = 0, c = 0;
    NodeBucket<int> bucket;
    EXPECT_TRUE(bucket.Empty());
    bucket.Add(&a);
    ASSERT_EQ(bucket.Nodes().size(), 1u);
    bucket.Add(&b);
    bucket.Add(&c);
    ASSERT_EQ(bucket.Nodes().size(), 3u);
    EXPECT_EQ(bucket.Nodes()[0], &a);
    EXPECT_EQ(bucket.Nodes()[2], &c);
    bucket.Remove(&b);
    ASSERT_EQ(bucket.Nodes().size(), 2u);
    EXPECT_EQ(bucket.Nodes()[1], &c);
    NodeBucket<int> moved(std::move(bucket));
    EXPECT_TRUE(bucket.Empty());
    moved.Remove(&a);
    moved.Remove(&c);
    EXPECT_TRUE(moved.Empty());
}

}  // namespace
