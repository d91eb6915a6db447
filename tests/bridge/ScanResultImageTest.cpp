// A quick scan of a FAT32 image made by mkfs.vfat and mtools, saved to a scan-result file and
// rebuilt from it: the same listing, and files recovered from the rebuilt scan byte for byte as
// written (and as recovered from the fresh scan). A saved scan refuses an image that is not the
// saved device. NTFS and HFS+ compressed files come back from a rebuilt scan too.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "HFSPlusImageMaker.h"
#include "support/TestSupport.h"

namespace {

const std::string kScanImage = std::string(KV_BINARY_DIR) + "/tests/tools/scan-image";

// The listing lines of scan-image (node lines and the summary), in order.
std::vector<std::string> Listing(const kvtest::CommandResult& run)
{
    std::vector<std::string> lines;
    std::istringstream in(run.output);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("recovered: ", 0) != 0) lines.push_back(line);
    }
    return lines;
}

class ScanResultImageTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        KV_REQUIRE_TOOL("mkfs.vfat");
        KV_REQUIRE_TOOL("mcopy");
        image = dir.File("card.img");
        ASSERT_TRUE(kvtest::MakeFatImage(image, 64ull << 20, 32, "CARD"));
        ASSERT_TRUE(kvtest::MtoolsMkdir(image, "/DCIM"));
        ASSERT_TRUE(kvtest::MtoolsMkdir(image, "/DCIM/100CARD"));
        // Interleaved writes and a deletion leave a fragmented file behind.
        for (int i = 0; i < 6; ++i) {
            const std::string name = "f" + std::to_string(i) + ".bin";
            written[name] = kvtest::MakePatternFile(dir.File(name), 70000 + 5000 * i, i + 1);
            ASSERT_TRUE(kvtest::MtoolsCopyIn(image, dir.File(name), "/DCIM/100CARD/" + name));
        }
        ASSERT_TRUE(kvtest::MtoolsDelete(image, "/DCIM/100CARD/f2.bin"));
        written["big.bin"] = kvtest::MakePatternFile(dir.File("big.bin"), 900000, 77);
        ASSERT_TRUE(kvtest::MtoolsCopyIn(image, dir.File("big.bin"), "/big.bin"));
        written["note.txt"] = kvtest::MakePatternFile(dir.File("note.txt"), 10, 9);
        ASSERT_TRUE(kvtest::MtoolsCopyIn(image, dir.File("note.txt"), "/note.txt"));
    }

    kvtest::TempDir dir;
    std::string image;
    std::map<std::string, std::vector<uint8_t>> written;
};

TEST_F(ScanResultImageTest, SavedQuickScanRestoresTheSameTreeAndRecoversTheSameBytes)
{
    const std::string saved = dir.File("card.rsf");
    const kvtest::CommandResult fresh =
        kvtest::Run({kScanImage, image, "--save", saved, "--recover", dir.File("fresh")});
    ASSERT_EQ(fresh.status, 0) << fresh.errors;
    struct stat st {};
    ASSERT_EQ(stat(saved.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(stat((saved + ".part").c_str(), &st), 0);

    const kvtest::CommandResult restored =
        kvtest::Run({kScanImage, image, "--restore", saved, "--recover", dir.File("restored")});
    ASSERT_EQ(restored.status, 0) << restored.errors;
    EXPECT_EQ(Listing(restored), Listing(fresh));
    EXPECT_NE(Listing(fresh).size(), 0u);

    const std::string base = "/Fat_0001/CARD";
    for (const auto& [name, bytes] : written) {
        SCOPED_TRACE(name);
        const std::string path = (name.rfind("f", 0) == 0 ? "/DCIM/100CARD/" : "/") + name;
        const std::vector<uint8_t> fromFresh = kvtest::ReadFileBytes(dir.File("fresh") + base + path);
        const std::vector<uint8_t> fromRestored = kvtest::ReadFileBytes(dir.File("restored") + base + path);
        if (name == "f2.bin") continue;  // deleted: listed under a name whose first letter is lost
        EXPECT_EQ(fromRestored, bytes);
        EXPECT_EQ(fromFresh, bytes);
    }
}

TEST_F(ScanResultImageTest, ARestoreNeedsTheSavedDevice)
{
    const std::string saved = dir.File("card.rsf");
    ASSERT_EQ(kvtest::Run({kScanImage, image, "--save", saved}).status, 0);
    const std::string other = dir.File("other.img");
    ASSERT_TRUE(kvtest::MakeFatImage(other, 48ull << 20, 32, "OTHER"));
    const kvtest::CommandResult run = kvtest::Run({kScanImage, other, "--restore", saved});
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.errors.find("error 6"), std::string::npos) << run.errors;
    // A file cut short rebuilds what it holds and says that it ended early.
    std::vector<uint8_t> bytes = kvtest::ReadFileBytes(saved);
    bytes.resize(bytes.size() - 30);
    ASSERT_TRUE(kvtest::WriteFileBytes(dir.File("cut.rsf"), bytes));
    const kvtest::CommandResult cut = kvtest::Run({kScanImage, image, "--restore", dir.File("cut.rsf")});
    EXPECT_EQ(cut.status, 2);
    EXPECT_NE(cut.errors.find("(error 8)"), std::string::npos) << cut.errors;
    // A byte of its header changed: refused, and said in words beside the code.
    bytes = kvtest::ReadFileBytes(saved);
    bytes[9] ^= 0x40;
    ASSERT_TRUE(kvtest::WriteFileBytes(dir.File("flipped.rsf"), bytes));
    const kvtest::CommandResult flipped =
        kvtest::Run({kScanImage, image, "--restore", dir.File("flipped.rsf")});
    EXPECT_EQ(flipped.status, 2);
    EXPECT_NE(flipped.errors.find("(error 3): the file's header"), std::string::npos) << flipped.errors;
}

// Every regular file below root by its path below root.
std::map<std::string, std::vector<uint8_t>> FilesBelow(const std::string& root)
{
    std::map<std::string, std::vector<uint8_t>> files;
    const kvtest::CommandResult found = kvtest::Run({"find", root, "-type", "f"});
    std::istringstream in(found.output);
    for (std::string line; std::getline(in, line);)
        files[line.substr(root.size())] = kvtest::ReadFileBytes(line);
    return files;
}

// Single bytes changed anywhere in a saved quick scan and a saved deep scan: a restore either refuses
// the file or gives exactly what the undamaged file gives; a damaged file never yields other bytes
// reported as recovered.
TEST_F(ScanResultImageTest, AChangedByteIsRefusedNeverRecoveredAsOtherBytes)
{
    struct FlipCase {
        const char* name;
        bool deep;
        int flips;
    };
    const FlipCase cases[] = {{"quick", false, 160}, {"deep", true, 60}};
    for (const FlipCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string saved = dir.File(std::string(c.name) + ".rsf");
        std::vector<std::string> save = {kScanImage, image, "--save", saved};
        if (c.deep) save.insert(save.begin() + 1, "--deep");
        ASSERT_EQ(kvtest::Run(save).status, 0);
        const std::string whole = dir.File(std::string(c.name) + "-whole");
        const kvtest::CommandResult baseline =
            kvtest::Run({kScanImage, image, "--restore", saved, "--recover", whole});
        ASSERT_EQ(baseline.status, 0) << baseline.errors;
        const std::map<std::string, std::vector<uint8_t>> expected = FilesBelow(whole);
        ASSERT_FALSE(expected.empty());
        const std::vector<uint8_t> bytes = kvtest::ReadFileBytes(saved);
        // Positions spread over the whole file, most of them in the node records that make up its bulk.
        uint32_t state = 2463534242u;
        int refused = 0;
        for (int i = 0; i < c.flips; ++i) {
            state ^= state << 13, state ^= state >> 17, state ^= state << 5;
            const size_t at = i < 8 ? i * 17 : state % bytes.size();
            std::vector<uint8_t> flipped = bytes;
            flipped[at] ^= static_cast<uint8_t>(1u << (state >> 8) % 8);
            const std::string file = dir.File("flipped.rsf");
            ASSERT_TRUE(kvtest::WriteFileBytes(file, flipped));
            const std::string out = dir.File(std::string(c.name) + "-flip" + std::to_string(i));
            const kvtest::CommandResult run =
                kvtest::Run({kScanImage, image, "--restore", file, "--recover", out});
            if (run.status == 2) {
                ++refused;
                continue;
            }
            for (const auto& [path, content] : FilesBelow(out)) {
                const auto same = expected.find(path);
                EXPECT_TRUE(same != expected.end() && same->second == content)
                    << "byte " << at << " changed: " << path << " recovered with other bytes (exit "
                    << run.status << ")";
            }
            kvtest::Run({"rm", "-rf", out});
        }
        EXPECT_GT(refused, 0);
    }
}

// A saved NTFS scan restored against another NTFS image of the same size: the restore says that the
// image does not hold the saved volume instead of listing nothing. Made one after the other, the two
// volumes may even share their serial number: the other label tells them apart then.
TEST(ScanResultImageOtherVolumeTest, AnotherVolumeOfTheSameSizeIsNamed)
{
    KV_REQUIRE_ROOT();
    for (const char* tool : {"mkntfs", "ntfs-3g"}) KV_REQUIRE_TOOL(tool);
    kvtest::TempDir dir;
    for (const char* name : {"DATA", "OTHER"}) {
        const std::string image = dir.File(std::string(name) + ".img");
        ASSERT_TRUE(kvtest::MakeNtfsImage(image, 16ull << 20, name));
        const std::string mount = dir.File("m");
        ASSERT_EQ(mkdir(mount.c_str(), 0700), 0);
        ASSERT_EQ(kvtest::Run({"ntfs-3g", image, mount}).status, 0);
        const bool written = kvtest::WriteFileBytes(mount + "/notes.txt", kvtest::SeededText(9000, 3));
        kvtest::Run({"umount", mount});
        rmdir(mount.c_str());
        ASSERT_TRUE(written);
    }
    const std::string saved = dir.File("data.rsf");
    ASSERT_EQ(kvtest::Run({kScanImage, dir.File("DATA.img"), "--save", saved}).status, 0);
    ASSERT_EQ(kvtest::Run({kScanImage, dir.File("DATA.img"), "--restore", saved}).status, 0);
    const kvtest::CommandResult run = kvtest::Run({kScanImage, dir.File("OTHER.img"), "--restore", saved});
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.errors.find("(error 9): the image does not hold the saved volume"), std::string::npos)
        << run.errors;
}

}  // namespace

namespace {

// An NTFS file stored compressed (LZNT1, written by ntfs-3g into a folder marked compressed) comes
// back from a restored scan byte for byte, as from the fresh scan, and both runs end with exit 0.
TEST(ScanResultImageNTFSTest, CompressedFileRecoversFromARestoredScan)
{
    KV_REQUIRE_ROOT();
    for (const char* tool : {"mkntfs", "ntfs-3g"}) KV_REQUIRE_TOOL(tool);
    kvtest::TempDir dir;
    const std::string image = dir.File("ntfs.img");
    ASSERT_TRUE(kvtest::MakeSparseFile(image, 32ull << 20));
    ASSERT_EQ(kvtest::Run({"mkntfs", "-F", "-Q", "-q", image}).status, 0);
    const std::string mount = dir.File("m");
    ASSERT_EQ(mkdir(mount.c_str(), 0700), 0);
    ASSERT_EQ(kvtest::Run({"ntfs-3g", image, mount}).status, 0);
    ASSERT_EQ(mkdir((mount + "/comp").c_str(), 0755), 0);
    const uint8_t compressedFolder[4] = {0, 0, 0x08, 0x10};  // FILE_ATTRIBUTE_COMPRESSED | DIRECTORY
    const bool marked =
        setxattr((mount + "/comp").c_str(), "system.ntfs_attrib_be", compressedFolder, 4, 0) == 0;
    std::string text;
    for (int i = 0; i < 20000; ++i) text += "the quick brown fox jumps " + std::to_string(i) + "\n";
    const std::vector<uint8_t> bytes(text.begin(), text.end());
    const bool written = kvtest::WriteFileBytes(mount + "/comp/c.txt", bytes);
    kvtest::Unmount(mount);
    ASSERT_TRUE(marked && written);

    const std::string saved = dir.File("ntfs.rsf");
    const kvtest::CommandResult fresh =
        kvtest::Run({kScanImage, image, "--save", saved, "--recover", dir.File("fresh")});
    ASSERT_EQ(fresh.status, 0) << fresh.output << fresh.errors;
    const kvtest::CommandResult restored =
        kvtest::Run({kScanImage, image, "--restore", saved, "--recover", dir.File("restored")});
    ASSERT_EQ(restored.status, 0) << restored.output << restored.errors;
    EXPECT_EQ(Listing(restored), Listing(fresh));
    for (const char* run : {"fresh", "restored"}) {
        const std::multimap<std::string, std::string> hashes = kvtest::FileHashesByName(dir.File(run));
        ASSERT_EQ(hashes.count("c.txt"), 1u) << run;
        EXPECT_EQ(hashes.find("c.txt")->second, kvtest::Sha256OfBytes(bytes)) << run;
    }
}

}  // namespace

namespace {

struct HfsRestoreCase {
    const char* name;
    hfstest::HfsImageOptions options;
    std::vector<hfstest::HfsFile> files;
    size_t before = 0;  // bytes of noise in front of the volume (found by the deep scan only)
    bool deep = false;
};

std::vector<HfsRestoreCase> HfsRestoreCases()
{
    std::vector<HfsRestoreCase> cases;
    HfsRestoreCase quick{"every_decmpfs_kind", {}, {}};
    quick.files = {
        {"plain.txt", kvtest::SeededText(5000, 1)},
        {"zlib/zlib-inline.txt", kvtest::SeededText(12000, 2), 3},
        {"zlib/chunks.txt", kvtest::SeededText(150000, 3), 4},
        {"zlib/chunks-raw.bin", kvtest::SeededNoise(70000, 4), 4, true},
        {"lzvn/lzvn-inline.txt", kvtest::SeededText(9000, 5), 7},
        {"lzvn/chunks-fragmented.txt", kvtest::SeededText(140000, 6), 8, false, 3},
    };
    cases.push_back(quick);
    // A deleted compressed file whose records only the journal keeps.
    HfsRestoreCase journaled{"deleted_in_the_journal", {}, {}};
    journaled.options.journaled = true;
    journaled.options.blockSize = 8192;
    journaled.options.totalBlocks = 1024;
    journaled.files = {
        {"kept.txt", kvtest::SeededText(4000, 7)},
        {"gone/compressed.txt", kvtest::SeededText(30000, 8), 4, false, 1, true},
        {"gone/inline.txt", kvtest::SeededText(20000, 9), 3, false, 1, true},
    };
    cases.push_back(journaled);
    // The deep scan finds the volume 1 MiB into the disk: its blocks count from there.
    HfsRestoreCase deep{"deep_scan_volume_inside_a_disk", {}, {}};
    deep.files = {
        {"a/zlib.txt", kvtest::SeededText(90000, 10), 4, false, 2},
        {"a/lzvn.txt", kvtest::SeededText(70000, 11), 8},
        {"b.txt", kvtest::SeededText(3000, 12)},
    };
    deep.before = 1u << 20;
    deep.deep = true;
    cases.push_back(deep);
    return cases;
}

class ScanResultImageHFSPlusTest : public ::testing::TestWithParam<size_t> {};

// HFS+ compressed files (zlib and LZVN, in the attribute and in the resource fork) come back from a
// restored scan byte for byte, as from the fresh scan, and both runs end with exit 0.
TEST_P(ScanResultImageHFSPlusTest, CompressedFilesRecoverFromARestoredScan)
{
    const HfsRestoreCase c = HfsRestoreCases()[GetParam()];
    kvtest::TempDir dir;
    std::vector<uint8_t> disk = kvtest::SeededNoise(c.before, 99);
    const std::vector<uint8_t> volume = hfstest::MakeHfsImage(c.options, c.files);
    disk.insert(disk.end(), volume.begin(), volume.end());
    const std::vector<uint8_t> after = kvtest::SeededNoise(64 * 1024, 98);
    disk.insert(disk.end(), after.begin(), after.end());
    const std::string image = dir.File("hfs.img");
    ASSERT_TRUE(kvtest::WriteFileBytes(image, disk));

    const std::string saved = dir.File("hfs.rsf");
    std::vector<std::string> scan{kScanImage, image};
    if (c.deep) scan.push_back("--deep");
    std::vector<std::string> fresh = scan;
    fresh.insert(fresh.end(), {"--save", saved, "--recover", dir.File("fresh")});
    const kvtest::CommandResult first = kvtest::Run(fresh);
    ASSERT_EQ(first.status, 0) << first.output << first.errors;
    std::vector<std::string> again = scan;
    again.insert(again.end(), {"--restore", saved, "--recover", dir.File("restored")});
    const kvtest::CommandResult restored = kvtest::Run(again);
    ASSERT_EQ(restored.status, 0) << restored.output << restored.errors;
    EXPECT_EQ(Listing(restored), Listing(first));

    for (const char* run : {"fresh", "restored"}) {
        const std::multimap<std::string, std::string> hashes = kvtest::FileHashesByName(dir.File(run));
        for (const hfstest::HfsFile& f : c.files) {
            const std::string name = f.path.substr(f.path.rfind('/') + 1);
            SCOPED_TRACE(std::string(run) + " " + f.path);
            ASSERT_EQ(hashes.count(name), 1u);
            EXPECT_EQ(hashes.find(name)->second, kvtest::Sha256OfBytes(f.data));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Volumes, ScanResultImageHFSPlusTest, ::testing::Range<size_t>(0, 3),
                         [](const auto& info) { return std::string(HfsRestoreCases()[info.param].name); });

}  // namespace
