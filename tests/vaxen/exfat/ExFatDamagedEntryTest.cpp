// exFAT volumes made by mkfs.exfat and written through exfat-fuse, then one entry damaged: a file's
// DataLength set to 1 MiB, the volume's size, 16 TiB or all ones with its set checksum written again
// (a size written wrong), or one bit of it flipped with the checksum left stale (bit rot). Quick and deep
// scans list every file; the damaged one is listed and its copy reported as not whole, and no other
// file of its folder or of the volume is lost or changed. A folder whose first cluster is changed to
// the root's or another folder's is a loop that the quick scan notes, losing nothing outside it.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "ExFatBytes.h"
#include "ExFatImageFixture.h"
#include "base/ByteOrder.h"
#include "support/TestSupport.h"

namespace {

// The File entry of the set whose first name entry begins with name, or 0.
size_t FindSet(const std::vector<uint8_t>& bytes, const std::u16string& name)
{
    for (size_t at = 64; at + 64 <= bytes.size(); at += 32) {
        if (bytes[at] != 0xC1 || bytes[at - 32] != 0xC0 || bytes[at - 64] != 0x85) continue;
        bool same = true;
        for (size_t i = 0; i < name.size() && same; ++i) same = LoadLE16(&bytes[at + 2 + 2 * i]) == name[i];
        if (same) return at - 64;
    }
    return 0;
}

// Writes the set's checksum again over its bytes as they are now.
void RewriteChecksum(std::vector<uint8_t>* bytes, size_t file)
{
    const size_t length = 32 * (size_t{(*bytes)[file + 1]} + 1);
    const std::vector<uint8_t> set(bytes->begin() + static_cast<std::ptrdiff_t>(file),
                                   bytes->begin() + static_cast<std::ptrdiff_t>(file + length));
    StoreLE16(&(*bytes)[file + 2], exfattest::SetChecksum(set));
}

struct LengthCase {
    const char* name;
    const char* target;  // path in the volume
    uint64_t length;     // the new DataLength (and ValidDataLength), checksum written again
    int flipBit;         // or: this bit of DataLength flipped, checksum stale (-1: none)
};

void PrintTo(const LengthCase& c, std::ostream* os)
{
    *os << c.name;
}

class ExFatDamagedLengthTest : public ::testing::TestWithParam<LengthCase> {};

const std::vector<std::string> kFolders = {"bin", "docs"};
const std::vector<std::pair<std::string, size_t>> kFiles = {
    {"bin/tool1", 3017},      {"bin/tool2", 6017},      {"bin/tool3", 9017},      {"bin/tool4", 12017},
    {"bin/tool5", 15017},     {"bin/tool6", 18017},     {"docs/doc1.txt", 5003},  {"docs/doc2.txt", 10003},
    {"docs/doc3.txt", 15003}, {"docs/doc4.txt", 20003}, {"docs/doc5.txt", 25003}, {"docs/doc6.txt", 30003},
    {"docs/doc7.txt", 35003}, {"top.bin", 70000},       {"small", 100},           {"mid", 9000},
};

std::string BaseName(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The volume every case damages: the folders and files above written through exfat-fuse; files gets
// what was written, image the image's path.
void MakeVolume(const kvtest::TempDir& dir, std::map<std::string, std::vector<uint8_t>>* files,
                std::string* image)
{
    // mkfs.exfat makes no volume under 4 MiB.
    exfattest::ExFatImageFixture fx(dir, "ex.img", 4ULL << 20, "");
    ASSERT_TRUE(fx.ok());
    for (const std::string& folder : kFolders) ASSERT_TRUE(fx.Mkdir(folder)) << folder;
    for (const auto& [path, bytes] : kFiles) ASSERT_TRUE(fx.Put(path, bytes)) << path;
    ASSERT_TRUE(fx.Finish());
    *files = fx.originals();
    *image = fx.image();
}

}  // namespace

TEST_P(ExFatDamagedLengthTest, OneWrongLengthCostsOnlyItsOwnFile)
{
    KV_REQUIRE_ROOT();
    KV_REQUIRE_TOOL("mkfs.exfat");
    KV_REQUIRE_TOOL("mount.exfat-fuse");
    const LengthCase& c = GetParam();
    kvtest::TempDir dir;
    std::map<std::string, std::vector<uint8_t>> files;
    std::string image;
    ASSERT_NO_FATAL_FAILURE(MakeVolume(dir, &files, &image));
    std::vector<uint8_t> bytes = kvtest::ReadFileBytes(image);
    const std::string target = BaseName(c.target);
    const size_t file = FindSet(bytes, std::u16string(target.begin(), target.end()));
    ASSERT_NE(file, 0u) << target;
    uint8_t* stream = &bytes[file + 32];
    if (c.flipBit >= 0) {
        StoreLE64(stream + 24, LoadLE64(stream + 24) ^ (uint64_t{1} << c.flipBit));
    } else {
        StoreLE64(stream + 8, c.length);
        StoreLE64(stream + 24, c.length);
        RewriteChecksum(&bytes, file);
    }
    ASSERT_TRUE(kvtest::WriteFileBytes(image, bytes));

    for (const bool deep : {false, true}) {
        SCOPED_TRACE(deep ? "deep scan" : "quick scan");
        const std::string dest = dir.File(deep ? "deep" : "quick");
        std::map<std::string, uint64_t> listed;
        const kvtest::CommandResult run = kvtest::ScanAndRecoverImage(image, dest, deep, &listed);
        EXPECT_EQ(run.status, 3) << run.output << run.errors;
        for (const auto& [path, content] : files)
            EXPECT_TRUE(listed.count(path)) << path << "\n" << run.output;
        for (const std::string& folder : kFolders) EXPECT_TRUE(listed.count(folder + "/")) << folder;
        // The damaged file, and only it, is reported as not whole.
        std::istringstream errors(run.errors);
        int marked = 0;
        for (std::string line; std::getline(errors, line);) {
            if (line.find("not recovered whole") == std::string::npos) continue;
            EXPECT_NE(line.find(c.target), std::string::npos) << line;
            ++marked;
        }
        EXPECT_EQ(marked, 1) << run.errors;
        const std::multimap<std::string, std::string> recovered = kvtest::FileHashesByName(dest);
        for (const auto& [path, content] : files) {
            if (path == c.target) continue;
            auto copy = recovered.find(BaseName(path));
            ASSERT_NE(copy, recovered.end()) << path;
            EXPECT_EQ(copy->second, kvtest::Sha256OfBytes(content)) << path;
        }
        // The damaged file's copy holds its own bytes as far as it goes.
        const std::vector<uint8_t> copy = kvtest::ReadFileBytes(dest + "/ExFat_0001/ex.img/" + c.target);
        const std::vector<uint8_t>& original = files.at(c.target);
        ASSERT_FALSE(copy.empty());
        const size_t common = std::min(copy.size(), original.size());
        EXPECT_TRUE(std::equal(original.begin(), original.begin() + static_cast<std::ptrdiff_t>(common),
                               copy.begin()));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, ExFatDamagedLengthTest,
    ::testing::Values(LengthCase{"OneMiBInAFolder", "bin/tool3", 1ULL << 20, -1},
                      LengthCase{"VolumeSizeInAFolder", "bin/tool3", 4ULL << 20, -1},
                      LengthCase{"SixteenTiBInAFolder", "bin/tool3", 16ULL << 40, -1},
                      LengthCase{"AllOnesInAFolder", "bin/tool3", ~0ULL, -1},
                      LengthCase{"Bit63FlippedChecksumStale", "docs/doc4.txt", 0, 63},
                      LengthCase{"OneMiBFirstOfAFolder", "bin/tool1", 1ULL << 20, -1},
                      LengthCase{"OneMiBInTheRoot", "top.bin", 1ULL << 20, -1},
                      LengthCase{"Bit30FlippedChecksumStale", "docs/doc4.txt", 0, 30},
                      LengthCase{"Bit13FlippedChecksumStale", "bin/tool3", 0, 13},
                      // Sets that run over a sector's end: the stale checksum alone does not cut them.
                      LengthCase{"Bit30FlippedLastOfAFolder", "bin/tool6", 0, 30},
                      LengthCase{"Bit20FlippedCrossingASector", "docs/doc6.txt", 0, 20},
                      LengthCase{"Bit30FlippedInTheRoot", "mid", 0, 30}),
    [](const ::testing::TestParamInfo<LengthCase>& info) { return std::string(info.param.name); });

namespace {

// A folder in use whose first cluster is changed (checksum written again) to a folder met before.
struct LoopCase {
    const char* name;
    const char* target;  // the folder that loops
    const char* onto;    // "" for the root, else a folder whose first cluster it takes
};

void PrintTo(const LoopCase& c, std::ostream* os)
{
    *os << c.name;
}

class ExFatFolderLoopTest : public ::testing::TestWithParam<LoopCase> {};

}  // namespace

// The quick scan notes the loop (exit 4, naming the folder and suggesting a deep scan) and loses
// nothing outside that folder; the deep scan lists every file.
TEST_P(ExFatFolderLoopTest, QuickScanNotesTheLoopAndKeepsEveryOtherFile)
{
    KV_REQUIRE_ROOT();
    KV_REQUIRE_TOOL("mkfs.exfat");
    KV_REQUIRE_TOOL("mount.exfat-fuse");
    const LoopCase& c = GetParam();
    kvtest::TempDir dir;
    std::map<std::string, std::vector<uint8_t>> files;
    std::string image;
    ASSERT_NO_FATAL_FAILURE(MakeVolume(dir, &files, &image));
    std::vector<uint8_t> bytes = kvtest::ReadFileBytes(image);
    const std::string target = c.target;
    const size_t file = FindSet(bytes, std::u16string(target.begin(), target.end()));
    ASSERT_NE(file, 0u);
    uint32_t cluster = LoadLE32(&bytes[96]);  // the boot sector's root cluster
    if (*c.onto) {
        const std::string onto = c.onto;
        const size_t other = FindSet(bytes, std::u16string(onto.begin(), onto.end()));
        ASSERT_NE(other, 0u);
        cluster = LoadLE32(&bytes[other + 32 + 20]);
    }
    StoreLE32(&bytes[file + 32 + 20], cluster);
    RewriteChecksum(&bytes, file);
    ASSERT_TRUE(kvtest::WriteFileBytes(image, bytes));

    for (const bool deep : {false, true}) {
        SCOPED_TRACE(deep ? "deep scan" : "quick scan");
        const std::string dest = dir.File(deep ? "deep" : "quick");
        std::map<std::string, uint64_t> listed;
        const kvtest::CommandResult run = kvtest::ScanAndRecoverImage(image, dest, deep, &listed);
        EXPECT_EQ(run.status, deep ? 0 : 4) << run.output << run.errors;
        if (!deep) {
            EXPECT_NE(run.errors.find("(a loop), the first: " + target), std::string::npos) << run.errors;
            EXPECT_NE(run.errors.find("a deep scan finds their files"), std::string::npos) << run.errors;
        }
        const std::multimap<std::string, std::string> recovered = kvtest::FileHashesByName(dest);
        for (const auto& [path, content] : files) {
            // Only the deep scan can find the files of the folder whose first cluster is gone.
            const bool inTarget = path.rfind(target + "/", 0) == 0;
            if (!deep && inTarget) continue;
            // The deep scan finds them in the folder's own clusters, which no entry names any more.
            const bool found =
                listed.count(path) || (inTarget && listed.count("Other lost files/" + BaseName(path)));
            ASSERT_TRUE(found) << path << "\n" << run.output;
            auto copy = recovered.find(BaseName(path));
            ASSERT_NE(copy, recovered.end()) << path;
            EXPECT_EQ(copy->second, kvtest::Sha256OfBytes(content)) << path;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Loops, ExFatFolderLoopTest,
                         ::testing::Values(LoopCase{"FolderOntoTheRoot", "docs", ""},
                                           LoopCase{"FolderOntoAnotherFolder", "docs", "bin"},
                                           LoopCase{"FirstFolderOntoTheRoot", "bin", ""}),
                         [](const ::testing::TestParamInfo<LoopCase>& info) {
                             return std::string(info.param.name);
                         });
