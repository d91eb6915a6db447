/*
 * Checks which executable and resources folders a program finds when it runs from the build tree,
 * from an installed tree and from a stray place. The first is tested in this process, along with
 * the override for tests. The others depend on where the executable lies, so a small probe is
 * copied into each folder, run there, and its printed paths compared.
 */
#include "base/AppPaths.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <string>

namespace {

std::string ProbeProgram()
{
    return std::string(KV_BINARY_DIR) + "/tests/vaxen/base/app_paths_probe";
}

// Resolves symbolic links so that the expected folders match what the running copy reports; a path
// that cannot be resolved gives an empty string.
std::string RealPath(const std::string& path)
{
    char buffer[PATH_MAX];
    return realpath(path.c_str(), buffer) ? std::string(buffer) : std::string();
}

TEST(AppPathsTest, BuildTreeUsesTheExecutableFolderAndTheSourceResources)
{
    char exe[PATH_MAX];
    // readlink adds no terminator, so the string is built from the returned length.
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    ASSERT_GT(n, 0);
    std::string self(exe, static_cast<size_t>(n));
    EXPECT_EQ(GetAppMacOSPath(), self.substr(0, self.rfind('/')));
    EXPECT_EQ(GetAppResourcesPath(), std::string(KV_SOURCE_DIR) + "/resources");

    SetAppPathsForTesting("/opt/a", "/opt/b");
    EXPECT_EQ(GetAppMacOSPath(), "/opt/a");
    EXPECT_EQ(GetAppResourcesPath(), "/opt/b");
    // Empty paths drop the override, which would otherwise last into later tests of this process.
    SetAppPathsForTesting({}, {});
    EXPECT_EQ(GetAppMacOSPath(), self.substr(0, self.rfind('/')));
}

TEST(AppPathsTest, InstalledTreeAndAStrayCopy)
{
    kvtest::TempDir dir;
    const std::string prefix = RealPath(dir.path());
    ASSERT_EQ(mkdir((prefix + "/bin").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((prefix + "/share").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((prefix + "/share/kestrova").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((prefix + "/stray").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((prefix + "/stray/bin").c_str(), 0755), 0);
    for (const char* folder : {"/libexec", "/libexec/kestrova", "/stray/libexec", "/stray/libexec/kestrova"})
        ASSERT_EQ(mkdir((prefix + folder).c_str(), 0755), 0);
    struct Case {
        std::string folder;
        std::string resources;
    };
    const Case cases[] = {
        {prefix + "/bin", prefix + "/share/kestrova"},
        {prefix + "/libexec/kestrova", prefix + "/share/kestrova"},  // the application itself
        {prefix + "/stray/bin", ""},  // neither installed nor inside the build tree
        {prefix + "/stray/libexec/kestrova", ""},
    };
    for (const Case& c : cases) {
        const std::string copy = c.folder + "/probe";
        kvtest::RunOrFail({"cp", ProbeProgram(), copy});
        std::string out = kvtest::RunOrFail({copy});
        EXPECT_EQ(out, c.folder + "\n" + c.resources + "\n");
    }
}

}  // namespace
