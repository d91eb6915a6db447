#include "base/EngineLog.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// "HH:MM:SS " at the start of a line.
bool HasTimePrefix(const std::string& line)
{
    if (line.size() < 9) return false;
    for (size_t i = 0; i < 8; ++i)
        if (i % 3 == 2 ? line[i] != ':' : !isdigit(static_cast<unsigned char>(line[i]))) return false;
    return line[8] == ' ' && line.compare(0, 2, "24") < 0 && line[3] < '6' && line[6] < '7';
}

std::string ReadText(const std::string& path)
{
    std::vector<uint8_t> bytes = kvtest::ReadFileBytes(path);
    return std::string(bytes.begin(), bytes.end());
}

// Points the log at a private folder for one test and back at the default afterwards.
class EngineLogTest : public ::testing::Test {
protected:
    void SetUp() override { SetEngineLogFolder(m_dir.path()); }
    void TearDown() override { SetEngineLogFolder({}); }
    std::string LogFile() const { return m_dir.File("kestrova.log"); }
    kvtest::TempDir m_dir;
};

TEST_F(EngineLogTest, LineIsAppendedToTheFileAndNeverPrinted)
{
    ASSERT_EQ(GetEngineLogPath(), LogFile());
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    uint32_t first = WriteLog("%s %d\r\n", "Open", 38);
    uint32_t second = WriteLog("%s:%d write[%s] failed with %s\n", "RecoverTo", 12, "a.jpg", "No space");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    const std::string out = ReadText(LogFile());

    EXPECT_EQ(first, 18u);  // "HH:MM:SS " + "Open 38\r\n"
    const std::string second_text = "RecoverTo:12 write[a.jpg] failed with No space\n";
    ASSERT_EQ(out.size(), 18 + 9 + second_text.size()) << out;
    EXPECT_TRUE(HasTimePrefix(out)) << out;
    EXPECT_EQ(out.substr(9, 9), "Open 38\r\n");
    EXPECT_TRUE(HasTimePrefix(out.substr(18))) << out;
    EXPECT_EQ(out.substr(27), second_text);
    EXPECT_EQ(second, out.size() - first);

    struct stat st;
    ASSERT_EQ(stat(LogFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(EngineLogTest, TextIsCutAndControlCharactersAreMasked)
{
    struct Case {
        std::string text;
        std::string logged;  // what follows the time prefix
    };
    const std::string longText(5000, 'x');
    const Case cases[] = {
        {longText, std::string(1999, 'x')},
        {std::string(1999, 'y'), std::string(1999, 'y')},
        {"name\x1b[2Jfrom disk\n", "name?[2Jfrom disk\n"},
        {"tab\tand\x7f\x01\r\n", "tab\tand??\r\n"},
        {"a\n09:05:03 forged\r\n", "a?09:05:03 forged\r\n"},
        {"", ""},
    };
    for (const Case& c : cases) {
        unlink(LogFile().c_str());
        testing::internal::CaptureStdout();
        uint32_t length = WriteLog("%s", c.text.c_str());
        testing::internal::GetCapturedStdout();
        std::string line = ReadText(LogFile());
        EXPECT_EQ(length, 9 + c.logged.size());
        ASSERT_TRUE(HasTimePrefix(line)) << line;
        EXPECT_EQ(line.substr(9), c.logged);
    }
}

TEST_F(EngineLogTest, NeverFollowsALinkOrWritesIntoAFolderOthersCanWrite)
{
    const std::string victim = m_dir.File("victim");
    ASSERT_TRUE(kvtest::WriteFileText(victim, "keep"));
    ASSERT_EQ(symlink(victim.c_str(), LogFile().c_str()), 0);
    EXPECT_EQ(WriteLog("%s %d\r\n", "Open", 38), 18u);  // the caller never sees a failure
    EXPECT_EQ(ReadText(victim), "keep");

    if (geteuid() != 0) GTEST_SKIP() << "the shared-folder rule is for root";
    kvtest::TempDir shared;
    ASSERT_EQ(chmod(shared.path().c_str(), 0777), 0);
    SetEngineLogFolder(shared.path());
    EXPECT_EQ(GetEngineLogPath(), "");
    testing::internal::CaptureStdout();
    WriteLog("%s %d\r\n", "Open", 38);
    testing::internal::GetCapturedStdout();
    struct stat st;
    EXPECT_NE(lstat(shared.File("kestrova.log").c_str(), &st), 0);
}

TEST_F(EngineLogTest, AFullLogBecomesTheOneOldCopyAndANewLogStarts)
{
    // A log just under its 4 MiB limit: the next line would pass it.
    const std::string full(4 * 1024 * 1024 - 4, 'o');
    ASSERT_TRUE(kvtest::WriteFileText(LogFile(), full));
    ASSERT_TRUE(kvtest::WriteFileText(LogFile() + ".1", "older still"));
    testing::internal::CaptureStdout();
    WriteLog("%s\n", "after the limit");
    testing::internal::GetCapturedStdout();

    EXPECT_EQ(ReadText(LogFile() + ".1"), full) << "the full log is kept once, the older copy goes";
    const std::string fresh = ReadText(LogFile());
    EXPECT_TRUE(HasTimePrefix(fresh)) << fresh;
    EXPECT_EQ(fresh.substr(9), "after the limit\n");
    struct stat st;
    ASSERT_EQ(stat(LogFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A failure that repeats (one line per failed sector of a dying disk) keeps the lines that show how
// it began: the first 100 of a kind (the same text but for its numbers), then one line for every
// 1 000 left out with the latest of them, and the rest when the log is closed; other kinds go on.
TEST_F(EngineLogTest, RepeatedLinesKeepTheFirstAndSayHowManyWereLeftOut)
{
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    for (int i = 0; i < 1150; ++i) {
        WriteLog("read of sector %d failed (0x%x)\n", 384432 + i, 0x1f0 + i % 3);
        if (i % 100 == 0) WriteLog("%s %d\r\n", "Open", 38);
    }
    SetEngineLogFolder(m_dir.path());  // closes this log: what was left out is said
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    std::vector<std::string> lines;
    std::istringstream text(ReadText(LogFile()));
    for (std::string line; std::getline(text, line);) {
        ASSERT_TRUE(HasTimePrefix(line)) << line;
        lines.push_back(line.substr(9));
    }
    std::vector<std::string> reads;
    for (const std::string& line : lines)
        if (line.find("sector") != std::string::npos) reads.push_back(line);
    ASSERT_EQ(reads.size(), 102u);
    EXPECT_EQ(reads[0], "read of sector 384432 failed (0x1f0)");
    EXPECT_EQ(reads[99], "read of sector 384531 failed (0x1f0)");
    EXPECT_EQ(reads[100],
              "(1000 more lines like this one left out, 1000 in all) read of sector 385531 failed (0x1f1)");
    EXPECT_EQ(reads[101],
              "(50 more lines like this one left out, 1050 in all) read of sector 385581 failed (0x1f0)");
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Open 38\r"), 12);
}

// The old copy a full log becomes holds the first lines of the run: when the log fills again in
// the same run, the copy stays and the log starts over, saying how many lines it left out.
TEST_F(EngineLogTest, ALogFullAgainInOneRunKeepsTheRunsFirstLines)
{
    auto fillUpToTheLimit = [this] {
        struct stat st;
        ASSERT_EQ(stat(LogFile().c_str(), &st), 0);
        std::ofstream(LogFile(), std::ios::app) << std::string(4 * 1024 * 1024 - 4 - st.st_size, 'o');
    };
    WriteLog("%s\n", "the first line of the run");
    fillUpToTheLimit();
    WriteLog("%s\n", "the second");
    WriteLog("%s\n", "the third");
    fillUpToTheLimit();
    WriteLog("%s\n", "the fourth");

    const std::string old = ReadText(LogFile() + ".1");
    EXPECT_EQ(old.substr(9, 26), "the first line of the run\n");
    const std::string fresh = ReadText(LogFile());
    EXPECT_EQ(fresh.substr(0, fresh.find('\n') + 1),
              "(the log reached its limit again: 2 lines of this run after the first ones, which "
              "kestrova.log.1 keeps, were left out)\n")
        << fresh;
    EXPECT_EQ(fresh.substr(fresh.find('\n') + 1 + 9), "the fourth\n");
}

// A log that cannot be written says so once, on standard error, never on standard output.
TEST_F(EngineLogTest, AFailedWriteIsSaidOnceOnStandardError)
{
    // The limit on file sizes holds for the captured output too: the log is made larger than that.
    ASSERT_TRUE(kvtest::WriteFileText(LogFile(), std::string(4096, 'o')));
    struct stat st;
    ASSERT_EQ(stat(LogFile().c_str(), &st), 0);
    struct rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    void (*oldHandler)(int) = signal(SIGXFSZ, SIG_IGN);
    const struct rlimit tight = {static_cast<rlim_t>(st.st_size), old.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tight), 0);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    WriteLog("%s\n", "lost once");
    WriteLog("%s\n", "lost twice");
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, oldHandler);
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, std::string("WriteLog failed with ") + strerror(EFBIG) + "\n");
}

TEST(EngineLogFolderTest, RootLogsIntoAClosedFolderUnderVarLog)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    SetEngineLogFolder({});
    EXPECT_EQ(GetEngineLogPath(), "/var/log/kestrova/kestrova.log");
    struct stat st;
    ASSERT_EQ(lstat("/var/log/kestrova", &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 077, 0u);
}

TEST(SystemTimeTest, BreaksSecondsIntoLocalTime)
{
    const char* oldTz = getenv("TZ");
    std::string saved = oldTz ? oldTz : "";
    setenv("TZ", "UTC", 1);
    tzset();
    struct Case {
        time_t seconds;
        SystemTimeRecord expected;
    };
    const Case cases[] = {
        {1709164800, {2024, 2, 4, 29, 0, 0, 0, 0}},      // 2024-02-29, a Thursday
        {1709197503, {2024, 2, 4, 29, 9, 5, 3, 0}},      // 09:05:03 that day
        {0, {1970, 1, 4, 1, 0, 0, 0, 0}},                // a Thursday too
        {4102444799, {2099, 12, 4, 31, 23, 59, 59, 0}},  // past 2038
        {951782400, {2000, 2, 2, 29, 0, 0, 0, 0}},       // leap day of a century year, Tuesday
    };
    for (const Case& c : cases) {
        SystemTimeRecord r{};
        ASSERT_EQ(SecondsToSystemTime(c.seconds, &r), 0);
        EXPECT_EQ(r.year, c.expected.year) << c.seconds;
        EXPECT_EQ(r.month, c.expected.month) << c.seconds;
        EXPECT_EQ(r.dayOfWeek, c.expected.dayOfWeek) << c.seconds;
        EXPECT_EQ(r.day, c.expected.day) << c.seconds;
        EXPECT_EQ(r.hour, c.expected.hour) << c.seconds;
        EXPECT_EQ(r.minute, c.expected.minute) << c.seconds;
        EXPECT_EQ(r.second, c.expected.second) << c.seconds;
        EXPECT_EQ(r.millisecond, 0);
    }
    EXPECT_EQ(SecondsToSystemTime(0, nullptr), -1);
    EXPECT_EQ(GetLocalSystemTime(nullptr), -1);

    SystemTimeRecord now{};
    time_t before = time(nullptr);
    ASSERT_EQ(GetLocalSystemTime(&now), 0);
    SystemTimeRecord expected{};
    SecondsToSystemTime(before, &expected);
    EXPECT_EQ(now.year, expected.year);
    EXPECT_EQ(now.day, expected.day);
    EXPECT_LT(now.millisecond, 1000);

    if (oldTz)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

TEST(SystemTimeTest, MillisecondClockAdvancesWithTheWallClock)
{
    uint32_t first = GetMilliseconds();
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    uint32_t elapsed = GetMilliseconds() - first;  // wraps like the callers' differences
    EXPECT_GE(elapsed, 149u);
    EXPECT_LT(elapsed, 1000u);
}

}  // namespace
