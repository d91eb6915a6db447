// The volume, the journal, the trees and the quick searcher over generated volumes (checked by
// sleuthkit in the searchers' tests), on devices of 512- and 4096-byte sectors, and over damaged
// copies of them: no crash, no endless walk, nothing read outside what was held.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "HFSPlusImageMaker.h"
#include "HFSPlusLib/CHFSPlusCatalog.h"
#include "HFSPlusLib/CHFSPlusCompressFileReader.h"
#include "HFSPlusLib/CHFSPlusFileCache.h"
#include "HFSPlusLib/CHFSPlusFileNode.h"
#include "HFSPlusLib/CHFSPlusJournal.h"
#include "HFSPlusLib/CHFSPlusProgress.h"
#include "HFSPlusLib/CHFSPlusVolume.h"
#include "HFSPlusLib/CHFSPlusVolumeAnalyze.h"
#include "HFSPlusSearch/CHFSPlusQuickFileSystemSearchController.h"
#include "HFSPlusTestBytes.h"
#include "nodes/CFileNode.h"
#include "nodes/CSearchedPartitionInfo.h"
#include "nodes/IDataRunList.h"
#include "support/MemoryDevice.h"
#include "support/RecordingDoubles.h"

using namespace hfstest;

namespace {

std::vector<uint8_t> Text(size_t n, uint32_t seed)
{
    std::vector<uint8_t> v(n);
    uint32_t x = seed;
    for (auto& b : v) {
        x = x * 1103515245 + 12345;
        b = static_cast<uint8_t>('a' + (x >> 16) % 20);
    }
    return v;
}

std::vector<HfsFile> ManyFiles(size_t count)
{
    std::vector<HfsFile> files;
    for (size_t i = 0; i < count; ++i) {
        files.push_back({"dir" + std::to_string(i % 4) + "/file" + std::to_string(i) + ".txt",
                         Text(100 + i, uint32_t(i))});
    }
    files.push_back({"packed.txt", Text(30000, 99), 4});
    files.push_back({"gone.txt", Text(5000, 98), 0, false, 1, true});
    return files;
}

// count empty files spread over folders d0, d1 ...: a catalog of many leaves and no data.
std::vector<HfsFile> EmptyFiles(int count, int folders)
{
    std::vector<HfsFile> files;
    for (int i = 0; i < count; ++i) {
        std::string path = "d";
        path += std::to_string(i % folders);
        path += "/entry-";
        path += std::to_string(i);
        files.push_back({path, {}});
    }
    return files;
}

HFSPlusVolumeHeader HeaderOf(const std::vector<uint8_t>& image)
{
    HFSPlusVolumeHeader h;
    ParseVolumeHeader(std::span<const uint8_t>(image.data() + 1024, 512), &h);
    return h;
}

}  // namespace

TEST(HFSPlusVolumeTest, FourKiBSectorsAndLargeBlocks)
{
    HfsImageOptions options;
    options.blockSize = 8192;
    options.totalBlocks = 512;
    const auto files = ManyFiles(30);
    const auto image = MakeHfsImage(options, files);
    kvtest::MemoryDevice device(image, 4096);
    device.AttachVolumeRecord(kFileSystemHFSPlus);
    std::unique_ptr<IVolumeAnalyze> analyze(CreateHFSPlusVolumeAnalyze(&device, 0));
    EXPECT_EQ(analyze->GetFileSystemType(), kFileSystemHFSPlus);
    EXPECT_EQ(analyze->GetSectorCount(), 512u * 8192 / 4096);

    kvtest::RecordingTreeBuilder builder;
    auto* searcher = static_cast<CHFSPlusQuickFileSystemSearchController*>(CreateHFSPlusQuickSearch());
    searcher->SetTreeBuilder(&builder);
    EXPECT_EQ(searcher->GetPartitions(nullptr, 0), 0u);
    ASSERT_EQ(searcher->QuickSearchFiles(&device, nullptr), 0u);
    ASSERT_EQ(builder.roots.size(), 1u);
    EXPECT_EQ(builder.LastRootId(), 2u);
    EXPECT_EQ(builder.flashed.size(), 1u);
    CSearchedPartitionInfo* records[1] = {};
    EXPECT_EQ(searcher->GetPartitions(records, 0), 1u);
    EXPECT_EQ(records[0], nullptr);
    ASSERT_EQ(searcher->GetPartitions(records, 1), 1u);
    EXPECT_EQ(records[0]->sectorsPerCluster, 2u);
    EXPECT_EQ(records[0]->fileSystemType, kFileSystemHFSPlus);
    delete records[0];
    for (const HfsFile& f : files) {
        const std::string name = f.path.substr(f.path.rfind('/') + 1);
        IFileNode* node = builder.Find(name);
        if (f.deleted) {  // not journaled: no leaf holds it any more
            EXPECT_FALSE(node) << name;
            continue;
        }
        ASSERT_TRUE(node) << name;
        EXPECT_EQ(node->GetSize(), f.data.size()) << name;
        EXPECT_FALSE(node->IsDeleted()) << name;
    }
    IFileNode* packed = builder.Find("packed.txt");
    std::unique_ptr<IFileReader, void (*)(IFileReader*)> reader(packed->CreateFileReader(nullptr),
                                                                [](IFileReader* r) { r->Release(); });
    std::vector<uint8_t> bytes(30000);
    ASSERT_EQ(reader->Read(0, bytes.data(), 30000, nullptr), 30000u);
    EXPECT_TRUE(bytes == files[files.size() - 2].data);
    EXPECT_EQ(reader->Read(8192, bytes.data(), 4096, nullptr), 4096u);
    EXPECT_EQ(reader->Read(30000, bytes.data(), 10, nullptr), 0u);
    delete searcher;
}

// Saving a scan walks each node's runs in place, while the preview or a recovery may be reading the
// same compressed file on another thread: the reader's walk of the resource fork must leave the
// node's list where the writer had it, or the saved file loses the runs after that place.
TEST(HFSPlusVolumeTest, ReadingACompressedFileLeavesItsNodesRunsWhereAnotherWalkHadThem)
{
    const std::vector<HfsFile> files = {{"chunks.txt", Text(100000, 12), 8, false, 3}};
    const auto image = MakeHfsImage({}, files);
    kvtest::MemoryDevice device(image, 512);
    device.AttachVolumeRecord(kFileSystemHFSPlus);
    kvtest::RecordingTreeBuilder builder;
    std::unique_ptr<CHFSPlusQuickFileSystemSearchController> searcher(
        static_cast<CHFSPlusQuickFileSystemSearchController*>(CreateHFSPlusQuickSearch()));
    searcher->SetTreeBuilder(&builder);
    ASSERT_EQ(searcher->QuickSearchFiles(&device, nullptr), 0u);
    IFileNode* node = builder.Find("chunks.txt");
    ASSERT_TRUE(node);
    IDataRunList* runs = CFileNode::FromNode(node)->GetDataRunList();
    ASSERT_TRUE(runs);
    std::vector<DataRun> all;
    for (const DataRun* run = runs->GetFirstRun(); run; run = runs->GetNextRun()) all.push_back(*run);
    ASSERT_GE(all.size(), 2u);

    // The other walk stands at the first run while the file is read whole.
    ASSERT_TRUE(runs->GetFirstRun());
    std::unique_ptr<IFileReader, void (*)(IFileReader*)> reader(node->CreateFileReader(nullptr),
                                                                [](IFileReader* r) { r->Release(); });
    ASSERT_TRUE(reader);
    std::vector<uint8_t> bytes(files[0].data.size());
    ASSERT_EQ(reader->Read(0, bytes.data(), static_cast<uint32_t>(bytes.size()), nullptr), bytes.size());
    EXPECT_TRUE(bytes == files[0].data);
    for (size_t i = 1; i < all.size(); ++i) {
        const DataRun* run = runs->GetNextRun();
        ASSERT_TRUE(run) << "run " << i << " of " << all.size();
        EXPECT_EQ(run->start, all[i].start);
        EXPECT_EQ(run->length, all[i].length);
    }
    EXPECT_FALSE(runs->GetNextRun());
}

TEST(HFSPlusVolumeTest, SpecialFilesTreesAndAttributes)
{
    const auto image = MakeHfsImage({}, ManyFiles(60));
    kvtest::MemoryDevice device(image, 512);
    CHFSPlusVolume volume(&device, false);
    ASSERT_EQ(volume.GetLastError(), 0u);
    const HFSPlusVolumeHeader h = HeaderOf(image);
    const uint64_t b = h.blockSize;
    EXPECT_EQ(volume.GetNodeBelongToFile(uint64_t{h.catalogFile.extents[0].startBlock} * b + 5),
              kHFSCatalogFileId);
    EXPECT_EQ(volume.GetNodeBelongToFile(uint64_t{h.extentsFile.extents[0].startBlock} * b),
              kHFSExtentsFileId);
    EXPECT_EQ(volume.GetNodeBelongToFile(uint64_t{h.attributesFile.extents[0].startBlock} * b),
              kHFSAttributesFileId);
    EXPECT_EQ(volume.GetNodeBelongToFile(uint64_t{h.allocationFile.extents[0].startBlock} * b),
              kHFSAllocationFileId);
    EXPECT_EQ(volume.GetNodeBelongToFile(uint64_t{h.totalBlocks - 2} * b), 0u);
    // A case-folding catalog finds a name in other letter case; the tree has index nodes.
    ASSERT_GE(volume.GetCatalogTree()->GetHeaderRecord()->treeDepth, 2);
    HFSPlusBTreeKey key;
    ParseCatalogKey(CatalogKey(2, Units("PACKED.TXT")), &key.catalog);
    BTreeSearchResult result;
    HFSPlusBTreeData data;
    ASSERT_EQ(volume.Search(kHFSCatalogFileId, key, &result, &data), 0u);
    EXPECT_EQ(result.found, 1);
    EXPECT_EQ(data.catalog.recordType, kHFSFileRecord);
    std::vector<uint8_t> attribute;
    EXPECT_EQ(volume.FindAttribute(data.catalog.Id(), "com.apple.decmpfs", &attribute), 16u);
    EXPECT_EQ(volume.FindAttribute(data.catalog.Id(), "com.apple.other", &attribute), 0u);
    EXPECT_EQ(volume.Search(5, key, &result, nullptr) >> 56, 1u);  // no tree 5
    // Not journaled: the journal refuses and finds nothing.
    EXPECT_EQ(ResultReasonOf(volume.GetJournal()->GetLastError()), kHFSReasonDevice);
}

TEST(HFSPlusVolumeTest, JournalTransactionsAlsoWhenTheyWrap)
{
    for (uint32_t at : {0u, 65536u - 4096u - 1024u}) {
        HfsImageOptions options;
        options.journaled = true;
        options.journalTransactionAt = at;
        const auto files = ManyFiles(10);
        const auto image = MakeHfsImage(options, files);
        kvtest::MemoryDevice device(image, 512);
        CHFSPlusVolume volume(&device, false);
        ASSERT_EQ(volume.GetLastError(), 0u);
        ASSERT_EQ(volume.GetJournal()->GetLastError(), 0u);
        kvtest::RecordingTreeBuilder builder;
        CHFSPlusProgress progress(nullptr, true);
        volume.SearchFiles(&builder, &progress);
        IFileNode* gone = builder.Find("gone.txt");
        ASSERT_TRUE(gone) << "transaction at " << at;
        EXPECT_TRUE(gone->IsDeleted());
        EXPECT_EQ(gone->GetSize(), 5000u);
        EXPECT_EQ(builder.nodes.size(), files.size() + 5) << at;  // and the root and four folders
    }
}

TEST(HFSPlusVolumeTest, DamagedVolumesTable)
{
    HfsImageOptions options;
    options.journaled = true;
    const auto files = ManyFiles(60);
    const auto good = MakeHfsImage(options, files);
    const HFSPlusVolumeHeader h = HeaderOf(good);
    const uint64_t b = h.blockSize;
    const uint64_t catalog = uint64_t{h.catalogFile.extents[0].startBlock} * b;
    const uint64_t attributes = uint64_t{h.attributesFile.extents[0].startBlock} * b;
    const uint64_t journal = uint64_t{h.journalInfoBlock + 1} * b;
    BTHeaderRec header;
    ParseBTHeaderRec(std::span<const uint8_t>(good.data() + catalog + 14, 106), &header);
    const uint64_t root = catalog + uint64_t{header.rootNode} * 4096;
    const uint64_t firstLeaf = catalog + uint64_t{header.firstLeafNode} * 4096;
    struct Case {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> damage;
        bool opens;
    };
    const Case cases[] = {
        {"index child pointing at its own node",
         [&](auto& v) {
             const uint16_t first = LoadBE16(&v[root + 4094]);
             const uint16_t keyLength = LoadBE16(&v[root + first]);
             PutBE32(v, root + first + 2 + keyLength, header.rootNode);
         },
         true},
        {"leaf offsets out of order", [&](auto& v) { PutBE16(v, firstLeaf + 4092, 12); }, true},
        {"key length past its record", [&](auto& v) { PutBE16(v, firstLeaf + 14, 4000); }, true},
        {"inline attribute size past its node",
         [&](auto& v) {
             const uint64_t leaf = attributes + 4096;
             const uint16_t first = LoadBE16(&v[leaf + 4094]);
             const uint16_t keyLength = LoadBE16(&v[leaf + first]);
             PutBE32(v, leaf + first + 2 + keyLength + 12, 0x7FFFFFFF);
         },
         true},
        {"journal block list of 65535 blocks of 4 GiB",
         [&](auto& v) {
             PutLE16(v, journal + 512 + 2, 0xFFFF);
             PutLE32(v, journal + 512 + 16 + 8, 0xFFFFFFFF);
         },
         true},
        {"journal header size 0", [&](auto& v) { PutLE32(v, journal + 40, 0); }, true},
        // A header that fails its own checks is not used at all, whatever sizes it gives.
        {"journal header of another kind, its sizes 0",
         [&](auto& v) {
             PutLE32(v, journal, 0);       // magic
             PutLE32(v, journal + 32, 0);  // block-list header size
             PutLE32(v, journal + 40, 0);  // journal header size
         },
         true},
        {"catalog node size 0", [&](auto& v) { PutBE16(v, catalog + 14 + 18, 0); }, false},
        {"block size 0", [&](auto& v) { PutBE32(v, 1024 + 40, 0); }, false},
        {"catalog fork beyond the device", [&](auto& v) { PutBE32(v, 1024 + 272 + 16, 0xFFFFFF00); }, false},
    };
    for (const Case& c : cases) {
        auto image = good;
        c.damage(image);
        kvtest::MemoryDevice device(image, 512);
        CHFSPlusVolume volume(&device, false);
        EXPECT_EQ(IsSuccess(volume.GetLastError()), c.opens) << c.name;
        kvtest::RecordingTreeBuilder builder;
        CHFSPlusProgress progress(nullptr, true);
        volume.SearchFiles(&builder, &progress);
        for (IFileNode* node : builder.nodes) {
            if (!node->IsCompressed()) continue;
            std::unique_ptr<IFileReader, void (*)(IFileReader*)> reader(node->CreateFileReader(nullptr),
                                                                        [](IFileReader* r) { r->Release(); });
            std::vector<uint8_t> bytes(4096);
            reader->Read(0, bytes.data(), 4096, nullptr);
        }
        if (c.opens) {
            EXPECT_GT(builder.nodes.size(), 10u) << c.name;  // the rest of the tree is listed
        }
    }
}

// The catalog is read through a few segments of its fork: reads in node order, backwards, at random,
// across segments and across the fork's end give what the plain fork reader gives.
// A block that cannot be read fails the reads that meet it, every other byte still comes back, and
// the device is asked for that block on the first walk only.
TEST(HFSPlusVolumeTest, CatalogSegmentsReadAsTheForkAndAskForABadBlockOnce)
{
    const std::vector<HfsFile> files = EmptyFiles(600, 7);
    const auto image = MakeHfsImage({}, files);
    const HFSPlusVolumeHeader h = HeaderOf(image);
    const uint64_t fork = uint64_t{h.catalogFile.totalBlocks} * h.blockSize;
    ASSERT_GT(fork, 3 * kHFSForkSegments * kHFSForkSegmentBytes);
    const uint32_t node = 4096;

    kvtest::MemoryDevice device(image, 512);
    CHFSPlusVolume volume(&device, true);
    CHFSPlusFileCache window(&volume, kHFSCatalogFileId, &h.catalogFile);
    CHFSPlusRawfile plain(&volume, kHFSCatalogFileId, &h.catalogFile);
    ASSERT_EQ(window.GetLastError(), 0u);
    auto same = [&](uint64_t offset, uint64_t length) {
        std::vector<uint8_t> a(length, 0xA5), b(length, 0x5A);
        const uint64_t got = window.Read(offset, a.data(), length);
        EXPECT_EQ(got, plain.Read(offset, b.data(), length)) << offset << "+" << length;
        EXPECT_TRUE(std::equal(a.begin(), a.begin() + got, b.begin())) << offset << "+" << length;
    };
    for (uint64_t at = 0; at < fork; at += node) same(at, node);
    for (uint64_t at = fork; at >= node; at -= node) same(at - node, node);
    uint32_t x = 7;
    for (int i = 0; i < 300; ++i) {
        x = x * 1103515245 + 12345;
        same((x >> 4) % fork, 1 + (x >> 20) % 9000);
    }
    same(kHFSForkSegmentBytes - 100, 3 * node);
    same(kHFSForkSegmentBytes * 2 + 17, kHFSForkSegments * kHFSForkSegmentBytes + 5);  // more than all held
    same(fork - 10, 100);  // past the fork's blocks
    same(fork + 4096, 512);

    // One bad sector inside a segment.
    const uint64_t forkStart = uint64_t{h.catalogFile.extents[0].startBlock} * h.blockSize;
    ASSERT_GE(h.catalogFile.extents[0].blockCount * uint64_t{h.blockSize}, fork);
    const uint64_t badAt = 3 * kHFSForkSegmentBytes + 5 * node + 1024;  // fork offset
    const uint64_t badSector = (forkStart + badAt) / 512;
    kvtest::MemoryDevice failing(image, 512);
    failing.FailSector(badSector);
    CHFSPlusVolume failingVolume(&failing, true);
    CHFSPlusFileCache bad(&failingVolume, kHFSCatalogFileId, &h.catalogFile);
    const uint64_t badBlock = badAt - badAt % h.blockSize;
    auto asked = [&] {
        uint64_t n = 0;
        for (const auto& [first, count] : failing.ReadLog())
            n += static_cast<uint64_t>(first) <= badSector && badSector < first + count;
        return n;
    };
    uint64_t afterFirstWalk = 0;
    for (int walk = 0; walk < 2; ++walk) {
        for (uint64_t at = 0; at < fork; at += node) {
            std::vector<uint8_t> got(node);
            const uint64_t n = bad.Read(at, got.data(), node);
            const bool meets = at < badBlock + h.blockSize && badBlock < at + node;
            if (meets) {
                EXPECT_EQ(n, badBlock > at ? badBlock - at : 0) << at;
                EXPECT_EQ(ResultReasonOf(bad.GetLastError()), kHFSReasonShortRead);
                continue;
            }
            ASSERT_EQ(n, node) << at;
            EXPECT_EQ(bad.GetLastError(), 0u);
            EXPECT_TRUE(std::equal(got.begin(), got.end(), image.begin() + forkStart + at)) << at;
        }
        if (walk == 0) afterFirstWalk = asked();
    }
    EXPECT_GE(afterFirstWalk, 1u);
    EXPECT_LE(afterFirstWalk, 2u);  // the segment, then the block
    EXPECT_EQ(asked(), afterFirstWalk);
}

// A fork of fewer segments than the cache holds is held whole in room for its own segments: after
// one walk, reads forwards, backwards and across segments give the fork's bytes and ask the device
// for nothing more. The fork: the first 20 blocks of a catalog (two and a half segments).
TEST(HFSPlusVolumeTest, SmallForkIsHeldWholeAfterOneWalk)
{
    const auto image = MakeHfsImage({}, EmptyFiles(40, 7));
    const HFSPlusVolumeHeader h = HeaderOf(image);
    HFSPlusForkData small = h.catalogFile;
    ASSERT_GE(small.extents[0].blockCount, 20u);
    small.totalBlocks = 20;
    small.logicalSize = uint64_t{20} * h.blockSize;
    small.extents[0].blockCount = 20;
    for (size_t i = 1; i < std::size(small.extents); ++i) small.extents[i] = {};
    const uint64_t fork = uint64_t{small.totalBlocks} * h.blockSize;
    ASSERT_GT(fork, 2 * kHFSForkSegmentBytes);
    ASSERT_LT(fork, 3 * kHFSForkSegmentBytes);
    const uint64_t forkStart = uint64_t{small.extents[0].startBlock} * h.blockSize;
    const uint32_t node = 4096;

    kvtest::MemoryDevice device(image, 512);
    CHFSPlusVolume volume(&device, true);
    CHFSPlusFileCache window(&volume, kHFSCatalogFileId, &small);
    ASSERT_EQ(window.GetLastError(), 0u);
    auto same = [&](uint64_t offset, uint64_t length) {
        std::vector<uint8_t> got(length, 0xA5);
        ASSERT_EQ(window.Read(offset, got.data(), length), length) << offset;
        EXPECT_TRUE(std::equal(got.begin(), got.end(), image.begin() + forkStart + offset))
            << offset << "+" << length;
    };
    for (uint64_t at = 0; at < fork; at += node) same(at, node);
    const uint64_t readsAfterFirstWalk = device.ReadCount();
    for (uint64_t at = fork; at >= node; at -= node) same(at - node, node);
    same(kHFSForkSegmentBytes - 100, 3 * node);
    same(0, fork);
    EXPECT_EQ(device.ReadCount(), readsAfterFirstWalk);
}

// A keyed search per record, as the deep scan makes for every catalog record it finds: the root and
// index nodes the searches share stay held, so the searches of a whole catalog in key order read each
// part of it about once rather than every node on their paths each time.
TEST(HFSPlusVolumeTest, CatalogSearchesInKeyOrderReadTheForkAboutOnce)
{
    const std::vector<HfsFile> files = EmptyFiles(600, 7);
    const auto image = MakeHfsImage({}, files);
    const HFSPlusVolumeHeader h = HeaderOf(image);
    const uint64_t segments = (uint64_t{h.catalogFile.totalBlocks} * h.blockSize) / kHFSForkSegmentBytes;
    kvtest::MemoryDevice device(image, 512);
    CHFSPlusVolume volume(&device, false);
    ASSERT_EQ(volume.GetLastError(), 0u);
    std::vector<std::pair<uint32_t, std::string>> keys;  // (folder ID, name)
    for (const HfsFile& f : files) {
        const std::string folder = f.path.substr(0, f.path.find('/'));
        HFSPlusBTreeKey key;
        ParseCatalogKey(CatalogKey(2, Units(folder)), &key.catalog);
        BTreeSearchResult result;
        HFSPlusBTreeData data;
        ASSERT_EQ(volume.Search(kHFSCatalogFileId, key, &result, &data), 0u);
        ASSERT_EQ(result.found, 1) << folder;
        keys.emplace_back(data.catalog.Id(), f.path.substr(f.path.find('/') + 1));
    }
    std::sort(keys.begin(), keys.end());
    const uint64_t before = device.ReadCount();
    for (const auto& [parent, name] : keys) {
        HFSPlusBTreeKey key;
        ParseCatalogKey(CatalogKey(parent, Units(name)), &key.catalog);
        BTreeSearchResult result;
        HFSPlusBTreeData data;
        ASSERT_EQ(volume.Search(kHFSCatalogFileId, key, &result, &data), 0u);
        EXPECT_EQ(result.found, 1) << name;
        EXPECT_EQ(data.catalog.recordType, kHFSFileRecord) << name;
    }
    EXPECT_LE(device.ReadCount() - before, 2 * segments) << keys.size() << " searches";
}
