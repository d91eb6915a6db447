// The deep scan's metadata finders: the sector-extent list, the standard $AttrDef sectors, the
// $LogFile restart-page hypotheses in both orders (pages before or after the "$LogFile" record), and
// INDX blocks placed by their folder's $INDEX_ALLOCATION runs (block before or after the folder's
// record; the root folder's blocks place nothing), and the records of a partition grouped by the $MFT
// stream that holds them.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "NTFSLogWriter.h"
#include "NTFSTestRecords.h"
#include "base/ByteOrder.h"
#include "nodes/IFileNode.h"
#include "ntfs/CNTFSAttrDefLocator.h"
#include "ntfs/CNTFSIndexReader.h"
#include "ntfs/CNTFSLogFile.h"
#include "ntfs/CNTFSLogFileLocator.h"
#include "ntfs/CNTFSSearchController.h"
#include "ntfs/CSearchedNTFSPartitionInfo.h"
#include "ntfs/CSectorExtentList.h"
#include "support/MemoryDevice.h"
#include "support/RecordingDoubles.h"

using ntfstest::RecordWriter;

namespace {

using Hyp = std::tuple<int64_t, uint32_t, uint32_t, uint32_t, bool>;

// A fixed-up record whose unnamed $DATA is clusters clusters at lcn, clusters x 4096 bytes long.
std::vector<uint8_t> RecordWithData(uint16_t lcn, uint16_t clusters)
{
    const std::vector<uint8_t> pairs = {0x22,
                                        static_cast<uint8_t>(clusters),
                                        static_cast<uint8_t>(clusters >> 8),
                                        static_cast<uint8_t>(lcn),
                                        static_cast<uint8_t>(lcn >> 8),
                                        0};
    return RecordWriter()
        .StandardInformation(0x06)
        .FileName({u"$LogFile", 5, 1, 0, 0})
        .NonResidentData(pairs, 0, uint64_t{clusters} * 4096)
        .FixedUp();
}

std::vector<uint8_t> RestartPage()
{
    ntfstest::LogWriter w(6);
    w.RestartPages();
    const std::vector<uint8_t> log = w.Finish();
    return std::vector<uint8_t>(log.begin(), log.begin() + 4096);
}

}  // namespace

TEST(NTFSLocators, SectorExtentList)
{
    CSectorExtentList list;
    for (uint64_t s : {100, 101, 102, 200}) list.Add(s);
    ASSERT_EQ(list.Extents().size(), 2u);
    EXPECT_EQ(list.Extents()[0].firstSector, 100u);
    EXPECT_EQ(list.Extents()[0].count, 3u);
    EXPECT_EQ(list.CountInRange(101, 150), 2u);

    CSectorExtentList two;
    for (uint64_t s = 100; s < 103; ++s) two.Add(s);
    for (uint64_t s = 140; s < 160; ++s) two.Add(s);
    EXPECT_EQ(two.CountInRange(101, 150), 2u + 11u);
    CSectorExtentList wide;
    for (uint64_t s = 90; s < 190; ++s) wide.Add(s);
    EXPECT_EQ(wide.CountInRange(101, 150), 50u);
    // Runs placed at start 1000 with 8 sectors per cluster: clusters 1..2 are sectors 1008..1023.
    CSectorExtentList pages;
    for (uint64_t s = 1004; s < 1012; ++s) pages.Add(s);
    EXPECT_EQ(pages.CountInRuns({NTFSRunEntry{1, 0, 2}, NTFSRunEntry{-1, 2, 5}}, 1000, 8), 4u);

    // Sectors in order, then a late one before the last extent and one that an earlier extent takes:
    // every count agrees with the extents summed one by one.
    const std::vector<std::vector<uint64_t>> added = {
        {10, 11, 12, 20, 30, 31, 32, 33, 50},
        {10, 11, 12, 20, 30, 31, 5, 32, 40},
        {10, 11, 20, 21, 12, 13, 30},
    };
    for (const std::vector<uint64_t>& sectors : added) {
        CSectorExtentList l;
        for (uint64_t s : sectors) l.Add(s);
        for (uint64_t a = 0; a < 60; ++a) {
            for (uint64_t b = a; b < 60; ++b) {
                uint64_t expected = 0;
                for (const CSectorExtentList::Extent& e : l.Extents())
                    for (uint64_t s = e.firstSector; s < e.firstSector + e.count; ++s)
                        expected += s >= a && s <= b;
                ASSERT_EQ(l.CountInRange(a, b), expected) << sectors.size() << " " << a << "-" << b;
            }
        }
    }
}

TEST(NTFSLocators, AttrDefSectors)
{
    CNTFSAttrDefLocator locator;
    const auto& content = CNTFSAttrDefLocator::StandardContent();
    EXPECT_EQ(content.size(), 2560u);
    EXPECT_EQ(LoadLE16(content.data()), u'$');
    EXPECT_EQ(LoadLE32(content.data() + 160 * 2 + 128), 0x30u);  // $FILE_NAME
    EXPECT_EQ(LoadLE64(content.data() + 160 * 2 + 152), 578u);
    for (size_t k = 0; k < 5; ++k)
        EXPECT_TRUE(locator.MatchSector(50 + k, std::span(content).subspan(512 * k, 512)));
    std::vector<uint8_t> other(content.begin() + 512, content.begin() + 1024);
    other[300] ^= 1;
    EXPECT_FALSE(locator.MatchSector(70, other));
    ASSERT_EQ(locator.Sectors().Extents().size(), 1u);
    EXPECT_EQ(locator.Sectors().Extents()[0].count, 5u);

    // A volume at 10 with 1 sector per cluster whose "$AttrDef" record puts its data at cluster 40.
    const std::vector<uint8_t> pairs = {0x11, 0x05, 0x28, 0};
    const std::vector<uint8_t> record = RecordWriter()
                                            .StandardInformation(0x06)
                                            .FileName({u"$AttrDef", 5, 1, 0, 0})
                                            .NonResidentData(pairs, 0, 2560)
                                            .FixedUp();
    locator.AddRecord(30, record, 512);
    CSearchedNTFSPartitionInfo c;
    c.startSector = 10;
    c.sectorsPerCluster = 1;
    c.sectorCount = 1000;
    locator.Evaluate(&c, 2);
    EXPECT_EQ(c.attrDefRecordSector, 30u);
    EXPECT_EQ(c.attrDefSectorsFound, 5u);
    c.startSector = 12;
    locator.Evaluate(&c, 2);
    EXPECT_EQ(c.attrDefSectorsFound, 3u);
    EXPECT_EQ(ScoreNTFSPartitionCandidate(c), 0u);
}

// A disk full of copies of one volume's $LogFile record and restart page (repeated data, an old
// image copied many times) states each hypothesis once per page: the work grows with the disk, not
// with its square. Records of another key still pair.
TEST(NTFSLocators, CopiesOfOneLogFileRecordPairOnce)
{
    const std::vector<uint8_t> record = RecordWithData(600, 512);
    size_t calls = 0;
    CNTFSLogFileLocator locator(512, [&](int64_t, uint32_t, uint32_t, uint32_t, bool) { ++calls; });
    for (uint64_t i = 0; i < 2000; ++i) {
        locator.AddLogFileRecord(100000 + 64 * i, record);
        locator.AddRestartPage(100000 + 64 * i + 32);
    }
    EXPECT_LE(calls, 2u * 2000);
    calls = 0;
    locator.AddLogFileRecord(900000, RecordWithData(700, 512));
    EXPECT_EQ(calls, 2u * 2000);  // every page, read as first and as second page
}

TEST(NTFSLocators, LogFileRestartPagesInEitherOrder)
{
    const std::vector<uint8_t> page = RestartPage();
    ASSERT_TRUE(IsLogFileRestartPage(page));
    // "$LogFile" with its data at cluster 600, 4 KiB clusters: pages at 5000 and 5008 put the volume at 200.
    const std::vector<uint8_t> record = RecordWithData(600, 512);
    {
        std::vector<Hyp> seen;
        CNTFSLogFileLocator locator(512, [&](int64_t a, uint32_t b, uint32_t c, uint32_t d, bool e) {
            seen.emplace_back(a, b, c, d, e);
        });
        locator.AddLogFileRecord(3000, record);
        locator.AddRestartPage(5000);
        locator.AddRestartPage(5008);
        const std::vector<Hyp> expect = {
            {200, 8, kNTFSEvidenceLogFileRestart1, 0, true},
            {192, 8, kNTFSEvidenceLogFileRestart2, 0, true},
            {200, 8, kNTFSEvidenceLogFileRestart2, 0, false},  // 5008 is the second page of the log at 5000
            {208, 8, 0, kNTFSEvidenceLogFileRestart1, false},  // and not a first page
        };
        EXPECT_EQ(seen, expect);
    }
    {
        std::vector<Hyp> seen;
        CNTFSLogFileLocator locator(512, [&](int64_t a, uint32_t b, uint32_t c, uint32_t d, bool e) {
            seen.emplace_back(a, b, c, d, e);
        });
        locator.AddRestartPage(5000);
        locator.AddRestartPage(5008);
        EXPECT_TRUE(seen.empty());
        locator.AddLogFileRecord(3000, record);
        EXPECT_EQ(seen, (std::vector<Hyp>{
                            {200, 8, kNTFSEvidenceLogFileRestart1 | kNTFSEvidenceLogFileRestart2, 0, true}}));
    }
    {
        // A page in the first sectors of the disk makes no hypothesis of a start before sector 0.
        std::vector<Hyp> seen;
        CNTFSLogFileLocator locator(512, [&](int64_t a, uint32_t b, uint32_t c, uint32_t d, bool e) {
            seen.emplace_back(a, b, c, d, e);
        });
        locator.AddLogFileRecord(3000, record);
        locator.AddRestartPage(6);
        EXPECT_TRUE(seen.empty());
    }
    // Record pages: their sectors counted inside the record's runs at the candidate's start.
    CNTFSLogFileLocator locator(512, nullptr);
    locator.AddLogFileRecord(3000, record);
    ntfstest::LogWriter w(6);
    w.Begin(4, 64);
    w.Add(std::vector<uint8_t>(100, 1));
    const std::vector<uint8_t> log = w.Finish();
    const std::span<const uint8_t> rcrd(log.data() + 4 * 4096, 4096);
    EXPECT_TRUE(locator.RecordLogFilePage(200 + 600 * 8 + 32, rcrd));
    EXPECT_FALSE(locator.RecordLogFilePage(9000, page));
    CSearchedNTFSPartitionInfo c;
    c.startSector = 200;
    c.sectorsPerCluster = 8;
    c.sectorCount = 8000;
    locator.Evaluate(&c, 2);
    EXPECT_EQ(c.logFileRecordSector, 3000u);
    EXPECT_EQ(c.logFileSectorsFound, 8u);
}

namespace {

// A folder record (number 40 in its header) whose index blocks are one 4 KiB cluster at cluster 100.
std::vector<uint8_t> FolderRecord()
{
    std::vector<uint8_t> root(56, 0);
    StoreLE32(root.data(), 0x30);
    StoreLE32(root.data() + 4, 1);
    StoreLE32(root.data() + 8, 4096);
    root[12] = 1;
    StoreLE32(root.data() + 16, 16);  // node header: first entry at 16, used and allocated 40
    StoreLE32(root.data() + 20, 40);
    StoreLE32(root.data() + 24, 40);
    root[28] = 1;
    StoreLE16(root.data() + 32 + 8, 24);  // the end entry, with a sub-node VCN 0
    StoreLE16(root.data() + 32 + 12, 3);
    std::vector<uint8_t> allocation(80, 0);
    StoreLE32(allocation.data(), 0xA0);
    StoreLE32(allocation.data() + 4, 80);
    allocation[8] = 1;
    allocation[9] = 4;
    StoreLE16(allocation.data() + 10, 64);
    StoreLE16(allocation.data() + 32, 72);
    for (size_t o : {40, 48, 56}) StoreLE64(allocation.data() + o, 4096);
    const char16_t name[] = u"$I30";
    for (size_t i = 0; i < 4; ++i) StoreLE16(allocation.data() + 64 + 2 * i, name[i]);
    const uint8_t pairs[] = {0x11, 0x01, 0x64, 0x00};
    std::memcpy(allocation.data() + 72, pairs, sizeof(pairs));
    std::vector<uint8_t> r = RecordWriter(1024, 3)
                                 .StandardInformation(0x10)
                                 .FileName({u"Folder", 5, 1, 0, 0x10000000})
                                 .Raw(ntfstest::Resident(0x90, root, u"$I30"))
                                 .Raw(allocation)
                                 .Bytes();
    StoreLE32(r.data() + 44, 40);
    return r;
}

// An INDX block at VCN 0 whose one entry names owner as its folder.
std::vector<uint8_t> IndexBlock(uint64_t owner)
{
    std::vector<uint8_t> block(4096, 0);
    std::memcpy(block.data(), "INDX", 4);
    StoreLE16(block.data() + 4, 40);
    StoreLE16(block.data() + 6, 9);
    StoreLE32(block.data() + 24, 40);
    StoreLE32(block.data() + 28, 200);
    StoreLE32(block.data() + 32, 4072);
    uint8_t* e = block.data() + 64;
    StoreLE16(e + 8, 104);
    StoreLE64(e + 16, owner | (uint64_t{1} << 48));
    e[80] = 3;
    StoreLE16(e + 104 + 8, 16);
    StoreLE16(e + 104 + 12, 2);
    StoreLE16(block.data() + 40, 0x77);
    for (int i = 0; i < 8; ++i) {
        std::memcpy(block.data() + 42 + 2 * i, block.data() + 512 * i + 510, 2);
        StoreLE16(block.data() + 512 * i + 510, 0x77);
    }
    return block;
}

void PlantBoot(std::vector<uint8_t>* disk, uint64_t sector, uint64_t total)
{
    uint8_t* p = disk->data() + sector * 512;
    std::memcpy(p + 3, "NTFS    ", 8);
    StoreLE16(p + 11, 512);
    p[13] = 8;
    p[21] = 0xF8;
    StoreLE64(p + 40, total);
    StoreLE64(p + 48, 4);
    StoreLE64(p + 56, 2);
    p[64] = 0xF6;
    p[510] = 0x55;
    p[511] = 0xAA;
}

}  // namespace

TEST(NTFSLocators, IndexBlocksPlacedByTheirFolder)
{
    constexpr uint64_t kStart = 64;
    struct Case {
        const char* name;
        uint64_t folderSector;
        uint64_t owner;
        bool placed;
    } cases[] = {
        {"folder first", kStart + 200, 40, true},
        {"block first", kStart + 1500, 40, true},
        {"root folder's block", kStart + 200, 5, false},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> disk(4096 * 512, 0);
        PlantBoot(&disk, kStart, 3000);
        const std::vector<uint8_t> folder = FolderRecord();
        std::memcpy(disk.data() + c.folderSector * 512, folder.data(), folder.size());
        const std::vector<uint8_t> block = IndexBlock(c.owner);
        std::memcpy(disk.data() + (kStart + 100 * 8) * 512, block.data(), block.size());
        kvtest::MemoryDevice device(disk);
        kvtest::RecordingTreeBuilder builder;
        CNTFSSearchController searcher;
        searcher.SetDevice(&device);
        searcher.SetBlockSectors(64);
        searcher.SetTreeBuilder(&builder);
        searcher.BeginSearch();
        for (int64_t s = 0; s < 4096; s += 64) searcher.AnalyzeBlock(s, 64);
        ASSERT_EQ(searcher.GetIndexReaders().size(), 1u) << c.name;
        EXPECT_EQ(searcher.GetIndexReaders().begin()->first, 40) << c.name;
        EXPECT_EQ(searcher.GetIndexSummaries().size(), c.placed ? 1u : 0u) << c.name;
        searcher.EndSearch(1);
        ASSERT_EQ(searcher.GetKept().size(), 1u) << c.name;
        const CSearchedNTFSPartitionInfo& p = *searcher.GetKept()[0];
        EXPECT_EQ(p.startSector, kStart);
        EXPECT_EQ((p.evidenceFlags & kNTFSEvidenceIndexRecord) != 0, c.placed) << c.name;
        EXPECT_EQ(p.evidenceB, c.placed ? 1u : 0u) << c.name;
    }
}

namespace {

// An "$MFT" record whose data is 16 clusters of 4 KiB from cluster lcn.
std::vector<uint8_t> MftRecord(uint16_t lcn)
{
    const std::vector<uint8_t> pairs = {0x21, 0x10, static_cast<uint8_t>(lcn), static_cast<uint8_t>(lcn >> 8),
                                        0};
    return RecordWriter()
        .StandardInformation(0x06)
        .FileName({u"$MFT", 5, 1, 0, 0})
        .NonResidentData(pairs, 0, 65536)
        .Bytes();
}

std::vector<uint8_t> UserRecord(const std::u16string& name, uint32_t number, uint64_t parent,
                                bool folder = false)
{
    RecordWriter w(1024, folder ? 3 : 1);
    w.StandardInformation(folder ? 0x10 : 0x20).FileName({name, parent, 1, 0, folder ? 0x10000000u : 0u});
    if (!folder) w.ResidentData({'h', 'i'});
    std::vector<uint8_t> r = w.Bytes();
    StoreLE32(r.data() + 44, number);
    return r;
}

}  // namespace

// A volume reformatted over an older one: the new MFT at cluster 4, the old one's at cluster 500, both
// placing the volume at sector 0. Records of both are listed; the old MFT's record numbers do not
// collide with the new one's, and its folder keeps its file.
TEST(NTFSLocators, RecordsGroupedByTheirMftStream)
{
    std::vector<uint8_t> disk(8192 * 512, 0);
    PlantBoot(&disk, 0, 8000);
    auto put = [&](uint64_t sector, const std::vector<uint8_t>& r) {
        std::memcpy(disk.data() + sector * 512, r.data(), r.size());
    };
    put(32, MftRecord(4));
    put(32 + 2 * 40, UserRecord(u"new.txt", 40, 5));
    put(4000, MftRecord(500));
    put(4000 + 2 * 40, UserRecord(u"old.txt", 40, 5));
    put(4000 + 2 * 41, UserRecord(u"inside.txt", 41, 42));
    put(4000 + 2 * 42, UserRecord(u"olddir", 42, 5, true));
    kvtest::MemoryDevice device(disk);
    kvtest::RecordingTreeBuilder builder;
    CNTFSSearchController searcher;
    searcher.SetDevice(&device);
    searcher.SetBlockSectors(256);
    searcher.SetTreeBuilder(&builder);
    searcher.BeginSearch();
    for (int64_t s = 0; s < 8192; s += 256) searcher.AnalyzeBlock(s, 256);
    searcher.EndSearch(1);
    ASSERT_EQ(searcher.GetMftStreams().size(), 2u);
    ASSERT_EQ(searcher.GetKept().size(), 1u);
    EXPECT_EQ(searcher.GetKept()[0]->startSector, 0u);
    std::map<std::string, std::pair<uint64_t, uint64_t>> nodes;  // name -> (id, parent)
    for (IFileNode* n : builder.nodes) nodes[n->GetName()] = {n->GetId(), n->GetParentId()};
    ASSERT_EQ(nodes.size(), 4u);
    EXPECT_EQ(nodes["new.txt"], std::make_pair(uint64_t{40}, uint64_t{5}));
    const uint64_t tag = uint64_t{1} << 48;
    EXPECT_EQ(nodes["old.txt"], std::make_pair(tag | 40, tag | 5));
    EXPECT_EQ(nodes["olddir"], std::make_pair(tag | 42, tag | 5));
    EXPECT_EQ(nodes["inside.txt"], std::make_pair(tag | 41, tag | 42));
}

// The INDX header's VCN counts clusters up to 4 KiB clusters and 512-byte units above (64 KiB clusters
// hold 16 index blocks of 4 KiB).
TEST(NTFSLocators, IndexVcnToSectorByClusterSize)
{
    struct Case {
        uint32_t spc;
        uint64_t vcn;
        int64_t sector;
    } cases[] = {
        {1, 3, (100 + 3) * 1},      // 512-byte clusters: the VCN counts clusters
        {8, 2, (100 + 2) * 8},      // 4 KiB
        {128, 8, 100 * 128 + 8},    // 64 KiB: VCN 8 is 4 KiB into the first cluster
        {128, 264, 102 * 128 + 8},  // and 132 KiB into the runs: the third cluster
        {128, 9000, -1},            // past the runs
        {8, 17, -1},                // in a hole
    };
    for (const Case& c : cases) {
        CNTFSIndexReader reader;
        reader.sectorsPerCluster = c.spc;
        reader.runs = {NTFSRunEntry{100, 0, 16}, NTFSRunEntry{-1, 16, 4}};
        EXPECT_EQ(reader.VcnToSector(c.vcn), c.sector) << c.spc << " " << c.vcn;
    }
}
