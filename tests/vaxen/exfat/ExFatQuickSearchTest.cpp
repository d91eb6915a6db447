// The exFAT quick search over a crafted volume: progress in folder counts, the end record, files of
// a deleted folder reported deleted whatever their own type says, a vendor entry ending a folder,
// the cluster count raised to what the FAT holds, and failures reported with the end record.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ExFatBytes.h"
#include "exfat/CExFatQuickSearch.h"
#include "nodes/CSearchedPartitionInfo.h"
#include "nodes/IDirectoryTreeBuilder.h"
#include "nodes/IFileNode.h"
#include "nodes/IProgress.h"
#include "support/MemoryDevice.h"
#include "support/RecordingDoubles.h"

using namespace exfattest;

namespace {

constexpr size_t kSector = 512;

// The fields of a progress record the walk sets.
struct Rec {
    uint32_t kind;
    uint64_t total, done, code;
    bool operator==(const Rec&) const = default;
};
std::vector<Rec> Brief(const std::vector<ProgressRecord>& records)
{
    std::vector<Rec> brief;
    for (const ProgressRecord& r : records) brief.push_back({r.kind, r.total, r.done, r.code});
    return brief;
}

// Heap at 64, clusters of 8 sectors, root in cluster 4 (sector 80); FAT of 8 sectors (1024 entries)
// for 200 clusters.
std::vector<uint8_t> MakeVolume()
{
    std::vector<uint8_t> bytes(2048 * kSector, 0);
    auto at = [&bytes](uint64_t s) { return bytes.data() + s * kSector; };
    const std::vector<uint8_t> boot = MakeBootSector({.volumeLength = 2048, .fatOffset = 32, .fatLength = 8,
                                                      .heapOffset = 64, .clusterCount = 200, .rootCluster = 4});
    std::copy(boot.begin(), boot.end(), at(0));
    std::vector<uint8_t> root;
    auto add = [](std::vector<uint8_t>& to, const std::vector<uint8_t>& set) { to.insert(to.end(), set.begin(), set.end()); };
    add(root, MakeEntrySet(u"A", 5, 4096, true, 0x10));
    add(root, MakeEntrySet(u"B", 6, 4096, true, 0x10));
    add(root, MakeEntrySet(u"C", 7, 4096, true, 0x10, true));  // a deleted folder
    std::vector<uint8_t> vendor(32, 0);
    vendor[0] = 0xE0;
    add(root, vendor);
    add(root, MakeEntrySet(u"after vendor.txt", 9, 10, true));
    std::copy(root.begin(), root.end(), at(80));
    const std::vector<uint8_t> inner = MakeEntrySet(u"inner.txt", 8, 100, true);  // in use, in C
    std::copy(inner.begin(), inner.end(), at(64 + 5 * 8));
    return bytes;
}

}  // namespace

TEST(ExFatQuickSearch, WalksFoldersWithProgressInFolderCounts)
{
    kvtest::MemoryDevice device(MakeVolume());
    kvtest::RecordingTreeBuilder builder;
    kvtest::RecordingProgress progress;
    CExFatQuickSearch search;
    search.SetTreeBuilder(&builder);
    EXPECT_EQ(search.GetPartitions(nullptr, 0), 0u);  // nothing opened yet
    ASSERT_EQ(search.QuickSearchFiles(&device, &progress), 0u);

    EXPECT_EQ(builder.LastRootId(), 80u);
    EXPECT_EQ(builder.flashed.size(), 1u);
    ASSERT_TRUE(builder.userPartition);
    EXPECT_EQ(builder.userPartition->startSector, 64u);
    const std::vector<Rec> expected = {{kProgressStart, 3, 1, 0},
                                       {kProgressStart, 3, 2, 0},
                                       {kProgressStart, 3, 3, 0},
                                       {kProgressEnd, 1, 1, 0}};
    EXPECT_EQ(Brief(progress.records), expected);
    EXPECT_EQ(builder.nodes.size(), 4u);  // A, B, C and C/inner.txt; nothing after the vendor entry
    EXPECT_EQ(builder.Find("after vendor.txt"), nullptr);
    IFileNode* inner = builder.Find("inner.txt");
    ASSERT_TRUE(inner);
    EXPECT_TRUE(inner->IsDeleted());
    EXPECT_EQ(inner->GetParentId(), 64u + 5 * 8);
    EXPECT_EQ(inner->GetId(), 64u + 6 * 8);
    // The FAT holds 1024 entries, more than the 200 clusters: chains may run up to its end.
    EXPECT_EQ(search.GetGeometry().clusterCount, 1024u);
    CSearchedPartitionInfo* record = nullptr;
    ASSERT_EQ(search.GetPartitions(&record, 1), 1u);
    std::unique_ptr<CSearchedPartitionInfo> owned(record);
    EXPECT_EQ(record->fileSystemType, kFileSystemEXFAT);
    EXPECT_EQ(record->sectorsPerCluster, 8u);
}

TEST(ExFatQuickSearch, FailuresEndWithACodedEndRecord)
{
    std::vector<uint8_t> bytes = MakeVolume();
    bytes[3] = 'N';  // no longer "EXFAT   "
    kvtest::MemoryDevice notExFat(bytes);
    kvtest::RecordingTreeBuilder builder;
    kvtest::RecordingProgress progress;
    CExFatQuickSearch search;
    search.SetTreeBuilder(&builder);
    const ResultCode result = search.QuickSearchFiles(&notExFat, &progress);
    EXPECT_TRUE(IsFailure(result));
    ASSERT_EQ(progress.records.size(), 1u);
    EXPECT_EQ(progress.records[0].kind, kProgressEnd);
    EXPECT_EQ(progress.records[0].code, result);
    EXPECT_TRUE(builder.nodes.empty());

    kvtest::MemoryDevice unreadableRoot(MakeVolume());
    unreadableRoot.FailSector(80);
    kvtest::RecordingProgress progress2;
    CExFatQuickSearch search2;
    search2.SetTreeBuilder(&builder);
    EXPECT_TRUE(IsFailure(search2.QuickSearchFiles(&unreadableRoot, &progress2)));
    ASSERT_EQ(progress2.records.size(), 1u);
    EXPECT_TRUE(builder.flashed.empty());
}
