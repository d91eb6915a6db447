// A camera card's case, small: FAT32 made by mkfs.vfat and written with mtools. A picture (or a movie)
// is deleted, a larger one written into the hole it left and on past the next one (stored in two
// pieces), and both later files deleted. The file system keeps no record of the pieces: the larger
// file read from its first cluster on holds the next one's bytes (sleuthkit's icat reads two
// start-of-image markers, or two MP4 file-type boxes). Quick and deep scans list it; its copy fails
// the JPEG walk or the MP4 box walk and is said to be not whole, while the deleted file in one piece
// comes back exact and unmarked.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/ByteOrder.h"
#include "raw/RawStructureWalk.h"
#include "support/TestSupport.h"

namespace {

// How many times marker occurs in bytes.
size_t CountStarts(const std::string& bytes, const std::string& marker)
{
    size_t count = 0;
    for (size_t at = bytes.find(marker); at != std::string::npos; at = bytes.find(marker, at + 1)) ++count;
    return count;
}

// A movie made by ffmpeg, seconds long, of frames that differ with seed (MP4 or AVI after the name's
// ending); its bytes.
std::vector<uint8_t> MakeMovie(const kvtest::TempDir& dir, const std::string& name, int seconds, int seed)
{
    const std::string path = dir.File(name);
    kvtest::RunOrFail({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                       "cellauto=size=160x120:rate=10:seed=" + std::to_string(seed), "-t",
                       std::to_string(seconds), "-c:v", "mpeg4", "-q:v", "2", path});
    return kvtest::ReadFileBytes(path);
}

}  // namespace

TEST(FragmentedDeletedFile, APictureReadAcrossAnotherPictureIsNotPassedAsWhole)
{
    KV_REQUIRE_TOOL("mkfs.vfat");
    KV_REQUIRE_TOOL("mcopy");
    KV_REQUIRE_TOOL("convert");
    KV_REQUIRE_TOOL("ffmpeg");
    KV_REQUIRE_TOOL("fls");
    KV_REQUIRE_TOOL("icat");
    kvtest::TempDir dir;
    // Pictures (a JPEG walk), and movies as a camera writes them (the MP4 box walk): Alpha and Bravo,
    // then Charlie, larger than Alpha, written into Alpha's hole.
    struct Kind {
        const char* name;
        std::string start;  // bytes each file of the kind holds near its start
        std::function<std::vector<uint8_t>(const std::string& name, int seed)> make;
    };
    uint32_t seed = 1;
    const Kind kinds[] = {
        {"pictures", "\xFF\xD8",
         [&](const std::string& name, int size) {
             const std::string path = dir.File(name);
             const std::string side = std::to_string(size) + "x" + std::to_string(size);
             kvtest::RunOrFail({"convert", "-seed", std::to_string(seed++), "-size", side,
                                "plasma:", "-quality", "95", path});
             return kvtest::ReadFileBytes(path);
         }},
        {"movies", "ftyp",
         [&](const std::string& name, int size) {
             return MakeMovie(dir, name, size / 100, static_cast<int>(seed++));
         }},
    };
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.name);
        const std::string ext = kind.start == "ftyp" ? ".mp4" : ".jpg";
        const std::string alpha = "Photo Alpha" + ext, bravo = "Photo Bravo" + ext,
                          charlie = "Photo Charlie" + ext;
        const std::string image = dir.File(std::string(kind.name) + ".img");
        ASSERT_TRUE(kvtest::MakeFatImage(image, 34ULL << 20, 32, "CARD", {"-s", "1"}));
        std::map<std::string, std::vector<uint8_t>> files;
        for (const auto& [name, size] :
             std::vector<std::pair<std::string, int>>{{alpha, 200}, {bravo, 200}, {charlie, 300}}) {
            files[name] = kind.make(name, size);
            ASSERT_GT(files[name].size(), 20000u) << name;
        }
        ASSERT_GT(files[charlie].size(), files[alpha].size());
        ASSERT_TRUE(kvtest::MtoolsCopyIn(image, dir.File(alpha), alpha));
        ASSERT_TRUE(kvtest::MtoolsCopyIn(image, dir.File(bravo), bravo));
        ASSERT_TRUE(kvtest::MtoolsDelete(image, alpha));
        // The free-cluster hint is left unknown (as many cameras leave it): the next file is written
        // from the first free cluster, into Alpha's hole, and on past Bravo.
        {
            std::vector<uint8_t> bytes = kvtest::ReadFileBytes(image);
            ASSERT_GT(bytes.size(), 1024u);
            ASSERT_EQ(LoadLE32(&bytes[512]), 0x41615252u);  // the FSInfo sector
            StoreLE32(&bytes[512 + 492], 0xFFFFFFFFu);
            ASSERT_TRUE(kvtest::WriteFileBytes(image, bytes));
        }
        ASSERT_TRUE(kvtest::MtoolsCopyIn(image, dir.File(charlie), charlie));
        ASSERT_TRUE(kvtest::MtoolsDelete(image, charlie));
        ASSERT_TRUE(kvtest::MtoolsDelete(image, bravo));

        // The fixture holds the fault: read from its first cluster on, Charlie holds Bravo's start.
        std::map<std::string, std::string> inodes;
        for (const kvtest::FlsEntry& entry : kvtest::FlsListing(image)) inodes[entry.path] = entry.inode;
        ASSERT_TRUE(inodes.count(charlie) && inodes.count(bravo));
        const std::string contiguous = kvtest::RunOrFail({"icat", image, inodes.at(charlie)});
        ASSERT_EQ(contiguous.size(), files[charlie].size());
        ASSERT_GE(CountStarts(contiguous, kind.start), 2u);

        for (const bool deep : {false, true}) {
            SCOPED_TRACE(deep ? "deep scan" : "quick scan");
            const std::string dest = dir.File(std::string(kind.name) + (deep ? "-deep" : "-quick"));
            std::map<std::string, uint64_t> listed;
            const kvtest::CommandResult run = kvtest::ScanAndRecoverImage(image, dest, deep, &listed);
            EXPECT_EQ(run.status, 3) << run.output << run.errors;
            EXPECT_TRUE(listed.count(charlie)) << run.output;
            EXPECT_TRUE(listed.count(bravo)) << run.output;
            EXPECT_NE(run.errors.find(charlie + " not recovered whole"), std::string::npos) << run.errors;
            EXPECT_EQ(run.errors.find(bravo + " not recovered whole"), std::string::npos) << run.errors;
            const std::multimap<std::string, std::string> hashes = kvtest::FileHashesByName(dest);
            auto range = hashes.equal_range(bravo);
            EXPECT_TRUE(std::any_of(range.first, range.second, [&](const auto& h) {
                return h.second == kvtest::Sha256OfBytes(files[bravo]);
            }));
        }
    }
}

// The walk over a copy's bytes, case by case: a whole picture or movie agrees, also with bytes after
// its end (a trailer, a second picture as cameras append one); a picture cut short, or a picture or
// movie whose bytes run on into another one from a sector boundary, does not; bytes of no type the
// carver walks are not walked. Each case is walked with the usual blocks and again with blocks of
// 16 sectors, so every file spans many of them (as a movie of gigabytes spans the usual ones): the
// walk holds two blocks at a time, never the file.
TEST(FragmentedDeletedFile, TheWalkOfACopyTellsAWholePictureFromPieces)
{
    KV_REQUIRE_TOOL("convert");
    KV_REQUIRE_TOOL("ffmpeg");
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
    const std::vector<uint8_t> mp4 = MakeMovie(dir, "one.mp4", 2, 1),
                               otherMp4 = MakeMovie(dir, "two.mp4", 2, 2),
                               avi = MakeMovie(dir, "one.avi", 2, 3),
                               otherAvi = MakeMovie(dir, "two.avi", 2, 4);
    for (const auto* movie : {&mp4, &otherMp4, &avi, &otherAvi}) ASSERT_GT(movie->size(), 16384u);
    auto cat = [](std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    auto first = [](const std::vector<uint8_t>& v, size_t n) {
        return std::vector<uint8_t>(v.begin(), v.begin() + n);
    };
    const std::vector<uint8_t> head = first(one, 8192);  // 16 sectors of one
    // An archive of three deflated members, and the same with 2 KiB inside its second member's data
    // written over by another file's text: its records, its directory and its end are all intact.
    KV_REQUIRE_TOOL("python3");
    kvtest::RunOrFail(
        {"python3", "-c",
         "import zipfile, random, sys\n"
         "random.seed(7)\n"
         "words = [''.join(random.choice('abcdefghij') for _ in range(6)) for _ in range(3000)]\n"
         "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
         "    for k in range(3):\n"
         "        z.writestr('part%d.txt' % k, ' '.join(random.choice(words) for _ in range(4000)))\n",
         dir.File("three.zip")});
    const std::vector<uint8_t> zip = kvtest::ReadFileBytes(dir.File("three.zip"));
    ASSERT_GT(zip.size(), 3 * 8192u);
    std::vector<uint8_t> overwritten = zip;
    const std::string text(2048, 'x');
    const size_t middle = zip.size() / 2 / 512 * 512;
    std::copy(text.begin(), text.end(), overwritten.begin() + static_cast<std::ptrdiff_t>(middle));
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
        {"a whole MP4 movie", mp4, RawWalkVerdict::kAgrees},
        {"an MP4 movie's start, then another movie's bytes, to the first one's size",
         first(cat(first(mp4, 8192), otherMp4), mp4.size()), RawWalkVerdict::kDisagrees},
        {"a whole ZIP archive", zip, RawWalkVerdict::kAgrees},
        {"a ZIP archive with bytes inside a member written over", overwritten, RawWalkVerdict::kDisagrees},
        {"a whole AVI movie", avi, RawWalkVerdict::kAgrees},
        {"an AVI movie's start, then another movie's bytes, to the first one's size",
         first(cat(first(avi, 8192), otherAvi), avi.size()), RawWalkVerdict::kDisagrees},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.File("copy");
        ASSERT_TRUE(kvtest::WriteFileBytes(path, c.bytes));
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(WalkFileStructure(fd, c.bytes.size()), c.verdict);
        EXPECT_EQ(WalkFileStructure(fd, c.bytes.size(), {}, 16), c.verdict) << "blocks of 16 sectors";
        // Stopped before its first block, a walk gives no verdict.
        if (c.verdict != RawWalkVerdict::kNoWalk) {
            EXPECT_EQ(WalkFileStructure(fd, c.bytes.size(), [] { return false; }), RawWalkVerdict::kNoWalk);
        }
        close(fd);
    }
}
