// Deleted files that were stored in pieces around live files, on FAT16 and FAT32 images made by
// mkfs.vfat over random bytes and written with mtools: the quick search places a deleted file's
// clusters on the free clusters that follow its first one, never on a live file's, and says so;
// sleuthkit's icat reads the same bytes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>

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

class FATDeletedFragmentTest : public ::testing::TestWithParam<Width> {};

}  // namespace

// HOLE (3 clusters) is deleted, then FRAG (9 clusters) fills its gap and goes on past the live
// files LIVE1 and LIVE2; FRAG is deleted. SOLO, deleted too, lay in free clusters only.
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
        if (width.bits == 32) ASSERT_TRUE(kvtest::PatchFile(image, 512 + 492, {0xFF, 0xFF, 0xFF, 0xFF}));
    };
    put("HOLE.BIN", 3 * 512);
    put("LIVE1.BIN", 2 * 512 + 100);
    put("LIVE2.BIN", 512);
    ASSERT_TRUE(kvtest::MtoolsDelete(image, "HOLE.BIN"));
    forgetHint();
    put("FRAG.BIN", 8 * 512 + 300);
    put("SOLO.BIN", 3 * 512 + 7);
    put("LIVE3.BIN", 700);
    ASSERT_TRUE(kvtest::MtoolsDelete(image, "FRAG.BIN"));
    ASSERT_TRUE(kvtest::MtoolsDelete(image, "SOLO.BIN"));

    std::map<std::string, std::string> inodes;
    for (const kvtest::FlsEntry& entry : kvtest::FlsListing(image)) inodes[entry.path] = entry.inode;

    kvtest::FATImageScan scan;
    ASSERT_TRUE(kvtest::RunFATQuickSearch(image, width.bits == 32 ? kFileSystemFAT32 : kFileSystemFAT16, scan));
    struct Want {
        const char* name;
        bool deleted;
        bool guessed;
    };
    const Want wants[] = {
        {"FRAG.BIN", true, true},
        {"SOLO.BIN", true, false},
        {"LIVE1.BIN", false, false},
        {"LIVE2.BIN", false, false},
        {"LIVE3.BIN", false, false},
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
        EXPECT_EQ(kvtest::Sha256OfBytes(read), kvtest::Sha256OfBytes(std::vector<uint8_t>(icat.begin(), icat.end())));
    }
}

INSTANTIATE_TEST_SUITE_P(Widths, FATDeletedFragmentTest,
                         ::testing::Values(Width{16, 16ULL << 20}, Width{32, 40ULL << 20}),
                         [](const ::testing::TestParamInfo<Width>& info) {
                             return "FAT" + std::to_string(info.param.bits);
                         });
