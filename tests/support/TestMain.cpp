// The main of every GoogleTest program. CTest runs one test at a time and counts it by the exit code:
// 0 passed, kSkippedExitCode (with a line "[ KV SKIPPED ]") skipped, anything else failed. A test
// skipped for a stated reason (a missing tool without KV_REQUIRE_TOOLS, not root) is skipped; a suite
// whose set-up failed, or a test skipped without a word, is a failure. GoogleTest itself calls the
// tests of a suite whose set-up failed "[  SKIPPED ]", the words CTest's discovery takes for a skip:
// for those (and for skips without a reason) this main's printer says FAILED instead.

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

namespace {

constexpr int kSkippedExitCode = 77;

// The first non-empty skip message of a result, or "".
std::string SkipReason(const testing::TestResult& result)
{
    for (int i = 0; i < result.total_part_count(); ++i) {
        const testing::TestPartResult& part = result.GetTestPartResult(i);
        if (part.skipped() && part.message() != nullptr && part.message()[0] != '\0') return part.message();
    }
    return {};
}

// Why a skipped test is a failure: its suite's set-up failed, or it gave no reason; "" for a skip.
std::string FailedSkip(const testing::TestSuite& suite, const testing::TestInfo& test)
{
    if (!test.should_run() || !test.result()->Skipped()) return {};
    if (suite.ad_hoc_test_result().Failed()) return "the set-up of its suite failed";
    // A skip in SetUpTestSuite leaves its reason on the suite, not on each test.
    if (SkipReason(*test.result()).empty() && SkipReason(suite.ad_hoc_test_result()).empty())
        return "skipped without saying why";
    return {};
}

// GoogleTest's own printer, but a test that is not a true skip is named FAILED, never SKIPPED.
class Printer : public testing::TestEventListener {
public:
    explicit Printer(testing::TestEventListener* inner) : m_inner(inner) {}

    void OnTestProgramStart(const testing::UnitTest& u) override { m_inner->OnTestProgramStart(u); }
    void OnTestIterationStart(const testing::UnitTest& u, int i) override
    {
        m_inner->OnTestIterationStart(u, i);
    }
    void OnEnvironmentsSetUpStart(const testing::UnitTest& u) override
    {
        m_inner->OnEnvironmentsSetUpStart(u);
    }
    void OnEnvironmentsSetUpEnd(const testing::UnitTest& u) override { m_inner->OnEnvironmentsSetUpEnd(u); }
    void OnTestSuiteStart(const testing::TestSuite& s) override { m_inner->OnTestSuiteStart(s); }
#ifndef GTEST_REMOVE_LEGACY_TEST_CASEAPI_
    void OnTestCaseStart(const testing::TestCase& s) override
    {
        m_inner->OnTestCaseStart(s);
    }
    void OnTestCaseEnd(const testing::TestCase& s) override
    {
        m_inner->OnTestCaseEnd(s);
    }
#endif
    void OnTestStart(const testing::TestInfo& t) override
    {
        m_inner->OnTestStart(t);
    }
    void OnTestDisabled(const testing::TestInfo& t) override
    {
        m_inner->OnTestDisabled(t);
    }
    void OnTestPartResult(const testing::TestPartResult& r) override
    {
        m_inner->OnTestPartResult(r);
    }
    void OnTestEnd(const testing::TestInfo& test) override
    {
        const testing::TestSuite* suite = testing::UnitTest::GetInstance()->current_test_suite();
        const std::string why = suite ? FailedSkip(*suite, test) : std::string();
        if (why.empty()) return m_inner->OnTestEnd(test);
        std::printf("[  FAILED  ] %s.%s: %s\n", test.test_suite_name(), test.name(), why.c_str());
        std::fflush(stdout);
    }
    void OnTestSuiteEnd(const testing::TestSuite& s) override
    {
        m_inner->OnTestSuiteEnd(s);
    }
    void OnEnvironmentsTearDownStart(const testing::UnitTest& u) override
    {
        m_inner->OnEnvironmentsTearDownStart(u);
    }
    void OnEnvironmentsTearDownEnd(const testing::UnitTest& u) override
    {
        m_inner->OnEnvironmentsTearDownEnd(u);
    }
    void OnTestIterationEnd(const testing::UnitTest& unit, int iteration) override
    {
        int failedSkips = 0;
        for (int s = 0; s < unit.total_test_suite_count(); ++s) {
            const testing::TestSuite& suite = *unit.GetTestSuite(s);
            for (int t = 0; t < suite.total_test_count(); ++t)
                if (!FailedSkip(suite, *suite.GetTestInfo(t)).empty()) ++failedSkips;
        }
        if (failedSkips == 0) return m_inner->OnTestIterationEnd(unit, iteration);
        // GoogleTest's summary would list these tests as skipped.
        std::printf("[==========] %d tests ran; %d of them failed as above, and %d passed.\n",
                    unit.test_to_run_count(), failedSkips + unit.failed_test_count(),
                    unit.successful_test_count());
        std::fflush(stdout);
    }
    void OnTestProgramEnd(const testing::UnitTest& u) override
    {
        m_inner->OnTestProgramEnd(u);
    }

private:
    std::unique_ptr<testing::TestEventListener> m_inner;
};

}  // namespace

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    testing::TestEventListeners& listeners = testing::UnitTest::GetInstance()->listeners();
    if (testing::TestEventListener* printer = listeners.Release(listeners.default_result_printer()))
        listeners.Append(new Printer(printer));
    const int result = RUN_ALL_TESTS();
    if (result != 0) return result;
    const testing::UnitTest& unit = *testing::UnitTest::GetInstance();
    if (unit.skipped_test_count() == 0) return 0;
    for (int s = 0; s < unit.total_test_suite_count(); ++s) {
        const testing::TestSuite& suite = *unit.GetTestSuite(s);
        for (int t = 0; t < suite.total_test_count(); ++t)
            if (!FailedSkip(suite, *suite.GetTestInfo(t)).empty()) return 1;
    }
    // Only when nothing ran to the end: a program running several tests passes if any did.
    if (unit.successful_test_count() != 0) return 0;
    // The line CTest's skip pattern looks for (kv_gtest), printed on this path alone.
    std::printf("[ KV SKIPPED ] %d skipped for the reason given above\n", unit.skipped_test_count());
    return kSkippedExitCode;
}
