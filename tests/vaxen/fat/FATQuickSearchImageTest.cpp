// Quick search of FAT16 and FAT32 images made by mkfs.vfat and mtools, checked
// against sleuthkit (fls for the tree and deleted flags, icat for bytes) and
// against the files written.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/ByteOrder.h"
#include "devices/CStorageDeviceData.h"
#include "devices/CVolumeDevice.h"
#include "fat/CFATQuickSearcher.h"
#include "fat/CFATSearchedPartitionInfo.h"
#include "nodes/CFileNode.h"
#include "nodes/CFileReader.h"
#include "nodes/CSearchedPartitionInfo.h"
#include "nodes/IDataRunList.h"
#include "support/FATImageScan.h"
#include "support/MemoryDevice.h"
#include "support/TestSupport.h"

using namespace kvtest;

namespace {

struct Listing {
    std::set<std::string> entries;              // "D path" or "L path"
    std::map<std::string, std::string> inodes;  // path -> inode (fls)
};

// fls -r -p, without the virtual files and the volume label.
Listing RunFls(const std::string& image)
{
    Listing listing;
    for (const kvtest::FlsEntry& entry : kvtest::FlsListing(image)) {
        listing.entries.insert(std::string(entry.deleted ? "D " : "L ") + entry.path);
        listing.inodes[entry.path] = entry.inode;
    }
    return listing;
}

std::vector<uint8_t> ReadThroughNode(IStorageDevice* device, IFileNode* node, CSearchedPartitionInfo* record)
{
    CFileReader reader;
    if (!reader.Open(device, node, record)) return {};
    const uint64_t size = node->GetSize();
    std::vector<uint8_t> bytes(size);
    constexpr uint32_t kChunk = 1 << 20;
    std::vector<uint8_t> chunk(kChunk);
    for (uint64_t offset = 0; offset < size; offset += kChunk) {
        const uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(kChunk, size - offset));
        if (reader.Read(static_cast<int64_t>(offset), chunk.data(), want, nullptr) != want) return {};
        std::copy(chunk.begin(), chunk.begin() + want, bytes.begin() + offset);
    }
    return bytes;
}

class FATImageTest : public ::testing::TestWithParam<int> {};

}  // namespace

// One image per FAT width holding nested folders, long and non-ASCII names, a
// fragmented file, empty files, files deleted with mdel and a folder deleted
// with mdeltree; on FAT32 also a deleted file above cluster 0xFFFF whose entry
// lost the high half of its first cluster, as Windows leaves it.
TEST_P(FATImageTest, QuickSearchMatchesSleuthkitAndOriginals)
{
    KV_REQUIRE_TOOL("mkfs.vfat");
    KV_REQUIRE_TOOL("mcopy");
    KV_REQUIRE_TOOL("fls");
    KV_REQUIRE_TOOL("icat");
    ScopedTimeZone utc("UTC");
    setenv("LC_ALL", "C.UTF-8", 1);  // mtools takes non-ASCII names from the locale
    const int bits = GetParam();
    kvtest::TempDir dir;
    const std::string image = dir.File("fat.img");
    const uint64_t imageBytes = bits == 32 ? 40ULL << 20 : 16ULL << 20;
    ASSERT_TRUE(kvtest::MakeFatImage(image, imageBytes, bits, {}, {"-s", "1"}));

    std::map<std::string, std::vector<uint8_t>> originals;  // path in the tree -> bytes
    uint32_t seed = 1;
    auto put = [&](const std::string& path, size_t bytes) {
        const std::string host = dir.File("host" + std::to_string(seed));
        originals[path] = kvtest::MakePatternFile(host, bytes, seed++);
        ASSERT_TRUE(kvtest::MtoolsCopyIn(image, host, path));
    };
    if (bits == 32) put("Filler.bin", 33u << 20);  // later clusters lie above 0xFFFF
    ASSERT_TRUE(kvtest::MtoolsMkdir(image, "Docs"));
    ASSERT_TRUE(kvtest::MtoolsMkdir(image, "Docs/Sub Folder"));
    ASSERT_TRUE(kvtest::MtoolsMkdir(image, "Docs/Sub Folder/Deep"));
    put("Docs/Sub Folder/Deep/Notes about things.txt", 2500);
    put("Docs/caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC.txt", 700);
    put("Alpha.bin", 3000);
    put("Beta.bin", 3000);
    put("Gamma.bin", 3000);
    ASSERT_TRUE(kvtest::MtoolsDelete(image, "Beta.bin"));
    originals.erase("Beta.bin");
    // FAT32 allocates from the FSInfo next-free hint; forget it so the grown
    // file starts over at the first free cluster, as on FAT16.
    if (bits == 32) {
        ASSERT_TRUE(kvtest::PatchFile(image, 512 + 492, {0xFF, 0xFF, 0xFF, 0xFF}));
    }
    put("Alpha.bin", 9000);  // grows into Beta's hole and past Gamma: fragmented
    put("Empty One.txt", 0);
    put("lower.txt", 100);  // a short name kept in lower case by the case bits, no long name
    put("Docs/Empty Two.txt", 0);
    ASSERT_TRUE(kvtest::MtoolsMkdir(image, "Old Folder"));
    put("Old Folder/Inner File.bin", 1500);
    put("Docs/Deleted File.bin", 2000);
    ASSERT_TRUE(kvtest::MtoolsDeleteTree(image, "Old Folder"));
    ASSERT_TRUE(kvtest::MtoolsDelete(image, "Docs/Deleted File.bin"));

    const Listing fls = RunFls(image);
    std::string highWordLost;
    if (bits == 32) {
        // Clear bytes 20-21 of the deleted entry in Docs, as Windows does when it deletes.
        std::vector<uint8_t> bytes = kvtest::ReadFileBytes(image);
        bool patched = false;
        for (size_t o = 0; o + 32 <= bytes.size(); o += 32) {
            if (std::memcmp(&bytes[o],
                            "\xE5"
                            "ELETE~1BIN",
                            11) == 0 &&
                LoadLE16(&bytes[o + 20]) != 0) {
                ASSERT_TRUE(kvtest::PatchFile(image, o + 20, {0, 0}));
                patched = true;
                break;
            }
        }
        ASSERT_TRUE(patched);
        highWordLost = "Docs/Deleted File.bin";
    }

    FATImageScan scan;
    ASSERT_TRUE(RunFATQuickSearch(image, bits == 32 ? kFileSystemFAT32 : kFileSystemFAT16, scan));
    const std::unique_ptr<CVolumeDevice>& device = scan.device;
    const RecordingTreeBuilder& builder = scan.builder;
    const RecordingProgress& progress = scan.progress;
    const std::unique_ptr<CSearchedPartitionInfo>& partition = scan.partition;
    ASSERT_FALSE(progress.records.empty());
    EXPECT_EQ(progress.records.back().kind, 3u);
    EXPECT_EQ(builder.roots, (std::vector<std::pair<uint32_t, uint64_t>>{{32, 0}}));
    EXPECT_EQ(builder.flashed, std::vector<uint32_t>{32});
    ASSERT_NE(builder.userPartition, nullptr);
    EXPECT_EQ(partition->GetKind(), 1u);
    EXPECT_EQ(partition->fileSystemType, static_cast<uint32_t>(bits == 32 ? 2 : 1));

    std::set<std::string> ours;
    std::map<std::string, IFileNode*> byPath;
    for (IFileNode* node : builder.nodes) {
        const std::string path = builder.PathOf(node);
        ASSERT_FALSE(path.empty()) << "unlinkable node " << (node->GetName() ? node->GetName() : "");
        ours.insert(std::string(node->IsDeleted() ? "D " : "L ") + path);
        byPath[path] = node;
        if (!node->IsDirectory() && node->GetSize() == 0) {
            EXPECT_GE(node->GetId(), 0x100000000ULL) << path;
        }
    }
    EXPECT_EQ(ours, fls.entries);

    for (const auto& [path, node] : byPath) {
        if (node->IsDirectory() || node->GetSize() == 0) continue;
        const std::vector<uint8_t> read = ReadThroughNode(device.get(), node, partition.get());
        auto original = originals.find(path);
        if (original != originals.end()) {
            EXPECT_EQ(kvtest::Sha256OfBytes(read), kvtest::Sha256OfBytes(original->second)) << path;
        }
        if (!node->IsDeleted() || path == highWordLost) continue;
        const std::string icat = kvtest::RunOrFail({"icat", image, fls.inodes.at(path)});
        EXPECT_EQ(kvtest::Sha256OfBytes(read),
                  kvtest::Sha256OfBytes(std::vector<uint8_t>(icat.begin(), icat.end())))
            << path;
    }
    // The fragmented file really is in two pieces.
    CFileNode* alpha = CFileNode::FromNode(byPath.at("Alpha.bin"));
    ASSERT_NE(alpha->GetDataRunList(), nullptr);
    int runs = 0;
    for (auto* run = alpha->GetDataRunList()->GetFirstRun(); run; run = alpha->GetDataRunList()->GetNextRun())
        ++runs;
    EXPECT_GE(runs, 2);
}

INSTANTIATE_TEST_SUITE_P(Widths, FATImageTest, ::testing::Values(16, 32));

// A folder entry that points back at an ancestor folder: the walk lists the
// entry once and does not loop.
TEST(FATImage, LoopingDirectoryTreeEnds)
{
    KV_REQUIRE_TOOL("mkfs.vfat");
    KV_REQUIRE_TOOL("mmd");
    kvtest::TempDir dir;
    const std::string image = dir.File("loop.img");
    ASSERT_TRUE(kvtest::MakeFatImage(image, 40ULL << 20, 32, {}, {"-s", "1"}));
    ASSERT_TRUE(kvtest::MtoolsMkdir(image, "A"));
    ASSERT_TRUE(kvtest::MtoolsMkdir(image, "A/B"));

    std::vector<uint8_t> bytes = kvtest::ReadFileBytes(image);
    const uint64_t firstData = LoadLE16(&bytes[14]) + uint64_t{bytes[16]} * LoadLE32(&bytes[36]);
    auto clusterOffset = [&](uint32_t c) { return (firstData + c - 2) * 512; };
    auto findFolder = [&](uint32_t inCluster, const char* name11) -> uint32_t {
        for (uint64_t o = clusterOffset(inCluster); o < clusterOffset(inCluster) + 512; o += 32) {
            if (std::memcmp(&bytes[o], name11, 11) == 0) {
                return (uint32_t{LoadLE16(&bytes[o + 20])} << 16) | LoadLE16(&bytes[o + 26]);
            }
        }
        return 0;
    };
    const uint32_t a = findFolder(LoadLE32(&bytes[44]), "A          ");
    ASSERT_GE(a, 3u);
    const uint32_t b = findFolder(a, "B          ");
    ASSERT_GE(b, 3u);
    std::vector<uint8_t> loop(32, 0);
    std::memcpy(loop.data(), "LOOP       ", 11);
    loop[11] = 0x10;
    StoreLE16(&loop[20], static_cast<uint16_t>(a >> 16));
    StoreLE16(&loop[26], static_cast<uint16_t>(a));
    ASSERT_TRUE(kvtest::PatchFile(image, clusterOffset(b) + 64, loop));

    kvtest::MemoryDevice volume(kvtest::ReadFileBytes(image), 512);
    volume.AttachVolumeRecord(2);
    RecordingTreeBuilder builder;
    RecordingProgress progress;
    std::unique_ptr<IQuickFileSystemSearchController> searcher(CreateFATQuickSearcher());
    searcher->SetTreeBuilder(&builder);
    ASSERT_EQ(searcher->QuickSearchFiles(&volume, &progress), 0u);
    std::set<std::string> paths;
    for (IFileNode* node : builder.nodes) paths.insert(builder.PathOf(node));
    EXPECT_EQ(paths, (std::set<std::string>{"A", "A/B", "A/B/LOOP"}));
}

// A stick that stops answering part-way: folders are read in the order they lie on the disk, so a
// subfolder before the silent place is read although folders found before it (in the root) lie past
// it and their reads hang; the run ends with every file before that place listed. When the stick
// answers again (its hang released after the read timeout and the silence window), the folders whose
// reads went unanswered are asked again: every file and folder sleuthkit lists is listed, the deleted
// files in them too, and each comes back exact. (They used to be noted unreadable and never asked
// again.)
TEST(FATImage, FoldersBeforeASilentPlaceAreReadFirst)
{
    KV_REQUIRE_TOOL("mkfs.vfat");
    KV_REQUIRE_TOOL("mcopy");
    KV_REQUIRE_TOOL("fls");
    kvtest::TempDir dir;
    const std::string image = dir.File("stick.img");
    ASSERT_TRUE(kvtest::MakeFatImage(image, 34ULL << 20, 32, "STICK", {"-s", "1"}));
    ASSERT_TRUE(kvtest::MtoolsMkdir(image, "docs"));
    ASSERT_TRUE(kvtest::MtoolsMkdir(image, "docs/deep"));
    std::set<std::vector<uint8_t>> contents;
    const std::pair<const char*, size_t> files[] = {
        {"docs/a.txt", 50000}, {"docs/deep/c.txt", 30000}, {"filler.bin", 12u << 20}};
    for (const auto& [name, size] : files) {
        contents.insert(kvtest::MakePatternFile(dir.File("host"), size, static_cast<uint32_t>(size)));
        ASSERT_TRUE(kvtest::MtoolsCopyIn(image, dir.File("host"), name));
    }
    // Folders made last lie past the filler, in the part that hangs; each keeps a deleted file.
    for (uint32_t i = 0; i < 3; ++i) {
        const std::string late = "late" + std::to_string(i);
        ASSERT_TRUE(kvtest::MtoolsMkdir(image, late));
        contents.insert(kvtest::MakePatternFile(dir.File("host"), 6000, 7 + i));
        ASSERT_TRUE(kvtest::MtoolsCopyIn(image, dir.File("host"), late + "/e.txt"));
        contents.insert(kvtest::MakePatternFile(dir.File("host"), 9000, 17 + i));
        ASSERT_TRUE(kvtest::MtoolsCopyIn(image, dir.File("host"), late + "/gone.txt"));
        ASSERT_TRUE(kvtest::MtoolsDelete(image, late + "/gone.txt"));
    }
    std::set<std::string> oracle;
    for (const kvtest::FlsEntry& entry : kvtest::FlsListing(image)) oracle.insert(entry.path);
    ASSERT_EQ(oracle.size(), 14u);
    for (const bool released : {false, true}) {
        SCOPED_TRACE(released ? "the hang released" : "the hang lasting");
        const std::string dest = dir.File(released ? "released" : "lasting");
        std::set<std::string> listed;
        std::vector<std::string> args{"--read-timeout",
                                      "500",
                                      "--silence-window",
                                      "1500",
                                      "--hang-sectors",
                                      std::string("16000-69631:") + (released ? "2500" : "60000"),
                                      image};
        if (released) args.insert(args.end(), {"--recover", dest});
        const kvtest::CommandResult run = kvtest::RunScanImage(args, [&](const std::string& line) {
            kvtest::ListedEntry entry;
            if (!kvtest::ParseListedEntry(line, &entry)) return;
            if (!entry.path.empty() && entry.path.back() == '/') entry.path.pop_back();
            listed.insert(entry.path);
        });
        for (const char* path : {"docs/a.txt", "docs/deep", "docs/deep/c.txt", "filler.bin"})
            EXPECT_TRUE(listed.count(path)) << path << " is not listed\n" << run.errors;
        if (!released) {
            EXPECT_FALSE(listed.count("late0/e.txt"));
            continue;
        }
        EXPECT_EQ(listed, oracle) << run.errors;
        EXPECT_NE(run.output.find("recovered: 9 failed: 0"), std::string::npos) << run.output << run.errors;
        std::set<std::vector<uint8_t>> written;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(dest))
            if (entry.is_regular_file()) written.insert(kvtest::ReadFileBytes(entry.path().string()));
        size_t exact = 0;
        for (const std::vector<uint8_t>& bytes : contents) exact += written.count(bytes);
        EXPECT_EQ(exact, contents.size());
        EXPECT_EQ(written.size(), contents.size());
    }
}
