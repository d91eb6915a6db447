// The partition-table reader over hand-made tables in memory: the rules of each scheme, the bounds put
// on a crafted table, and the refusals.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "base/ByteOrder.h"
#include "partitions/CPartitionTableAnalyze.h"
#include "vaxen/partitions/MemoryDiskDevice.h"
#include "vaxen/partitions/PartitionTableTestUtil.h"

using kvtest::EntryTuple;
using kvtest::MemoryDiskDevice;
using kvtest::PutMbrRecord;
using kvtest::Tuples;

namespace {

// 4 MiB of 512-byte sectors. The MBR cases are cut or dropped against this end, so sector 8191 is
// the last one an entry may start at.
constexpr uint64_t kDiskSectors = 8192;

struct Analysis {
    ResultCode result;
    std::vector<PartitionTableEntry> entries;
};

// Returns the entries on failure too, so that a case can check what had been listed before the
// refusal.
Analysis Analyze(IStorageDevice* device)
{
    std::unique_ptr<IPartitionTableAnalyze> reader(CreatePartitionTableAnalyze());
    Analysis out;
    out.entries.push_back(PartitionTableEntry{});  // the reader must empty the list first
    out.result = reader->Analyze(device, out.entries);
    return out;
}

// Maps success to 0 so that one number in a case covers both outcomes; a failure with reason 0
// would look like success, which is why other tests also ask IsFailure.
uint32_t Reason(ResultCode code)
{
    return IsFailure(code) ? ResultReasonOf(code) : 0;
}

// A case plants its records in a zeroed disk through build. Expected tuples are entry index, first
// sector and sector count in the order listed, and they are compared even when a refusal is
// expected.
struct MbrCase {
    const char* name;
    void (*build)(std::vector<uint8_t>& disk);
    uint32_t reason;  // 0: success
    std::vector<EntryTuple> expected;
};

const MbrCase kMbrCases[] = {
    {"TypeZeroWithStartIsListedAllZeroIsNot",
     [](auto& d) {
         // Records are written as boot flag, type, start and count. The all-zero second slot still
         // uses up its number, so the third slot keeps index 3, and its count of 0 means up to the
         // end of the disk: 8192 - 200 = 7992 sectors.
         PutMbrRecord(d, 0, {{0, 0, 100, 50}, {0, 0, 0, 0}, {0x80, 0x83, 200, 0}});
     },
     0,
     {{1, 100, 50}, {3, 200, kDiskSectors - 200}}},
    {"EntryPastTheEndDroppedOverrunCut",
     [](auto& d) {
         // Starts at 9000 and at 8192, the first sector past the end, are both dropped. The middle
         // entry would run to 9000 and keeps 8192 - 8000 = 192 sectors.
         PutMbrRecord(d, 0, {{0, 0x83, 9000, 10}, {0, 0x83, 8000, 1000}, {0, 0x83, 8192, 1}});
     },
     0,
     {{2, 8000, 192}}},
    {"LogicalRelativeToOwnRecordLinkRelativeToExtendedStart",
     [](auto& d) {
         // The extended entry itself is not listed and logical numbers begin at 5. The first
         // logical lies at 1000 + 63, the link leads to 1000 + 500, and the second logical lies at
         // 1500 + 63.
         PutMbrRecord(d, 0, {{0, 0x83, 63, 900}, {0, 0x0f, 1000, 4000}});
         PutMbrRecord(d, 1000, {{0, 0x83, 63, 100}, {0, 0x05, 500, 600}});
         PutMbrRecord(d, 1500, {{0, 0x07, 63, 200}});
     },
     0,
     {{1, 63, 900}, {5, 1063, 100}, {6, 1563, 200}}},
    {"TwoExtendedEntriesEachNumberFromFive",
     [](auto& d) {
         // Numbering starts again at 5 for the second extended entry, so an index may occur twice
         // in one list and cannot serve as a unique key.
         PutMbrRecord(d, 0, {{0, 0x05, 1000, 1000}, {0, 0x0f, 3000, 1000}});
         PutMbrRecord(d, 1000, {{0, 0x83, 10, 100}});
         PutMbrRecord(d, 3000, {{0, 0x83, 10, 100}, {0, 0x83, 200, 100}});
     },
     0,
     {{5, 1010, 100}, {5, 3010, 100}, {6, 3200, 100}}},
    {"LogicalEntryAtAListedSectorEndsThatRecord",
     [](auto& d) {
         // The first logical resolves to 1000 + 1000 = 2000, where the primary already starts. The
         // rest of the record is given up with it, so the entry at 1020 is not listed, yet the
         // analysis succeeds.
         PutMbrRecord(d, 0, {{0, 0x83, 2000, 100}, {0, 0x05, 1000, 500}});
         PutMbrRecord(d, 1000, {{0, 0x83, 1000, 10}, {0, 0x83, 20, 10}});
     },
     0,
     {{1, 2000, 100}}},
    {"LinksLoopingBetweenEmptyRecordsEnd",
     [](auto& d) {
         // The record at 1000 links to 1500, whose link of 0 leads back to 1000. Neither holds a
         // logical partition, so the rule about already listed sectors cannot end this loop; the
         // reader needs another bound.
         PutMbrRecord(d, 0, {{0, 0x83, 63, 900}, {0, 0x05, 1000, 4000}});
         PutMbrRecord(d, 1000, {{0, 0x05, 500, 100}});
         PutMbrRecord(d, 1500, {{0, 0x05, 0, 100}});
     },
     0,
     {{1, 63, 900}}},
    {"RecordLinkingToItselfEnds",
     [](auto& d) {
         // A link of 0 resolves to the extended start, which is this very record. Its logical
         // partition must still be listed just once.
         PutMbrRecord(d, 0, {{0, 0x05, 1000, 4000}});
         PutMbrRecord(d, 1000, {{0, 0x83, 5, 10}, {0, 0x05, 0, 100}});
     },
     0,
     {{5, 1005, 10}}},
    {"LinkPastTheEndEndsTheChain",
     [](auto& d) {
         // The link resolves to 4294964200, far past the 8192 sectors. The chain ends there
         // without a failure and the logical partition found before it stays.
         PutMbrRecord(d, 0, {{0, 0x05, 1000, 4000}});
         PutMbrRecord(d, 1000, {{0, 0x83, 5, 10}, {0, 0x05, 0xfffff000u, 100}});
     },
     0,
     {{5, 1005, 10}}},
    {"SecondExtendedEntryInOneRecordRefused",
     [](auto& d) {
         // Two links in one record are ambiguous and refuse the table, but the logical partition
         // from the slot before them remains in the list.
         PutMbrRecord(d, 0, {{0, 0x05, 1000, 4000}});
         PutMbrRecord(d, 1000, {{0, 0x83, 5, 10}, {0, 0x05, 100, 10}, {0, 0x05, 200, 10}});
     },
     6,
     {{5, 1005, 10}}},
    {"RecordWithoutSignatureRefused",
     [](auto& d) {
         // Inside a chain a missing signature is a failure, whereas in sector 0 it just means
         // there is no table, as the last case shows. The primary listed earlier remains.
         PutMbrRecord(d, 0, {{0, 0x83, 10, 10}, {0, 0x05, 1000, 4000}});
         PutMbrRecord(d, 1000, {{0, 0x83, 5, 10}}, false);
     },
     6,
     {{1, 10, 10}}},
    {"BadBootFlagRefused",
     [](auto& d) {
         // The bad flag is in the second slot, yet the good first slot is not listed either: the
         // flags have to be checked before anything is added.
         PutMbrRecord(d, 0, {{0, 0x83, 10, 10}, {0x01, 0x83, 100, 10}});
     },
     6,
     {}},
    {"DynamicDiskRefused",
     [](auto& d) {
         // Type 0x42 marks a dynamic disk. It has its own reason, 3 instead of the 6 for a broken
         // table, and the ordinary entry in front of it is not listed.
         PutMbrRecord(d, 0, {{0, 0x83, 10, 10}, {0, 0x42, 100, 10}});
     },
     3,
     {}},
    {"NoSignatureIsNoTable",
     [](auto& d) {
         PutMbrRecord(d, 0, {{0, 0x83, 10, 10}}, false);
     },
     0,
     {}},
};

class MbrTable : public testing::TestWithParam<MbrCase> {};

// Runs one case on a fresh disk. Any refusal in the table must come from the partition module, and
// MBR entries must leave the GPT and Apple type fields blank.
TEST_P(MbrTable, ReadsAsExpected)
{
    std::vector<uint8_t> disk(kDiskSectors * 512);
    GetParam().build(disk);
    MemoryDiskDevice device(std::move(disk));
    const Analysis got = Analyze(&device);
    EXPECT_EQ(Reason(got.result), GetParam().reason);
    if (IsFailure(got.result)) {
        EXPECT_EQ(ResultModuleOf(got.result), kModulePartition);
    }
    EXPECT_EQ(Tuples(got.entries), GetParam().expected);
    for (const auto& e : got.entries) {
        EXPECT_FALSE(IsGuidNonZero(e.typeGuid));
        EXPECT_EQ(e.appleType[0], 0);
    }
}

// The case names become part of the test names, so gtest needs them unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, MbrTable, testing::ValuesIn(kMbrCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MbrChain, LongChainIsBoundedAndReadsAreFew)
{
    // 400 boot records, each with one logical partition and a link to the next.
    std::vector<uint8_t> disk(kDiskSectors * 512);
    PutMbrRecord(disk, 0, {{0, 0x05, 100, 8000}});
    // Record i lies at sector 100 + 10 * i and its link counts from the extended start at 100, not
    // from the record: the one at 130 stores 40 and leads to 140. Taking links from the record
    // itself would jump to 170.
    for (uint32_t i = 0; i < 400; ++i) {
        const uint32_t link = i + 1 < 400 ? (i + 1) * 10 : 0;
        PutMbrRecord(disk, 100 + i * 10, {{0, 0x83, 1, 5}, {0, 0x05, link, 10}});
    }
    MemoryDiskDevice device(std::move(disk));
    const Analysis got = Analyze(&device);
    EXPECT_FALSE(IsFailure(got.result));
    ASSERT_EQ(got.entries.size(), CPartitionTableAnalyze::kMaxExtendedRecords);
    EXPECT_EQ(got.entries.front().index, 5u);
    // With one logical partition a record, one sector behind it, the last entry shows that exactly
    // the first kMaxExtendedRecords records were followed, in order.
    EXPECT_EQ(got.entries.back().firstSector,
              100 + (CPartitionTableAnalyze::kMaxExtendedRecords - 1) * 10 + 1);
    // Leaves room for one read per boot record and a few for the other tables; reading records
    // twice would exceed it.
    EXPECT_LT(device.ReadCount(), CPartitionTableAnalyze::kMaxExtendedRecords + 10);
}

// GPT: a protective MBR and entries in the 32 sectors from sector 2.
void PutGptEntry(std::vector<uint8_t>& disk, unsigned slot, uint8_t typeByte, uint64_t first, uint64_t last)
{
    // Entries are 128 bytes from sector 2 on, so slot 127 starts at byte 17280 and ends with
    // sector 33, well inside the 64 sectors the tests hold.
    uint8_t* e = disk.data() + 2 * 512 + slot * 128;
    std::memset(e, 0, 128);
    e[0] = typeByte;
    // Marks the far end of the type GUID, so that a copy cut short is noticed; the slot number in
    // the next field tells the unique GUIDs apart.
    e[15] = 0x42;
    e[16] = static_cast<uint8_t>(slot + 1);
    StoreLE64(e + 32, first);
    StoreLE64(e + 40, last);
}

TEST(GptTable, LengthsCutAtTheEndSmallEntriesDropped)
{
    constexpr uint64_t kSectors = 1 << 20;
    std::vector<uint8_t> disk(64 * 512);
    PutMbrRecord(disk, 0, {{0, 0xee, 1, 0xffffffff}, {0x80, 0x83, 2048, 16384}});  // hybrid: GPT wins
    PutGptEntry(disk, 0, 1, 2048, 2048 + 16384 - 1);                               // 16 384 sectors: dropped
    PutGptEntry(disk, 1, 2, 20000, 20000 + 16385 - 1);                             // 16 385 sectors: listed
    // Slot 2 stays empty, and this slot 3 is still listed as index 4: the index is the slot plus
    // one, whatever was skipped or dropped before it.
    PutGptEntry(disk, 3, 3, 100000, kSectors + 5000);                              // past the end: cut
    PutGptEntry(disk, 4, 4, 200000, 100);                  // last before first: to the end
    PutGptEntry(disk, 5, 5, kSectors, kSectors + 100000);  // starts at the end: dropped
    PutGptEntry(disk, 6, 6, UINT64_MAX - 5, UINT64_MAX);   // wraps: dropped
    PutGptEntry(disk, 127, 7, 300000, UINT64_MAX);         // last slot, last LBA huge: cut
    MemoryDiskDevice device(std::move(disk));
    // Just the table's 64 sectors are held in memory. The larger count is what entries are
    // measured against, so the entry at 100000 keeps 1048576 - 100000 = 948576 sectors.
    device.SetSectorCount(kSectors);
    const Analysis got = Analyze(&device);
    ASSERT_FALSE(IsFailure(got.result));
    const std::vector<EntryTuple> expected = {{2, 20000, 16385},
                                              {4, 100000, kSectors - 100000},
                                              {5, 200000, kSectors - 200000},
                                              {128, 300000, kSectors - 300000}};
    EXPECT_EQ(Tuples(got.entries), expected);
    // The first entry listed comes from slot 1, planted with type byte 2 and unique byte 1 + 1,
    // hence 2 in both GUIDs.
    EXPECT_EQ(got.entries[0].typeGuid[0], 2);
    EXPECT_EQ(got.entries[0].typeGuid[15], 0x42);
    EXPECT_EQ(got.entries[0].uniqueGuid[0], 2);
}

TEST(GptTable, DynamicDiskEntryRefusesGpt)
{
    std::vector<uint8_t> disk(64 * 512);
    PutMbrRecord(disk, 0, {{0, 0xee, 1, 100000}, {0, 0x42, 2048, 100}});
    // A sound entry of 37953 sectors, well above the size limit, so that the empty list can be due
    // to nothing but the 0x42 slot beside the protective one.
    PutGptEntry(disk, 0, 1, 2048, 40000);
    MemoryDiskDevice device(std::move(disk));
    device.SetSectorCount(100000);
    const Analysis got = Analyze(&device);
    EXPECT_EQ(Reason(got.result), 3u);
    EXPECT_TRUE(got.entries.empty());
}

// Apple map: driver descriptor "ER" with the block size, map entries "PM" in blocks 1..n.
void PutAppleBlock(std::vector<uint8_t>& disk, uint64_t byteOffset, const char* sig, uint32_t count,
                   uint32_t start, uint32_t blocks, const char* type)
{
    uint8_t* p = disk.data() + byteOffset;
    p[0] = sig[0];
    p[1] = sig[1];
    StoreBE32(p + 4, count);
    StoreBE32(p + 8, start);
    StoreBE32(p + 12, blocks);
    // Copies at most 32 bytes and adds no terminator, so a longer type fills the whole field and
    // the reader has to end the string itself.
    std::memcpy(p + 48, type, std::min<size_t>(std::strlen(type), 32));
}

// Makes block 0, with the block size big-endian in bytes 2 and 3 (512 is 02 00), and map block 1,
// which describes the map. The count may promise more entries than exist; blocks the caller does
// not add stay zero.
std::vector<uint8_t> AppleDisk(uint32_t blockSize, uint32_t count, size_t bytes)
{
    std::vector<uint8_t> disk(bytes);
    disk[0] = 'E';
    disk[1] = 'R';
    disk[2] = static_cast<uint8_t>(blockSize >> 8);
    disk[3] = static_cast<uint8_t>(blockSize);
    PutAppleBlock(disk, blockSize, "PM", count, 1, 63, "Apple_partition_map");
    return disk;
}

TEST(AppleMap, SkippedBlocksKeepTheirNumbersAndTypesAreKept)
{
    auto disk = AppleDisk(512, 4, 64 * 512);
    // An unknown signature skips block 2, but the next entry is still number 3. That one has the
    // signature TS, which is accepted like PM.
    PutAppleBlock(disk, 2 * 512, "XX", 4, 64, 10, "ignored");
    PutAppleBlock(disk, 3 * 512, "TS", 4, 100, 60, "Apple_HFS");
    PutAppleBlock(disk, 4 * 512, "PM", 4, 200, 10, "0123456789abcdef0123456789abcdefXYZ");  // no terminator
    MemoryDiskDevice device(std::move(disk));
    // Set below the 64 * 512 bytes' worth of need for partition contents: the reader looks at the
    // map alone, and 100 + 60 overruns 150, leaving 50 sectors.
    device.SetSectorCount(150);
    const Analysis got = Analyze(&device);
    ASSERT_FALSE(IsFailure(got.result));
    // Block 4 starts past the end of the 150-sector disk; block 3 is cut at the end.
    EXPECT_EQ(Tuples(got.entries), (std::vector<EntryTuple>{{1, 1, 63}, {3, 100, 50}}));
    EXPECT_STREQ(got.entries[0].appleType, "Apple_partition_map");
    EXPECT_STREQ(got.entries[1].appleType, "Apple_HFS");

    // The long type again, now on an entry that lies within the disk, so that its text reaches the
    // list.
    auto longType = AppleDisk(512, 2, 64 * 512);
    PutAppleBlock(longType, 2 * 512, "PM", 2, 10, 10, "0123456789abcdef0123456789abcdefXYZ");
    MemoryDiskDevice device2(std::move(longType));
    const Analysis got2 = Analyze(&device2);
    ASSERT_EQ(got2.entries.size(), 2u);
    // Of the 32 bytes on disk 31 are kept, which leaves room for the terminator in appleType.
    EXPECT_EQ(std::string(got2.entries[1].appleType), "0123456789abcdef0123456789abcde");
}

TEST(AppleMap, LargeBlocksAreScaledIn64Bits)
{
    // 2048-byte blocks on 512-byte sectors: 4 sectors per block; a start block of 2^30 lies at sector 2^32.
    auto disk = AppleDisk(2048, 2, 64 * 512);
    // Both start and length become 2^30 * 4 = 2^32 sectors, which would turn into 0 in 32-bit
    // arithmetic.
    PutAppleBlock(disk, 2 * 2048, "PM", 2, 1u << 30, 1u << 30, "Apple_HFS");
    MemoryDiskDevice device(std::move(disk));
    // The partition ends at sector 2^33, so a disk of 2^34 sectors keeps it from being cut and the
    // scaling alone decides the result.
    device.SetSectorCount(uint64_t{1} << 34);
    const Analysis got = Analyze(&device);
    ASSERT_FALSE(IsFailure(got.result));
    EXPECT_EQ(Tuples(got.entries),
              (std::vector<EntryTuple>{{1, 4, 252}, {2, uint64_t{1} << 32, uint64_t{1} << 32}}));
}

TEST(AppleMap, EntryCountAbove31Refused)
{
    // With 31 entries promised and one present, the other 30 blocks are zero and get skipped, so
    // the count itself is the sole difference between success and refusal.
    for (uint32_t count : {31u, 32u}) {
        MemoryDiskDevice device(AppleDisk(512, count, 64 * 512));
        const Analysis got = Analyze(&device);
        EXPECT_EQ(Reason(got.result), count == 31 ? 0u : 6u) << count;
    }
}

TEST(AppleMap, FourKibibyteSectors)
{
    auto disk = AppleDisk(4096, 2, 16 * 4096);
    PutAppleBlock(disk, 2 * 4096, "PM", 2, 8, 4, "Apple_HFS");
    // Block and sector size agree, so numbers pass unscaled. The map entry claims 63 blocks from
    // block 1, but the disk has 16 sectors, which leaves 15.
    MemoryDiskDevice device(std::move(disk), 4096);
    const Analysis got = Analyze(&device);
    ASSERT_FALSE(IsFailure(got.result));
    EXPECT_EQ(Tuples(got.entries), (std::vector<EntryTuple>{{1, 1, 15}, {2, 8, 4}}));
}

TEST(PartitionTableAnalyze, RefusesWhatIsNotAReadableWholeDisk)
{
    EXPECT_EQ(Reason(Analyze(nullptr).result), 5u);

    std::vector<uint8_t> mbr(kDiskSectors * 512);
    // A readable table underneath, so that a refusal below comes from the changed device and not
    // from the bytes.
    PutMbrRecord(mbr, 0, {{0, 0x83, 10, 10}});
    struct Case {
        const char* name;
        void (*change)(MemoryDiskDevice&);
        uint32_t reason;
    };
    const Case cases[] = {
        {"volume", [](MemoryDiskDevice& d) { d.SetType(kStorageDeviceVolume); }, 3},
        {"no holder", [](MemoryDiskDevice& d) { d.SetDeviceData(nullptr); }, 7},
        {"holder of another kind",
         [](MemoryDiskDevice& d) { d.SetDeviceData(CreateVolumeDeviceData(nullptr)); }, 7},
        {"state word set", [](MemoryDiskDevice& d) { d.Record()->stateWord = 1; }, 3},
    };
    for (const Case& c : cases) {
        // Made anew for each case, since the change alters the device and must not carry over to
        // the next one.
        MemoryDiskDevice device(mbr);
        c.change(device);
        EXPECT_EQ(Reason(Analyze(&device).result), c.reason) << c.name;
    }
    // Sectors below 512 bytes; sectors of 520 bytes cannot hold an Apple map.
    MemoryDiskDevice small(mbr, 256);
    EXPECT_EQ(Reason(Analyze(&small).result), 8u);
    auto apple = AppleDisk(520, 1, 64 * 520);
    MemoryDiskDevice odd(std::move(apple), 520);
    EXPECT_EQ(Reason(Analyze(&odd).result), 3u);
    // A disk too short for sector 0 reports the device's read failure.
    MemoryDiskDevice empty(std::vector<uint8_t>(100));
    // The device now claims one sector while holding 100 bytes, so the read of sector 0 fails
    // instead of the disk being seen as empty.
    empty.SetSectorCount(1);
    const ResultCode failed = Analyze(&empty).result;
    EXPECT_TRUE(IsFailure(failed));
    // The failure must arrive with the device's own module code, not replaced by one of the
    // partition module.
    EXPECT_EQ(ResultModuleOf(failed), kModuleDevice);
}

TEST(PartitionTableRecords, GuidTextAndHelpers)
{
    // The GPT type GUID of a Linux file system, as it lies on disk.
    const uint8_t linux[16] = {0xaf, 0x3d, 0xc6, 0x0f, 0x83, 0x84, 0x72, 0x47,
                               0x8e, 0x79, 0x3d, 0x69, 0xd8, 0x47, 0x7d, 0xe4};
    // The first three groups are stored little-endian, so af 3d c6 0f reads 0FC63DAF; the last
    // eight bytes keep their stored order.
    EXPECT_EQ(FormatGuid(linux), "0FC63DAF-8483-4772-8E79-3D69D8477DE4");
    const uint8_t zero[16] = {};
    EXPECT_FALSE(IsGuidNonZero(zero));
    EXPECT_TRUE(IsGuidNonZero(linux));
    EXPECT_TRUE(IsSameGuid(linux, linux));
    EXPECT_FALSE(IsSameGuid(linux, zero));

    // Ranges are first sector and count, so this one covers 100 to 149. The candidate 10 to 29
    // lies clear of it and inside the extended range; 120 to 129 collides with it.
    const SectorRange listed[] = {{100, 50}};
    EXPECT_TRUE(IsLogicalInsideExtended({10, 20}, {0, 100}, listed));
    EXPECT_FALSE(IsLogicalInsideExtended({90, 20}, {0, 100}, {}));                // runs out of the extended
    EXPECT_FALSE(IsLogicalInsideExtended({120, 10}, {0, 1000}, listed));          // overlaps a listed one
    EXPECT_FALSE(IsLogicalInsideExtended({UINT64_MAX, 2}, {0, UINT64_MAX}, {}));  // wraps

    std::vector<uint8_t> sector(512);
    MbrRecord record;
    // One byte short of a sector is an error by the caller, while a full sector without the
    // signature is merely something else.
    EXPECT_EQ(ParseMbrRecord(std::span<const uint8_t>(sector).first(511), record), ParseResult::kError);
    EXPECT_EQ(ParseMbrRecord(sector, record), ParseResult::kNotThisStructure);
    PutMbrRecord(sector, 0, {{0x80, 0x05, 7, 9}});
    ASSERT_EQ(ParseMbrRecord(sector, record), ParseResult::kValid);
    EXPECT_TRUE(IsMbrSlotExtended(record.slots[0]));
    // Slots not given to PutMbrRecord stay zero and count as empty.
    EXPECT_TRUE(IsMbrSlotEmpty(record.slots[1]));
    EXPECT_EQ(GetMbrSlotType(record.slots[0]), 0x05);
}

}  // namespace
