// The exFAT quick search over a crafted volume: progress in folder counts, the end record, files of
// a deleted folder reported deleted whatever their own type says, a vendor entry passed over, the
// cluster count raised to what the FAT holds, failures reported with the end record, and damaged
// volumes (unreadable folder sectors, hostile names, sets whose checksum fails) that cost only
// what is damaged.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ExFatBytes.h"
#include "devices/DeviceIo.h"
#include "exfat/CExFatQuickSearch.h"
#include "nodes/CFileNode.h"
#include "nodes/CSearchedPartitionInfo.h"
#include "nodes/IDirectoryTreeBuilder.h"
#include "nodes/IFileNode.h"
#include "nodes/IProgress.h"
#include "support/FATImageScan.h"
#include "support/FaultyReads.h"
#include "support/MemoryDevice.h"
#include "support/RecordingDoubles.h"
#include "support/TestSupport.h"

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
    const std::vector<uint8_t> boot = MakeBootSector({.volumeLength = 2048,
                                                      .fatOffset = 32,
                                                      .fatLength = 8,
                                                      .heapOffset = 64,
                                                      .clusterCount = 200,
                                                      .rootCluster = 4});
    PutBootRegion(bytes, boot);
    std::vector<uint8_t> root;
    auto add = [](std::vector<uint8_t>& to, const std::vector<uint8_t>& set) {
        to.insert(to.end(), set.begin(), set.end());
    };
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
    // A, B, C, C/inner.txt and the file after the vendor entry, which ends no folder.
    EXPECT_EQ(builder.nodes.size(), 5u);
    EXPECT_NE(builder.Find("after vendor.txt"), nullptr);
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
    // The record handed over is the one the walk gave the tree builder.
    EXPECT_EQ(record->startSector, builder.userPartition->startSector);
    EXPECT_EQ(record->volumeStartSector, builder.userPartition->volumeStartSector);
    EXPECT_EQ(record->sectorCount, builder.userPartition->sectorCount);
    EXPECT_EQ(record->sectorsPerCluster, builder.userPartition->sectorsPerCluster);
    EXPECT_EQ(record->fileSystemType, builder.userPartition->fileSystemType);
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
    EXPECT_EQ((result >> 48) & 0xFF, uint64_t{kModuleExFat});  // reported as exFAT's, not FAT's
    ASSERT_EQ(progress.records.size(), 1u);
    EXPECT_EQ(progress.records[0].kind, kProgressEnd);
    EXPECT_EQ(progress.records[0].code, result);
    EXPECT_TRUE(builder.nodes.empty());

    kvtest::MemoryDevice unreadableRoot(MakeVolume());
    for (uint64_t sector = 80; sector < 88; ++sector) unreadableRoot.FailSector(sector);
    kvtest::RecordingProgress progress2;
    CExFatQuickSearch search2;
    search2.SetTreeBuilder(&builder);
    EXPECT_TRUE(IsFailure(search2.QuickSearchFiles(&unreadableRoot, &progress2)));
    ASSERT_EQ(progress2.records.size(), 1u);
    EXPECT_TRUE(builder.flashed.empty());
}

namespace {

// Root (cluster 4, sectors 80-87): sector 80 holds r1.txt, r2.txt and the folders A (cluster 5) and
// B (cluster 6); sector 81 holds s1.txt and s2.txt; sector 82 t1.txt. A holds a1.txt, B b1.txt.
struct DamagedVolume {
    std::vector<uint8_t> bytes = std::vector<uint8_t>(2048 * kSector, 0);
    std::vector<uint64_t> failing;

    DamagedVolume()
    {
        const std::vector<uint8_t> boot = MakeBootSector({.volumeLength = 2048,
                                                          .fatOffset = 32,
                                                          .fatLength = 8,
                                                          .heapOffset = 64,
                                                          .clusterCount = 200,
                                                          .rootCluster = 4});
        PutBootRegion(bytes, boot);
        Place(80 * kSector,
              {MakeEntrySet(u"r1.txt", 20, 1000, true), MakeEntrySet(u"r2.txt", 21, 1000, true),
               MakeEntrySet(u"A", 5, 4096, true, 0x10), MakeEntrySet(u"B", 6, 4096, true, 0x10)});
        Place(81 * kSector,
              {MakeEntrySet(u"s1.txt", 22, 1000, true), MakeEntrySet(u"s2.txt", 23, 1000, true)});
        Place(82 * kSector, {MakeEntrySet(u"t1.txt", 24, 1000, true)});
        Place(88 * kSector, {MakeEntrySet(u"a1.txt", 25, 1000, true)});
        Place(96 * kSector, {MakeEntrySet(u"b1.txt", 26, 1000, true)});
    }
    // Sets from the start of a sector; the rest of the sector holds unused entries (type 0x20), as a
    // folder's free slots, so that only the zero entries after the last sector end the folder.
    void Place(size_t at, const std::vector<std::vector<uint8_t>>& sets)
    {
        const size_t end = at + kSector;
        for (const std::vector<uint8_t>& set : sets) {
            std::copy(set.begin(), set.end(), bytes.begin() + static_cast<ptrdiff_t>(at));
            at += set.size();
        }
        for (; at < end; at += 32) bytes[at] = 0x20;
    }
    // The offset of the stream entry of the set named (ASCII) at the root or in A or B.
    size_t StreamOf(const std::string& name) const
    {
        for (size_t at = 80 * kSector; at < 104 * kSector; at += 32) {
            if (bytes[at] != 0xC1) continue;
            std::string found;
            for (size_t c = 0; c < 15 && bytes[at + 2 + 2 * c]; ++c)
                found += static_cast<char>(bytes[at + 2 + 2 * c]);
            if (found == name) return at - 32;
        }
        return 0;
    }
};

struct DamageCase {
    const char* what;
    std::function<void(DamagedVolume*)> damage;
    std::set<std::string> names;    // every node's name
    std::set<std::string> guessed;  // nodes marked as guessed
    enum { kOk, kNote, kFailure } result;
    uint32_t noteReason = kExFatReasonUnreadableDirectory;
};

}  // namespace

TEST(ExFatQuickSearch, DamageCostsOnlyWhatIsDamaged)
{
    const std::set<std::string> all = {"r1.txt", "r2.txt", "A",      "B",     "s1.txt",
                                       "s2.txt", "t1.txt", "a1.txt", "b1.txt"};
    auto without = [&](std::initializer_list<const char*> gone) {
        std::set<std::string> names = all;
        for (const char* name : gone) names.erase(name);
        return names;
    };
    auto rename = [](DamagedVolume* v, const std::string& from, const std::u16string& to) {
        const size_t stream = v->StreamOf(from);
        ASSERT_NE(stream, 0u) << from;
        const size_t file = stream - 32;
        const uint32_t cluster = LoadLE32(&v->bytes[stream + 20]);
        const std::vector<uint8_t> set = MakeEntrySet(to, cluster, 1000, true);
        ASSERT_EQ(set.size(), 96u);
        std::copy(set.begin(), set.end(), v->bytes.begin() + static_cast<ptrdiff_t>(file));
    };
    const DamageCase cases[] = {
        {"intact", [](DamagedVolume*) {}, all, {}, DamageCase::kOk},
        {"one root sector unreadable",
         [](DamagedVolume* v) { v->failing = {81}; },
         without({"s1.txt", "s2.txt"}),
         {},
         DamageCase::kNote},
        {"folder A unreadable",
         [](DamagedVolume* v) {
             for (uint64_t s = 88; s < 96; ++s) v->failing.push_back(s);
         },
         without({"a1.txt"}),
         {},
         DamageCase::kNote},
        {"the whole root unreadable",
         [](DamagedVolume* v) {
             for (uint64_t s = 80; s < 88; ++s) v->failing.push_back(s);
         },
         {},
         {},
         DamageCase::kFailure},
        {"hostile names, the first entry of the root among them",
         [&](DamagedVolume* v) {
             rename(v, "r1.txt", u"a/b");
             rename(v, "r2.txt", u"..");
             rename(v, "s1.txt",
                    u"c\x01"
                    u"d");
             rename(v, "s2.txt", u"e\\f");
         },
         {"a/b", "..",
          "c\x01"
          "d",
          "e\\f", "A", "B", "t1.txt", "a1.txt", "b1.txt"},
         {},
         DamageCase::kOk},
        // The boot region fails its checksum and there is no backup: nothing confirms where the heap
        // lies, so every file is marked (and the note says why).
        {"the boot region's checksum damaged, no backup",
         [](DamagedVolume* v) { v->bytes[11 * kSector + 5] ^= 0x01; }, all, all, DamageCase::kNote,
         kExFatReasonBootUnconfirmed},
        {"a live size changed after the checksum",
         [](DamagedVolume* v) { v->bytes[v->StreamOf("r2.txt") + 24] ^= 0x40; },
         all,
         {"r2.txt"},
         DamageCase::kOk},
        {"a live first cluster changed after the checksum",
         [](DamagedVolume* v) { v->bytes[v->StreamOf("s1.txt") + 20] ^= 0x01; },
         all,
         {"s1.txt"},
         DamageCase::kOk},
        {"a stream claiming 1 TiB at the start of the root: listed, marked by its checksum",
         [](DamagedVolume* v) {
             const size_t stream = v->StreamOf("r1.txt");
             StoreLE64(&v->bytes[stream + 8], uint64_t{1} << 40);
             StoreLE64(&v->bytes[stream + 24], uint64_t{1} << 40);
         },
         all,
         {"r1.txt"},
         DamageCase::kOk},
    };
    for (const DamageCase& c : cases) {
        SCOPED_TRACE(c.what);
        DamagedVolume volume;
        c.damage(&volume);
        kvtest::MemoryDevice device(volume.bytes);
        for (uint64_t s : volume.failing) device.FailSector(s);
        kvtest::RecordingTreeBuilder builder;
        kvtest::RecordingProgress progress;
        CExFatQuickSearch search;
        search.SetTreeBuilder(&builder);
        const ResultCode result = search.QuickSearchFiles(&device, &progress);
        switch (c.result) {
            case DamageCase::kOk:
                EXPECT_EQ(result, 0u) << std::hex << result;
                break;
            case DamageCase::kNote:
                EXPECT_TRUE(IsNote(result)) << std::hex << result;
                EXPECT_EQ(ResultReasonOf(result), c.noteReason);
                break;
            case DamageCase::kFailure:
                EXPECT_TRUE(IsFailure(result)) << std::hex << result;
                break;
        }
        std::set<std::string> names, guessed;
        for (IFileNode* node : builder.nodes) {
            names.insert(node->GetName());
            if (CFileNode::FromNode(node)->IsContentGuessed()) guessed.insert(node->GetName());
        }
        EXPECT_EQ(names, c.names);
        EXPECT_EQ(guessed, c.guessed);
    }
}

// A folder sector whose read stalls past the device's timeout costs what it holds, as a bad one
// does: the image is read through the engine's own read path, with the read primitive held back.
TEST(ExFatQuickSearch, StalledFolderSectorIsSkippedWithANote)
{
    kvtest::TempDir dir;
    const std::string image = dir.File("stall.img");
    ASSERT_TRUE(kvtest::WriteFileBytes(image, DamagedVolume().bytes));
    std::unique_ptr<CVolumeDevice> device = kvtest::OpenImageVolume(image, kFileSystemEXFAT);
    ASSERT_NE(device, nullptr);
    const uint64_t stalledAt = 81 * kSector;
    kvtest::RecordingTreeBuilder builder;
    kvtest::RecordingProgress progress;
    CExFatQuickSearch search;
    search.SetTreeBuilder(&builder);
    ResultCode result = 0;
    {
        const kvtest::FaultyReads faults(stalledAt, stalledAt + 1, kvtest::Fault::kStall);
        result = search.QuickSearchFiles(device.get(), &progress);
    }
    EXPECT_TRUE(IsNote(result)) << std::hex << result;
    std::set<std::string> names;
    for (IFileNode* node : builder.nodes) names.insert(node->GetName());
    EXPECT_EQ(names, (std::set<std::string>{"r1.txt", "r2.txt", "A", "B", "t1.txt", "a1.txt", "b1.txt"}));
}
