// The carving searcher's double buffer, in both layouts: after each move on, the previous
// slot holds the block that was current, the two read as one span, and the spare bytes
// after the current slot are zeros again whatever the slots held before.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "carver/CRawBlockPair.h"

namespace {

struct Layout {
    const char* name;
    size_t blockBytes;
    bool allowMirror;
    bool expectMirrored;
};

class RawBlockPairTest : public testing::TestWithParam<Layout> {};

TEST_P(RawBlockPairTest, PreviousHoldsTheLastBlockAndTheSpareIsZero)
{
    const Layout layout = GetParam();
    constexpr size_t kSpare = 4096;
    CRawBlockPair pair;
    ASSERT_TRUE(pair.Init(layout.blockBytes, kSpare, layout.allowMirror));
    EXPECT_EQ(pair.IsMirrored(), layout.expectMirrored);
    std::vector<uint8_t> zeros(layout.blockBytes + kSpare, 0);
    ASSERT_EQ(std::memcmp(pair.Previous(), zeros.data(), layout.blockBytes), 0);
    ASSERT_EQ(std::memcmp(pair.Current(), zeros.data(), layout.blockBytes + kSpare), 0);
    // Seven blocks go round the three slots more than twice.
    for (int block = 1; block <= 7; ++block) {
        ASSERT_EQ(pair.Current(), pair.Previous() + layout.blockBytes);
        std::memset(pair.Current(), block, layout.blockBytes);
        pair.Advance();
        const std::vector<uint8_t> previous(layout.blockBytes, static_cast<uint8_t>(block));
        ASSERT_EQ(std::memcmp(pair.Previous(), previous.data(), layout.blockBytes), 0) << block;
        ASSERT_EQ(std::memcmp(pair.Current() + layout.blockBytes, zeros.data(), kSpare), 0) << block;
    }
}

const size_t kPage = static_cast<size_t>(sysconf(_SC_PAGESIZE));

INSTANTIATE_TEST_SUITE_P(Layouts, RawBlockPairTest,
                         testing::Values(Layout{"Mirrored", kPage * 4, true, true},
                                         Layout{"PlainWhenAsked", kPage * 4, false, false},
                                         Layout{"PlainNotPageSized", kPage * 4 + 512, true, false},
                                         Layout{"PlainSpareLongerThanABlock", 2048, true, false}),
                         [](const testing::TestParamInfo<Layout>& info) {
                             return std::string(info.param.name);
                         });

TEST(RawBlockPair, RefusesEmptyBlocks)
{
    CRawBlockPair pair;
    EXPECT_FALSE(pair.Init(0, 4096));
    EXPECT_FALSE(pair.IsReady());
}

}  // namespace
