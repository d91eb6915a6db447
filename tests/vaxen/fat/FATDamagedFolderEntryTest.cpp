// Damaged folder entries on FAT32 volumes made by mkfs.vfat and filled by mtools.
// A folder of three live files beside a deleted one, then the folder's "." or ".." entry damaged (one byte of
// its name), as bit rot leaves it. The folder still holds its files: quick and deep scans list them in it,
// every file comes back byte for byte, and one more fault in the folder (a live file's first cluster moved
// onto the deleted file's free cluster) costs that file only, which is then not passed as whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "base/ByteOrder.h"
#include "support/TestSupport.h"

namespace {

struct DotCase {
    const char* name;
    size_t at;       // byte of the folder's first cluster that is changed
    bool moveStart;  // also move C.BIN's first cluster onto D.BIN's
};

void PrintTo(const DotCase& c, std::ostream* os)
{
    *os << c.name;
}

class FATDamagedDotEntryTest : public ::testing::TestWithParam<DotCase> {};

}  // namespace

TEST_P(FATDamagedDotEntryTest, TheFolderKeepsItsFiles)
{
    KV_REQUIRE_TOOL("mkfs.vfat");
    KV_REQUIRE_TOOL("mcopy");
    const DotCase& c = GetParam();
    kvtest::TempDir dir;
    const std::string image = dir.File("fat32.img");
    ASSERT_TRUE(kvtest::MakeFatImage(image, 34ULL << 20, 32, "STICK", {"-s", "1"}));
    ASSERT_TRUE(kvtest::MtoolsMkdir(image, "DATA"));
    std::map<std::string, std::vector<uint8_t>> files;
    const std::map<std::string, size_t> sizes = {
        {"A.BIN", 3000}, {"B.BIN", 20000}, {"D.BIN", 1500}, {"C.BIN", 948}};
    uint32_t seed = 1;
    for (const auto& [name, size] : sizes) {
        files[name] = kvtest::MakePatternFile(dir.File(name), size, seed++);
        ASSERT_TRUE(kvtest::MtoolsCopyIn(image, dir.File(name), "DATA/" + name));
    }
    ASSERT_TRUE(kvtest::MtoolsDelete(image, "DATA/D.BIN"));

    std::vector<uint8_t> bytes = kvtest::ReadFileBytes(image);
    // The folder's first cluster: a sector that starts with its "." entry.
    const std::string dot = ".          \x10";
    size_t folder = 0;
    for (size_t at = 0; at + 512 <= bytes.size() && folder == 0; at += 512) {
        if (std::equal(dot.begin(), dot.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at))) folder = at;
    }
    ASSERT_NE(folder, 0u);
    bytes[folder + c.at] = 0xAE;
    if (c.moveStart) {
        auto entryOf = [&](const std::string& name) {
            const std::vector<uint8_t> key(name.begin(), name.end());
            const auto e = std::search(bytes.begin() + static_cast<std::ptrdiff_t>(folder),
                                       bytes.begin() + static_cast<std::ptrdiff_t>(folder + 512), key.begin(),
                                       key.end());
            return static_cast<size_t>(e - bytes.begin());
        };
        const size_t from = entryOf(std::string("\xE5") + "       BIN");  // D.BIN, deleted
        const size_t to = entryOf("C       BIN");
        ASSERT_LT(from, folder + 512);
        ASSERT_LT(to, folder + 512);
        StoreLE16(&bytes[to + 26], LoadLE16(&bytes[from + 26]));
        StoreLE16(&bytes[to + 20], LoadLE16(&bytes[from + 20]));
    }
    ASSERT_TRUE(kvtest::WriteFileBytes(image, bytes));

    for (const bool deep : {false, true}) {
        SCOPED_TRACE(deep ? "deep scan" : "quick scan");
        const std::string dest = dir.File(deep ? "deep" : "quick");
        std::set<std::string> listed;
        std::vector<std::string> args{image, "--recover", dest};
        if (deep) args.insert(args.begin(), "--deep");
        const kvtest::CommandResult run = kvtest::RunScanImage(args, [&](const std::string& line) {
            kvtest::ListedEntry e;
            if (kvtest::ParseListedEntry(line, &e)) listed.insert(e.path);
        });
        const std::string prefix = deep ? "FAT32@0/DATA/" : "DATA/";
        for (const char* name : {"A.BIN", "B.BIN", "C.BIN"})
            EXPECT_TRUE(listed.count(prefix + name)) << name << "\n" << run.output;
        const bool cMarked = run.errors.find("C.BIN not recovered whole") != std::string::npos;
        EXPECT_EQ(cMarked, c.moveStart) << run.errors;
        EXPECT_EQ(run.status, c.moveStart ? 3 : 0) << run.errors;
        for (const char* name : {"A.BIN", "B.BIN", "C.BIN"}) {
            if (std::string(name) == "C.BIN" && c.moveStart) continue;
            EXPECT_TRUE(kvtest::ReadFileBytes(dest + "/Fat_0001/STICK/DATA/" + name) == files[name]) << name;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Entries, FATDamagedDotEntryTest,
                         ::testing::Values(DotCase{"DotNameDamaged", 4, false},
                                           DotCase{"DotDotNameDamaged", 32 + 5, false},
                                           DotCase{"DotNameDamagedAndAFileMovedOntoAFreeCluster", 4, true}),
                         [](const ::testing::TestParamInfo<DotCase>& info) {
                             return std::string(info.param.name);
                         });

// A deleted file's entry whose first cluster a live file holds now (the cluster was taken after the
// delete, or the entry's cluster number is damaged): what lies there is the live file's. The deleted
// file is listed, and its copy is said to be not whole; the live file comes back whole. Before the
// cluster number changes, the deleted file comes back whole.
TEST(FATDeletedEntryTest, AFirstClusterALiveFileHoldsIsNotPassedAsWhole)
{
    KV_REQUIRE_TOOL("mkfs.vfat");
    KV_REQUIRE_TOOL("mcopy");
    kvtest::TempDir dir;
    const std::string image = dir.File("fat32.img");
    ASSERT_TRUE(kvtest::MakeFatImage(image, 34ULL << 20, 32, "STICK", {"-s", "1"}));
    ASSERT_TRUE(kvtest::MtoolsMkdir(image, "SUB"));
    const std::vector<uint8_t> gone = kvtest::MakePatternFile(dir.File("D.BIN"), 3000, 7);
    const std::vector<uint8_t> live = kvtest::MakePatternFile(dir.File("E.BIN"), 5000, 8);
    ASSERT_TRUE(kvtest::MtoolsCopyIn(image, dir.File("D.BIN"), "SUB/D.BIN"));
    ASSERT_TRUE(kvtest::MtoolsDelete(image, "SUB/D.BIN"));
    ASSERT_TRUE(kvtest::MtoolsCopyIn(image, dir.File("E.BIN"), "E.BIN"));
    std::vector<uint8_t> bytes = kvtest::ReadFileBytes(image);
    auto entryOf = [&](const std::string& name) {
        const std::vector<uint8_t> key(name.begin(), name.end());
        return static_cast<size_t>(std::search(bytes.begin(), bytes.end(), key.begin(), key.end()) -
                                   bytes.begin());
    };
    const size_t deleted = entryOf(std::string("\xE5") + "       BIN"), taker = entryOf("E       BIN");
    ASSERT_LT(deleted, bytes.size());
    ASSERT_LT(taker, bytes.size());

    for (const bool taken : {false, true}) {
        SCOPED_TRACE(taken ? "its first cluster held by E.BIN" : "as deleted");
        if (taken) {
            StoreLE16(&bytes[deleted + 26], LoadLE16(&bytes[taker + 26]));
            StoreLE16(&bytes[deleted + 20], LoadLE16(&bytes[taker + 20]));
            ASSERT_TRUE(kvtest::WriteFileBytes(image, bytes));
        }
        for (const bool deep : {false, true}) {
            SCOPED_TRACE(deep ? "deep scan" : "quick scan");
            const std::string dest = dir.File(std::string(taken ? "taken-" : "") + (deep ? "deep" : "quick"));
            std::vector<std::string> args{image, "--recover", dest};
            if (deep) args.insert(args.begin(), "--deep");
            const kvtest::CommandResult run = kvtest::RunScanImage(args, [](const std::string&) {});
            EXPECT_EQ(run.status, taken ? 3 : 0) << run.output << run.errors;
            EXPECT_EQ(run.errors.find("_.BIN not recovered whole") != std::string::npos, taken) << run.errors;
            EXPECT_TRUE(kvtest::ReadFileBytes(dest + "/Fat_0001/STICK/E.BIN") == live);
            const std::vector<uint8_t> copy = kvtest::ReadFileBytes(dest + "/Fat_0001/STICK/SUB/_.BIN");
            if (!taken) {
                EXPECT_TRUE(copy == gone);
            }
        }
    }
}
