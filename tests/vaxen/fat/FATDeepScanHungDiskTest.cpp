// A deep scan of a FAT32 stick that stops answering part-way: every read past a place hangs (longer
// than the run). The scan read the volume's tables and folders before that place while the stick still
// answered, so it lists every folder and file whose entries lie there as a scan of the healthy stick
// does, although each read of the stick after the pass is given up at once.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "support/TestSupport.h"

namespace {

constexpr uint64_t kPlace = (uint64_t{24} << 20) / 512;  // the first sector whose read hangs
constexpr uint64_t kSectors = (uint64_t{64} << 20) / 512;

std::set<std::string> Listing(const std::vector<std::string>& args, kvtest::CommandResult* run)
{
    std::set<std::string> lines;
    *run = kvtest::RunScanImage(args, [&lines](const std::string& line) {
        kvtest::ListedEntry entry;
        if (kvtest::ParseListedEntry(line, &entry)) lines.insert(line);
    });
    return lines;
}

TEST(FATDeepScanHungDisk, ListsTheFoldersAndFilesReadBeforeThePlaceExactly)
{
    KV_REQUIRE_TOOL("mkfs.vfat");
    KV_REQUIRE_TOOL("mcopy");
    kvtest::TempDir dir;
    const std::string image = dir.File("stick.img");
    // Allocated in order: folders, then the early files, then a filler reaching past the place, then a
    // folder and its file that lie past it; then one early file is deleted (its clusters stay free).
    ASSERT_TRUE(kvtest::MakeFatImage(image, kSectors * 512, 32, "STICK"));
    for (const char* folder : {"/DCIM", "/DOCS", "/DCIM/TRIP"})
        ASSERT_TRUE(kvtest::MtoolsMkdir(image, folder));
    const char* early[] = {"/DCIM/a.txt", "/DCIM/TRIP/b.txt", "/DOCS/c.txt", "/d.txt", "/DOCS/gone.txt"};
    for (int i = 0; i < 5; ++i) {
        kvtest::MakePatternFile(dir.File("early"), 20000 + 5000 * i, i + 11);
        ASSERT_TRUE(kvtest::MtoolsCopyIn(image, dir.File("early"), early[i]));
    }
    kvtest::MakePatternFile(dir.File("filler"), 26u << 20, 3);
    ASSERT_TRUE(kvtest::MtoolsCopyIn(image, dir.File("filler"), "/filler.bin"));
    ASSERT_TRUE(kvtest::MtoolsMkdir(image, "/DOCS/LATE"));
    kvtest::MakePatternFile(dir.File("late"), 30000, 9);
    ASSERT_TRUE(kvtest::MtoolsCopyIn(image, dir.File("late"), "/DOCS/LATE/e.txt"));
    ASSERT_TRUE(kvtest::MtoolsDelete(image, "/DOCS/gone.txt"));

    kvtest::CommandResult healthyRun, hungRun;
    const std::set<std::string> healthy = Listing({"--deep", image}, &healthyRun);
    ASSERT_EQ(healthyRun.status, 0) << healthyRun.errors;
    const std::set<std::string> hung =
        Listing({"--deep", "--read-timeout", "300", "--silence-window", "1000", "--stall-sectors",
                 std::to_string(kPlace) + "-" + std::to_string(kSectors - 1) + ":60000", image},
                &hungRun);
    EXPECT_EQ(hungRun.status, 4) << hungRun.errors;
    ASSERT_NE(hungRun.errors.find("the device stopped answering"), std::string::npos) << hungRun.errors;

    // Every line of the healthy listing but those of the folder past the place, as it was.
    size_t expected = 0;
    for (const std::string& line : healthy) {
        if (line.find("/DOCS/LATE/") != std::string::npos) continue;
        ++expected;
        EXPECT_EQ(hung.count(line), 1u) << line;
    }
    // Three folders, five live files and the deleted one.
    EXPECT_EQ(expected, 9u);
    for (const std::string& line : hung)
        EXPECT_EQ(healthy.count(line), 1u) << "not in the healthy listing: " << line;
}

}  // namespace
