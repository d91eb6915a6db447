// Recovered-file targets: name cleaning, clash suffixes, and creation that stays below the
// destination whatever links are planted in it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "recovery/CRecoveryTarget.h"
#include "support/TestSupport.h"

using kvtest::ListTree;

TEST(RecoveredName, CleansEveryHostileName)
{
    const std::string e = "\xC3\xA9";  // é, two bytes
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"a.jpg", "a.jpg"},
        {"", "_"},
        {".", "_"},
        {"..", "_"},
        {"...", "..."},
        {"a/b", "a_b"},
        {"../../etc", ".._.._etc"},
        {std::string("a\x01\x1b[2Jb\x7f", 8), "a__[2Jb_"},
        {"tab\there\nnl", "tab_here_nl"},
        {"\xC2\x85next", "_next"},       // U+0085, a C1 control
        {"bad\xFF\xFEutf", "bad__utf"},  // bytes that are no UTF-8
        {"\xC0\xAF", "__"},              // an overlong "/"
        {"\xED\xA0\x80x", "___x"},       // a UTF-16 surrogate
        {"caf" + e + " \xE6\x97\xA5.txt", "caf" + e + " \xE6\x97\xA5.txt"},
    };
    for (const Case& c : cases) EXPECT_EQ(CleanRecoveredName(c.in), c.out) << c.in;

    // At most 255 bytes, never cutting a character in two.
    std::string longName;
    for (int i = 0; i < 300; ++i) longName += e;
    const std::string cut = CleanRecoveredName(longName);
    EXPECT_EQ(cut.size(), 254u);
    EXPECT_EQ(cut, longName.substr(0, 254));
    EXPECT_EQ(CleanRecoveredName(std::string(300, 'x')), std::string(255, 'x'));
    EXPECT_EQ(CleanRecoveredName(std::string(300, 'x') + ".jpeg"), std::string(250, 'x') + ".jpeg");
    EXPECT_EQ(CleanRecoveredName(std::string(300, 'x') + "." + std::string(20, 'e')).size(), 255u);
    // An extension of six three-byte characters is kept too.
    const std::string ext = ".\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE6\x96\x87\xE6\x9B\xB8\xE9\xA1\x9E";
    EXPECT_EQ(CleanRecoveredName(std::string(300, 'x') + ext), std::string(255 - ext.size(), 'x') + ext);
}

TEST(RecoveredName, SuffixGoesBeforeTheLastDotAndKeepsTheLimit)
{
    struct Case {
        std::string in;
        uint32_t k;
        std::string out;
    } cases[] = {
        {"a.jpg", 1, "a_0001.jpg"},     {"a.jpg", 2, "a_0002.jpg"},
        {"README", 1, "README_0001"},   {"x.tar.gz", 1, "x.tar_0001.gz"},
        {"n.", 12, "n_0012."},          {"big", 123456, "big_123456"},
        {".bashrc", 1, ".bashrc_0001"}, {".env.old", 2, ".env_0002.old"},
    };
    for (const Case& c : cases) EXPECT_EQ(RecoveredNameWithSuffix(c.in, c.k), c.out) << c.in;
    const std::string suffixed = RecoveredNameWithSuffix(std::string(252, 'y') + ".jpg", 3);
    EXPECT_EQ(suffixed.size(), 255u);
    EXPECT_EQ(suffixed.substr(suffixed.size() - 9), "_0003.jpg");
}

TEST(RecoveryTarget, CreatesFoldersAndFilesBelowTheDestinationOnly)
{
    kvtest::TempDir dir;
    const std::string dest = dir.File("dest/inner");  // made with its parent
    {
        CRecoveryTarget target(dest);
        ASSERT_TRUE(target.IsOpen());
        EXPECT_EQ(target.EnterNumberedFolder("Fat_"), 1u);
        EXPECT_TRUE(target.EnterFolder(".."));
        EXPECT_TRUE(target.EnterFolder("a/b"));
        ASSERT_TRUE(target.CreateFile("../../escape"));
        EXPECT_EQ(target.GetPath(), dest + "/Fat_0001/_/a_b/.._.._escape");
        EXPECT_EQ(write(target.FileDescriptor(), "x", 1), 1);
    }
    EXPECT_EQ(
        ListTree(dir.path()),
        (std::set<std::string>{"dest/", "dest/inner/", "dest/inner/Fat_0001/", "dest/inner/Fat_0001/_/",
                               "dest/inner/Fat_0001/_/a_b/", "dest/inner/Fat_0001/_/a_b/.._.._escape"}));
    struct stat st;
    ASSERT_EQ(stat((dest + "/Fat_0001/_/a_b/.._.._escape").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777 & ~0644u, 0u);  // never more than rw-r--r--
}

TEST(RecoveryTarget, NeverFollowsLinksPlantedInTheDestination)
{
    kvtest::TempDir dir;
    const std::string dest = dir.File("dest");
    const std::string outside = dir.File("outside");
    ASSERT_EQ(mkdir(dest.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
    ASSERT_TRUE(kvtest::WriteFileText(outside + "/victim", "keep"));
    // A link where the first numbered folder would go, and links at a folder and at a file name.
    ASSERT_EQ(symlink(outside.c_str(), (dest + "/Fat_0001").c_str()), 0);
    ASSERT_EQ(mkdir((dest + "/Fat_0002").c_str(), 0755), 0);
    {
        CRecoveryTarget target(dest);
        EXPECT_EQ(target.EnterNumberedFolder("Fat_"), 3u);
    }
    ASSERT_EQ(symlink(outside.c_str(), (dest + "/Fat_0002/Card").c_str()), 0);
    {
        CRecoveryTarget target(dest);
        ASSERT_TRUE(target.EnterFolder("Fat_0002"));
        EXPECT_FALSE(target.EnterFolder("Card"));
    }
    ASSERT_EQ(mkdir((dest + "/Fat_0002/Real").c_str(), 0755), 0);
    ASSERT_EQ(symlink((outside + "/victim").c_str(), (dest + "/Fat_0002/Real/a.jpg").c_str()), 0);
    ASSERT_TRUE(kvtest::WriteFileText(dest + "/Fat_0002/Real/a_0001.jpg", "older"));
    {
        CRecoveryTarget target(dest);
        ASSERT_TRUE(target.EnterFolder("Fat_0002"));
        ASSERT_TRUE(target.EnterFolder("Real"));
        ASSERT_TRUE(target.CreateFile("a.jpg"));
        EXPECT_EQ(target.GetFileName(), "a_0002.jpg");
        EXPECT_EQ(write(target.FileDescriptor(), "new", 3), 3);
    }
    EXPECT_EQ(ListTree(outside), (std::set<std::string>{"victim"}));
    const std::vector<uint8_t> victim = kvtest::ReadFileBytes(outside + "/victim");
    EXPECT_EQ(std::string(victim.begin(), victim.end()), "keep");
    const std::vector<uint8_t> older = kvtest::ReadFileBytes(dest + "/Fat_0002/Real/a_0001.jpg");
    EXPECT_EQ(std::string(older.begin(), older.end()), "older");
}

// A copy made again beside a file takes its place: renamed over it, the first target then holding
// it. Not when the first file's name was taken by another meanwhile (that file is left alone), nor
// from another folder.
TEST(RecoveryTarget, AFileTakesThePlaceOfItsNeighbourOnlyWhileTheNameIsItsOwn)
{
    kvtest::TempDir dir;
    const std::string dest = dir.File("dest");
    CRecoveryTarget first(dest);
    ASSERT_TRUE(first.EnterFolder("Card"));
    ASSERT_TRUE(first.CreateFile("a.jpg"));
    ASSERT_EQ(write(first.FileDescriptor(), "first", 5), 5);
    CRecoveryTarget again(first);
    ASSERT_TRUE(again.CreateFile(".a.jpg.again"));
    ASSERT_EQ(write(again.FileDescriptor(), "second", 6), 6);
    CRecoveryTarget elsewhere(dest);
    ASSERT_TRUE(elsewhere.CreateFile("b.jpg"));
    EXPECT_FALSE(elsewhere.ReplaceFileOf(first));
    ASSERT_TRUE(again.ReplaceFileOf(first));
    EXPECT_EQ(again.FileDescriptor(), -1);
    EXPECT_EQ(first.GetFileName(), "a.jpg");
    EXPECT_EQ(ListTree(dest + "/Card"), (std::set<std::string>{"a.jpg"}));
    ASSERT_EQ(write(first.FileDescriptor(), "!", 1), 1);  // the file it holds now is the one named
    const std::vector<uint8_t> kept = kvtest::ReadFileBytes(dest + "/Card/a.jpg");
    EXPECT_EQ(std::string(kept.begin(), kept.end()), "second!");

    CRecoveryTarget third(first);
    ASSERT_TRUE(third.CreateFile(".a.jpg.again"));
    ASSERT_EQ(unlink((dest + "/Card/a.jpg").c_str()), 0);
    ASSERT_TRUE(kvtest::WriteFileText(dest + "/Card/a.jpg", "planted"));
    EXPECT_FALSE(third.ReplaceFileOf(first));
    const std::vector<uint8_t> planted = kvtest::ReadFileBytes(dest + "/Card/a.jpg");
    EXPECT_EQ(std::string(planted.begin(), planted.end()), "planted");
    EXPECT_EQ(ListTree(dest + "/Card"), (std::set<std::string>{"a.jpg", ".a.jpg.again"}));
}

// A step that fails says what could not be made or opened, where, and the system's reason, and keeps
// errno for its caller.
TEST(RecoveryTarget, FailuresSayWhatWhereAndWhy)
{
    kvtest::TempDir dir;
    ASSERT_TRUE(kvtest::WriteFileText(dir.File("plain"), "a file, not a folder"));
    {
        CRecoveryTarget target(dir.File("plain"));
        EXPECT_FALSE(target.IsOpen());
        EXPECT_EQ(target.Error(), ENOTDIR);
        EXPECT_EQ(target.Failure(), "the destination folder " + dir.File("plain") +
                                        " could not be opened: " + strerror(ENOTDIR));
        EXPECT_FALSE(target.CreateFile("a.jpg"));
        EXPECT_EQ(target.Failure(),
                  "the destination folder " + dir.File("plain") + " is not open: " + strerror(EBADF));
    }
    const std::string dest = dir.File("dest");
    ASSERT_EQ(mkdir(dest.c_str(), 0755), 0);
    ASSERT_EQ(symlink(dir.path().c_str(), (dest + "/Card").c_str()), 0);
    CRecoveryTarget target(dest);
    ASSERT_TRUE(target.IsOpen());
    EXPECT_EQ(target.Failure(), "");
    errno = 0;
    EXPECT_FALSE(target.EnterFolder("Card"));
    const int error = errno;
    EXPECT_NE(error, 0);
    EXPECT_EQ(target.Error(), error);
    EXPECT_EQ(target.Failure(), "the folder " + dest + "/Card could not be opened: " + strerror(error));
    ASSERT_TRUE(target.CreateFile("a.jpg"));
    EXPECT_FALSE(target.EnterFolder("later"));
    EXPECT_EQ(target.Error(), EBADF);
    EXPECT_NE(target.Failure().find(dest + "/a.jpg is made already"), std::string::npos) << target.Failure();
}

// Same-named files of one run in one folder: each takes the next number without walking the names
// taken before it (a number given up in the meantime is not tried again); another folder counts apart.
TEST(RecoveryTarget, SuffixesGoOnFromTheLastOneOfTheRun)
{
    kvtest::TempDir dir;
    const std::string dest = dir.File("out");
    RecoveredSuffixCounters counters;
    auto create = [&](const char* folder, const char* name) {
        CRecoveryTarget target(dest);
        EXPECT_TRUE(target.EnterFolder(folder));
        EXPECT_TRUE(target.CreateFile(name, &counters));
        return target.GetFileName();
    };
    EXPECT_EQ(create("A", "a.jpg"), "a.jpg");
    EXPECT_EQ(create("A", "a.jpg"), "a_0001.jpg");
    ASSERT_TRUE(kvtest::WriteFileText(dest + "/A/a_0003.jpg", "there before"));
    EXPECT_EQ(create("A", "a.jpg"), "a_0002.jpg");
    EXPECT_EQ(create("A", "a.jpg"), "a_0004.jpg");
    ASSERT_EQ(unlink((dest + "/A/a_0001.jpg").c_str()), 0);
    EXPECT_EQ(create("A", "a.jpg"), "a_0005.jpg");
    EXPECT_EQ(create("B", "a.jpg"), "a.jpg");
    EXPECT_EQ(create("A", "b.jpg"), "b.jpg");
    EXPECT_EQ(counters.size(), 3u);
}

TEST(RecoveryTarget, HandsFilesToThePkexecUserOnly)
{
    struct Case {
        const char* value;
        bool valid;
    } cases[] = {{"", false},   {"0", false},           {"abc", false},       {"1x", false},
                 {"-1", false}, {"99999999999", false}, {"4294967294", false}};
    // A test run under sudo names its user there: only PKEXEC_UID is looked at here.
    unsetenv("SUDO_UID");
    unsetenv("SUDO_USER");
    for (const Case& c : cases) {
        setenv("PKEXEC_UID", c.value, 1);
        uid_t uid = 0;
        gid_t gid = 0;
        EXPECT_EQ(GetRecoveredFilesOwner(&uid, &gid), c.valid) << c.value;
    }
    if (geteuid() == 0) {
        // A known account (nobody is in every Debian passwd) becomes the owner of what is made.
        setenv("PKEXEC_UID", "65534", 1);
        uid_t uid = 0;
        gid_t gid = 0;
        ASSERT_TRUE(GetRecoveredFilesOwner(&uid, &gid));
        kvtest::TempDir dir;
        {
            CRecoveryTarget target(dir.path());
            ASSERT_TRUE(target.EnterFolder("Fat_0001"));
            ASSERT_TRUE(target.CreateFile("f"));
        }
        struct stat st;
        ASSERT_EQ(stat(dir.File("Fat_0001/f").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 65534u);
        ASSERT_EQ(stat(dir.File("Fat_0001").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 65534u);
    }
    unsetenv("PKEXEC_UID");
}
