// Deleted files that were stored in pieces around live files, on FAT16 and FAT32 images made by
// mkfs.vfat over random bytes and written with mtools: the quick search places a deleted file's
// clusters on the free clusters that follow its first one, never on a live file's, and says so;
// sleuthkit's icat reads the same bytes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <ostream>
#include <random>
#include <sstream>
#include <string>

#include "base/ByteOrder.h"
#include "devices/FileSystemType.h"
#include "nodes/CFileNode.h"
#include "nodes/CFileReader.h"
#include "support/FATImageScan.h"
#include "support/TestSupport.h"

namespace {

std::vector<uint8_t> ReadThroughNode(IStorageDevice* device, IFileNode* node, CSearchedPartitionInfo* record)
{
    CFileReader reader;
    if (!reader.Open(device, node, record)) return {};
    std::vector<uint8_t> bytes(node->GetSize());
    if (reader.Read(0, bytes.data(), static_cast<uint32_t>(bytes.size()), nullptr) != bytes.size()) return {};
    return bytes;
}

struct Width {
    int bits;
    uint64_t imageBytes;
};

void PrintTo(const Width& width, std::ostream* os)
{
    *os << "FAT" << width.bits;
}

class FATDeletedFragmentTest : public ::testing::TestWithParam<Width> {};

}  // namespace

// Hole (3 clusters) is deleted, then Frag (9 clusters) fills its gap and goes on past the live
// files "Live one" and "Live two"; Frag is deleted. Solo, deleted too, lay in free clusters only.
TEST_P(FATDeletedFragmentTest, DeletedFileSkipsLiveClustersAndIsMarkedGuessed)
{
    KV_REQUIRE_TOOL("mkfs.vfat");
    KV_REQUIRE_TOOL("mcopy");
    KV_REQUIRE_TOOL("fls");
    KV_REQUIRE_TOOL("icat");
    const Width width = GetParam();
    kvtest::TempDir dir;
    const std::string image = dir.File("fat.img");
    {
        // A used card: old data everywhere mkfs.vfat does not write.
        std::vector<uint8_t> noise(width.imageBytes);
        std::mt19937 random(7);
        for (uint8_t& b : noise) b = static_cast<uint8_t>(random());
        ASSERT_TRUE(kvtest::WriteFileBytes(image, noise));
    }
    const kvtest::CommandResult made =
        kvtest::Run({"mkfs.vfat", "-F", std::to_string(width.bits), "-s", "1", image});
    ASSERT_EQ(made.status, 0) << made.errors;

    std::map<std::string, std::vector<uint8_t>> written;
    uint32_t seed = 11;
    auto put = [&](const std::string& name, size_t bytes) {
        const std::string host = dir.File(name);
        written[name] = kvtest::MakePatternFile(host, bytes, seed++);
        ASSERT_TRUE(kvtest::MtoolsCopyIn(image, host, name));
    };
    auto forgetHint = [&]() {
        // FAT32 allocates from the FSInfo next-free hint; without it the next file starts at the
        // first free cluster, as on FAT16.
        if (width.bits == 32) {
            ASSERT_TRUE(kvtest::PatchFile(image, 512 + 492, {0xFF, 0xFF, 0xFF, 0xFF}));
        }
    };
    put("Hole.bin", 3 * 512);
    put("Live one.bin", 2 * 512 + 100);
    put("Live two.bin", 512);
    ASSERT_TRUE(kvtest::MtoolsDelete(image, "Hole.bin"));
    forgetHint();
    put("Frag.bin", 8 * 512 + 300);
    put("Solo.bin", 3 * 512 + 7);
    put("Live three.bin", 700);
    ASSERT_TRUE(kvtest::MtoolsDelete(image, "Frag.bin"));
    ASSERT_TRUE(kvtest::MtoolsDelete(image, "Solo.bin"));

    std::map<std::string, std::string> inodes;
    for (const kvtest::FlsEntry& entry : kvtest::FlsListing(image)) inodes[entry.path] = entry.inode;

    kvtest::FATImageScan scan;
    ASSERT_TRUE(
        kvtest::RunFATQuickSearch(image, width.bits == 32 ? kFileSystemFAT32 : kFileSystemFAT16, scan));
    struct Want {
        const char* name;
        bool deleted;
        bool guessed;
    };
    const Want wants[] = {
        {"Frag.bin", true, true},       {"Solo.bin", true, false},        {"Live one.bin", false, false},
        {"Live two.bin", false, false}, {"Live three.bin", false, false},
    };
    for (const Want& want : wants) {
        SCOPED_TRACE(want.name);
        IFileNode* node = nullptr;
        for (IFileNode* n : scan.builder.nodes) {
            if (scan.builder.PathOf(n) == want.name) node = n;
        }
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(node->IsDeleted(), want.deleted);
        EXPECT_EQ(CFileNode::FromNode(node)->IsContentGuessed(), want.guessed);
        const std::vector<uint8_t> read = ReadThroughNode(scan.device.get(), node, scan.partition.get());
        EXPECT_EQ(kvtest::Sha256OfBytes(read), kvtest::Sha256OfBytes(written.at(want.name)));
        ASSERT_TRUE(inodes.count(want.name));
        const std::string icat = kvtest::RunOrFail({"icat", image, inodes.at(want.name)});
        EXPECT_EQ(kvtest::Sha256OfBytes(read),
                  kvtest::Sha256OfBytes(std::vector<uint8_t>(icat.begin(), icat.end())));
    }
}

INSTANTIATE_TEST_SUITE_P(Widths, FATDeletedFragmentTest,
                         ::testing::Values(Width{16, 16ULL << 20}, Width{32, 40ULL << 20}),
                         [](const ::testing::TestParamInfo<Width>& info) {
                             return "FAT" + std::to_string(info.param.bits);
                         });

namespace {

struct BandCase {
    const char* what;
    uint64_t imageMiB;    // 33: about 0x10000 + 1000 clusters of 512 bytes; 36: about 0x10000 + 7000
    uint32_t fillerPast;  // the filler ends this many clusters past 0x10000
    bool fillerDeleted;   // the clusters 0x10000 up are free again
    bool patternExact;    // the file of pattern bytes comes back exact
    bool patternGuessed;  // ... and is marked as placed by guess
};

void PrintTo(const BandCase& c, std::ostream* os)
{
    *os << c.what;
}

class FAT32BandTest : public ::testing::TestWithParam<BandCase> {};

}  // namespace

// A FAT32 folder made above cluster 0xFFFF whose deleted files were written below it, into a gap:
// their entries keep a high word of 0, which is true here (mtools writes it), not lost as Windows
// loses it. A gzip file's start is recognised where the entry says; a file of unknown bytes stays
// where the entry says, free as its cluster is, whether the band above is past the volume's end,
// in use or free: nothing there proves otherwise.
TEST_P(FAT32BandTest, DeletedFilesBelowTheirFolderStayWhereTheirEntrySays)
{
    KV_REQUIRE_TOOL("mkfs.vfat");
    KV_REQUIRE_TOOL("mcopy");
    KV_REQUIRE_TOOL("gzip");
    const BandCase& c = GetParam();
    kvtest::TempDir dir;
    const std::string image = dir.File("band.img");
    {
        std::vector<uint8_t> noise(c.imageMiB << 20);
        std::mt19937 random(3);
        for (uint8_t& b : noise) b = static_cast<uint8_t>(random());
        ASSERT_TRUE(kvtest::WriteFileBytes(image, noise));
    }
    const kvtest::CommandResult made = kvtest::Run({"mkfs.vfat", "-F", "32", "-s", "1", image});
    ASSERT_EQ(made.status, 0) << made.errors;
    uint32_t seed = 40;
    auto put = [&](const std::string& path, size_t bytes) {
        const std::string host = dir.File("h" + std::to_string(seed));
        const std::vector<uint8_t> content = kvtest::MakePatternFile(host, bytes, seed++);
        EXPECT_TRUE(kvtest::MtoolsCopyIn(image, host, path));
        return content;
    };
    put("KEEP.BIN", 2000 * 512);
    put("EARLY.BIN", 500 * 512);
    put("FILLER.BIN", (0x10000 + c.fillerPast - 2503) * 512);
    ASSERT_TRUE(kvtest::MtoolsMkdir(image, "HI"));
    ASSERT_TRUE(kvtest::MtoolsDelete(image, "EARLY.BIN"));
    if (c.fillerDeleted) {
        ASSERT_TRUE(kvtest::MtoolsDelete(image, "FILLER.BIN"));
    }
    ASSERT_TRUE(kvtest::PatchFile(image, 512 + 492, {0xFF, 0xFF, 0xFF, 0xFF}));
    const std::vector<uint8_t> pattern = put("HI/P.BIN", 3000);
    const std::string plain = dir.File("plain");
    kvtest::MakePatternFile(plain, 20000, 99);
    ASSERT_EQ(kvtest::Run({"gzip", "-k", "-n", plain}).status, 0);
    const std::vector<uint8_t> gz = kvtest::ReadFileBytes(plain + ".gz");
    ASSERT_TRUE(kvtest::MtoolsCopyIn(image, plain + ".gz", "HI/A.GZ"));
    ASSERT_TRUE(kvtest::MtoolsDelete(image, "HI/P.BIN"));
    ASSERT_TRUE(kvtest::MtoolsDelete(image, "HI/A.GZ"));

    kvtest::FATImageScan scan;
    ASSERT_TRUE(kvtest::RunFATQuickSearch(image, kFileSystemFAT32, scan));
    // Deleted short names lose their first character: found in HI by their extension.
    auto find = [&](const std::string& extension) -> IFileNode* {
        for (IFileNode* n : scan.builder.nodes) {
            const std::string path = scan.builder.PathOf(n);
            if (path.rfind("HI/", 0) == 0 && path.size() > extension.size() &&
                path.compare(path.size() - extension.size(), extension.size(), extension) == 0)
                return n;
        }
        return nullptr;
    };
    IFileNode* gzNode = find(".GZ");
    IFileNode* patternNode = find(".BIN");
    ASSERT_NE(gzNode, nullptr);
    ASSERT_NE(patternNode, nullptr);
    EXPECT_FALSE(CFileNode::FromNode(gzNode)->IsContentGuessed());
    EXPECT_TRUE(ReadThroughNode(scan.device.get(), gzNode, scan.partition.get()) == gz);
    const std::vector<uint8_t> read = ReadThroughNode(scan.device.get(), patternNode, scan.partition.get());
    EXPECT_EQ(CFileNode::FromNode(patternNode)->IsContentGuessed(), c.patternGuessed);
    if (c.patternExact) {
        EXPECT_TRUE(read == pattern);
    }

    // The deep scan places them the same way and writes every file it lists; a file it cannot
    // write whole is named in the message, never its folder.
    const std::string dest = dir.File("deep");
    const kvtest::CommandResult deep = kvtest::Run(
        {std::string(KV_BINARY_DIR) + "/tests/tools/scan-image", "--deep", image, "--recover", dest});
    std::istringstream errors(deep.errors);
    for (std::string line; std::getline(errors, line);) {
        if (line.find("not recovered whole") == std::string::npos) continue;
        EXPECT_EQ(line.find("/HI not recovered"), std::string::npos) << line;
        EXPECT_NE(line.find("00000d07)"), std::string::npos) << line;
    }
    const std::multimap<std::string, std::string> hashes = kvtest::FileHashesByName(dest);
    auto recovered = [&](const std::vector<uint8_t>& bytes) {
        for (const auto& [name, hash] : hashes)
            if (hash == kvtest::Sha256OfBytes(bytes)) return true;
        return false;
    };
    EXPECT_TRUE(recovered(gz));
    if (c.patternExact) {
        EXPECT_TRUE(recovered(pattern));
    }
}

INSTANTIATE_TEST_SUITE_P(Bands, FAT32BandTest,
                         ::testing::Values(BandCase{"past the volume", 33, 10, false, true, false},
                                           BandCase{"band in use", 36, 2600, false, true, false},
                                           BandCase{"band free", 36, 2600, true, true, false}),
                         [](const ::testing::TestParamInfo<BandCase>& info) {
                             std::string name = info.param.what;
                             for (char& ch : name)
                                 if (ch == ' ') ch = '_';
                             return name;
                         });

namespace {

struct ClusterSize {
    const char* name;
    int sectors;
};

void PrintTo(const ClusterSize& c, std::ostream* os)
{
    *os << c.name;
}

class FAT32BandIcatTest : public ::testing::TestWithParam<ClusterSize> {};

}  // namespace

// A 2 GiB FAT32 volume as Linux leaves it: a folder made high up (band 3) holds files written low
// (band 0) and in between (band 2), all deleted; the clusters 0x30000 above the low ones hold other
// deleted files. Every deleted file of the folder reads as icat reads it, byte for byte, whether its
// start is recognised (gzip) or not, and none is marked: the clusters its entry names are free.
TEST_P(FAT32BandIcatTest, DeletedFilesReadAsIcatReadsThem)
{
    KV_REQUIRE_TOOL("mkfs.vfat");
    KV_REQUIRE_TOOL("mcopy");
    KV_REQUIRE_TOOL("gzip");
    KV_REQUIRE_TOOL("fls");
    KV_REQUIRE_TOOL("icat");
    kvtest::TempDir dir;
    const std::string image = dir.File("big.img");
    ASSERT_TRUE(kvtest::MakeFatImage(image, 2ULL << 30, 32, {}, {"-s", std::to_string(GetParam().sectors)}));
    // mtools allocates from the FSInfo next-free hint.
    auto hint = [&](uint32_t cluster) {
        ASSERT_TRUE(kvtest::PatchFile(
            image, 512 + 492,
            {uint8_t(cluster), uint8_t(cluster >> 8), uint8_t(cluster >> 16), uint8_t(cluster >> 24)}));
    };
    uint32_t seed = 70;
    std::map<std::string, std::vector<uint8_t>> written;
    auto put = [&](const std::string& path, size_t bytes) {
        const std::string host = dir.File("h" + std::to_string(seed));
        written[path] = kvtest::MakePatternFile(host, bytes, seed++);
        ASSERT_TRUE(kvtest::MtoolsCopyIn(image, host, path)) << path;
    };
    hint(0x30000 + 100);
    ASSERT_TRUE(kvtest::MtoolsMkdir(image, "HOME"));
    ASSERT_TRUE(kvtest::MtoolsMkdir(image, "OTHER"));
    hint(0x30000 + 4000);
    for (int i = 0; i < 4; ++i) put("OTHER/O" + std::to_string(i) + ".BIN", 9000 + 1000 * i);
    hint(0x20000 + 3000);
    put("HOME/MID1.BIN", 5000);
    put("HOME/MID2.TXT", 700);
    hint(4000);
    for (int i = 0; i < 5; ++i) put("HOME/LOW" + std::to_string(i) + ".BIN", 2500 + 1700 * i);
    const std::string plain = dir.File("plain");
    kvtest::MakePatternFile(plain, 20000, 99);
    ASSERT_EQ(kvtest::Run({"gzip", "-k", "-n", plain}).status, 0);
    ASSERT_TRUE(kvtest::MtoolsCopyIn(image, plain + ".gz", "HOME/LOW.GZ"));
    written["HOME/LOW.GZ"] = kvtest::ReadFileBytes(plain + ".gz");
    for (const auto& [path, bytes] : written) ASSERT_TRUE(kvtest::MtoolsDelete(image, path)) << path;

    // Deleted short names lose their first character: matched by what follows it.
    std::map<std::string, std::string> inodes;
    for (const kvtest::FlsEntry& entry : kvtest::FlsListing(image)) inodes[entry.path] = entry.inode;
    kvtest::FATImageScan scan;
    ASSERT_TRUE(kvtest::RunFATQuickSearch(image, kFileSystemFAT32, scan));
    int checked = 0;
    for (const auto& [path, bytes] : written) {
        if (path.rfind("HOME/", 0) != 0) continue;
        SCOPED_TRACE(path);
        std::string shown = path;
        shown[5] = '_';
        IFileNode* node = nullptr;
        for (IFileNode* n : scan.builder.nodes)
            if (scan.builder.PathOf(n) == shown) node = n;
        ASSERT_NE(node, nullptr);
        ASSERT_TRUE(inodes.count(shown));
        const std::string icat = kvtest::RunOrFail({"icat", image, inodes.at(shown)});
        ASSERT_TRUE(std::vector<uint8_t>(icat.begin(), icat.end()) == bytes);
        EXPECT_TRUE(ReadThroughNode(scan.device.get(), node, scan.partition.get()) == bytes);
        EXPECT_FALSE(CFileNode::FromNode(node)->IsContentGuessed());
        ++checked;
    }
    EXPECT_EQ(checked, 8);
}

INSTANTIATE_TEST_SUITE_P(ClusterSizes, FAT32BandIcatTest,
                         ::testing::Values(ClusterSize{"Clusters512", 1}, ClusterSize{"Clusters4K", 8}),
                         [](const ::testing::TestParamInfo<ClusterSize>& info) {
                             return std::string(info.param.name);
                         });

namespace {

struct HighBandCase {
    const char* what;
    const char* extension;  // of the text file: PP (no carved type) or JPG (a type with a header of its own)
    bool gzHighWordLost;    // the gzip file's entry lost its high word too, as Windows leaves it
    bool textGuessed;       // the text file, read where its entry says, is marked as placed by guess
};

void PrintTo(const HighBandCase& c, std::ostream* os)
{
    *os << c.what;
}

class FAT32HighBandStartTest : public ::testing::TestWithParam<HighBandCase> {};

// The first cluster the short entry named so (its first byte aside) names, read from the image.
uint32_t EntryCluster(const std::vector<uint8_t>& image, const char* shortName, size_t* offset)
{
    for (size_t o = 0; o + 32 <= image.size(); o += 32) {
        if (std::memcmp(&image[o] + 1, shortName + 1, 10) != 0 || (image[o + 11] & 0x18) != 0) continue;
        *offset = o;
        return (uint32_t{LoadLE16(&image[o + 20])} << 16) | LoadLE16(&image[o + 26]);
    }
    return 0;
}

}  // namespace

// A 36 MiB FAT32 volume (clusters of 512 bytes, about 0x10000 + 7000 of them) as Linux leaves it: a
// deleted text file low in band 0, its high word truly 0, and a deleted gzip file exactly 0x10000
// clusters above it, followed by free clusters. The gzip start in band 1 is no file of the text
// file's type: the text file stays where its entry says (icat reads it there), unmarked when the gzip
// file's entry names that cluster in full, marked when that entry lost its high word too (either file
// may lie in either band) unless the text file's name says it is a picture, which a gzip start rules
// out; the gzip file is then placed in band 1 by its recognised start.
TEST_P(FAT32HighBandStartTest, ADeletedFileStaysInBandZeroUnlessItsOwnTypeStartsHigher)
{
    KV_REQUIRE_TOOL("mkfs.vfat");
    KV_REQUIRE_TOOL("mcopy");
    KV_REQUIRE_TOOL("gzip");
    KV_REQUIRE_TOOL("icat");
    const HighBandCase& c = GetParam();
    kvtest::TempDir dir;
    const std::string image = dir.File("high.img");
    ASSERT_TRUE(kvtest::MakeFatImage(image, 36ULL << 20, 32, {}, {"-s", "1"}));
    std::string notes;
    for (int line = 0; notes.size() < 20000; ++line)
        notes += "Notes, line " + std::to_string(line) + ": nothing here is any file type's signature.\n";
    const std::vector<uint8_t> text(notes.begin(), notes.end());
    const std::string textName = std::string("NOTES.") + c.extension;
    const std::string shown = std::string("_OTES.") + c.extension;
    ASSERT_TRUE(kvtest::WriteFileBytes(dir.File(textName), text));
    ASSERT_TRUE(kvtest::MtoolsCopyIn(image, dir.File(textName), textName));
    size_t textEntry = 0;
    std::string shortName = std::string("?OTES   ") + c.extension;
    shortName.resize(11, ' ');
    const uint32_t low = EntryCluster(kvtest::ReadFileBytes(image), shortName.c_str(), &textEntry);
    ASSERT_GE(low, 2u);
    ASSERT_LE(low, 0xFFFFu);
    // mtools allocates from the cluster after the FSInfo next-free hint.
    const uint32_t high = low + 0x10000;
    const uint32_t before = high - 1;
    ASSERT_TRUE(kvtest::PatchFile(
        image, 512 + 492,
        {uint8_t(before), uint8_t(before >> 8), uint8_t(before >> 16), uint8_t(before >> 24)}));
    const std::string plain = dir.File("plain");
    kvtest::MakePatternFile(plain, 20000, 5);
    ASSERT_EQ(kvtest::Run({"gzip", "-k", "-n", plain}).status, 0);
    const std::vector<uint8_t> gz = kvtest::ReadFileBytes(plain + ".gz");
    ASSERT_TRUE(kvtest::MtoolsCopyIn(image, plain + ".gz", "PACK.GZ"));
    ASSERT_TRUE(kvtest::MtoolsDelete(image, textName));
    ASSERT_TRUE(kvtest::MtoolsDelete(image, "PACK.GZ"));
    size_t gzEntry = 0;
    ASSERT_EQ(EntryCluster(kvtest::ReadFileBytes(image), "?ACK    GZ ", &gzEntry), high);
    if (c.gzHighWordLost) {
        ASSERT_TRUE(kvtest::PatchFile(image, gzEntry + 20, {0, 0}));
    }

    std::map<std::string, std::string> inodes;
    for (const kvtest::FlsEntry& entry : kvtest::FlsListing(image)) inodes[entry.path] = entry.inode;
    ASSERT_TRUE(inodes.count(shown));
    const std::string icat = kvtest::RunOrFail({"icat", image, inodes.at(shown)});
    ASSERT_TRUE(std::vector<uint8_t>(icat.begin(), icat.end()) == text);

    kvtest::FATImageScan scan;
    ASSERT_TRUE(kvtest::RunFATQuickSearch(image, kFileSystemFAT32, scan));
    IFileNode* textNode = nullptr;
    IFileNode* gzNode = nullptr;
    for (IFileNode* n : scan.builder.nodes) {
        const std::string path = scan.builder.PathOf(n);
        if (path == shown) textNode = n;
        if (path == "_ACK.GZ") gzNode = n;
    }
    ASSERT_NE(textNode, nullptr);
    ASSERT_NE(gzNode, nullptr);
    const bool textExact = ReadThroughNode(scan.device.get(), textNode, scan.partition.get()) == text;
    const bool textGuessed = CFileNode::FromNode(textNode)->IsContentGuessed();
    EXPECT_TRUE(textExact || textGuessed) << "wrong bytes passed as whole";
    EXPECT_TRUE(textExact);
    EXPECT_EQ(textGuessed, c.textGuessed);
    EXPECT_TRUE(ReadThroughNode(scan.device.get(), gzNode, scan.partition.get()) == gz);
    EXPECT_FALSE(CFileNode::FromNode(gzNode)->IsContentGuessed());
}

INSTANTIATE_TEST_SUITE_P(GzipEntries, FAT32HighBandStartTest,
                         ::testing::Values(HighBandCase{"gzip entry whole", "PP", false, false},
                                           HighBandCase{"gzip entry lost its high word", "PP", true, true},
                                           HighBandCase{"picture name gzip entry lost its high word", "JPG",
                                                        true, false}),
                         [](const ::testing::TestParamInfo<HighBandCase>& info) {
                             std::string name = info.param.what;
                             for (char& ch : name)
                                 if (ch == ' ') ch = '_';
                             return name;
                         });
