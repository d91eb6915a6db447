// The deep scan over damaged copies of FAT16, FAT32 and exFAT volumes made by the real tools: the
// boot sector and its backup zeroed, the allocation tables zeroed, the volume embedded at an odd
// sector of a larger image whose partition table is gone, or a folder's entry in the root zeroed.
// Each volume is found at the sector it was written to (where anything still says so) and every file
// written comes back byte for byte, an empty one in the root included; a folder whose entry is gone
// comes back as "DIR<n>" with its own folders, apart from the same-named folders of others. An exFAT
// entry set changed after its checksum was written is marked by the deep scan as by the quick scan.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <ostream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ExFatBytes.h"
#include "ExFatImageFixture.h"
#include "base/ByteOrder.h"
#include "support/TestSupport.h"

namespace {

const std::string kScanImage = std::string(KV_BINARY_DIR) + "/tests/tools/scan-image";
constexpr uint64_t kEmbedSector = 2049;

enum class Kind { kFAT16, kFAT32, kExFat };
enum class Damage { kBootSectors, kTables, kEmbedded, kFolderEntry };

struct Case {
    const char* name;
    Kind kind;
    Damage damage;
};

std::string BaseName(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Writes the same small tree into a new volume of the kind; returns the files by path.
std::map<std::string, std::vector<uint8_t>> MakeVolume(Kind kind, const kvtest::TempDir& dir,
                                                       const std::string& image)
{
    std::map<std::string, std::vector<uint8_t>> files;
    const std::vector<std::pair<std::string, size_t>> plan = {
        {"Top level.txt", 700},       {"Docs/Report.doc", 9000},
        {"Docs/Sub/Notes.txt", 2500}, {"Docs/Sub/Deeper/Leaf.bin", 4000},
        {"Pics/Holiday.jpg", 20000},  {"Pics/Small.png", 300},
        {"Empty root.txt", 0},        {"Other/Sub/Caption.txt", 1200},
    };
    const std::vector<std::string> folders = {"Docs", "Docs/Sub", "Docs/Sub/Deeper",
                                              "Pics", "Other",    "Other/Sub"};
    if (kind == Kind::kExFat) {
        exfattest::ExFatImageFixture fx(dir, "ex.img", 32ULL << 20, "");
        if (!fx.ok()) return files;
        for (const std::string& f : folders) EXPECT_TRUE(fx.Mkdir(f)) << f;
        for (const auto& [path, bytes] : plan) EXPECT_TRUE(fx.Put(path, bytes)) << path;
        EXPECT_TRUE(fx.Finish());
        files = fx.originals();
        EXPECT_EQ(kvtest::Run({"cp", fx.image(), image}).status, 0);
        return files;
    }
    const bool fat32 = kind == Kind::kFAT32;
    if (!kvtest::MakeFatImage(image, fat32 ? 34ULL << 20 : 16ULL << 20, fat32 ? 32 : 16, "CARD", {"-s", "1"}))
        return files;
    for (const std::string& f : folders) EXPECT_TRUE(kvtest::MtoolsMkdir(image, f)) << f;
    uint32_t seed = 7;
    for (const auto& [path, bytes] : plan) {
        const std::string host = dir.File("host" + std::to_string(seed));
        files[path] = kvtest::MakePatternFile(host, bytes, seed++);
        EXPECT_TRUE(kvtest::MtoolsCopyIn(image, host, path)) << path;
    }
    return files;
}

bool ZeroSectors(const std::string& image, uint64_t first, uint64_t count)
{
    return kvtest::PatchFile(image, first * 512, std::vector<uint8_t>(count * 512, 0));
}

bool Damage_(Kind kind, Damage damage, const std::string& image, const std::string& damaged)
{
    if (damage == Damage::kEmbedded) {
        // Zeros before it (no partition table) and free space after it.
        const std::vector<uint8_t> bytes = kvtest::ReadFileBytes(image);
        return kvtest::MakeSparseFile(damaged, kEmbedSector * 512 + bytes.size() + (4u << 20)) &&
               kvtest::PatchFile(damaged, kEmbedSector * 512, bytes);
    }
    if (kvtest::Run({"cp", image, damaged}).status != 0) return false;
    const std::vector<uint8_t> boot = kvtest::ReadFileBytes(image);
    if (boot.size() < 512) return false;
    if (damage == Damage::kFolderEntry) {
        // The short entry of "Other" in the root (attribute 0x10) and the long-name entry before it.
        for (size_t at = 32; at + 32 <= boot.size(); at += 32) {
            if (std::memcmp(&boot[at], "OTHER      ", 11) == 0 && boot[at + 11] == 0x10)
                return kvtest::PatchFile(damaged, at - 32, std::vector<uint8_t>(64, 0));
        }
        return false;
    }
    if (damage == Damage::kBootSectors) {
        if (kind == Kind::kExFat) return ZeroSectors(damaged, 0, 24);  // main and backup boot regions
        return ZeroSectors(damaged, 0, 1) && (kind != Kind::kFAT32 || ZeroSectors(damaged, 6, 1));
    }
    if (kind == Kind::kExFat) {
        const uint32_t fatOffset = LoadLE32(&boot[80]);
        const uint32_t fatLength = LoadLE32(&boot[84]);
        return ZeroSectors(damaged, fatOffset, uint64_t{fatLength} * boot[110]);
    }
    const uint16_t reserved = LoadLE16(&boot[14]);
    const uint32_t spf = kind == Kind::kFAT32 ? LoadLE32(&boot[36]) : LoadLE16(&boot[22]);
    return ZeroSectors(damaged, reserved, uint64_t{spf} * boot[16]);
}

class DeepScanImageTest : public ::testing::TestWithParam<Case> {};

}  // namespace

TEST_P(DeepScanImageTest, FindsTheVolumeAndRecoversEveryFile)
{
    const Case c = GetParam();
    KV_REQUIRE_TOOL("fls");
    if (c.kind == Kind::kExFat) {
        KV_REQUIRE_ROOT();
        KV_REQUIRE_TOOL("mkfs.exfat");
        KV_REQUIRE_TOOL("mount.exfat-fuse");
    } else {
        KV_REQUIRE_TOOL("mkfs.vfat");
        KV_REQUIRE_TOOL("mcopy");
    }
    setenv("TZ", "UTC", 1);
    kvtest::TempDir dir;
    const std::string image = dir.File("volume.img");
    const std::map<std::string, std::vector<uint8_t>> files = MakeVolume(c.kind, dir, image);
    ASSERT_FALSE(files.empty());
    const std::string damaged = dir.File("damaged.img");
    ASSERT_TRUE(Damage_(c.kind, c.damage, image, damaged));

    const std::string dest = dir.File("out");
    const std::string before = kvtest::Sha256OfFile(damaged);
    const kvtest::CommandResult run = kvtest::Run({kScanImage, "--deep", damaged, "--recover", dest});
    if (c.damage == Damage::kTables && c.kind != Kind::kExFat) {
        // With both FAT copies gone a file is read from its first cluster on: the bytes come back,
        // but each such file is reported as placed by guess, never as plain success.
        ASSERT_TRUE(run.status == 0 || run.status == 3) << run.output << run.errors;
        std::istringstream errors(run.errors);
        for (std::string line; std::getline(errors, line);) {
            if (line.find("not recovered whole") != std::string::npos) {
                EXPECT_NE(line.find("00000d07)"), std::string::npos) << line;
            }
        }
    } else {
        ASSERT_EQ(run.status, 0) << run.output << run.errors;
    }

    // Each listed file names its partition first: the file system, and where the volume starts
    // when a boot sector still says so.
    const char* type = c.kind == Kind::kExFat ? "EXFAT@" : (c.kind == Kind::kFAT32 ? "FAT32@" : "FAT16@");
    std::set<std::string> partitions;
    std::map<std::string, uint64_t> listedSizes;     // base name -> size
    std::map<std::string, std::string> listedPaths;  // base name -> path below the partition
    std::istringstream lines(run.output);
    for (std::string line; std::getline(lines, line);) {
        if (line.size() < 3 || (line[0] != 'D' && line[0] != 'L') || line[1] != ' ' || line.back() == '/')
            continue;
        const size_t space = line.find(' ', 2);
        const std::string path = line.substr(space + 1);
        partitions.insert(path.substr(0, path.find('/')));
        listedSizes[BaseName(path)] = std::stoull(line.substr(2, space - 2));
        listedPaths[BaseName(path)] = path.substr(path.find('/') + 1);
    }
    ASSERT_EQ(partitions.size(), 1u) << run.output;
    const std::string partition = *partitions.begin();
    EXPECT_EQ(partition.rfind(type, 0), 0u) << partition;
    if (c.damage != Damage::kBootSectors) {
        const uint64_t start = c.damage == Damage::kEmbedded ? kEmbedSector : 0;
        EXPECT_EQ(partition, type + std::to_string(start));
    }
    // Two folders named Sub keep their own files; a folder whose entry is gone is rebuilt as DIR<n>.
    EXPECT_EQ(listedPaths["Notes.txt"], "Docs/Sub/Notes.txt");
    if (c.damage == Damage::kFolderEntry) {
        EXPECT_TRUE(std::regex_match(listedPaths["Caption.txt"], std::regex("DIR[0-9]+/Sub/Caption.txt")))
            << listedPaths["Caption.txt"];
    } else {
        EXPECT_EQ(listedPaths["Caption.txt"], "Other/Sub/Caption.txt");
    }
    EXPECT_EQ(listedPaths["Empty root.txt"], "Empty root.txt");

    const std::multimap<std::string, std::string> recovered = kvtest::FileHashesByName(dest);
    for (const auto& [path, bytes] : files) {
        const std::string name = BaseName(path);
        ASSERT_TRUE(listedSizes.count(name)) << path << "\n" << run.output;
        EXPECT_EQ(listedSizes[name], bytes.size()) << path;
        bool same = false;
        auto range = recovered.equal_range(name);
        for (auto it = range.first; it != range.second; ++it)
            same = same || it->second == kvtest::Sha256OfBytes(bytes);
        EXPECT_TRUE(same) << path << " not recovered byte for byte";
    }
    // Nothing was written to the scanned image.
    EXPECT_EQ(kvtest::Sha256OfFile(damaged), before);
}

INSTANTIATE_TEST_SUITE_P(Damage, DeepScanImageTest,
                         ::testing::Values(Case{"FAT16_boot", Kind::kFAT16, Damage::kBootSectors},
                                           Case{"FAT16_tables", Kind::kFAT16, Damage::kTables},
                                           Case{"FAT16_embedded", Kind::kFAT16, Damage::kEmbedded},
                                           Case{"FAT32_boot", Kind::kFAT32, Damage::kBootSectors},
                                           Case{"FAT32_tables", Kind::kFAT32, Damage::kTables},
                                           Case{"FAT32_embedded", Kind::kFAT32, Damage::kEmbedded},
                                           Case{"FAT16_folder_entry", Kind::kFAT16, Damage::kFolderEntry},
                                           Case{"FAT32_folder_entry", Kind::kFAT32, Damage::kFolderEntry},
                                           Case{"exFAT_boot", Kind::kExFat, Damage::kBootSectors},
                                           Case{"exFAT_tables", Kind::kExFat, Damage::kTables},
                                           Case{"exFAT_embedded", Kind::kExFat, Damage::kEmbedded}),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return std::string(info.param.name);
                         });

// Two FAT32 volumes on one disk share cluster numbers; each file still lies below its own
// volume's folders.
TEST(DeepScanImage, TwoFatVolumesKeepTheirOwnFolders)
{
    KV_REQUIRE_TOOL("mkfs.vfat");
    KV_REQUIRE_TOOL("mcopy");
    kvtest::TempDir dir;
    const uint64_t volumeBytes = 34ULL << 20;
    const uint64_t starts[2] = {2048, 2048 + volumeBytes / 512 + 7};
    const std::string disk = dir.File("disk.img");
    ASSERT_TRUE(kvtest::MakeSparseFile(disk, starts[1] * 512 + volumeBytes + (1 << 20)));
    for (int n = 0; n < 2; ++n) {
        const std::string image = dir.File("v" + std::to_string(n) + ".img");
        const std::string folder = "Docs" + std::to_string(n);
        ASSERT_TRUE(kvtest::MakeFatImage(image, volumeBytes, 32, "V" + std::to_string(n), {"-s", "1"}));
        ASSERT_TRUE(kvtest::MtoolsMkdir(image, folder));
        ASSERT_TRUE(kvtest::MtoolsMkdir(image, folder + "/Sub"));
        const std::string host = dir.File("f" + std::to_string(n) + ".bin");
        kvtest::MakePatternFile(host, 3000, 40 + n);
        ASSERT_TRUE(kvtest::MtoolsCopyIn(image, host, folder + "/Sub/f" + std::to_string(n) + ".bin"));
        ASSERT_TRUE(kvtest::PatchFile(disk, starts[n] * 512, kvtest::ReadFileBytes(image)));
    }
    const kvtest::CommandResult run = kvtest::Run({kScanImage, "--deep", disk});
    ASSERT_EQ(run.status, 0) << run.errors;
    for (int n = 0; n < 2; ++n) {
        const std::string line = "L 3000 FAT32@" + std::to_string(starts[n]) + "/Docs" + std::to_string(n) +
                                 "/Sub/f" + std::to_string(n) + ".bin\n";
        EXPECT_NE(run.output.find(line), std::string::npos) << line << run.output;
    }
}

namespace {

// One root folder as a volume's first folder cluster holds it (label, allocation bitmap, up-case
// table, a folder and two files: 13 entries, 416 bytes), repeated end to end: every sector reads
// as a root folder at another place.
std::vector<uint8_t> RepeatedRootFolder(size_t bytes)
{
    std::vector<uint8_t> root(3 * 32, 0);
    root[0] = 0x83;
    root[32] = 0x81;
    StoreLE32(&root[32 + 20], 2);
    StoreLE64(&root[32 + 24], 512);
    root[64] = 0x82;
    StoreLE32(&root[64 + 20], 3);
    StoreLE64(&root[64 + 24], 5836);
    for (const std::vector<uint8_t>& set :
         {exfattest::MakeEntrySet(u"Docs", 5, 1024, true, 0x10),
          exfattest::MakeEntrySet(u"a.txt", 7, 3000, false),
          exfattest::MakeEntrySet(u"long name of a file.bin", 9, 100, true)})
        root.insert(root.end(), set.begin(), set.end());
    std::vector<uint8_t> out(bytes);
    for (size_t i = 0; i < out.size(); ++i) out[i] = root[i % root.size()];
    return out;
}

}  // namespace

// Thousands of copies of one root folder close together (a pattern, not a volume) stop proposing
// volumes after a while; an exFAT volume after them whose boot sectors are gone is still found
// from its own root folder, each file in its folder.
TEST(DeepScanImage, ExFatVolumeAfterRepeatedRootFolders)
{
    KV_REQUIRE_ROOT();
    KV_REQUIRE_TOOL("mkfs.exfat");
    KV_REQUIRE_TOOL("mount.exfat-fuse");
    kvtest::TempDir dir;
    const std::string image = dir.File("volume.img");
    const std::map<std::string, std::vector<uint8_t>> files = MakeVolume(Kind::kExFat, dir, image);
    ASSERT_FALSE(files.empty());
    const std::string damaged = dir.File("damaged.img");
    ASSERT_TRUE(Damage_(Kind::kExFat, Damage::kBootSectors, image, damaged));
    const size_t patternBytes = 4u << 20;
    const std::string disk = dir.File("disk.img");
    ASSERT_TRUE(kvtest::MakeSparseFile(disk, patternBytes + (32ULL << 20) + (1 << 20)));
    ASSERT_TRUE(kvtest::PatchFile(disk, 0, RepeatedRootFolder(patternBytes)));
    ASSERT_TRUE(kvtest::PatchFile(disk, patternBytes, kvtest::ReadFileBytes(damaged)));

    const kvtest::CommandResult run = kvtest::Run({kScanImage, "--deep", disk});
    ASSERT_EQ(run.status, 0) << run.errors;
    // The volume's files share one partition, each below its own folders.
    std::set<std::string> partitions;
    for (const auto& [path, bytes] : files) {
        const std::string tail = "/" + path + "\n";
        const std::string size = "L " + std::to_string(bytes.size()) + " ";
        size_t at = run.output.find(tail);
        while (at != std::string::npos && run.output.rfind(size, at) != run.output.rfind('\n', at) + 1)
            at = run.output.find(tail, at + 1);
        ASSERT_NE(at, std::string::npos) << path << "\n" << run.output.substr(0, 4000);
        const size_t begin = run.output.rfind('\n', at) + 1 + size.size();
        partitions.insert(run.output.substr(begin, at - begin));
    }
    EXPECT_EQ(partitions.size(), 1u);
}

namespace {

// A field of one file's stream entry changed after its set's checksum was written.
struct BrokenSetCase {
    const char* name;
    size_t offset;  // in the stream entry
    int64_t change;
};

void PrintTo(const BrokenSetCase& c, std::ostream* os)
{
    *os << c.name;
}

class BrokenEntrySetTest : public ::testing::TestWithParam<BrokenSetCase> {};

}  // namespace

// The quick and the deep scan both mark a file whose entry set fails its checksum: its copy is
// reported as not whole (0xD07, exit 3), never passed off as whole; the other files come back
// byte for byte.
TEST_P(BrokenEntrySetTest, QuickAndDeepScanMarkTheFile)
{
    KV_REQUIRE_ROOT();
    KV_REQUIRE_TOOL("mkfs.exfat");
    KV_REQUIRE_TOOL("mount.exfat-fuse");
    const BrokenSetCase& c = GetParam();
    kvtest::TempDir dir;
    std::map<std::string, std::vector<uint8_t>> files;
    std::string image;
    {
        exfattest::ExFatImageFixture fx(dir, "ex.img", 32ULL << 20, "");
        ASSERT_TRUE(fx.ok());
        ASSERT_TRUE(fx.Mkdir("Docs"));
        for (const char* path : {"Docs/before.bin", "Docs/target.bin", "Docs/after.bin"})
            ASSERT_TRUE(fx.Put(path, 9000)) << path;
        ASSERT_TRUE(fx.Finish());
        files = fx.originals();
        image = fx.image();
    }
    // The set of target.bin: its File entry (0x85), the stream entry (0xC0) and the name entry that
    // begins with "target".
    std::vector<uint8_t> bytes = kvtest::ReadFileBytes(image);
    const std::u16string name = u"target.bin";
    size_t stream = 0;
    for (size_t at = 64; at + 64 <= bytes.size() && !stream; at += 32) {
        if (bytes[at] != 0xC1 || bytes[at - 32] != 0xC0 || bytes[at - 64] != 0x85) continue;
        bool same = true;
        for (size_t i = 0; i < name.size() && same; ++i) same = LoadLE16(&bytes[at + 2 + 2 * i]) == name[i];
        if (same) stream = at - 32;
    }
    ASSERT_NE(stream, 0u);
    const size_t field = stream + c.offset;
    const size_t width = c.offset == 20 ? 4 : 8;
    uint64_t value = 0;
    for (size_t i = 0; i < width; ++i) value |= uint64_t{bytes[field + i]} << (8 * i);
    value += static_cast<uint64_t>(c.change);
    for (size_t i = 0; i < width; ++i) bytes[field + i] = static_cast<uint8_t>(value >> (8 * i));
    ASSERT_TRUE(kvtest::WriteFileBytes(image, bytes));

    for (const bool deep : {false, true}) {
        SCOPED_TRACE(deep ? "deep scan" : "quick scan");
        const std::string dest = dir.File(deep ? "deep" : "quick");
        std::vector<std::string> argv{kScanImage};
        if (deep) argv.push_back("--deep");
        argv.insert(argv.end(), {image, "--recover", dest});
        const kvtest::CommandResult run = kvtest::Run(argv);
        EXPECT_EQ(run.status, 3) << run.output << run.errors;
        bool marked = false;
        std::istringstream errors(run.errors);
        for (std::string line; std::getline(errors, line);) {
            if (line.find("not recovered whole") == std::string::npos) continue;
            EXPECT_NE(line.find("target.bin"), std::string::npos) << line;
            marked = marked || line.find("00000d07)") != std::string::npos;
        }
        EXPECT_TRUE(marked) << run.errors;
        const std::multimap<std::string, std::string> recovered = kvtest::FileHashesByName(dest);
        for (const char* other : {"before.bin", "after.bin"}) {
            auto copy = recovered.find(other);
            ASSERT_NE(copy, recovered.end()) << other;
            EXPECT_EQ(copy->second, kvtest::Sha256OfBytes(files.at(std::string("Docs/") + other))) << other;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Fields, BrokenEntrySetTest,
    ::testing::Values(BrokenSetCase{"SizeLarger", 24, 4096}, BrokenSetCase{"SizeSmaller", 24, -100},
                      BrokenSetCase{"ValidSizeSmaller", 8, -100}, BrokenSetCase{"FirstClusterNext", 20, 1},
                      BrokenSetCase{"FirstClusterEarlier", 20, -1}),
    [](const ::testing::TestParamInfo<BrokenSetCase>& info) { return std::string(info.param.name); });
