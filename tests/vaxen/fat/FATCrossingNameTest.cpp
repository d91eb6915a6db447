// A folder of files with long names (three pieces and a short entry each: four to a 512-byte
// cluster, so that some names begin at the end of one cluster and end in the next) is written with
// mtools and deleted: the table no longer chains its clusters. Written alone, the deep scan links
// its later clusters to it, and a deleted name that crosses into one is read whole. Written in turns
// with another folder, the later clusters stay with the lost files, and a name whose first pieces
// lie in a cluster not linked is listed under its short name, as sleuthkit lists it, never as the
// part of its long name the later cluster holds. Every file comes back byte for byte. The same for
// a live folder whose middle cluster cannot be read: a name that ends after it keeps its short name.
#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace {

struct CrossingCase {
    const char* name;
    bool inTurns;  // a file of another folder is written after each
};

void PrintTo(const CrossingCase& c, std::ostream* os)
{
    *os << c.name;
}

class FATCrossingNameTest : public ::testing::TestWithParam<CrossingCase> {};

std::string BaseName(const std::string& path)
{
    return path.substr(path.rfind('/') + 1);
}

}  // namespace

TEST_P(FATCrossingNameTest, ADeletedLongNameAcrossAClusterIsWholeOrShort)
{
    KV_REQUIRE_TOOL("mkfs.vfat");
    KV_REQUIRE_TOOL("mcopy");
    KV_REQUIRE_TOOL("fls");
    const CrossingCase& c = GetParam();
    kvtest::TempDir dir;
    const std::string image = dir.File("stick.img");
    ASSERT_TRUE(kvtest::MakeFatImage(image, 8ULL << 20, 16, "STICK", {"-s", "1"}));
    ASSERT_TRUE(kvtest::MtoolsMkdir(image, "keep"));
    ASSERT_TRUE(kvtest::MtoolsMkdir(image, "gone"));
    std::map<std::string, int> written;  // sha256 -> the number in the file's name
    for (int i = 1; i <= 9; ++i) {
        const std::string name = "A rather long file name number " + std::to_string(i) + ".txt";
        const std::string host = dir.File("src" + std::to_string(i));
        written[kvtest::Sha256OfBytes(kvtest::MakePatternFile(host, 1000 + 37 * i, 200 + i))] = i;
        ASSERT_TRUE(kvtest::MtoolsCopyIn(image, host, "gone/" + name)) << name;
        if (c.inTurns || i == 9) {
            const std::string other = dir.File("keep" + std::to_string(i));
            kvtest::MakePatternFile(other, 700 + i, 300 + i);
            ASSERT_TRUE(kvtest::MtoolsCopyIn(image, other, "keep/k" + std::to_string(i) + ".txt"));
        }
    }
    ASSERT_TRUE(kvtest::MtoolsDeleteTree(image, "gone"));
    // sleuthkit's names of the deleted files: whole in the folder's first cluster, short (first
    // letter lost) for the orphans past it.
    std::map<std::string, std::string> flsNames;  // the short name's number ("4") -> name
    std::istringstream fls(kvtest::RunOrFail({"fls", "-r", "-p", image}));
    for (std::string line; std::getline(fls, line);) {
        if (line.find(" * ") == std::string::npos) continue;
        const std::string name = BaseName(line.substr(line.find('\t') + 1));
        if (name.rfind("_RATHE~", 0) == 0) flsNames[name.substr(7, name.find('.') - 7)] = name;
    }
    EXPECT_FALSE(flsNames.empty());

    const std::string dest = dir.File("dest");
    const kvtest::CommandResult run = kvtest::Run(
        {std::string(KV_BINARY_DIR) + "/tests/tools/scan-image", "--deep", image, "--recover", dest});
    ASSERT_EQ(run.status, 0) << run.errors;
    std::set<std::string> seen, folders;
    int shortNames = 0;
    for (const std::string& path : kvtest::ListTree(dest)) {
        if (path.back() == '/') continue;
        auto file = written.find(kvtest::Sha256OfFile(dest + "/" + path));
        if (file == written.end()) continue;
        seen.insert(file->first);
        folders.insert(path.substr(0, path.rfind('/')));
        const std::string name = BaseName(path);
        const std::string number = std::to_string(file->second);
        const std::string whole = "A rather long file name number " + number + ".txt";
        // Whole, or the short name sleuthkit gives it; never a part of the long name.
        if (name == whole) continue;
        EXPECT_TRUE(flsNames.count(number) && name == flsNames[number]) << path << "\n" << run.output;
        ++shortNames;
    }
    EXPECT_EQ(seen.size(), written.size()) << run.output;
    if (c.inTurns) {
        // The names that cross a cluster boundary (the 4th and 8th) lose their first pieces.
        EXPECT_EQ(shortNames, 2) << run.output;
    } else {
        EXPECT_EQ(shortNames, 0) << run.output;
        EXPECT_EQ(folders.size(), 1u) << run.output;
    }
}

INSTANTIATE_TEST_SUITE_P(Folders, FATCrossingNameTest,
                         ::testing::Values(CrossingCase{"WrittenAlone", false},
                                           CrossingCase{"WrittenInTurns", true}),
                         [](const ::testing::TestParamInfo<CrossingCase>& info) {
                             return std::string(info.param.name);
                         });

namespace {

class FATUnreadableFolderClusterTest : public ::testing::TestWithParam<bool> {};

}  // namespace

TEST_P(FATUnreadableFolderClusterTest, ANameEndingPastTheUnreadClusterKeepsItsShortName)
{
    KV_REQUIRE_TOOL("mkfs.vfat");
    KV_REQUIRE_TOOL("mcopy");
    KV_REQUIRE_TOOL("istat");
    const bool deleted = GetParam();
    kvtest::TempDir dir;
    const std::string image = dir.File("stick.img");
    ASSERT_TRUE(kvtest::MakeFatImage(image, 8ULL << 20, 16, "STICK", {"-s", "1"}));
    ASSERT_TRUE(kvtest::MtoolsMkdir(image, "dir"));
    for (int i = 1; i <= 9; ++i) {
        const std::string host = dir.File("src" + std::to_string(i));
        kvtest::MakePatternFile(host, 1000 + 37 * i, 400 + i);
        ASSERT_TRUE(kvtest::MtoolsCopyIn(image, host,
                                         "dir/A rather long file name number " + std::to_string(i) + ".txt"));
    }
    // The 8th name begins at the end of the folder's second cluster and ends in its third.
    if (deleted) {
        ASSERT_TRUE(kvtest::MtoolsDelete(image, "dir/A rather long file name number 8.txt"));
    }
    std::string folderInode;
    for (const kvtest::FlsEntry& e : kvtest::FlsListing(image)) {
        if (e.path == "dir") folderInode = e.inode;
    }
    ASSERT_FALSE(folderInode.empty());
    std::istringstream sectors(kvtest::RunOrFail({"istat", image, folderInode}));
    std::vector<std::string> clusters;
    for (std::string line, word; std::getline(sectors, line);) {
        if (line.rfind("Sectors:", 0) != 0) continue;
        std::getline(sectors, line);
        std::istringstream words(line);
        while (words >> word) clusters.push_back(word);
    }
    ASSERT_EQ(clusters.size(), 3u);
    for (const bool deep : {false, true}) {
        SCOPED_TRACE(deep ? "deep" : "quick");
        std::vector<std::string> args = {"--fail-sectors", clusters[1] + "-" + clusters[1], image};
        if (deep) args.insert(args.begin(), "--deep");
        std::set<std::string> names;
        const kvtest::CommandResult run = kvtest::RunScanImage(args, [&](const std::string& line) {
            kvtest::ListedEntry entry;
            if (kvtest::ParseListedEntry(line, &entry) && entry.path.back() != '/')
                names.insert(BaseName(entry.path));
        });
        EXPECT_NE(run.status, 0);
        EXPECT_EQ(names.count(deleted ? "_RATHE~8.TXT" : "ARATHE~8.TXT"), 1u) << run.output;
        for (const std::string& name : names) {
            EXPECT_TRUE(name.rfind("A rather long file name number ", 0) == 0 ||
                        name.find("RATHE~8.TXT") == 1)
                << name << "\n"
                << run.output;
        }
        for (int i : {1, 2, 3, 9})
            EXPECT_EQ(names.count("A rather long file name number " + std::to_string(i) + ".txt"), 1u) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Names, FATUnreadableFolderClusterTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "Deleted" : "Live");
                         });
