// The bridge's text and process helpers: size and file-system texts, the second-instance lock.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ops/QVCPPPublic.h"
#include "ops/QVPublicUtilities.h"
#include "support/TestSupport.h"

namespace {

TEST(BridgeUtilitiesTest, SizeTexts)
{
    struct Case {
        int64_t bytes;
        const char* text;
    };
    // Units step by 1000, not 1024, so 999 stays in bytes and 1000 becomes 1.00 KB. 16775000001 is
    // expected as 16.77, where rounding to the nearest would give 16.78; a negative count stays in
    // bytes.
    const Case cases[] = {
        {0, "0 bytes"},
        {1, "1 byte"},
        {999, "999 bytes"},
        {1000, "1.00 KB"},
        {1500, "1.50 KB"},
        {1000000, "1.00 MB"},
        {16775000001, "16.77 GB"},
        {-5, "-5 bytes"},
        {2500000000000, "2.50 TB"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(QVPublicUtilities::longlongConvertVolSpace(c.bytes), c.text) << c.bytes;
}

TEST(BridgeUtilitiesTest, FileSystemTexts)
{
    // With a second argument of 1 the text is the image one; the calls below pass 0 and go by the
    // type, 11 and -1 falling back to "Disk".
    EXPECT_EQ(QVPublicUtilities::fileSystemTypeForInt(8, 1), "Disk Image");
    EXPECT_EQ(QVPublicUtilities::fileSystemTypeForInt(2, 0), "FAT32");
    EXPECT_EQ(QVPublicUtilities::fileSystemTypeForInt(10, 0), "APFS");
    EXPECT_EQ(QVPublicUtilities::fileSystemTypeForInt(11, 0), "Disk");
    EXPECT_EQ(QVPublicUtilities::fileSystemTypeForInt(-1, 0), "Disk");
}

TEST(BridgeUtilitiesTest, SecondInstanceSeesTheLock)
{
    kvtest::TempDir dir;
    const std::string lock = dir.File("kestrova.lock");
    // The first copy, in a child that holds the lock until told to go.
    int ready[2], release[2];
    // ready carries the child's answer to the parent; release keeps the child alive, and its lock
    // held, until the parent has asked.
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(release), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        SharedCPPPublic().SetInstanceLockPathForTesting(lock);
        const char answer = static_cast<char>('0' + SharedCPPPublic().IsAnotherInstanceRunning());
        (void)!write(ready[1], &answer, 1);
        char go;
        (void)!read(release[0], &go, 1);
        // Returning instead would carry the child on into the remaining tests.
        _exit(0);
    }
    char first = 0;
    // Blocks until the child has tried the lock, so the parent cannot get there first.
    ASSERT_EQ(read(ready[0], &first, 1), 1);
    EXPECT_EQ(first, '0');
    SharedCPPPublic().SetInstanceLockPathForTesting(lock);
    EXPECT_EQ(SharedCPPPublic().IsAnotherInstanceRunning(), 1);
    (void)!write(release[1], "x", 1);
    int status = 0;
    // Reaps the child before dir goes out of scope.
    waitpid(child, &status, 0);
}

}  // namespace
