// A camera card's case, small: FAT32 made by mkfs.vfat and written with mtools. A picture is deleted,
// a larger one written into the hole it left and on past the next picture (stored in two pieces), and
// both later pictures deleted. The file system keeps no record of the pieces: the larger picture read
// from its first cluster on holds the next picture's bytes (sleuthkit's icat reads two start-of-image
// markers). Quick and deep scans list it; its copy fails the JPEG walk and is said to be not whole,
// while the deleted picture in one piece comes back exact and unmarked.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/ByteOrder.h"
#include "raw/RawStructureWalk.h"
#include "support/TestSupport.h"

namespace {

// Offsets of FF D8 (start of image) in bytes.
size_t CountImageStarts(const std::string& bytes)
{
    size_t count = 0;
    for (size_t i = 0; i + 1 < bytes.size(); ++i)
        if (static_cast<uint8_t>(bytes[i]) == 0xFF && static_cast<uint8_t>(bytes[i + 1]) == 0xD8) ++count;
    return count;
}

}  // namespace

TEST(FragmentedDeletedFile, APictureReadAcrossAnotherPictureIsNotPassedAsWhole)
{
    KV_REQUIRE_TOOL("mkfs.vfat");
    KV_REQUIRE_TOOL("mcopy");
    KV_REQUIRE_TOOL("convert");
    KV_REQUIRE_TOOL("fls");
    KV_REQUIRE_TOOL("icat");
    kvtest::TempDir dir;
    const std::string image = dir.File("card.img");
    ASSERT_TRUE(kvtest::MakeFatImage(image, 34ULL << 20, 32, "CARD", {"-s", "1"}));
    std::map<std::string, std::vector<uint8_t>> pictures;
    const std::vector<std::pair<std::string, std::string>> made = {
        {"Photo Alpha.jpg", "200x200"}, {"Photo Bravo.jpg", "200x200"}, {"Photo Charlie.jpg", "300x300"}};
    uint32_t seed = 1;
    for (const auto& [name, size] : made) {
        const std::string path = dir.File(name);
        kvtest::RunOrFail(
            {"convert", "-seed", std::to_string(seed++), "-size", size, "plasma:", "-quality", "95", path});
        pictures[name] = kvtest::ReadFileBytes(path);
        ASSERT_GT(pictures[name].size(), 20000u) << name;
    }
    ASSERT_TRUE(kvtest::MtoolsCopyIn(image, dir.File("Photo Alpha.jpg"), "Photo Alpha.jpg"));
    ASSERT_TRUE(kvtest::MtoolsCopyIn(image, dir.File("Photo Bravo.jpg"), "Photo Bravo.jpg"));
    ASSERT_TRUE(kvtest::MtoolsDelete(image, "Photo Alpha.jpg"));
    // The free-cluster hint is left unknown (as many cameras leave it): the next file is written
    // from the first free cluster, into Alpha's hole, and on past Bravo.
    {
        std::vector<uint8_t> bytes = kvtest::ReadFileBytes(image);
        ASSERT_GT(bytes.size(), 1024u);
        ASSERT_EQ(LoadLE32(&bytes[512]), 0x41615252u);  // the FSInfo sector
        StoreLE32(&bytes[512 + 492], 0xFFFFFFFFu);
        ASSERT_TRUE(kvtest::WriteFileBytes(image, bytes));
    }
    ASSERT_TRUE(kvtest::MtoolsCopyIn(image, dir.File("Photo Charlie.jpg"), "Photo Charlie.jpg"));
    ASSERT_TRUE(kvtest::MtoolsDelete(image, "Photo Charlie.jpg"));
    ASSERT_TRUE(kvtest::MtoolsDelete(image, "Photo Bravo.jpg"));

    // The fixture holds the fault: read from its first cluster on, Charlie holds Bravo's start.
    std::map<std::string, std::string> inodes;
    for (const kvtest::FlsEntry& entry : kvtest::FlsListing(image)) inodes[entry.path] = entry.inode;
    ASSERT_TRUE(inodes.count("Photo Charlie.jpg") && inodes.count("Photo Bravo.jpg"));
    const std::string contiguous = kvtest::RunOrFail({"icat", image, inodes.at("Photo Charlie.jpg")});
    ASSERT_EQ(contiguous.size(), pictures["Photo Charlie.jpg"].size());
    ASSERT_GE(CountImageStarts(contiguous), 2u);

    for (const bool deep : {false, true}) {
        SCOPED_TRACE(deep ? "deep scan" : "quick scan");
        const std::string dest = dir.File(deep ? "deep" : "quick");
        std::map<std::string, uint64_t> listed;
        const kvtest::CommandResult run = kvtest::ScanAndRecoverImage(image, dest, deep, &listed);
        EXPECT_EQ(run.status, 3) << run.output << run.errors;
        EXPECT_TRUE(listed.count("Photo Charlie.jpg")) << run.output;
        EXPECT_TRUE(listed.count("Photo Bravo.jpg")) << run.output;
        EXPECT_NE(run.errors.find("Photo Charlie.jpg not recovered whole"), std::string::npos) << run.errors;
        EXPECT_EQ(run.errors.find("Photo Bravo.jpg not recovered whole"), std::string::npos) << run.errors;
        const std::multimap<std::string, std::string> hashes = kvtest::FileHashesByName(dest);
        auto range = hashes.equal_range("Photo Bravo.jpg");
        EXPECT_TRUE(std::any_of(range.first, range.second, [&](const auto& h) {
            return h.second == kvtest::Sha256OfBytes(pictures["Photo Bravo.jpg"]);
        }));
    }
}

// The walk over a copy's bytes, case by case: a whole picture agrees, also with bytes after its end (a
// trailer, a second picture as cameras append one); a picture cut short, or one whose bytes run on into
// another picture from a sector boundary, does not; bytes of no type the carver walks are not walked.
TEST(FragmentedDeletedFile, TheWalkOfACopyTellsAWholePictureFromPieces)
{
    KV_REQUIRE_TOOL("convert");
    kvtest::TempDir dir;
    auto picture = [&](const std::string& name, int seed) {
        const std::string path = dir.File(name);
        kvtest::RunOrFail({"convert", "-seed", std::to_string(seed), "-size", "240x200",
                           "plasma:", "-quality", "95", path});
        return kvtest::ReadFileBytes(path);
    };
    const std::vector<uint8_t> one = picture("one.jpg", 11), two = picture("two.jpg", 12);
    ASSERT_GT(one.size(), 8192u);
    ASSERT_GT(two.size(), 8192u);
    auto cat = [](std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const std::vector<uint8_t> head(one.begin(), one.begin() + 8192);  // 16 sectors of one
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        RawWalkVerdict verdict;
    };
    const Case cases[] = {
        {"a whole picture", one, RawWalkVerdict::kAgrees},
        {"a picture with bytes after its end", cat(one, kvtest::SeededNoise(3000, 4)),
         RawWalkVerdict::kAgrees},
        {"a picture with a second picture after it", cat(one, two), RawWalkVerdict::kAgrees},
        {"a picture cut short", std::vector<uint8_t>(one.begin(), one.end() - 2000),
         RawWalkVerdict::kDisagrees},
        {"a picture's start, then another picture", cat(head, two), RawWalkVerdict::kDisagrees},
        {"bytes of no walked type", kvtest::SeededNoise(20000, 5), RawWalkVerdict::kNoWalk},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.File("copy");
        ASSERT_TRUE(kvtest::WriteFileBytes(path, c.bytes));
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(WalkFileStructure(fd, c.bytes.size()), c.verdict);
        close(fd);
    }
}
