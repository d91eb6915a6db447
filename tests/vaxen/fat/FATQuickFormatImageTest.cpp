// A FAT32 stick of 400 files in 8 folders (mkfs.vfat and mtools), formatted again with mkfs.vfat:
// the deep scan finds the folders from their first clusters and links their later clusters, whose
// chains the new table no longer holds, where the volume shows which folder asked for them. Every
// file comes back byte for byte; none lands in another folder's place. Written folder after folder
// (as a copy does) every file is in its own folder; written in turns, a later cluster that either
// folder may have asked for stays with the lost files. A subfolder named only in a later cluster of its
// folder keeps that name, once, with its files. Files copied into one folder at once come back in it
// with their whole names. A deleted folder's later clusters are linked the same way.
#include <gtest/gtest.h>

#include <filesystem>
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
    // The root's entries spill into a second cluster, which mkfs.vfat leaves as it was: it holds
    // the short entry of the last folder, whose long name began in the cleared first cluster.
    bool rootSpills;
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
    if (c.rootSpills) {
        // That folder takes the short name ("FOLDER~<n>"), not a made-up one.
        for (const auto& [folder, from] : sources) {
            if (!from.count(kFolders - 1)) continue;
            EXPECT_EQ(folder.substr(folder.rfind('/') + 1, 7), "FOLDER~") << folder;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, FATQuickFormatTest,
                         ::testing::Values(FormatCase{"Clusters512", 1, 64, false, true},
                                           FormatCase{"Clusters4K", 8, 300, false, false},
                                           FormatCase{"Clusters512InTurns", 1, 64, true, true}),
                         [](const ::testing::TestParamInfo<FormatCase>& info) {
                             return std::string(info.param.name);
                         });

// A 4 KiB-cluster stick: "Documents" holds enough long-named notes that its folder spans two clusters,
// and "Edited pictures", made after them, is named only in the second one; a camera's ten folders
// of short-named photos come after, so many files are found between the subfolder's own first
// cluster and the later cluster of "Documents" that names it. After mkfs.vfat the deep scan brings
// the subfolder back under its own name, once, inside the folder of the notes, with its pictures.
TEST(FATQuickFormatSubfolderTest, SubfolderNamedInALaterClusterKeepsItsName)
{
    KV_REQUIRE_TOOL("mkfs.vfat");
    KV_REQUIRE_TOOL("mcopy");
    kvtest::TempDir dir;
    const std::string image = dir.File("stick.img");
    ASSERT_TRUE(kvtest::MakeFatImage(image, uint64_t{300} << 20, 32, "STICK", {"-s", "8"}));

    std::map<std::string, std::string> written;  // sha256 -> path on the stick
    uint32_t seed = 7;
    auto makeFile = [&](const std::string& host, const std::string& target, size_t bytes) {
        written[kvtest::Sha256OfBytes(kvtest::MakePatternFile(host, bytes, seed++))] = target;
    };
    ASSERT_TRUE(kvtest::MtoolsMkdir(image, "Documents"));
    for (int i = 0; i < 60; ++i) {
        const std::string name = "meeting notes " + std::to_string(i) + ".txt";
        makeFile(dir.File(name), "Documents/" + name, 300 + (seed * 977) % 6000);
        ASSERT_TRUE(kvtest::MtoolsCopyIn(image, dir.File(name), "Documents/" + name)) << name;
    }
    ASSERT_TRUE(kvtest::MtoolsMkdir(image, "Documents/Edited pictures"));
    for (int i = 0; i < 3; ++i) {
        const std::string name = "edited picture " + std::to_string(i) + ".jpg";
        makeFile(dir.File(name), "Documents/Edited pictures/" + name, 5000 + 111 * i);
        ASSERT_TRUE(kvtest::MtoolsCopyIn(image, dir.File(name), "Documents/Edited pictures/" + name));
    }
    ASSERT_TRUE(kvtest::MtoolsMkdir(image, "DCIM"));
    for (int folder = 0; folder < 10; ++folder) {
        const std::string camera =
            "DCIM/1" + std::to_string(folder / 10) + std::to_string(folder % 10) + "CANON";
        ASSERT_TRUE(kvtest::MtoolsMkdir(image, camera));
        // One mcopy per folder: each folder's 120 entries fit in its first cluster.
        std::vector<std::string> copy = {"mcopy", "-o", "-i", image};
        for (int i = 0; i < 120; ++i) {
            const std::string name = "IMG_" + std::to_string(folder * 1000 + 1000 + i) + ".JPG";
            const std::string host = dir.File("cam/" + std::to_string(folder) + "/" + name);
            std::filesystem::create_directories(std::filesystem::path(host).parent_path());
            makeFile(host, camera + "/" + name, 500 + (seed * 977) % 3000);
            copy.push_back(host);
        }
        copy.push_back("::" + camera + "/");
        const kvtest::CommandResult copied = kvtest::Run(copy);
        ASSERT_EQ(copied.status, 0) << copied.errors;
    }
    const kvtest::CommandResult made = kvtest::Run({"mkfs.vfat", "-F", "32", "-s", "8", image});
    ASSERT_EQ(made.status, 0) << made.errors;

    const std::string dest = dir.File("dest");
    const kvtest::CommandResult run = kvtest::Run({kScanImage, "--deep", image, "--recover", dest});
    ASSERT_EQ(run.status, 0) << run.errors;
    size_t listed = 0;
    for (size_t at = run.output.find("/Edited pictures/\n"); at != std::string::npos;
         at = run.output.find("/Edited pictures/\n", at + 1))
        ++listed;
    EXPECT_EQ(listed, 1u) << "the subfolder is listed once";

    // Recovered folder -> the folders on the stick its files came from.
    std::map<std::string, std::set<std::string>> sources;
    std::set<std::string> seen;
    for (const std::string& path : kvtest::ListTree(dest)) {
        if (path.back() == '/') continue;
        const std::string hash = kvtest::Sha256OfFile(dest + "/" + path);
        ASSERT_TRUE(written.count(hash)) << path << " holds bytes never written";
        seen.insert(hash);
        const std::string& from = written.at(hash);
        sources[path.substr(0, path.rfind('/'))].insert(from.substr(0, from.rfind('/')));
    }
    EXPECT_EQ(seen.size(), written.size());
    std::string pictures;  // the recovered folder of the edited pictures
    for (const auto& [folder, from] : sources) {
        EXPECT_EQ(from.size(), 1u) << folder << " mixes folders";
        if (from.count("Documents/Edited pictures")) pictures = folder;
    }
    ASSERT_FALSE(pictures.empty());
    const size_t slash = pictures.rfind('/');
    EXPECT_EQ(pictures.substr(slash + 1), "Edited pictures");
    // It lies in the folder of the notes.
    ASSERT_TRUE(sources.count(pictures.substr(0, slash))) << pictures;
    EXPECT_EQ(sources.at(pictures.substr(0, slash)), std::set<std::string>{"Documents"});
}

namespace {

struct BulkCase {
    const char* name;
    int clusterSectors;
    uint64_t imageMiB;
    int files;
};

void PrintTo(const BulkCase& c, std::ostream* os)
{
    *os << c.name;
}

class FATQuickFormatBulkCopyTest : public ::testing::TestWithParam<BulkCase> {};

}  // namespace

// A FAT32 stick with a few notes copied one by one into "Notes", then a holiday's photos copied into
// "Photos" with one mcopy: it writes the files first and hands the folder its later clusters after
// them all, one after another, and the long names run across the folder's cluster breaks. After
// mkfs.vfat every photo comes back in one folder under its whole name, byte for byte.
TEST_P(FATQuickFormatBulkCopyTest, FilesCopiedAtOnceStayInTheirFolderWithWholeNames)
{
    KV_REQUIRE_TOOL("mkfs.vfat");
    KV_REQUIRE_TOOL("mcopy");
    const BulkCase& c = GetParam();
    kvtest::TempDir dir;
    const std::string image = dir.File("stick.img");
    const std::string spc = std::to_string(c.clusterSectors);
    ASSERT_TRUE(kvtest::MakeFatImage(image, c.imageMiB << 20, 32, "STICK", {"-s", spc}));

    std::map<std::string, std::string> written;  // sha256 -> path on the stick
    uint32_t seed = 3;
    ASSERT_TRUE(kvtest::MtoolsMkdir(image, "Notes"));
    for (int i = 0; i < 5; ++i) {
        const std::string name = "note " + std::to_string(i) + ".txt";
        written[kvtest::Sha256OfBytes(kvtest::MakePatternFile(dir.File(name), 700 + 300 * i, seed++))] =
            "Notes/" + name;
        ASSERT_TRUE(kvtest::MtoolsCopyIn(image, dir.File(name), "Notes/" + name)) << name;
    }
    ASSERT_TRUE(kvtest::MtoolsMkdir(image, "Photos"));
    std::vector<std::string> copy = {"mcopy", "-o", "-i", image};
    std::filesystem::create_directories(dir.File("photos"));
    for (int i = 0; i < c.files; ++i) {
        const std::string name = "holiday photo " + std::to_string(i) + ".jpg";
        const std::string host = dir.File("photos/" + name);
        const size_t bytes = 300 + (seed * 977) % 6000;
        written[kvtest::Sha256OfBytes(kvtest::MakePatternFile(host, bytes, seed++))] = "Photos/" + name;
        copy.push_back(host);
    }
    copy.push_back("::Photos/");
    const kvtest::CommandResult copied = kvtest::Run(copy);
    ASSERT_EQ(copied.status, 0) << copied.errors;
    const kvtest::CommandResult made = kvtest::Run({"mkfs.vfat", "-F", "32", "-s", spc, image});
    ASSERT_EQ(made.status, 0) << made.errors;

    const std::string dest = dir.File("dest");
    const kvtest::CommandResult run = kvtest::Run({kScanImage, "--deep", image, "--recover", dest});
    ASSERT_EQ(run.status, 0) << run.errors;
    // Recovered folder -> the folders on the stick its files came from.
    std::map<std::string, std::set<std::string>> sources;
    std::set<std::string> seen;
    for (const std::string& path : kvtest::ListTree(dest)) {
        if (path.back() == '/') continue;
        const std::string hash = kvtest::Sha256OfFile(dest + "/" + path);
        ASSERT_TRUE(written.count(hash)) << path << " holds bytes never written";
        seen.insert(hash);
        const std::string& from = written.at(hash);
        EXPECT_EQ(path.substr(path.rfind('/') + 1), from.substr(from.rfind('/') + 1)) << "the whole name";
        EXPECT_EQ(path.find("Other lost files"), std::string::npos) << path;
        sources[path.substr(0, path.rfind('/'))].insert(from.substr(0, from.rfind('/')));
    }
    EXPECT_EQ(seen.size(), written.size());
    EXPECT_EQ(sources.size(), 2u);
    for (const auto& [folder, from] : sources) EXPECT_EQ(from.size(), 1u) << folder << " mixes folders";
}

INSTANTIATE_TEST_SUITE_P(Formats, FATQuickFormatBulkCopyTest,
                         ::testing::Values(BulkCase{"Clusters512", 1, 64, 150},
                                           BulkCase{"Clusters4K", 8, 300, 400}),
                         [](const ::testing::TestParamInfo<BulkCase>& info) {
                             return std::string(info.param.name);
                         });

namespace {

class FATDeletedFolderTest : public ::testing::TestWithParam<bool> {};

}  // namespace

// A deleted folder of 20 dot files (long names: four clusters of 512 bytes), written one by one or
// copied at once, beside a live folder: its table entries are cleared, and the deep scan links its
// later clusters as after a format. Every file comes back, deleted, in one folder.
TEST_P(FATDeletedFolderTest, TheDeepScanJoinsTheDeletedFoldersLaterClusters)
{
    KV_REQUIRE_TOOL("mkfs.vfat");
    KV_REQUIRE_TOOL("mcopy");
    const bool atOnce = GetParam();
    kvtest::TempDir dir;
    const std::string image = dir.File("stick.img");
    ASSERT_TRUE(kvtest::MakeFatImage(image, 34ULL << 20, 32, "STICK", {"-s", "1"}));
    ASSERT_TRUE(kvtest::MtoolsMkdir(image, "keep"));
    ASSERT_TRUE(kvtest::MtoolsMkdir(image, "gone"));
    std::set<std::string> written;
    std::filesystem::create_directories(dir.File("src"));
    std::vector<std::string> copy = {"mcopy", "-i", image};
    for (int i = 1; i <= 20; ++i) {
        const std::string name = ".dotfile-number-" + std::to_string(i);
        const std::string host = dir.File("src/" + name);
        written.insert(kvtest::Sha256OfBytes(kvtest::MakePatternFile(host, 700 + 13 * i, 100 + i)));
        if (atOnce) {
            copy.push_back(host);
        } else {
            ASSERT_TRUE(kvtest::MtoolsCopyIn(image, host, "gone/" + name)) << name;
        }
    }
    if (atOnce) {
        copy.push_back("::gone/");
        ASSERT_EQ(kvtest::Run(copy).status, 0);
    }
    kvtest::MakePatternFile(dir.File("live.bin"), 5000, 7);
    ASSERT_TRUE(kvtest::MtoolsCopyIn(image, dir.File("live.bin"), "keep/live.bin"));
    ASSERT_TRUE(kvtest::MtoolsDeleteTree(image, "gone"));

    const std::string dest = dir.File("dest");
    const kvtest::CommandResult run = kvtest::Run({kScanImage, "--deep", image, "--recover", dest});
    ASSERT_EQ(run.status, 0) << run.errors;
    std::set<std::string> folders, seen;
    for (const std::string& path : kvtest::ListTree(dest)) {
        if (path.back() == '/') continue;
        const std::string hash = kvtest::Sha256OfFile(dest + "/" + path);
        if (!written.count(hash)) continue;
        seen.insert(hash);
        EXPECT_EQ(path.find("Other lost files"), std::string::npos) << path;
        folders.insert(path.substr(0, path.rfind('/')));
    }
    EXPECT_EQ(seen.size(), written.size());
    EXPECT_EQ(folders.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Writes, FATDeletedFolderTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "CopiedAtOnce" : "OneByOne");
                         });

// A folder made, then seven files, its subfolder (with its files) and thirteen more files copied
// into it with one "mcopy -s" (512-byte clusters): the seven fill the folder's first cluster, and
// mcopy writes all the files and the subfolder first and hands the folder its later clusters after
// them. After mkfs.vfat every file comes back in its own folder, none among the lost files: the
// subfolder's cluster, handed out between the folder's files and its later clusters, belongs below
// the folder and does not keep them apart. With twelve files in the subfolder it fills its own first
// cluster too, and its later cluster lies after its files, before the folder's: the folder, waiting
// for its subfolder to be written, does not keep that cluster from its subfolder either.
TEST(FATQuickFormatTreeCopyTest, AFolderCopiedWithItsSubfolderKeepsItsLaterClusters)
{
    KV_REQUIRE_TOOL("mkfs.vfat");
    KV_REQUIRE_TOOL("mcopy");
    KV_REQUIRE_TOOL("mmd");
    for (const int crops : {3, 12}) {
        SCOPED_TRACE(std::to_string(crops) + " files in the subfolder");
        kvtest::TempDir dir;
        const std::string image = dir.File("stick.img");
        ASSERT_TRUE(kvtest::MakeFatImage(image, 40ULL << 20, 32, "STICK", {"-s", "1"}));
        ASSERT_TRUE(kvtest::MtoolsMkdir(image, "Album"));
        std::map<std::string, std::string> written;  // sha256 -> path on the stick
        std::filesystem::create_directories(dir.File("Album/Edited"));
        std::vector<std::string> copy = {"mcopy", "-s", "-i", image};
        uint32_t seed = 11;
        for (int i = 1; i <= 20; ++i) {
            const std::string path = "Album/picture_" + std::to_string(i) + ".jpg";
            written[kvtest::Sha256OfBytes(kvtest::MakePatternFile(dir.File(path), 700 + 50 * i, seed++))] =
                path;
            copy.push_back(dir.File(path));
            if (i == 7) copy.push_back(dir.File("Album/Edited"));
        }
        for (int i = 1; i <= crops; ++i) {
            const std::string path = "Album/Edited/crop " + std::to_string(i) + ".jpg";
            written[kvtest::Sha256OfBytes(kvtest::MakePatternFile(dir.File(path), 5000, seed++))] = path;
        }
        copy.push_back("::Album/");
        const kvtest::CommandResult copied = kvtest::Run(copy);
        ASSERT_EQ(copied.status, 0) << copied.errors;
        const kvtest::CommandResult made = kvtest::Run({"mkfs.vfat", "-F", "32", "-s", "1", image});
        ASSERT_EQ(made.status, 0) << made.errors;

        const std::string dest = dir.File("dest");
        const kvtest::CommandResult run = kvtest::Run({kScanImage, "--deep", image, "--recover", dest});
        ASSERT_EQ(run.status, 0) << run.errors;
        std::map<std::string, std::set<std::string>> sources;  // recovered folder -> folders on the stick
        std::set<std::string> seen;
        for (const std::string& path : kvtest::ListTree(dest)) {
            if (path.back() == '/') continue;
            const std::string hash = kvtest::Sha256OfFile(dest + "/" + path);
            ASSERT_TRUE(written.count(hash)) << path << " holds bytes never written";
            seen.insert(hash);
            const std::string& from = written.at(hash);
            EXPECT_EQ(path.find("Other lost files"), std::string::npos) << path;
            sources[path.substr(0, path.rfind('/'))].insert(from.substr(0, from.rfind('/')));
        }
        EXPECT_EQ(seen.size(), written.size());
        EXPECT_EQ(sources.size(), 2u);
        for (const auto& [folder, from] : sources) EXPECT_EQ(from.size(), 1u) << folder << " mixes folders";
    }
}
