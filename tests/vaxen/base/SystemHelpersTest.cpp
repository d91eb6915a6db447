/*
 * Tries file sizes, tree copying, process log lines and the crash handler against real files and a
 * real child process. The file tests build their input in a temporary directory and read the
 * results back through plain system calls, not through the helpers under test. The crash test
 * needs a process of its own, because the signal it raises must end that process.
 */
#include "base/EngineLog.h"
#include "base/SystemHelpers.h"

#include "support/TestSupport.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

TEST(SystemHelpersTest, FileSizes)
{
    kvtest::TempDir dir;
    ASSERT_TRUE(kvtest::WriteFileText(dir.File("five"), "12345"));
    ASSERT_TRUE(kvtest::WriteFileText(dir.File("empty"), ""));
    // The size is 21474836480 bytes, whose low 32 bits are all zero, so a size cut to 32 bits
    // anywhere would come out as 0. Being sparse, the file needs hardly any disk space.
    ASSERT_TRUE(kvtest::MakeSparseFile(dir.File("sparse"), uint64_t{5} << 32));
    struct Case {
        std::string path;
        uint64_t size;
    };
    const Case cases[] = {{dir.File("five"), 5},
                          {dir.File("empty"), 0},
                          {dir.File("absent"), 0},
                          {dir.File("sparse"), uint64_t{5} << 32}};
    // A missing file and an empty one both give 0, so the result alone cannot tell a caller
    // whether the file exists.
    for (const Case& c : cases) EXPECT_EQ(GetFileSizeOf(c.path.c_str()), c.size) << c.path;
    EXPECT_EQ(GetFileSizeOf(nullptr), 0u);
}

TEST(SystemHelpersTest, CopiesATreeWithItsMetadataAndNeverOverwrites)
{
    kvtest::TempDir dir;
    const std::string from = dir.File("from");
    ASSERT_EQ(mkdir(from.c_str(), 0750), 0);
    ASSERT_EQ(mkdir((from + "/sub").c_str(), 0700), 0);
    ASSERT_TRUE(kvtest::WriteFileText(from + "/sub/a.txt", "content"));
    // chmod sets the mode exactly, whereas a mode given at creation is reduced by the umask.
    ASSERT_EQ(chmod((from + "/sub/a.txt").c_str(), 0640), 0);
    ASSERT_EQ(symlink("sub/a.txt", (from + "/link").c_str()), 0);
    // Access time first, then modification time. The 500 nanoseconds show whether the copy keeps
    // more than whole seconds. The times are set after the content, since writing would change
    // them again.
    struct timespec times[2] = {{1000000000, 0}, {1234567890, 500}};
    ASSERT_EQ(utimensat(AT_FDCWD, (from + "/sub/a.txt").c_str(), times, 0), 0);

    const std::string to = dir.File("to");
    ASSERT_TRUE(CopyFileWithMetadata(from.c_str(), to.c_str()));
    std::vector<uint8_t> bytes = kvtest::ReadFileBytes(to + "/sub/a.txt");
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "content");
    struct stat st;
    ASSERT_EQ(stat((to + "/sub/a.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_mtim.tv_sec, 1234567890);
    EXPECT_EQ(st.st_mtim.tv_nsec, 500);
    ASSERT_EQ(stat(to.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    char target[64] = {};
    // readlink adds no terminating zero, so the array starts zeroed and its last byte is held
    // back. The relative target must be copied as text, which makes the new link point into the
    // new tree.
    ASSERT_GT(readlink((to + "/link").c_str(), target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "sub/a.txt");

    // An existing destination, or a link planted there, is never written through.
    const std::string victim = dir.File("victim");
    ASSERT_TRUE(kvtest::WriteFileText(victim, "keep"));
    ASSERT_EQ(symlink(victim.c_str(), dir.File("planted").c_str()), 0);
    // Both refusals concern the same file, once through the link and once directly, so one read of
    // its content covers them.
    EXPECT_FALSE(CopyFileWithMetadata((from + "/sub/a.txt").c_str(), dir.File("planted").c_str()));
    EXPECT_FALSE(CopyFileWithMetadata((from + "/sub/a.txt").c_str(), victim.c_str()));
    bytes = kvtest::ReadFileBytes(victim);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "keep");
    EXPECT_FALSE(CopyFileWithMetadata(dir.File("absent").c_str(), dir.File("x").c_str()));
}

TEST(SystemHelpersTest, ProcessLines)
{
    kvtest::TempDir dir;
    SetEngineLogFolder(dir.path());
    LogProcessStarted();
    LogProcessExited();
    const std::vector<uint8_t> bytes = kvtest::ReadFileBytes(dir.File("kestrova.log"));
    const std::string out(bytes.begin(), bytes.end());
    SetEngineLogFolder({});
    const std::string pid = std::to_string(getpid());
    EXPECT_NE(out.find("process[" + std::string(program_invocation_short_name) + ":" + pid + "] started\n"),
              std::string::npos)
        << out;
    // The exit line holds only the process id, without the program name, and is matched in the
    // log's own wording.
    EXPECT_NE(out.find("process[" + pid + "] existed\n"), std::string::npos) << out;
}

TEST(SystemHelpersTest, CrashHandlerPrintsTheStackAndTheSignalStillEndsTheProcess)
{
    // In this style the child starts the test program anew instead of continuing from a bare fork,
    // which matters when a process may have had other threads.
    testing::GTEST_FLAG(death_test_style) = "threadsafe";
    // The pattern is matched against standard error only, hence the redirection inside the child.
    // It looks for a stack frame of the test program and so depends on the binary being called
    // base_tests.
    EXPECT_EXIT(
        {
            dup2(STDERR_FILENO, STDOUT_FILENO);  // the stack goes to standard output
            InstallCrashHandler();
            raise(SIGBUS);
        },
        testing::KilledBySignal(SIGBUS), "base_tests\\(");
}

}  // namespace
