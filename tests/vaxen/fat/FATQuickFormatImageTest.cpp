// A FAT32 stick of 400 files in 8 folders (mkfs.vfat and mtools), formatted again with mkfs.vfat:
// the deep scan finds the folders from their first clusters and links their later clusters, whose
// chains the new table no longer holds, where the volume shows which folder asked for them. Every
// file comes back byte for byte; none lands in another folder's place. Written folder after folder
// (as a copy does) every file is in its own folder; written in turns, a later cluster that either
// folder may have asked for stays with the lost files.
#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace {

const std::string kScanImage = std::string(KV_BINARY_DIR) + "/tests/tools/scan-image";
constexpr int kFolders = 8;
constexpr int kFilesPerFolder = 50;

struct FormatCase {
    const char* name;
    int clusterSectors;
    uint64_t imageMiB;
    bool inTurns;  // the files are written to two folders at a time, one to each in turn
};

void PrintTo(const FormatCase& c, std::ostream* os)
{
    *os << c.name;
}

class FATQuickFormatTest : public ::testing::TestWithParam<FormatCase> {};

}  // namespace

TEST_P(FATQuickFormatTest, FilesComeBackInTheirOwnFolders)
{
    KV_REQUIRE_TOOL("mkfs.vfat");
    KV_REQUIRE_TOOL("mcopy");
    const FormatCase& c = GetParam();
    kvtest::TempDir dir;
    const std::string image = dir.File("stick.img");
    const std::vector<std::string> format = {"-s", std::to_string(c.clusterSectors)};
    ASSERT_TRUE(kvtest::MakeFatImage(image, c.imageMiB << 20, 32, "STICK", format));

    std::map<std::string, int> folderOf;  // sha256 -> folder written to
    uint32_t seed = 1;
    auto put = [&](int folder, int file) {
        const std::string host = dir.File("host");
        const size_t bytes = 300 + (seed * 977) % 6000;
        folderOf[kvtest::Sha256OfBytes(kvtest::MakePatternFile(host, bytes, seed++))] = folder;
        const std::string path =
            "Folder " + std::to_string(folder) + "/file number " + std::to_string(file) + ".bin";
        ASSERT_TRUE(kvtest::MtoolsCopyIn(image, host, path)) << path;
    };
    for (int folder = 0; folder < kFolders; ++folder)
        ASSERT_TRUE(kvtest::MtoolsMkdir(image, "Folder " + std::to_string(folder)));
    if (c.inTurns) {
        for (int pair = 0; pair < kFolders; pair += 2)
            for (int file = 0; file < kFilesPerFolder; ++file)
                for (int folder = pair; folder < pair + 2; ++folder) put(folder, file);
    } else {
        for (int folder = 0; folder < kFolders; ++folder)
            for (int file = 0; file < kFilesPerFolder; ++file) put(folder, file);
    }
    ASSERT_EQ(folderOf.size(), size_t{kFolders * kFilesPerFolder});
    const kvtest::CommandResult made = kvtest::Run({"mkfs.vfat", "-F", "32", "-s", format[1], image});
    ASSERT_EQ(made.status, 0) << made.errors;

    const std::string dest = dir.File("dest");
    const kvtest::CommandResult run = kvtest::Run({kScanImage, "--deep", image, "--recover", dest});
    ASSERT_EQ(run.status, 0) << run.errors;
    // Recovered folder -> the folders its files were written to; and the files left lost.
    std::map<std::string, std::set<int>> sources;
    std::set<std::string> seen;
    size_t lost = 0;
    for (const std::string& path : kvtest::ListTree(dest)) {
        if (path.back() == '/') continue;
        const std::string hash = kvtest::Sha256OfFile(dest + "/" + path);
        ASSERT_TRUE(folderOf.count(hash)) << path << " holds bytes never written";
        seen.insert(hash);
        const std::string folder = path.substr(0, path.rfind('/'));
        if (folder.find("Other lost files") != std::string::npos) {
            ++lost;
        } else {
            sources[folder].insert(folderOf.at(hash));
        }
    }
    EXPECT_EQ(seen.size(), folderOf.size());
    for (const auto& [folder, from] : sources) EXPECT_EQ(from.size(), 1u) << folder << " mixes folders";
    if (!c.inTurns) {
        EXPECT_EQ(lost, 0u);
        EXPECT_EQ(sources.size(), size_t{kFolders});
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, FATQuickFormatTest,
                         ::testing::Values(FormatCase{"Clusters512", 1, 64, false},
                                           FormatCase{"Clusters4K", 8, 300, false},
                                           FormatCase{"Clusters512InTurns", 1, 64, true}),
                         [](const ::testing::TestParamInfo<FormatCase>& info) {
                             return std::string(info.param.name);
                         });
