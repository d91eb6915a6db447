/*
 * Checks creation, bounds, range changes and whole-array fills of a bit array. Bits are stored
 * eight to a byte, lowest first, and a read returns the bit's mask within its byte, so a set bit
 * is not always 1. Fill works opposite to SetRange: Fill(0) sets the bits and Fill(1) clears them.
 * Reads outside the array give 0, and changes need a successful Create first.
 */
#include "base/CBitArray.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(BitArrayTest, CreateAndBounds)
{
    CBitArray empty;
    EXPECT_EQ(empty.GetBit(0), 0u);
    EXPECT_EQ(empty.GetBits(), nullptr);
    EXPECT_FALSE(empty.Fill(0));
    EXPECT_FALSE(empty.SetRange(0, 1, 1));

    struct Case {
        int64_t count;
        uint32_t unit;
        bool ok;
        size_t bytes;
        int64_t lastIndex;
    };
    // The byte count is the bit count divided by eight and rounded up, whatever the unit: 9 bits
    // take 2. A refused Create leaves last index 0, the same as a one-bit array, so that index
    // alone does not show failure.
    const Case cases[] = {
        {9, 8, true, 2, 8},   {1, 1, true, 1, 0},  {8, 1, true, 1, 7},
        {16, 4, true, 2, 15}, {0, 1, false, 0, 0}, {-5, 1, false, 0, 0},
    };
    for (const Case& c : cases) {
        CBitArray bits;
        EXPECT_EQ(bits.Create(c.count, c.unit), c.ok) << c.count;
        EXPECT_EQ(bits.GetByteCount(), c.bytes) << c.count;
        EXPECT_EQ(bits.GetLastIndex(), c.lastIndex) << c.count;
        if (c.ok) {
            EXPECT_EQ(bits.GetUnit(), c.unit);
            for (size_t i = 0; i < c.bytes; ++i) EXPECT_EQ(bits.GetBits()[i], 0);
        }
    }

    CBitArray bits;
    ASSERT_TRUE(bits.Create(9, 8));
    ASSERT_TRUE(bits.Fill(0));
    EXPECT_EQ(bits.GetBit(8), 1u);
    EXPECT_EQ(bits.GetBit(9), 0u);
    EXPECT_EQ(bits.GetBit(-1), 0u);
    bits.Free();
    EXPECT_EQ(bits.GetBits(), nullptr);
    EXPECT_EQ(bits.GetByteCount(), 0u);
    EXPECT_EQ(bits.GetBit(0), 0u);
}

TEST(BitArrayTest, SetRangeAndFill)
{
    struct Case {
        int64_t first;
        int32_t value;
        uint32_t count;
        bool result;
        std::vector<int> setAfter;  // bits of a 9-bit array set after the call (all clear before)
    };
    // A range is cut at the last bit, so five bits from 6 set 6, 7 and 8, but a start outside the
    // array is refused even when, as with -1, part of the range would fall inside.
    const Case cases[] = {
        {6, 1, 5, true, {6, 7, 8}},                        // stops after the last bit
        {0, 1, 3, true, {0, 1, 2}}, {2, 7, 1, true, {2}},  // any non-zero value sets
        {4, 1, 0, true, {}},        {9, 1, 1, false, {}},  // past the last bit
        {-1, 1, 2, false, {}},      {0, 1, 0xFFFFFFFFu, true, {0, 1, 2, 3, 4, 5, 6, 7, 8}},
    };
    for (const Case& c : cases) {
        CBitArray bits;
        ASSERT_TRUE(bits.Create(9, 1));
        EXPECT_EQ(bits.SetRange(c.first, c.value, c.count), c.result) << c.first << "+" << c.count;
        std::vector<int> set;
        // Going from -2 to 11 also shows that nothing outside bits 0 to 8 reads as set.
        for (int i = -2; i < 12; ++i)
            if (bits.GetBit(i)) set.push_back(i);
        EXPECT_EQ(set, c.setAfter) << c.first << "+" << c.count;
        EXPECT_EQ(bits.GetBits()[1] & 0xFE, 0) << "bits past the end stay clear";
    }

    CBitArray bits;
    ASSERT_TRUE(bits.Create(16, 1));
    ASSERT_TRUE(bits.Fill(0));
    EXPECT_EQ(bits.GetBit(3), 8u);  // the bit's mask within its byte
    EXPECT_EQ(bits.GetBit(15), 128u);
    ASSERT_TRUE(bits.SetRange(3, 0, 2));
    EXPECT_EQ(bits.GetBit(3), 0u);
    EXPECT_EQ(bits.GetBit(4), 0u);
    EXPECT_EQ(bits.GetBit(5), 32u);
    ASSERT_TRUE(bits.Fill(1));
    EXPECT_EQ(bits.GetBit(3), 0u);
    EXPECT_EQ(bits.GetBit(5), 0u);

    ASSERT_TRUE(bits.Create(20, 2));  // a second Create replaces the bits
    EXPECT_EQ(bits.GetByteCount(), 3u);
    EXPECT_EQ(bits.GetBit(15), 0u);
}

}  // namespace
