// A FAT32 volume made by mkfs.vfat and filled by mtools, then one live file's size in its folder
// entry made larger than its cluster chain (which ends with an end-of-chain mark). The file is
// listed with the size its entry gives and reported as not whole; its copy holds its chain and
// nothing after it (the files that follow on the disk are not copied into it), its own bytes first.
// The file after it comes back byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "base/ByteOrder.h"
#include "support/TestSupport.h"

namespace {

struct SizeCase {
    const char* name;
    uint32_t size;  // the new size in the folder entry
};

void PrintTo(const SizeCase& c, std::ostream* os)
{
    *os << c.name;
}

class FATSizePastChainTest : public ::testing::TestWithParam<SizeCase> {};

constexpr uint32_t kClusterBytes = 512;  // mkfs.vfat -s 1

}  // namespace

TEST_P(FATSizePastChainTest, TheCopyHoldsTheChainOnly)
{
    KV_REQUIRE_TOOL("mkfs.vfat");
    KV_REQUIRE_TOOL("mcopy");
    const SizeCase& c = GetParam();
    kvtest::TempDir dir;
    const std::string image = dir.File("fat32.img");
    ASSERT_TRUE(kvtest::MakeFatImage(image, 34ULL << 20, 32, "STICK", {"-s", "1"}));
    const std::vector<uint8_t> target = kvtest::MakePatternFile(dir.File("a"), 3000, 1);
    const std::vector<uint8_t> after = kvtest::MakePatternFile(dir.File("b"), 20000, 2);
    ASSERT_TRUE(kvtest::MtoolsCopyIn(image, dir.File("a"), "TARGET.BIN"));
    ASSERT_TRUE(kvtest::MtoolsCopyIn(image, dir.File("b"), "AFTER.BIN"));

    std::vector<uint8_t> bytes = kvtest::ReadFileBytes(image);
    const std::string name = "TARGET  BIN";
    auto entry = std::search(bytes.begin(), bytes.end(), name.begin(), name.end());
    ASSERT_NE(entry, bytes.end());
    const size_t at = static_cast<size_t>(entry - bytes.begin());
    ASSERT_EQ(LoadLE32(&bytes[at + 28]), 3000u);
    StoreLE32(&bytes[at + 28], c.size);
    ASSERT_TRUE(kvtest::WriteFileBytes(image, bytes));

    const std::string dest = dir.File("out");
    std::map<std::string, uint64_t> listed;
    const kvtest::CommandResult run =
        kvtest::RunScanImage({image, "--recover", dest}, [&](const std::string& line) {
            kvtest::ListedEntry e;
            if (kvtest::ParseListedEntry(line, &e)) listed[e.path] = e.size;
        });
    EXPECT_EQ(run.status, 3) << run.output << run.errors;
    EXPECT_EQ(listed["TARGET.BIN"], c.size);
    EXPECT_NE(run.errors.find("TARGET.BIN not recovered whole"), std::string::npos) << run.errors;
    const std::vector<uint8_t> copy = kvtest::ReadFileBytes(dest + "/Fat_0001/STICK/TARGET.BIN");
    // Six clusters of 512 bytes: the 3000 bytes and the slack of the last cluster.
    const size_t chain = (3000 + kClusterBytes - 1) / kClusterBytes * kClusterBytes;
    EXPECT_EQ(copy.size(), std::min<size_t>(chain, c.size));
    ASSERT_GE(copy.size(), target.size());
    EXPECT_TRUE(std::equal(target.begin(), target.end(), copy.begin()));
    EXPECT_TRUE(kvtest::ReadFileBytes(dest + "/Fat_0001/STICK/AFTER.BIN") == after);
}

INSTANTIATE_TEST_SUITE_P(Sizes, FATSizePastChainTest,
                         ::testing::Values(SizeCase{"OneClusterMore", 3000 + kClusterBytes},
                                           SizeCase{"TenTimes", 30000}, SizeCase{"AFewMegabytes", 5u << 20},
                                           SizeCase{"PastTheVolume", 0xFFFFFFF0u}),
                         [](const ::testing::TestParamInfo<SizeCase>& info) {
                             return std::string(info.param.name);
                         });
