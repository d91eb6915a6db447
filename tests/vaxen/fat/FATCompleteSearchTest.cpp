// The FAT complete search: which sectors count as directory clusters, and how boot sectors, FAT
// starts and directory clusters of volumes made by mkfs.vfat and mtools score.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "FATEntryBytes.h"
#include "devices/CStorageDeviceWithCache.h"
#include "fat/CFATCompleteFSearcher.h"
#include "fat/CFATSearchedPartitionInfo.h"
#include "support/CountingDevice.h"
#include "support/MemoryDevice.h"
#include "support/RecordingDoubles.h"
#include "support/TestSupport.h"

using namespace kvtest;

namespace {

// Runs the FAT complete searcher over whole disk images and checks the records it returns. A scan
// sets the device and block size, calls BeginSearch, passes the blocks in rising order to
// AnalyzeBlock and then either consolidates the candidates directly or calls EndSearch. Images
// come from mkfs.vfat and mtools, and some are damaged in memory before the scan to see which
// evidence still carries a volume. The directory cluster test needs no scan and works on sectors
// put together from single entries.
constexpr uint16_t kDate = (42 << 9) | (5 << 5) | 17;
// FAT packs hours, minutes and two-second units into 16 bits; this is 13:45:00.
constexpr uint16_t kTime = (13 << 11) | (45 << 5);

// Deletion overwrites just the first name byte with 0xE5, as FAT does, so the cluster, size and
// times stay readable. The name is given in its stored form, padded with spaces and without a dot.
std::vector<uint8_t> Entry(const std::string& name, uint8_t attributes, uint32_t cluster, uint32_t size = 0,
                           bool deleted = false)
{
    std::vector<uint8_t> e = MakeShortEntry({name, attributes, cluster, size, kTime, kDate});
    if (deleted) e[0] = 0xE5;
    return e;
}

// Entries are 32 bytes, so 16 fill the sector and further ones would be cut off by the resize. The
// zero padding reads as the end of the directory.
std::vector<uint8_t> Sector(const std::vector<std::vector<uint8_t>>& entries)
{
    std::vector<uint8_t> s;
    for (const auto& e : entries) s.insert(s.end(), e.begin(), e.end());
    s.resize(512, 0);
    return s;
}

// Scans the whole image with the complete searcher as the deep controller does, and consolidates.
std::vector<CFATSearchedPartitionInfo*> Consolidated(CFATCompleteFSearcher& searcher,
                                                     kvtest::MemoryDevice& device)
{
    searcher.SetDevice(&device);
    searcher.SetBlockSectors(8192);
    searcher.BeginSearch();
    const int64_t count = static_cast<int64_t>(device.GetSectorCount());
    // The last block may be short: a 34 MiB image has 69632 sectors, which makes eight blocks of
    // 8192 and one of 4096.
    for (int64_t first = 0; first < count; first += 8192)
        searcher.AnalyzeBlock(first, std::min<int64_t>(8192, count - first));
    std::vector<CFATSearchedPartitionInfo*> results;
    // The records are raw pointers that the caller has to delete.
    searcher.ConsolidateCandidates(&results);
    return results;
}

}  // namespace

TEST(FATCompleteSearch, DirectoryClusterKinds)
{
    struct Case {
        const char* what;
        std::vector<uint8_t> sector;
        FATDirectoryClusterKind kind;
    };
    // Two neighbours that both name cluster 20 spoil a sector, since two files cannot share a
    // cluster. Cluster 0 is exempt because it means that no cluster is allocated, as in empty
    // files. The deleted entry in the later cluster case does not spoil it either.
    const std::vector<Case> cases = {
        {"first cluster",
         Sector({Entry(".", 0x10, 9), Entry("..", 0x10, 0), Entry("FILE    TXT", 0x20, 12, 100)}),
         FATDirectoryClusterKind::kFirstCluster},
        {"later cluster",
         Sector({Entry("A       TXT", 0x20, 20, 10), Entry("B       TXT", 0x20, 21, 10, true)}),
         FATDirectoryClusterKind::kLaterCluster},
        {"two neighbours naming one cluster",
         Sector({Entry("A       TXT", 0x20, 20, 10), Entry("B       TXT", 0x20, 20, 10)}),
         FATDirectoryClusterKind::kNone},
        {"two empty files next to each other",
         Sector({Entry("A       TXT", 0x20, 0, 0), Entry("B       TXT", 0x20, 0, 0)}),
         FATDirectoryClusterKind::kLaterCluster},
        {"text", std::vector<uint8_t>(512, 'x'), FATDirectoryClusterKind::kNone},
    };
    for (const Case& c : cases) {
        uint32_t dot = 0, dotDot = 0;
        EXPECT_EQ(IsFATDirectoryCluster(c.sector, &dot, &dotDot), c.kind) << c.what;
        // The two numbers are checked for a first cluster only, the one kind that holds the dot
        // entries: 9 is the folder's own cluster, and a parent of 0 stands for the root.
        if (c.kind == FATDirectoryClusterKind::kFirstCluster) {
            EXPECT_EQ(dot, 9u);
            EXPECT_EQ(dotDot, 0u);
        }
    }
}

TEST(FATCompleteSearch, ScoresByWhatSurvived)
{
    KV_REQUIRE_TOOL("mkfs.vfat");
    KV_REQUIRE_TOOL("mmd");
    kvtest::TempDir dir;
    const std::string fat32 = dir.File("fat32.img");
    // One sector per cluster keeps the volume within the FAT32 range, which starts at 65525
    // clusters: 34 MiB is 69632 sectors, and larger clusters would leave too few.
    ASSERT_TRUE(kvtest::MakeFatImage(fat32, 34ULL << 20, 32, "CARD", {"-s", "1"}));
    ASSERT_TRUE(kvtest::MtoolsMkdir(fat32, "One"));
    ASSERT_TRUE(kvtest::MtoolsMkdir(fat32, "Two"));
    std::vector<uint8_t> bytes = kvtest::ReadFileBytes(fat32);

    struct Case {
        const char* what;
        std::vector<uint64_t> zeroSectors;
        uint64_t score;
        uint32_t volumeStart;
    };
    // Read from the image instead of assumed, because mkfs.vfat picks the layout. The first FAT
    // starts at this sector and the second one FAT length later, the length being at offset 36.
    const uint16_t reserved = LoadLE16(&bytes[14]);
    const std::vector<Case> cases = {
        {"intact", {}, 100, 0},
        {"backup boot sector lost", {6}, 95, 0},
        {"both FAT starts lost",
         {reserved, uint64_t{reserved} + LoadLE32(&bytes[36])},
         60,
         0},  // kept by its folders
    };
    for (const Case& c : cases) {
        // Each case damages a fresh copy, so the losses do not add up from one case to the next.
        std::vector<uint8_t> copy = bytes;
        for (uint64_t s : c.zeroSectors)
            std::fill_n(copy.begin() + static_cast<std::ptrdiff_t>(s * 512), 512, 0);
        kvtest::MemoryDevice device(copy);
        CFATCompleteFSearcher searcher;
        std::vector<CFATSearchedPartitionInfo*> results = Consolidated(searcher, device);
        ASSERT_GE(results.size(), 1u) << c.what;
        EXPECT_EQ(results[0]->score, c.score) << c.what;
        EXPECT_EQ(results[0]->volumeStartSector, c.volumeStart) << c.what;
        EXPECT_EQ(results[0]->fileSystemType, 2u) << c.what;
        for (CFATSearchedPartitionInfo* r : results) delete r;
    }
}

// An unreadable sector in the volume's reserved sectors: the volume scores as on the healthy disk,
// and the piece holding the sector costs the searcher no read through the deep scan's cache (which
// read the block down to the sector) and a few on a plain device, not one per sector of the piece.
TEST(FATCompleteSearch, AnUnreadableSectorCostsNoReadPerSector)
{
    KV_REQUIRE_TOOL("mkfs.vfat");
    KV_REQUIRE_TOOL("mmd");
    kvtest::TempDir dir;
    const std::string fat32 = dir.File("fat32.img");
    ASSERT_TRUE(kvtest::MakeFatImage(fat32, 34ULL << 20, 32, "CARD", {"-s", "1"}));
    ASSERT_TRUE(kvtest::MtoolsMkdir(fat32, "One"));
    const std::vector<uint8_t> bytes = kvtest::ReadFileBytes(fat32);
    constexpr uint32_t kBlockSectors = 8192;
    // {score, volume start, reads}
    auto scan = [&](bool failing, bool throughCache) {
        kvtest::MemoryDevice device(bytes);
        // The fault is set before anything reads the device, so the cache and the searcher both
        // meet it on their first pass.
        if (failing) device.FailSector(3);
        CStorageDeviceWithCache cache(&device);
        cache.SetBlockSectors(kBlockSectors);
        // The counter sits directly under the searcher, so reads the cache itself makes on the
        // device are not counted. The cast gives both branches of the conditional one pointer
        // type.
        kvtest::CountingDevice counted(throughCache ? static_cast<IStorageDevice*>(&cache) : &device);
        CFATCompleteFSearcher searcher;
        searcher.SetDevice(&counted);
        searcher.SetBlockSectors(kBlockSectors);
        searcher.BeginSearch();
        if (throughCache) cache.StartReadAhead();
        const int64_t count = static_cast<int64_t>(device.GetSectorCount());
        for (int64_t b = 0; b * kBlockSectors < count; ++b) {
            // LoadBlock takes a block number, whereas AnalyzeBlock takes a first sector. Loading
            // comes first so that the searcher finds the block in the cache, and it has to succeed
            // even for the block with the unreadable sector.
            if (throughCache) {
                EXPECT_TRUE(cache.LoadBlock(b));
            }
            searcher.AnalyzeBlock(b * kBlockSectors,
                                  std::min<int64_t>(kBlockSectors, count - b * kBlockSectors));
        }
        // Taken before consolidation, so that only reads made while analyzing blocks are compared.
        const uint64_t reads = counted.ReadCount();
        cache.StopReadAhead();
        std::vector<CFATSearchedPartitionInfo*> results;
        searcher.ConsolidateCandidates(&results);
        EXPECT_GE(results.size(), 1u);
        // The values are copied out before the records are deleted. An empty result gives score 0,
        // which fails the comparison below instead of reading past the end.
        const auto result = results.empty() ? std::make_tuple(uint64_t{0}, uint64_t{0}, reads)
                                            : std::make_tuple(uint64_t{results[0]->score},
                                                              uint64_t{results[0]->volumeStartSector}, reads);
        for (CFATSearchedPartitionInfo* r : results) delete r;
        return result;
    };
    for (const bool throughCache : {true, false}) {
        SCOPED_TRACE(throughCache ? "through the cache" : "a plain device");
        const auto [healthyScore, healthyStart, healthyReads] = scan(false, throughCache);
        const auto [score, start, reads] = scan(true, throughCache);
        EXPECT_EQ(healthyScore, 100u);
        EXPECT_EQ(score, healthyScore);
        EXPECT_EQ(start, healthyStart);
        if (throughCache) {
            EXPECT_EQ(reads, healthyReads);
        } else {
            // The failed read has to cost something on a plain device, but 32 extra reads is the
            // limit; going through a whole block sector by sector would take 8192.
            EXPECT_GT(reads, healthyReads);
            EXPECT_LE(reads, healthyReads + 32);
        }
    }
}

TEST(FATCompleteSearch, StoppedScanBuildsNothingAndCountsWithoutRoom)
{
    KV_REQUIRE_TOOL("mkfs.vfat");
    kvtest::TempDir dir;
    const std::string image = dir.File("fat16.img");
    ASSERT_TRUE(kvtest::MakeFatImage(image, 16ULL << 20, 16, "CARD"));
    kvtest::MemoryDevice device(image);
    CFATCompleteFSearcher searcher;
    searcher.SetDevice(&device);
    searcher.SetBlockSectors(8192);
    searcher.BeginSearch();
    // A 16 MiB image has 32768 sectors, exactly four blocks, so no shorter last block is needed.
    for (int64_t first = 0; first < static_cast<int64_t>(device.GetSectorCount()); first += 8192)
        searcher.AnalyzeBlock(first, 8192);
    const size_t candidates = searcher.GetCandidateCount();
    EXPECT_GE(candidates, 1u);
    // Ending with 0 marks the scan as stopped: the candidates are kept but no partition is built
    // from them, which lets the same searcher be ended again with 1 below.
    searcher.EndSearch(0);
    EXPECT_EQ(searcher.GetCandidateCount(), candidates);
    EXPECT_EQ(searcher.GetPartitions(nullptr, 0), 0u);
    searcher.EndSearch(1);  // no builder: consolidates and lists without a tree
    ASSERT_EQ(searcher.GetPartitions(nullptr, 0), 1u);
    CSearchedPartitionInfo* record = nullptr;
    // With room for 0 records the call still returns the count and leaves the pointer untouched.
    EXPECT_EQ(searcher.GetPartitions(&record, 0), 1u);
    EXPECT_EQ(record, nullptr);
}

// A folder whose entry is gone comes back as a rebuilt folder "DIR<n>": each scan numbers its rebuilt
// folders from the start, so a second scan of the same disk names them as the first did.
TEST(FATCompleteSearch, RebuiltFoldersAreNumberedAfreshInEachScan)
{
    KV_REQUIRE_TOOL("mkfs.vfat");
    KV_REQUIRE_TOOL("mmd");
    KV_REQUIRE_TOOL("mcopy");
    kvtest::TempDir dir;
    const std::string image = dir.File("card.img");
    ASSERT_TRUE(kvtest::MakeFatImage(image, 34ULL << 20, 32, "CARD", {"-s", "1"}));
    ASSERT_TRUE(kvtest::MtoolsMkdir(image, "/Other"));
    ASSERT_TRUE(kvtest::MtoolsMkdir(image, "/Other/Sub"));
    kvtest::MakePatternFile(dir.File("caption.txt"), 5000, 7);
    ASSERT_TRUE(kvtest::MtoolsCopyIn(image, dir.File("caption.txt"), "/Other/Sub/Caption.txt"));
    std::vector<uint8_t> bytes = kvtest::ReadFileBytes(image);
    // The short entry of "Other" in the root folder and the long-name entry before it.
    bool cut = false;
    // Directory entries lie on 32-byte boundaries, so stepping by 32 meets each one. The start at
    // 32 keeps the erased range, which begins one entry earlier, inside the buffer.
    for (size_t at = 32; at + 32 <= bytes.size() && !cut; at += 32) {
        if (std::memcmp(&bytes[at], "OTHER      ", 11) == 0 && bytes[at + 11] == 0x10) {
            std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(at - 32),
                      bytes.begin() + static_cast<std::ptrdiff_t>(at + 32), uint8_t{0});
            cut = true;
        }
    }
    // Without the cut the folder would still be listed under its own name, and the test would say
    // nothing about rebuilt ones.
    ASSERT_TRUE(cut);
    // Device, builder and searcher are new in each call, so a number that ran on from one scan to
    // the next would have to be kept outside them.
    const auto rebuiltFolders = [&bytes] {
        kvtest::MemoryDevice device(bytes);
        kvtest::RecordingTreeBuilder builder;
        CFATCompleteFSearcher searcher;
        searcher.SetTreeBuilder(&builder);
        searcher.SetDevice(&device);
        searcher.SetBlockSectors(8192);
        searcher.BeginSearch();
        const int64_t count = static_cast<int64_t>(device.GetSectorCount());
        for (int64_t first = 0; first < count; first += 8192)
            searcher.AnalyzeBlock(first, std::min<int64_t>(8192, count - first));
        // The builder's nodes are read only after this call, which ends the scan as complete and
        // lists what was found.
        searcher.EndSearch(1);
        std::vector<std::string> names;
        for (const auto& node : builder.added)
            if (node.folder && node.name.rfind("DIR", 0) == 0) names.push_back(node.name);
        return names;
    };
    const std::vector<std::string> first = rebuiltFolders();
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first.front(), "DIR0");
    // The whole list is compared, so the order of the rebuilt folders has to repeat as well as
    // their numbers.
    EXPECT_EQ(rebuiltFolders(), first);
}
