// Hostile records: patched copies of good records and blocks that must be refused, or read without a
// crash, a hang or a read past a buffer (the buffers are exactly as long as the structure, so the
// sanitizer build sees any overrun).
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>

#include "NTFSTestRecords.h"
#include "base/ByteOrder.h"
#include "nodes/CDataRunList.h"
#include "nodes/CSearchedPartitionInfo.h"
#include "ntfs/CCompressFileReader.h"
#include "ntfs/CNTFSFileNode.h"
#include "ntfs/CNTFSFileRecord.h"
#include "ntfs/CNTFSRecordReader.h"
#include "ntfs/NTFSAttributes.h"
#include "ntfs/NTFSFileNodeBuilder.h"
#include "ntfs/NTFSIndexRecord.h"
#include "ntfs/NTFSLznt1.h"
#include "support/MemoryDevice.h"

using namespace ntfstest;

namespace {

std::vector<uint8_t> Pairs(std::initializer_list<int> list)
{
    std::vector<uint8_t> out;
    for (int b : list) out.push_back(static_cast<uint8_t>(b));
    return out;
}

size_t AttributeAt(const std::vector<uint8_t>& fixedUp, uint32_t type)
{
    return static_cast<size_t>(CNTFSFileRecord::FindAttributeOffset(fixedUp, type, 0));
}

struct Outcome {
    bool valid = false;
    std::unique_ptr<CNTFSFileProperties> properties;
    NTFSExtensionRecordRefs refs;
};

Outcome Read(const std::vector<uint8_t>& record, uint64_t volumeClusters = 1000)
{
    std::vector<uint8_t> disk(64 * 1024, 0);
    kvtest::MemoryDevice device(disk);
    Outcome out;
    out.valid = CNTFSFileRecord::IsValid(record);
    const NTFSRunEntryList mft = {{4, 0, 4}};
    out.refs = BuildExtensionRecordList(record, 40, 8, 0, &device, mft, 2);
    CNTFSRecordReader reader(record, 40, &device, &out.refs);
    out.properties.reset(BuildNTFSFileNode(40, &reader, 4096, nullptr, volumeClusters));
    return out;
}

}  // namespace

TEST(NTFSHostileRecords, PatchedCopiesOfAGoodRecord)
{
    const RecordWriter good = RecordWriter()
                                  .StandardInformation(0x20)
                                  .FileName({u"victim.bin", 5, 1, 8192})
                                  .NonResidentData(Pairs({0x11, 0x02, 0x20, 0x00}), 0, 8192);
    const std::vector<uint8_t> memory = good.FixedUp();
    const size_t fn = AttributeAt(memory, kNTFSAttrFileName);
    const size_t data = AttributeAt(memory, kNTFSAttrData);
    struct Case {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> patch;
        bool valid;
        std::function<void(const Outcome&)> check;
    };
    const Case cases[] = {
        {"as written", [](auto&) {}, true,
         [](const Outcome& o) {
             ASSERT_TRUE(o.properties);
             EXPECT_EQ(o.properties->GetSize(), 8192u);
         }},
        {"torn second stride (judged as stored)", [](auto& r) { r[1022] ^= 0x55; }, true, nullptr},
        {"update-sequence count past the allocated size", [](auto& r) { StoreLE16(r.data() + 6, 9); }, false,
         nullptr},
        {"update-sequence array past the header", [](auto& r) { StoreLE16(r.data() + 4, 1000); }, false,
         nullptr},
        {"attribute length 0 (the chain ends)", [&](auto& r) { StoreLE32(r.data() + fn + 4, 0); }, true,
         [](const Outcome& o) { EXPECT_FALSE(o.properties); }},
        {"attribute length past the record", [&](auto& r) { StoreLE32(r.data() + fn + 4, 0x10000); }, false,
         nullptr},
        {"attribute length below its header", [&](auto& r) { StoreLE32(r.data() + data + 4, 20); }, false,
         nullptr},
        {"first attribute at the record's end", [](auto& r) { StoreLE16(r.data() + 20, 1020); }, true,
         [](const Outcome& o) { EXPECT_FALSE(o.properties); }},
        {"name length past the value", [&](auto& r) { r[fn + 24 + 64] = 200; }, false, nullptr},
        {"value offset past the attribute", [&](auto& r) { StoreLE16(r.data() + fn + 20, 0x300); }, false,
         nullptr},
        {"mapping pairs offset past the attribute", [&](auto& r) { StoreLE16(r.data() + data + 32, 0x400); },
         false, nullptr},
        {"mapping pairs without their end", [&](auto& r) { std::memset(r.data() + data + 64, 0x11, 8); },
         false, nullptr},
        // Neither read off the volume nor made a hole (zeros that would pass for the file's data):
        // the file keeps its size and has no clusters, so its copy is not whole.
        {"run past the volume is left out",
         [&](auto& r) {
             std::memcpy(r.data() + data + 64, Pairs({0x31, 0x02, 0x00, 0x00, 0x70, 0x00}).data(), 6);
         },
         true,
         [](const Outcome& o) {
             ASSERT_TRUE(o.properties);
             EXPECT_GT(o.properties->GetSize(), 0u);
             IDataRunList* list = o.properties->GetDataRunList();
             if (!list) return;
             for (const DataRun* run = list->GetFirstRun(); run; run = list->GetNextRun()) {
                 EXPECT_LT(run->start, 1000);
                 EXPECT_GE(run->start, 0);
             }
             list->Release();
         }},
        {"looping runs (every run on the same clusters)",
         [&](auto& r) {
             std::vector<uint8_t> loop;
             for (int i = 0; i < 40; ++i)
                 loop.insert(loop.end(), {0x11, 0x7F, static_cast<uint8_t>(i == 0 ? 0x20 : 0x00)});
             loop.push_back(0);
             StoreLE32(r.data() + data + 4, static_cast<uint32_t>(64 + loop.size() + 7) / 8 * 8);
             std::memcpy(r.data() + data + 64, loop.data(), loop.size());
             StoreLE32(r.data() + data + 64 + ((64 + loop.size() + 7) / 8 * 8) - 64, 0xFFFFFFFF);
         },
         true,
         [](const Outcome& o) {
             ASSERT_TRUE(o.properties);
             EXPECT_EQ(o.properties->GetSize(), 8192u);
         }},
        {"data size far beyond the clusters: listed so, with the clusters it has",
         [&](auto& r) { StoreLE64(r.data() + data + 48, uint64_t{1} << 62); }, true,
         [](const Outcome& o) {
             ASSERT_TRUE(o.properties);
             EXPECT_EQ(o.properties->GetSize(), uint64_t{1} << 62);
             IDataRunList* list = o.properties->GetDataRunList();
             ASSERT_TRUE(list);
             uint64_t clusters = 0;
             for (const DataRun* run = list->GetFirstRun(); run; run = list->GetNextRun())
                 clusters += run->length;
             list->Release();
             EXPECT_EQ(clusters, 2u);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> record = good.Bytes();  // as stored: the stride ends hold the sequence number
        c.patch(record);
        const Outcome o = Read(record);
        EXPECT_EQ(o.valid, c.valid);
        if (!c.valid) {
            EXPECT_FALSE(o.properties);
        }
        if (c.check) c.check(o);
    }
}

TEST(NTFSHostileRecords, AttributeLists)
{
    // A list naming only its own record, a list naming records the MFT does not hold, a list entry cut
    // by the value's end, and a non-resident list claiming 1 GiB.
    const std::vector<uint8_t> self = RecordWriter().FileName({u"a", 5, 1}).AttributeList({20}).Bytes();
    EXPECT_TRUE(Read(self).refs.empty());
    const std::vector<uint8_t> far =
        RecordWriter().FileName({u"a", 5, 1}).AttributeList({20, 1u << 30, 99}).Bytes();
    EXPECT_TRUE(Read(far).refs.empty());
    std::vector<uint8_t> cut = RecordWriter().FileName({u"a", 5, 1}).AttributeList({20, 21}).FixedUp();
    const size_t list = AttributeAt(cut, kNTFSAttrAttributeList);
    StoreLE32(cut.data() + list + 16, 32 + 20);  // the second entry's reference lies past the value
    EXPECT_TRUE(CollectAttributeListReferences(cut, 0, 8, nullptr).size() <= 1);
    std::vector<uint8_t> huge(64 + 8, 0);
    StoreLE32(huge.data(), 0x20);
    StoreLE32(huge.data() + 4, 72);
    huge[8] = 1;
    StoreLE16(huge.data() + 32, 64);
    StoreLE64(huge.data() + 40, uint64_t{1} << 30);
    StoreLE64(huge.data() + 56, uint64_t{1} << 30);
    huge[64] = 0x11;
    huge[65] = 0x01;
    huge[66] = 0x10;
    const std::vector<uint8_t> big = RecordWriter().FileName({u"a", 5, 1}).Raw(huge).Bytes();
    kvtest::MemoryDevice device(std::vector<uint8_t>(64 * 1024, 0));
    EXPECT_TRUE(CollectAttributeListReferences(big, 0, 8, &device).empty());
    // Pairs with field sizes no check allows still decode without reading past them.
    NTFSRunEntryList runs;
    EXPECT_EQ(DecodeNTFSDataRuns(Pairs({0xFF, 1, 2, 3}), &runs), ParseResult::kError);
    EXPECT_EQ(DecodeNTFSDataRuns(Pairs({0x88, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}), &runs),
              ParseResult::kValid);
}

TEST(NTFSHostileRecords, IndexBlocks)
{
    std::vector<uint8_t> block(4096, 0);
    std::memcpy(block.data(), "INDX", 4);
    StoreLE16(block.data() + 4, 40);
    StoreLE16(block.data() + 6, 9);
    StoreLE32(block.data() + 24, 40);
    StoreLE32(block.data() + 28, 4072);
    StoreLE32(block.data() + 32, 4072);
    StoreLE16(block.data() + 40, 7);
    for (int i = 0; i < 8; ++i) StoreLE16(block.data() + 512 * i + 510, 7);
    // Keyed entries whose lengths step to the very end of the block.
    uint8_t* e = block.data() + 64;
    StoreLE16(e + 8, 4096 - 64 - 40);
    StoreLE64(e + 16, 5);
    uint8_t* last = block.data() + 4096 - 40;
    StoreLE16(last + 8, 0xFFF0);
    StoreLE64(last + 16, 5);
    EXPECT_FALSE(CheckIndexRecord(block));
    // A first entry offset far past the block.
    std::vector<uint8_t> offset = block;
    StoreLE32(offset.data() + 24, 0x7FFFFFF0);
    EXPECT_FALSE(CheckIndexRecord(offset));
    EXPECT_EQ(GetIndexRecordOwner(offset), -1);
    // A small block whose update-sequence array would lie past its end (found by the fuzz target).
    std::vector<uint8_t> tiny(block.begin(), block.begin() + 100);
    StoreLE16(tiny.data() + 4, 256);
    StoreLE16(tiny.data() + 6, 1);
    StoreLE32(tiny.data() + 28, 0);
    StoreLE32(tiny.data() + 32, 60);
    EXPECT_FALSE(CheckIndexRecord(tiny));
    std::vector<uint8_t> tinyCopy = tiny;
    EXPECT_FALSE(ApplyIndexRecordFixups(tinyCopy));
    // A block shorter than its header says.
    const std::vector<uint8_t> shortBlock(block.begin(), block.begin() + 1024);
    EXPECT_FALSE(CheckIndexRecord(shortBlock));
}

// A compressed file whose run list and chunks lie: chunk lengths past the unit, units of clusters
// larger than NTFS compresses, and a run list far longer than the file. No overrun, no hang.
TEST(NTFSHostileRecords, LyingCompressionUnits)
{
    std::vector<uint8_t> disk(256 * 1024, 0);
    // Cluster 10: a chunk header claiming 4096 stored bytes, then tokens that copy from far back.
    StoreLE16(disk.data() + 10 * 4096, 0xBFFF);
    std::memset(disk.data() + 10 * 4096 + 2, 0xFF, 4096 - 2);
    kvtest::MemoryDevice device(disk);
    CSearchedPartitionInfo partition(512);
    partition.sectorsPerCluster = 8;
    partition.fileSystemType = kFileSystemNTFS;

    std::vector<uint8_t> pairs = {0x11, 0x01, 0x0A, 0x01, 0x0F};  // one cluster of chunks, 15 sparse
    for (int i = 0; i < 4; ++i) pairs.insert(pairs.end(), {0x11, 0x10, 0x00});  // units reusing cluster 10
    pairs.insert(pairs.end(), {0x04, 0x00, 0x00, 0x00, 0x40, 0x00});            // a hole of 2^30 clusters
    const std::vector<uint8_t> record = RecordWriter()
                                            .FileName({u"c", 5, 1})
                                            .NonResidentData(pairs, 0, 300000, 0x0001, uint64_t{1} << 42)
                                            .Bytes();
    CNTFSRecordReader reader(record, 0, &device, nullptr);
    CNTFSFileNode node;
    node.SetProperties(BuildNTFSFileNode(0, &reader, 4096, nullptr));
    ASSERT_TRUE(node.IsCompressed());
    std::unique_ptr<IFileReader, void (*)(IFileReader*)> created(node.CreateFileReader(nullptr),
                                                                 [](IFileReader* r) { r->Release(); });
    auto* compressed = dynamic_cast<CCompressFileReader*>(created.get());
    ASSERT_TRUE(compressed);
    ASSERT_TRUE(compressed->Open(&device, &node, &partition));
    std::vector<uint8_t> out(300000);
    EXPECT_TRUE(compressed->ReadToBuffer(out.data(), static_cast<int32_t>(out.size()), nullptr));
    std::vector<uint8_t> piece(1000);
    EXPECT_EQ(compressed->Read(250000, piece.data(), 1000, nullptr), 1000u);

    // Clusters of 64 KiB: a unit would not fit the scratch buffers; refused.
    CSearchedPartitionInfo wide(512);
    wide.sectorsPerCluster = 128;
    ASSERT_TRUE(compressed->Open(&device, &node, &wide));
    EXPECT_FALSE(compressed->ReadToBuffer(out.data(), static_cast<int32_t>(out.size()), nullptr));
}
