// The shared skip rule for missing tools: a skip on a developer's machine, a failure when CI
// requires every tool scripts/install-deps provides (KV_REQUIRE_TOOLS=1).
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/TestSupport.h"

namespace {

void RequireMissingTool()
{
    KV_REQUIRE_TOOL("kv-no-such-tool");
}

TEST(ToolSkips, FailWhenToolsAreRequired)
{
    const char* old = std::getenv("KV_REQUIRE_TOOLS");
    const std::string saved = old ? old : "";
    setenv("KV_REQUIRE_TOOLS", "1", 1);
    EXPECT_FATAL_FAILURE(RequireMissingTool(), "needs the tool kv-no-such-tool");
    setenv("KV_REQUIRE_TOOLS", "0", 1);
    EXPECT_FALSE(kvtest::ToolsRequired());
    if (old)
        setenv("KV_REQUIRE_TOOLS", saved.c_str(), 1);
    else
        unsetenv("KV_REQUIRE_TOOLS");
}

// A loop device let go of while the kernel still listed partitions on it (another program's
// partx -a) keeps them while free; the next attach clears them or takes another device, so mkfs and
// the readers see only what the image holds.
TEST(LoopDevices, StalePartitionsOfAFreeDeviceAreCleared)
{
    KV_REQUIRE_ROOT();
    for (const char* tool : {"losetup", "sfdisk", "partx"}) KV_REQUIRE_TOOL(tool);
    kvtest::TempDir dir;
    const std::string image = dir.File("table.img");
    ASSERT_TRUE(kvtest::MakeSparseFile(image, 20u << 20));
    kvtest::RunOrFail({"sfdisk", "-q", image}, "start=2048, type=c\n");
    std::string stale = kvtest::AttachLoop(image);
    ASSERT_FALSE(stale.empty());
    const std::string staleName = stale.substr(stale.rfind('/') + 1);
    kvtest::Run({"partx", "-a", stale});
    const bool listed = !kvtest::ListedPartitions(staleName).empty();
    kvtest::Run({"losetup", "-d", stale});
    ASSERT_TRUE(listed) << "partx -a added no partition to " << stale;

    std::string errors;
    const std::string device = kvtest::AttachLoop(image, {"--read-only"}, &errors);
    ASSERT_FALSE(device.empty()) << errors;
    EXPECT_TRUE(kvtest::ListedPartitions(device.substr(device.rfind('/') + 1)).empty()) << device;
    kvtest::Run({"losetup", "-d", device});
    // Another program took the stale device in between: what this test left on it is cleared once
    // the device is free again (losetup answers non-zero for a free device).
    if (device != stale) {
        for (int i = 0; i < 100 && kvtest::Run({"losetup", stale}).status == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (kvtest::Run({"losetup", stale}).status != 0) kvtest::Run({"partx", "-d", stale});
    }
}

// CTest counts a test by the exit code of the shared main: a fixture that could not be made is a
// failure (GoogleTest itself marks the suite's tests skipped), a skip needs a reason to be a skip.
TEST(SharedMain, FailedFixtureFailsAndOnlyReasonedSkipsSkip)
{
    const struct {
        const char* filter;
        int status;
    } cases[] = {
        {"BrokenFixture.*", 1},          {"ToolMissing.*", 77}, {"Skips.WithAReason", 77},
        {"Skips.WithoutAReason", 1},     {"Passes.*", 0},       {"Passes.*:Skips.WithAReason", 0},
        {"BrokenFixture.*:Passes.*", 1},
    };
    for (const auto& c : cases) {
        const kvtest::CommandResult run =
            kvtest::Run({KV_MAIN_PROBE, std::string("--gtest_filter=") + c.filter});
        EXPECT_EQ(run.status, c.status) << c.filter << "\n" << run.output << run.errors;
        // CTest's discovery takes GoogleTest's "[  SKIPPED ]" anywhere in the output for a skip.
        if (c.status == 1) {
            EXPECT_EQ(run.output.find("[  SKIPPED ]"), std::string::npos) << run.output;
        }
        EXPECT_EQ(run.output.find("[ KV SKIPPED ]") != std::string::npos, c.status == 77) << run.output;
    }
}

// A set-up's command made once: run again in a folder that holds the same, it is not run but what
// it made (new files and folders, files it changed or removed) and said comes back; in a folder
// that holds other bytes it runs.
TEST(CachedRuns, SameCommandOverTheSameFilesRunsOnce)
{
    const kvtest::TempDir outside, first, second, third;
    const std::string runs = outside.File("runs");
    auto command = [&](const kvtest::TempDir& dir) {
        const std::string at = "'" + dir.path() + "/";
        return std::vector<std::string>{"sh", "-c",
                                        "echo ran >> '" + runs + "'; mkdir " + at + "sub'; cat " + at +
                                            "in' " + at + "in' > " + at + "sub/out'; rm " + at +
                                            "gone'; echo said " + runs};
    };
    auto runIn = [&](const kvtest::TempDir& dir, const std::string& bytes) {
        kvtest::WriteFileText(dir.File("in"), bytes);
        kvtest::WriteFileText(dir.File("gone"), "x");
        const kvtest::CachedRuns cached(dir.path());
        return kvtest::RunOrFail(command(dir));
    };
    EXPECT_EQ(runIn(first, "same"), "said " + runs + "\n");
    EXPECT_EQ(runIn(second, "same"), "said " + runs + "\n");
    EXPECT_EQ(kvtest::ReadFileBytes(runs).size(), 4u) << "ran again over the same files";
    EXPECT_EQ(kvtest::ListTree(second.path()), (std::set<std::string>{"in", "sub/", "sub/out"}));
    const std::vector<uint8_t> twice = {'s', 'a', 'm', 'e', 's', 'a', 'm', 'e'};
    EXPECT_EQ(kvtest::ReadFileBytes(second.File("sub/out")), twice);

    EXPECT_EQ(runIn(third, "other"), "said " + runs + "\n");
    EXPECT_EQ(kvtest::ReadFileBytes(runs).size(), 8u) << "other files, and the command did not run";
    EXPECT_EQ(kvtest::ReadFileBytes(third.File("sub/out")).size(), 10u);
}

// The hashes tests compare files by are sha256sum's, about the edges of the hash's 64-byte blocks
// (where its padding takes one block or two) and over a file of several reads.
TEST(Sha256, SameAsSha256sum)
{
    KV_REQUIRE_TOOL("sha256sum");
    const kvtest::TempDir dir;
    std::mt19937 random(5);
    for (size_t size : {0, 1, 55, 56, 63, 64, 65, 119, 120, 1000, (3 << 20) + 7}) {
        SCOPED_TRACE(size);
        std::vector<uint8_t> bytes(size);
        for (uint8_t& byte : bytes) byte = static_cast<uint8_t>(random());
        const std::string file = dir.File("bytes");
        ASSERT_TRUE(kvtest::WriteFileBytes(file, bytes));
        const std::string want = kvtest::RunOrFail({"sha256sum", "--", file}).substr(0, 64);
        EXPECT_EQ(kvtest::Sha256OfBytes(bytes), want);
        EXPECT_EQ(kvtest::Sha256OfFile(file), want);
    }
    EXPECT_EQ(kvtest::Sha256OfFile(dir.File("missing")), "");
}

}  // namespace
