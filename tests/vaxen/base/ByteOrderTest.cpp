/*
 * Checks how result codes are packed into 64 bits and put into words, and how integers are read
 * from bytes in either byte order. A reader asked for bytes past its buffer returns 0, and its
 * ok() turns false.
 */
#include "base/ByteOrder.h"
#include "base/ResultCode.h"

#include <gtest/gtest.h>

TEST(ResultCodeTest, LayoutOfAFailureCode)
{
    constexpr ResultCode code = MakeResult(kModuleDevice, 0x94, kReasonBadArgument);
    // From the top, 01 marks a failure, 0e is the module, 0094 the check, and the low 32 bits are
    // the reason, 5.
    EXPECT_EQ(code, 0x10e009400000005ull);
    EXPECT_TRUE(IsFailure(code));
    EXPECT_FALSE(IsFailure(kResultOk));
    EXPECT_EQ(ResultModuleOf(code), 0x0eu);
    EXPECT_EQ(ResultCheckOf(code), 0x94u);
    EXPECT_EQ(ResultReasonOf(code), 5u);
}

// A log line says an outcome in words: what kind, the module, the failing check and the reason.
TEST(ResultCodeTest, DescribedInWords)
{
    // The check is written in decimal, so 0x94 reads 148; a reason without a text of its own
    // appears as its number, 0x999 as 2457.
    const struct {
        ResultCode code;
        const char* text;
    } cases[] = {
        {kResultOk, "ok"},
        {MakeResult(kModuleDataRecovery, 457, 0x0f),
         "failed in data recovery (check 457): the output file could not be created [0x10d01c90000000f]"},
        {MakeResult(kModuleDevice, 0x94, kReasonBadArgument),
         "failed in a storage device (check 148): bad argument or out of range [0x10e009400000005]"},
        {MakeNote(kModuleExFat, 12, 0xa01),
         "note in the exFAT searchers (check 12): folder sectors could not be read [0xb000c00000a01]"},
        {MakeResult(0x77, 1, 0x999), "failed in module ? (check 1): reason 2457 [0x177000100000999]"},
    };
    for (const auto& c : cases) EXPECT_EQ(DescribeResult(c.code), c.text);
}

TEST(ByteOrderTest, LoadsAndBoundsChecks)
{
    const uint8_t bytes[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
    EXPECT_EQ(LoadLE16(bytes), 0x0201);
    EXPECT_EQ(LoadBE32(bytes), 0x01020304u);
    EXPECT_EQ(LoadLE64(bytes), 0x0807060504030201ull);
    EXPECT_EQ(LoadBE64(bytes), 0x0102030405060708ull);

    ByteReader r({bytes, sizeof bytes});
    EXPECT_EQ(r.LE32(4), 0x08070605u);
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.LE32(5), 0u);  // runs past the end
    EXPECT_FALSE(r.ok());
    // SIZE_MAX + 2 wraps round to 1, so a check that adds offset and length before comparing would
    // accept this.
    EXPECT_FALSE(r.Has(SIZE_MAX, 2));
}
