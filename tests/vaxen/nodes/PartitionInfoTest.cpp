// The found-partition record, its file form and its ordering.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <random>

#include "base/ByteOrder.h"
#include "nodes/CSearchedPartitionInfo.h"
#include "nodes/ICompleteFileSystemSearchController.h"
#include "nodes/IPrivateData.h"

namespace {

class DummyPrivateData : public IPrivateData {
public:
    // The tests attach an object that lives on the stack, so releasing it must not free anything.
    void ReleaseData() override {}
};

// Leaves privateData out, because the file form does not carry the pointer. A field added to the
// record has to be added here as well, or a round trip that loses it still passes. Comparing
// sortWeight with == is exact enough, since its bits are stored and not recomputed.
bool SameFields(const CSearchedPartitionInfo& a, const CSearchedPartitionInfo& b)
{
    return a.partitionIndex == b.partitionIndex && a.fileSystemType == b.fileSystemType &&
           a.sectorsPerCluster == b.sectorsPerCluster && a.startSector == b.startSector &&
           a.volumeStartSector == b.volumeStartSector && a.evidenceA == b.evidenceA &&
           a.evidenceB == b.evidenceB && a.sectorSize == b.sectorSize && a.sectorCount == b.sectorCount &&
           a.score == b.score && a.sortWeight == b.sortWeight && a.reserved96 == b.reserved96 &&
           a.reserved100 == b.reserved100;
}

}  // namespace

// An unusable sector size is replaced, not reported: 0, 520 and 1000 all become 512, while 512,
// 1024 and 4096 are kept. A caller that needs to know has to compare sectorSize with what it
// passed.
TEST(PartitionInfo, NewRecord)
{
    const std::pair<uint32_t, uint32_t> sizes[] = {{4096, 4096}, {512, 512}, {1024, 1024},
                                                   {0, 512},     {520, 512}, {1000, 512}};
    for (auto [given, kept] : sizes) EXPECT_EQ(CSearchedPartitionInfo(given).sectorSize, kept) << given;
    CSearchedPartitionInfo record(512);
    EXPECT_EQ(record.partitionIndex, 0xFFFF);
    EXPECT_EQ(record.fileSystemType, 10u);
    EXPECT_EQ(record.score, 1u);
    EXPECT_EQ(record.sortWeight, 0.0);
    EXPECT_EQ(record.privateData, nullptr);
    EXPECT_EQ(record.GetKind(), 4u);
}

// The file form holds the fields at their offsets, never a pointer, and reads back the same.
TEST(PartitionInfo, FileFormRoundTripsWithoutPointers)
{
    DummyPrivateData attached;
    CSearchedPartitionInfo record(4096);
    // With a null pointer the zero bytes checked below would prove nothing; a real one would show
    // up if it were written.
    record.privateData = &attached;
    record.partitionIndex = 3;
    record.fileSystemType = kFileSystemEXFAT;
    record.sectorsPerCluster = 64;
    record.startSector = 0x12345678;
    record.volumeStartSector = 0x12340000;
    record.evidenceA = 11;
    record.evidenceB = 0xABCDEF0123;
    record.sectorCount = 1 << 20;
    record.score = 42;
    record.sortWeight = 0.75;
    record.reserved100 = 9;

    std::array<uint8_t, CSearchedPartitionInfo::kRecordSize> bytes;
    // The filler is not zero, so bytes 0-15 read as zero only if WriteRecord clears them itself.
    bytes.fill(0xEE);
    record.WriteRecord(bytes);
    EXPECT_TRUE(std::all_of(bytes.begin(), bytes.begin() + 16, [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(LoadLE16(&bytes[16]), 3);
    // The plain 7 pins the number stored for kFileSystemEXFAT. Renumbering the constant would
    // change the meaning of records already saved, and fails here.
    EXPECT_EQ(LoadLE32(&bytes[20]), 7u);
    EXPECT_EQ(LoadLE32(&bytes[24]), 64u);
    EXPECT_EQ(LoadLE64(&bytes[32]), 0x12345678u);
    EXPECT_EQ(LoadLE64(&bytes[40]), 0x12340000u);
    EXPECT_EQ(LoadLE64(&bytes[56]), 0xABCDEF0123u);
    EXPECT_EQ(LoadLE32(&bytes[64]), 4096u);
    EXPECT_EQ(LoadLE64(&bytes[72]), uint64_t{1} << 20);
    EXPECT_EQ(LoadLE64(&bytes[80]), 42u);
    double weight = 0;
    // The weight is stored as the 64 bits of a double in little-endian order. Loading them as an
    // integer and copying that with memcpy works on any host byte order and needs no pointer cast.
    const uint64_t weightBits = LoadLE64(&bytes[88]);
    std::memcpy(&weight, &weightBits, 8);
    EXPECT_EQ(weight, 0.75);
    EXPECT_EQ(LoadLE32(&bytes[100]), 9u);

    // Whatever a file holds in bytes 0-15, the record read back has no private data.
    for (int i = 0; i < 16; ++i) bytes[i] = static_cast<uint8_t>(0x40 + i);
    // Starts out different from the record in the bytes, with sector size 512 against 4096 and a
    // pointer set, so ReadRecord has to overwrite the one and clear the other.
    CSearchedPartitionInfo back(512);
    back.privateData = &attached;
    ASSERT_EQ(back.ReadRecord(bytes), ParseResult::kValid);
    EXPECT_EQ(back.privateData, nullptr);
    EXPECT_TRUE(SameFields(back, record));
}

TEST(PartitionInfo, ReadingRefusesShortOrImpossibleRecords)
{
    CSearchedPartitionInfo good(512);
    good.sectorsPerCluster = 8;
    good.volumeStartSector = 2048;
    good.sectorCount = 4096;
    std::array<uint8_t, CSearchedPartitionInfo::kRecordSize> bytes;
    good.WriteRecord(bytes);

    using Parse = ParseResult;
    struct Case {
        const char* what;
        size_t offset;
        uint64_t value;
        int width;
        Parse want;
    };
    // Each case changes one field of a valid record, so a refusal can be put down to that field. A
    // cluster of 1 << 17 sectors of 512 bytes is 64 MiB. A count of 2^64 - 101 added to the volume
    // start of 2048 wraps to 1947 in 64 bits. Zero sectors per cluster is valid, unlike 3.
    const Case cases[] = {
        {"sector size 0", 64, 0, 4, Parse::kNotThisStructure},
        {"sector size 520", 64, 520, 4, Parse::kNotThisStructure},
        {"sector size 128 KiB", 64, 128 << 10, 4, Parse::kNotThisStructure},
        {"sectors per cluster 3", 24, 3, 4, Parse::kNotThisStructure},
        {"cluster of 64 MiB", 24, 1 << 17, 4, Parse::kNotThisStructure},
        {"start past 2^63", 32, uint64_t{1} << 63, 8, Parse::kNotThisStructure},
        {"end wraps", 72, ~uint64_t{0} - 100, 8, Parse::kNotThisStructure},
        {"no clusters yet", 24, 0, 4, Parse::kValid},
        {"4 KiB sectors", 64, 4096, 4, Parse::kValid},
    };
    for (const Case& c : cases) {
        auto patched = bytes;
        // The width keeps the patch inside its field: eight bytes stored at offset 24 would also
        // change bytes 28-31.
        if (c.width == 4)
            StoreLE32(&patched[c.offset], static_cast<uint32_t>(c.value));
        else
            StoreLE64(&patched[c.offset], c.value);
        CSearchedPartitionInfo record(512);
        // The bytes hold the default score of 1, so a 77 that survives shows that a refused record
        // is left as it was.
        record.score = 77;
        EXPECT_EQ(record.ReadRecord(patched), c.want) << c.what;
        if (c.want != Parse::kValid) {
            EXPECT_EQ(record.score, 77u) << c.what << ": changed on refusal";
        }
    }
    CSearchedPartitionInfo record(512);
    // The last field checked above takes bytes 100-103, so 103 bytes are one too few. Short input
    // gives kError, which callers can tell from the kNotThisStructure of impossible values.
    EXPECT_EQ(record.ReadRecord(std::span<const uint8_t>(bytes.data(), 103)), Parse::kError);
}

TEST(PartitionInfo, CompareSortsByDescendingWeightWithNullsLast)
{
    CSearchedPartitionInfo a(512), b(512), c(512);
    a.sortWeight = 0.0;
    b.sortWeight = 1.0;
    c.sortWeight = 0.5;
    // Two nulls are in the list because the comparison can then be asked about null against null.
    // It has to answer false there, or it is no strict weak ordering and std::sort has undefined
    // behaviour.
    std::vector<CSearchedPartitionInfo*> list{nullptr, &a, &b, nullptr, &c};
    std::sort(list.begin(), list.end(), PartitionInfoCompare);
    EXPECT_EQ(list, (std::vector<CSearchedPartitionInfo*>{&b, &c, &a, nullptr, nullptr}));
}

namespace {

// A searcher that supplies only what it must.
class MinimalSearcher : public ICompleteFileSystemSearchController {
public:
    // Another pure virtual method in the interface would make this class abstract and stop the
    // test below from compiling.
    void SetTreeBuilder(IDirectoryTreeBuilder*) override {}
    uint64_t GetPartitions(CSearchedPartitionInfo**, int32_t) override { return 0; }
    void SetDevice(IStorageDevice*) override {}
    void SetBlockSectors(uint32_t) override {}
    void BeginSearch() override {}
    void EndSearch(uint32_t) override {}
    void AnalyzeBlock(int64_t, int64_t) override {}
};

}  // namespace

TEST(SearcherInterfaces, DefaultsAcceptAndDoNothing)
{
    MinimalSearcher searcher;
    RawHitMap hits{{100, 7}};
    searcher.SetProgress(nullptr);
    searcher.SetBitArray(nullptr);
    // The map holds one entry so that a default that cleared or filled it would change the size
    // checked below.
    searcher.SetRawHitMap(&hits);
    searcher.SetKnownVolume(1);
    EXPECT_EQ(searcher.GetBitArray(), nullptr);
    EXPECT_EQ(hits.size(), 1u);
}
