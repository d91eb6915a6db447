// A test program TestSupportTest runs with one filter at a time to see how its main ends: a suite
// whose set-up fails, a skip with a reason, a skip without one.
#include <gtest/gtest.h>

namespace {

class BrokenFixture : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(false) << "the fixture could not be made"; }
};
TEST_F(BrokenFixture, Runs)
{
    SUCCEED();
}

// The fixtures' way: the suite's set-up leaves a tool missing, each test's SetUp skips with why.
class ToolMissing : public ::testing::Test {
protected:
    void SetUp() override { GTEST_SKIP() << "needs the tool kv-no-such-tool"; }
};
TEST_F(ToolMissing, Runs)
{
    SUCCEED();
}

TEST(Skips, WithAReason)
{
    GTEST_SKIP() << "needs root";
}
TEST(Skips, WithoutAReason)
{
    GTEST_SKIP();
}
TEST(Passes, Plainly)
{
    SUCCEED();
}

}  // namespace
