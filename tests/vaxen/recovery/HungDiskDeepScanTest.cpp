// A deep scan of a disk that stops answering part-way: every read past a place hangs (longer than the
// run). The pass read the volume's tables, folders and records before that place while the disk still
// answered, so the scan lists every folder and file whose entries lie there as a scan of the healthy
// disk does, although each read of the disk after the pass is given up at once; a carved file whose
// end is left to a walk at the end of the scan is listed with its end guessed. A carved file whose
// walk met a stretch that hangs a while, then answers, is walked again once it answers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "base/ByteOrder.h"
#include "support/TestSupport.h"

namespace {

std::set<std::string> Listing(const std::vector<std::string>& args, kvtest::CommandResult* run)
{
    std::set<std::string> lines;
    *run = kvtest::RunScanImage(args, [&lines](const std::string& line) {
        kvtest::ListedEntry entry;
        if (kvtest::ParseListedEntry(line, &entry)) lines.insert(line);
    });
    return lines;
}

// Deep scans the image whole, then with every read from sector place on hanging: the second lists
// every line of the first but those that hold skip, and nothing else. Returns how many lines it matched.
size_t ExpectHungListingAsHealthy(const std::string& image, uint64_t place, const std::string& skip)
{
    struct stat st {};
    if (stat(image.c_str(), &st) != 0) {
        ADD_FAILURE() << "no image " << image;
        return 0;
    }
    const uint64_t sectors = static_cast<uint64_t>(st.st_size) / 512;
    kvtest::CommandResult healthyRun, hungRun;
    const std::set<std::string> healthy = Listing({"--deep", image}, &healthyRun);
    EXPECT_EQ(healthyRun.status, 0) << healthyRun.errors;
    const std::set<std::string> hung =
        Listing({"--deep", "--read-timeout", "300", "--silence-window", "1000", "--stall-sectors",
                 std::to_string(place) + "-" + std::to_string(sectors - 1) + ":60000", image},
                &hungRun);
    EXPECT_EQ(hungRun.status, 4) << hungRun.errors;
    EXPECT_NE(hungRun.errors.find("the device stopped answering"), std::string::npos) << hungRun.errors;
    size_t matched = 0;
    for (const std::string& line : healthy) {
        if (!skip.empty() && line.find(skip) != std::string::npos) continue;
        ++matched;
        EXPECT_EQ(hung.count(line), 1u) << line;
    }
    for (const std::string& line : hung)
        EXPECT_EQ(healthy.count(line), 1u) << "not in the healthy listing: " << line;
    return matched;
}

TEST(HungDiskDeepScan, AFAT32StickListsTheFoldersAndFilesBeforeThePlaceExactly)
{
    KV_REQUIRE_TOOL("mkfs.vfat");
    KV_REQUIRE_TOOL("mcopy");
    kvtest::TempDir dir;
    const std::string image = dir.File("stick.img");
    // Folders, then the early files, then a filler reaching past the place, then a folder and its
    // file that lie past it; then one early file is deleted (its clusters stay free).
    ASSERT_TRUE(kvtest::MakeStickThatHangsLate(image, dir.path(), true));
    // Three folders, five live files and the deleted one; the late folder's cluster lies past the place.
    EXPECT_EQ(ExpectHungListingAsHealthy(image, (24ull << 20) / 512, "/DOCS/LATE/"), 9u);
}

TEST(HungDiskDeepScan, AnNTFSVolumeListsTheFilesOfTheRecordsBeforeThePlace)
{
    KV_REQUIRE_ROOT();
    KV_REQUIRE_TOOL("mkntfs");
    KV_REQUIRE_TOOL("ntfs-3g");
    kvtest::TempDir dir;
    const std::string image = dir.File("ntfs.img");
    const std::string mount = dir.File("mnt");
    ASSERT_EQ(mkdir(mount.c_str(), 0700), 0);
    ASSERT_TRUE(kvtest::MakeNtfsImage(image, 24ull << 20, "VOL"));
    const kvtest::CommandResult mounted = kvtest::Run({"ntfs-3g", image, mount});
    ASSERT_EQ(mounted.status, 0) << mounted.errors;
    bool written = true;
    for (int folder = 0; folder < 3 && written; ++folder) {
        const std::string path = mount + "/folder " + std::to_string(folder);
        written = mkdir(path.c_str(), 0755) == 0;
        for (int i = 0; i < 30 && written; ++i)
            written = kvtest::WriteFileBytes(path + "/file " + std::to_string(i) + ".txt",
                                             kvtest::SeededText(200 + (folder * 30 + i) * 397 % 9000,
                                                                static_cast<uint32_t>(folder * 30 + i + 1)));
    }
    // Deleted records between live ones.
    for (int i = 3; i < 30 && written; i += 7)
        written = std::remove((mount + "/folder 1/file " + std::to_string(i) + ".txt").c_str()) == 0;
    kvtest::Unmount(mount);
    ASSERT_TRUE(written);
    // mkntfs puts the $MFT near the start of a small volume; the place lies past it (past the middle,
    // where the $MFTMirr and the $LogFile lie).
    const std::vector<uint8_t> boot = kvtest::ReadFileBytes(image);
    ASSERT_GE(boot.size(), 512u);
    const uint64_t place = (24ull << 20) / 512 * 6 / 10;
    ASSERT_LT(LoadLE64(&boot[48]) * boot[13] + 4096, place);
    EXPECT_GE(ExpectHungListingAsHealthy(image, place, {}), 90u);
}

// The disk stops answering 1.5 MiB in, inside the deep scan's first 4 MiB block, and never answers
// again. The sectors the block's read gave before it stalled are kept with the block and analysed: a
// picture lying wholly before the place is carved at its exact size, and only the sectors from the
// place on are unreadable (asked again, they would wait behind the read that never ends).
TEST(HungDiskDeepScan, TheSectorsReadBeforeAHangInsideABlockAreAnalysed)
{
    KV_REQUIRE_TOOL("convert");
    kvtest::TempDir dir;
    kvtest::RunOrFail({"convert", "-size", "500x400", "plasma:fractal", "-seed", "4", "-quality", "90",
                       dir.File("pic.jpg")});
    const std::vector<uint8_t> picture = kvtest::ReadFileBytes(dir.File("pic.jpg"));
    ASSERT_GT(picture.size(), 0u);
    constexpr uint64_t kSectors = 16384;
    constexpr uint64_t kPlace = 3072;
    std::vector<uint8_t> image(kSectors * 512, 0);
    std::copy(picture.begin(), picture.end(), image.begin() + 1024 * 512);
    ASSERT_LT(1024 * 512 + picture.size(), kPlace * 512);
    const std::string path = dir.File("raw.img");
    ASSERT_TRUE(kvtest::WriteFileBytes(path, image));
    kvtest::CommandResult run;
    const std::set<std::string> listed =
        Listing({"--deep", "--read-timeout", "300", "--silence-window", "1000", "--stall-sectors",
                 std::to_string(kPlace) + "-" + std::to_string(kSectors - 1) + ":60000", path},
                &run);
    EXPECT_EQ(run.status, 4) << run.errors;
    EXPECT_NE(run.errors.find("the device stopped answering"), std::string::npos) << run.errors;
    bool carved = false;
    for (const std::string& line : listed)
        carved = carved || (line.find(".JPG") != std::string::npos &&
                            line.rfind("L " + std::to_string(picture.size()) + " ", 0) == 0);
    EXPECT_TRUE(carved) << run.output;
    EXPECT_NE(run.errors.find("unreadable: " + std::to_string(kSectors - kPlace) + " of "), std::string::npos)
        << run.errors;
}

// The bytes of a drawing in its fixed-header form (CD 01 00 00, its length at byte 1100) at sector
// kDrawingStart of a 32 MiB image, whose stated length runs past what a tracker follows, then
// never-written zeros: its end is left to the walk at the end of the scan. (A 100 KB message
// catalogue on a stick held such bytes.) A scan of the healthy image lists it as walked.
constexpr uint64_t kDrawingImageSectors = 65536;
constexpr uint64_t kDrawingStart = 2048;
constexpr size_t kDrawingBytes = 40000;
const char* const kDrawingWalked = "L 40000 RAW@0/svg/FILE000.SVG";

std::string WriteDrawingImage(const kvtest::TempDir& dir)
{
    std::vector<uint8_t> image(kDrawingImageSectors * 512, 0);
    uint32_t seed = 7;
    for (size_t i = 0; i < kDrawingBytes; ++i) {
        seed = seed * 1103515245u + 12345u;
        // No zero bytes: no sector of it ends in zeros, as a text's last one does.
        image[kDrawingStart * 512 + i] = static_cast<uint8_t>(seed >> 16) | 1;
    }
    const uint8_t head[] = {0xCD, 0x01, 0x00, 0x00};
    std::copy(std::begin(head), std::end(head), image.begin() + kDrawingStart * 512);
    StoreLE32(&image[kDrawingStart * 512 + 1100], 0x7FFFFFFF);
    const std::string path = dir.File("raw.img");
    return kvtest::WriteFileBytes(path, image) ? path : std::string();
}

// The disk stops answering at 40 % of the image, before the drawing's walk at the end of the scan,
// by when the disk gives nothing more and the block has left the look-back ring. The drawing is
// still listed, its end guessed, from its start to where the zeros begin.
TEST(HungDiskDeepScan, ACarvedFileWhoseEndIsWalkedAfterTheDiskStoppedIsListedMarked)
{
    constexpr uint64_t kPlace = kDrawingImageSectors * 4 / 10;
    kvtest::TempDir dir;
    const std::string path = WriteDrawingImage(dir);
    ASSERT_FALSE(path.empty());
    kvtest::CommandResult healthyRun, hungRun;
    const std::set<std::string> healthy = Listing({"--deep", path}, &healthyRun);
    EXPECT_EQ(healthy.count(kDrawingWalked), 1u) << healthyRun.output;
    const std::set<std::string> hung =
        Listing({"--deep", "--read-timeout", "300", "--silence-window", "1000", "--stall-sectors",
                 std::to_string(kPlace) + "-" + std::to_string(kDrawingImageSectors - 1) + ":60000", path},
                &hungRun);
    EXPECT_EQ(hungRun.status, 4) << hungRun.errors;
    EXPECT_NE(hungRun.errors.find("the device stopped answering"), std::string::npos) << hungRun.errors;
    // Its last sector whole when the bytes after the end in it could not be read to be trimmed, else
    // trimmed (the read of it may be the silent device's probe, which answers there).
    const uint64_t guessed = (kDrawingBytes + 511) / 512 * 512;
    EXPECT_EQ(hung.count("L " + std::to_string(guessed) + " RAW@0/svg/FILE000.SVG (end guessed)") +
                  hung.count("L " + std::to_string(kDrawingBytes) + " RAW@0/svg/FILE000.SVG (end guessed)"),
              1u)
        << hungRun.output;
}

// The reads of the drawing's last sectors (and the zeros after them) hang until 6 s after the start:
// the scan gives them up, carves its block with zeros there and says the disk stopped answering; the
// walk at the end of the scan meets them unanswered, some 3 s in. The drawing waits for the disk
// (longer than a silence window: a stick that hangs for minutes, then answers) and is walked again
// once it answers: listed as the healthy scan lists it, not with the end the zeros gave it.
TEST(HungDiskDeepScan, ACarvedFileWhoseWalkMetAHungStretchIsWalkedAgainOnceTheDiskAnswers)
{
    kvtest::TempDir dir;
    const std::string path = WriteDrawingImage(dir);
    ASSERT_FALSE(path.empty());
    const uint64_t last = kDrawingStart + kDrawingBytes / 512;
    kvtest::CommandResult run;
    const std::set<std::string> listed =
        Listing({"--deep", "--read-timeout", "100", "--silence-window", "2000", "--hang-sectors",
                 std::to_string(last - 26) + "-" + std::to_string(last + 74) + ":6000", path},
                &run);
    EXPECT_EQ(run.status, 4) << run.errors;
    EXPECT_NE(run.errors.find("the device stopped answering"), std::string::npos) << run.errors;
    EXPECT_EQ(listed.count(kDrawingWalked), 1u) << run.output;
}

}  // namespace
