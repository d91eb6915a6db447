// The exFAT deep searcher on crafted sectors: an entry set split between two folder runs in
// different places is joined under its checksum (also when deleted), a wrong checksum joins nothing,
// and a volume whose FAT loops under a file of huge length is rebuilt without hanging.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ExFatBytes.h"
#include "exfat/CExFatBootSector.h"
#include "exfat/CExFatCompleteSearch.h"
#include "exfat/CExFatFileNode.h"
#include "exfat/ExFatDirectoryScanner.h"
#include "nodes/CDataRunList.h"
#include "nodes/IDirectoryTreeBuilder.h"
#include "support/MemoryDevice.h"
#include "support/RecordingDoubles.h"

using namespace exfattest;

namespace {

constexpr size_t kSector = 512;

// Sector 100 ends with the File entry of a set whose stream and name entries begin sector 300.
struct SplitCase {
    const char* what;
    bool deleted;
    bool spoilChecksum;
    bool joins;
};

class ExFatSplitSetTest : public ::testing::TestWithParam<SplitCase> {};

}  // namespace

TEST_P(ExFatSplitSetTest, JoinsOnlyUnderTheChecksum)
{
    const SplitCase c = GetParam();
    std::vector<uint8_t> bytes(3 * kSector * 3, 0);  // three sectors, each with two after it
    auto sector = [&bytes](int i) { return bytes.data() + size_t(i) * 3 * kSector; };
    // 15 entries of sets (a folder of 512 bytes caps the cluster at one sector), then the File entry.
    std::vector<uint8_t> first;
    for (int i = 0; i < 5; ++i) {
        const std::vector<uint8_t> set =
            MakeEntrySet(i == 0 ? u"dir" : u"f" + std::u16string(1, char16_t(u'0' + i)), 20 + i,
                         i == 0 ? 512 : 100, true, i == 0 ? 0x10 : 0x20);
        first.insert(first.end(), set.begin(), set.end());
    }
    std::vector<uint8_t> split = MakeEntrySet(u"split.txt", 40, 1000, true, 0x20, c.deleted);
    if (c.spoilChecksum) split[2] ^= 0x55;
    first.insert(first.end(), split.begin(), split.begin() + 32);
    ASSERT_EQ(first.size(), kSector);
    std::copy(first.begin(), first.end(), sector(0));
    std::fill(sector(1), sector(1) + kSector, 0xEE);  // file data after the folder's cluster
    std::copy(split.begin() + 32, split.end(), sector(2));

    ExFatDirectoryScanner scanner;
    scanner.Init(9, 1 << 20);
    EXPECT_TRUE(scanner.ParseSector(100, std::span<const uint8_t>(sector(0), 3 * kSector)));
    std::unique_ptr<ExFatDirectoryRun> head = scanner.CloseRun();
    ASSERT_TRUE(head);
    EXPECT_TRUE(head->flags & kExFatRunCrossesEnd);
    EXPECT_EQ(head->inUse.size(), 5u);
    EXPECT_TRUE(scanner.ParseSector(101, std::span<const uint8_t>(sector(1), 3 * kSector)));
    EXPECT_FALSE(scanner.CloseRun());
    EXPECT_TRUE(scanner.ParseSector(300, std::span<const uint8_t>(sector(2), 3 * kSector)));
    std::unique_ptr<ExFatDirectoryRun> tail = scanner.CloseRun();
    if (!c.joins) {
        EXPECT_FALSE(tail) << c.what;  // nothing but orphan secondaries: no set, no run
        EXPECT_EQ(scanner.NextKeyOf(100), -1);
        return;
    }
    ASSERT_TRUE(tail) << c.what;
    EXPECT_TRUE(tail->flags & kExFatRunOrphanStart);
    const std::vector<ExFatSetEntry>& sets = c.deleted ? tail->deleted : tail->inUse;
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_EQ(sets[0].name, "split.txt");
    EXPECT_EQ(sets[0].position, 100u);  // where its File entry stands
    EXPECT_EQ(scanner.NextKeyOf(100), 300);
    EXPECT_EQ(scanner.PreviousKeyOf(300), 100);
}

INSTANTIATE_TEST_SUITE_P(Sets, ExFatSplitSetTest,
                         ::testing::Values(SplitCase{"in use", false, false, true},
                                           SplitCase{"deleted, in-use checksum", true, false, true},
                                           SplitCase{"wrong checksum", false, true, false}));

// Names with characters a destination refuses ("/", "\\", "..", a control character) cost neither
// their set nor the sets after them in the sector.
TEST(ExFatDirectoryScanner, HostileNamesKeepTheirSetsAndTheRun)
{
    std::vector<uint8_t> sector(3 * kSector, 0);
    size_t at = 0;
    for (const std::u16string& name :
         {std::u16string(u"a/b"), std::u16string(u".."), std::u16string(u"c\x01"), std::u16string(u"e\\f"),
          std::u16string(u"plain.txt")}) {
        const std::vector<uint8_t> set = MakeEntrySet(name, static_cast<uint32_t>(20 + at / 96), 100, true);
        std::copy(set.begin(), set.end(), sector.begin() + static_cast<std::ptrdiff_t>(at));
        at += set.size();
    }
    ExFatDirectoryScanner scanner;
    scanner.Init(9, 1 << 20);
    EXPECT_TRUE(scanner.ParseSector(100, std::span<const uint8_t>(sector.data(), sector.size())));
    std::unique_ptr<ExFatDirectoryRun> run = scanner.CloseRun();
    ASSERT_TRUE(run);
    std::vector<std::string> names;
    for (const ExFatSetEntry& set : run->inUse) names.push_back(set.name);
    EXPECT_EQ(names, (std::vector<std::string>{"a/b", "..", "c\x01", "e\\f", "plain.txt"}));
}

// A set whose size, valid size or first cluster was changed after its checksum was written (in use
// or deleted) is kept and marked, as the quick search marks it: what it gives back may be wrong.
TEST(ExFatDirectoryScanner, SetsFailingTheirChecksumAreMarked)
{
    const struct {
        const char* what;
        size_t offset;  // of the changed byte in the set; 0: nothing changed
        bool deleted;
    } cases[] = {
        {"intact", 0, false},          {"intact, deleted", 0, true},      {"size", 32 + 24, false},
        {"valid size", 32 + 8, false}, {"first cluster", 32 + 20, false}, {"size, deleted", 32 + 25, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> sector(3 * kSector, 0);
        std::vector<uint8_t> set = MakeEntrySet(u"target.bin", 30, 5000, true, 0x20, c.deleted);
        if (c.offset) set[c.offset] ^= 0x01;
        std::copy(set.begin(), set.end(), sector.begin());
        const std::vector<uint8_t> after = MakeEntrySet(u"after.bin", 40, 700, true);
        std::copy(after.begin(), after.end(), sector.begin() + static_cast<std::ptrdiff_t>(set.size()));
        ExFatDirectoryScanner scanner;
        scanner.Init(9, 1 << 20);
        scanner.ParseSector(100, std::span<const uint8_t>(sector.data(), sector.size()));
        std::unique_ptr<ExFatDirectoryRun> run = scanner.CloseRun();
        ASSERT_TRUE(run);
        const std::vector<ExFatSetEntry>& sets = c.deleted ? run->deleted : run->inUse;
        ASSERT_FALSE(sets.empty());
        EXPECT_EQ(sets[0].name, "target.bin");
        EXPECT_EQ(sets[0].checksumFailed, c.offset != 0 ? 1 : 0);
        ASSERT_FALSE(run->inUse.empty());
        EXPECT_EQ(run->inUse.back().name, "after.bin");
        EXPECT_EQ(run->inUse.back().checksumFailed, 0);
    }
}

TEST(ExFatCompleteSearch, LoopingChainUnderAHugeFileEnds)
{
    constexpr uint32_t kSectors = 4096;
    std::vector<uint8_t> bytes(size_t{kSectors} * kSector, 0);
    auto at = [&bytes](uint64_t s) { return bytes.data() + s * kSector; };
    const std::vector<uint8_t> boot = MakeBootSector({.volumeLength = kSectors,
                                                      .fatOffset = 32,
                                                      .fatLength = 8,
                                                      .heapOffset = 64,
                                                      .clusterCount = 500,
                                                      .rootCluster = 4});
    std::copy(boot.begin(), boot.end(), at(0));
    uint8_t* fat = at(32);
    StoreLE32(fat, 0xFFFFFFF8);
    StoreLE32(fat + 4, 0xFFFFFFFF);
    StoreLE32(fat + 4 * 10, 11);
    StoreLE32(fat + 4 * 11, 10);                                    // 10 -> 11 -> 10 -> ...
    for (uint16_t i = 0; i < 8; ++i) StoreLE16(at(72) + 2 * i, i);  // up-case table in cluster 3
    uint8_t* root = at(80);                                         // cluster 4
    root[0] = 0x83;
    root[32] = 0x81;
    StoreLE32(root + 32 + 20, 2);
    StoreLE64(root + 32 + 24, 64);
    root[64] = 0x82;
    StoreLE32(root + 64 + 20, 3);
    StoreLE64(root + 64 + 24, 5836);
    const std::vector<uint8_t> loop = MakeEntrySet(u"loop.bin", 10, uint64_t{kSectors - 1} * kSector, false);
    std::copy(loop.begin(), loop.end(), root + 96);

    kvtest::MemoryDevice device(bytes);
    kvtest::RecordingTreeBuilder builder;
    CExFatCompleteSearch search;
    search.SetDevice(&device);
    search.SetBlockSectors(1024);
    search.SetTreeBuilder(&builder);
    search.BeginSearch();
    for (int64_t first = 0; first < kSectors; first += 1024) search.AnalyzeBlock(first, 1024);
    search.EndSearch(1);

    ASSERT_EQ(search.GetPartitions(nullptr, 0), 1u);
    CSearchedPartitionInfo* record = nullptr;
    EXPECT_EQ(search.GetPartitions(&record, 0), 1u);  // no room: nothing written
    EXPECT_EQ(record, nullptr);
    ASSERT_EQ(search.GetPartitions(&record, 1), 1u);
    std::unique_ptr<CSearchedPartitionInfo> owned(record);
    EXPECT_EQ(record->startSector, 64u);
    EXPECT_EQ(record->sectorsPerCluster, 8u);
    EXPECT_EQ(builder.flashed.size(), 1u);
    auto* node = dynamic_cast<CExFatFileNode*>(builder.Find("loop.bin"));
    ASSERT_TRUE(node);
    EXPECT_EQ(node->GetParentId(), builder.LastRootId());
    auto* runs = dynamic_cast<CDataRunList*>(node->GetDataRunList());
    ASSERT_TRUE(runs);
    EXPECT_LE(runs->GetRunCount(), 8u);
}

TEST(ExFatCompleteSearch, StoppedScanBuildsNothing)
{
    std::vector<uint8_t> bytes(1 << 20, 0);
    const std::vector<uint8_t> boot = MakeBootSector({.volumeLength = 2048,
                                                      .fatOffset = 32,
                                                      .fatLength = 8,
                                                      .heapOffset = 64,
                                                      .clusterCount = 200,
                                                      .rootCluster = 4});
    std::copy(boot.begin(), boot.end(), bytes.begin());
    kvtest::MemoryDevice device(bytes);
    kvtest::RecordingTreeBuilder builder;
    CExFatCompleteSearch search;
    search.SetDevice(&device);
    search.SetBlockSectors(2048);
    search.SetTreeBuilder(&builder);
    search.AnalyzeBlock(0, 2048);
    search.EndSearch(0);
    EXPECT_EQ(search.GetPartitions(nullptr, 0), 0u);
    EXPECT_TRUE(builder.flashed.empty());
}

TEST(ExFatPartitionBuilder, BootSectorsAndFatStarts)
{
    CExFatBootSector boot;
    ASSERT_EQ(ParseExFatBootSector(MakeBootSector({}), 512, &boot), ParseResult::kValid);
    const int64_t heap = boot.clusterHeapOffset;
    const uint32_t p = boot.GetSectorsPerCluster();

    // Main and backup boot sectors both found, then the FAT: one candidate with all three.
    CExFatPartitionBuilder both;
    both.Init(512, 1 << 20);
    both.AddBootSector(1000, boot);
    both.AddBootSector(1012, boot);
    both.AddFatStart(1000 + boot.fatOffset);
    ASSERT_TRUE(both.FindCandidate(1000 + heap, p));
    EXPECT_EQ(both.FindCandidate(1000 + heap, p)->flags,
              kExFatMainBoot | kExFatBackupBoot | kExFatFirstFatFound);
    EXPECT_EQ(both.FindCandidate(1000 - 12 + heap, p), nullptr);  // the guess that 1000 was a backup is gone
    EXPECT_EQ(both.GetCandidateCount(), 1u);

    // Only the backup survives: it stands for a main candidate of its own and a guess 12 sectors
    // earlier; the FAT where the guess puts it marks the guess only.
    CExFatPartitionBuilder backupOnly;
    backupOnly.Init(512, 1 << 20);
    backupOnly.AddBootSector(1012, boot);
    backupOnly.AddFatStart(1000 + boot.fatOffset);
    ASSERT_TRUE(backupOnly.FindCandidate(1000 + heap, p));
    ASSERT_TRUE(backupOnly.FindCandidate(1012 + heap, p));
    EXPECT_EQ(backupOnly.FindCandidate(1000 + heap, p)->flags, kExFatBackupBoot | kExFatFirstFatFound);
    EXPECT_EQ(backupOnly.FindCandidate(1012 + heap, p)->flags, kExFatMainBoot);
    // Evidence order: the main boot sector first.
    EXPECT_EQ(backupOnly.GetCandidateList().front(), backupOnly.FindCandidate(1012 + heap, p));

    // A main boot sector whose region fails its checksum (its root cluster damaged), then its backup
    // that checks: one candidate at the main one's place, with the backup's root cluster.
    CExFatBootSector damaged = boot;
    damaged.rootCluster = 0x010B00A8;
    CExFatPartitionBuilder mended;
    mended.Init(512, 1 << 20);
    mended.AddBootSector(1000, damaged, false);
    ASSERT_TRUE(mended.FindCandidate(1000 + heap, p));
    EXPECT_EQ(mended.FindCandidate(1000 + heap, p)->flags, kExFatUncheckedBoot);
    EXPECT_TRUE(mended.FindCandidate(1000 + heap, p)->geometry.unconfirmed);
    mended.AddBootSector(1012, boot, true, true);
    ASSERT_TRUE(mended.FindCandidate(1000 + heap, p));
    EXPECT_EQ(mended.FindCandidate(1000 + heap, p)->flags, kExFatMainBoot | kExFatBackupBoot);
    EXPECT_EQ(mended.FindCandidate(1000 + heap, p)->geometry.rootCluster, boot.rootCluster);
    EXPECT_FALSE(mended.FindCandidate(1000 + heap, p)->geometry.unconfirmed);
    EXPECT_EQ(mended.GetCandidateCount(), 1u);
}

// A disk full of folder-like sectors must not grow the runs kept without bound: once a run does not
// fit the budget, the builder keeps no later run, however small, and says where it stopped.
TEST(ExFatPartitionBuilder, RunsPastTheEntryBudgetAreNotKept)
{
    CExFatPartitionBuilder builder;
    builder.Init(512, 1 << 20);
    builder.SetEntryBudget(100);
    auto run = [](int64_t first, size_t sets) {
        auto r = std::make_unique<ExFatDirectoryRun>();
        r->firstSector = first;
        r->sectorCount = 1;
        for (size_t i = 0; i < sets; ++i) {
            ExFatSetEntry set;
            set.firstCluster = static_cast<uint32_t>(10 + i);
            set.name = "f" + std::to_string(i);
            r->AddSet(set);
        }
        return r;
    };
    for (int64_t i = 0; i < 9; ++i) builder.AddDirectoryRun(run(100 + i * 10, 10), -1, -1);  // 99 entries
    EXPECT_EQ(builder.GetCutSector(), -1);
    builder.AddDirectoryRun(run(1000, 10), -1, -1);
    EXPECT_EQ(builder.GetCutSector(), 1000);
    builder.AddDirectoryRun(run(2000, 0), -1, -1);
    EXPECT_EQ(builder.GetCutSector(), 1000);
    std::vector<std::unique_ptr<ExFatVolumeCandidate>> selected;
    builder.BuildPartitions(&selected);  // what was kept is still worked through
}
