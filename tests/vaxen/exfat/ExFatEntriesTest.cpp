// The exFAT structure checks, the entry-set assembly of the quick parser, the windowed FAT reader
// and the data runs, on crafted bytes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "ExFatBytes.h"
#include "exfat/CExFatBootSector.h"
#include "exfat/CExFatFileNode.h"
#include "exfat/CExFatVolumeAnalyzer.h"
#include "exfat/ExFatEntries.h"
#include "exfat/ExFatEntryParser.h"
#include "exfat/ExFatVolumeGeometry.h"
#include "nodes/IDataRunList.h"
#include "support/MemoryDevice.h"

using namespace exfattest;

namespace {

std::vector<DataRun> Runs(IDataRunList* list)
{
    std::vector<DataRun> out;
    for (const DataRun* run = list->GetFirstRun(); run; run = list->GetNextRun()) out.push_back(*run);
    list->Release();
    return out;
}

}  // namespace

TEST(ExFatBootSector, TableOfCases)
{
    struct Case {
        const char* what;
        std::function<void(BootFields&, std::vector<uint8_t>&)> change;
        uint32_t deviceSectorSize;
        bool valid;
    };
    const std::vector<Case> cases = {
        {"as mkfs.exfat writes it", [](BootFields&, std::vector<uint8_t>&) {}, 512, true},
        {"4096-byte sectors on a 512-byte device",
         [](BootFields& f, std::vector<uint8_t>&) { f.sectorShift = 12; }, 512, false},
        {"cluster of 64 MiB", [](BootFields& f, std::vector<uint8_t>&) { f.clusterShift = 17; }, 512, false},
        {"cluster of 32 MiB",
         [](BootFields& f, std::vector<uint8_t>&) {
             f.clusterShift = 16;
             f.clusterCount = 1;
         },
         512, true},
        {"heap end one past the volume",
         [](BootFields& f, std::vector<uint8_t>&) {
             f.volumeLength = (uint64_t{f.clusterCount - 1} << 3) + f.heapOffset - 1;
         },
         512, false},
        {"heap end at the volume's end",
         [](BootFields& f, std::vector<uint8_t>&) {
             f.volumeLength = (uint64_t{f.clusterCount - 1} << 3) + f.heapOffset;
         },
         512, true},
        {"three FATs", [](BootFields& f, std::vector<uint8_t>&) { f.fatCount = 3; }, 512, false},
        {"FAT runs into the heap", [](BootFields& f, std::vector<uint8_t>&) { f.fatLength = 2049; }, 512,
         false},
        {"root cluster 1", [](BootFields& f, std::vector<uint8_t>&) { f.rootCluster = 1; }, 512, false},
        {"byte in the must-be-zero area", [](BootFields&, std::vector<uint8_t>& s) { s[40] = 1; }, 512,
         false},
        {"no signature", [](BootFields&, std::vector<uint8_t>& s) { s[511] = 0; }, 512, false},
        {"NTFS name", [](BootFields&, std::vector<uint8_t>& s) { std::memcpy(&s[3], "NTFS    ", 8); }, 512,
         false},
    };
    for (const Case& c : cases) {
        BootFields fields;
        std::vector<uint8_t> scratch(512);
        c.change(fields, scratch);
        std::vector<uint8_t> sector = MakeBootSector(fields);
        for (size_t i = 0; i < 512; ++i)
            if (scratch[i]) sector[i] = scratch[i];
        if (c.what == std::string("no signature")) sector[511] = 0;
        CExFatBootSector boot;
        EXPECT_EQ(ParseExFatBootSector(sector, c.deviceSectorSize, &boot) == ParseResult::kValid, c.valid)
            << c.what;
    }
    EXPECT_EQ(ParseExFatBootSector(std::vector<uint8_t>(100, 0), 512, nullptr), ParseResult::kError);
}

TEST(ExFatVolumeAnalyzer, RecognisesOnlyAnExFatBootSector)
{
    std::vector<uint8_t> bytes(1 << 20, 0);
    const std::vector<uint8_t> boot = MakeBootSector({.volumeLength = 2048,
                                                      .fatOffset = 128,
                                                      .fatLength = 8,
                                                      .heapOffset = 256,
                                                      .clusterCount = 200,
                                                      .rootCluster = 4});
    std::copy(boot.begin(), boot.end(), bytes.begin() + 512 * 3);
    kvtest::MemoryDevice device(bytes);
    EXPECT_EQ(CreateExFatVolumeAnalyzer(&device, 0), nullptr);
    std::unique_ptr<IVolumeAnalyze> analyzer(CreateExFatVolumeAnalyzer(&device, 3));
    ASSERT_TRUE(analyzer);
    EXPECT_EQ(analyzer->GetFileSystemType(), kFileSystemEXFAT);
    EXPECT_EQ(analyzer->GetSectorCount(), 2048u);
    char name[2] = {'x', 'y'};
    analyzer->GetVolumeName(name, 1);
    EXPECT_EQ(name[0], 'x');
    analyzer->GetVolumeName(name, 2);
    EXPECT_EQ(name[0], 0);
}

TEST(ExFatEntries, FileEntryRules)
{
    struct Case {
        const char* what;
        size_t offset;
        uint32_t value;  // stored little-endian, 4 bytes (1 byte for offsets 1, 20, 21, 25)
        bool valid;
    };
    const uint32_t base = kSomeTime;
    const std::vector<Case> cases = {
        {"minute 60", 8, (base & ~(0x3Fu << 5)) | (60u << 5), false},
        {"hour 24", 8, (base & ~(0x1Fu << 11)) | (24u << 11), false},
        {"month 0", 12, base & ~(0xFu << 21), false},
        {"month 13", 12, (base & ~(0xFu << 21)) | (13u << 21), false},
        {"day 0", 16, base & ~(0x1Fu << 16), false},
        {"two seconds 30", 8, (base & ~0x1Fu) | 30u, false},
        {"two seconds 29", 8, (base & ~0x1Fu) | 29u, true},
        {"10 ms of 200", 20, 200, false},
        {"10 ms of 199", 21, 199, true},
        {"one secondary", 1, 1, false},
        {"nineteen secondaries", 1, 19, false},
        {"reserved byte 27", 25, 1, false},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> set = MakeEntrySet(u"a.txt", 5, 100, true);
        if (c.offset == 1 || c.offset >= 20) {
            set[c.offset == 25 ? 27 : c.offset] = static_cast<uint8_t>(c.value);
        } else {
            StoreLE32(&set[c.offset], c.value);
        }
        EXPECT_EQ(IsValidExFatFileEntry(set), c.valid) << c.what;
    }
}

TEST(ExFatEntries, NameAndStreamRules)
{
    std::vector<uint8_t> set = MakeEntrySet(u"a\u0100b", 5, 100, false);
    std::span<const uint8_t> name(&set[64], 32);
    EXPECT_EQ(ParseExFatNameEntry(name), ParseResult::kValid);  // U+0100 is allowed
    set[65] = 1;
    EXPECT_EQ(ParseExFatNameEntry(name), ParseResult::kNotThisStructure);  // flags
    set[65] = 0;
    StoreLE16(&set[66], 0);
    EXPECT_EQ(ParseExFatNameEntry(name), ParseResult::kNotThisStructure);  // empty first character
    StoreLE16(&set[66], '*');
    EXPECT_EQ(ParseExFatNameEntry(name), ParseResult::kNotThisStructure);

    const ExFatCheckLimits limits{9, 12, 1000};
    std::vector<uint8_t> ok = MakeEntrySet(u"x", 5, 4096, true);
    std::span<const uint8_t> stream(&ok[32], 32);
    EXPECT_EQ(ParseExFatStreamEntry(stream, limits, nullptr), ParseResult::kValid);
    StoreLE64(&ok[32 + 24], 1000 * 512);  // as long as the device
    EXPECT_EQ(ParseExFatStreamEntry(stream, limits, nullptr), ParseResult::kNotThisStructure);
    // The quick scan takes a set of its folders whatever length it claims (a terabyte here); one no
    // file can have (top bit set) is taken as the largest a file can have.
    ExFatCheckLimits folder = limits;
    folder.takeLengthsPastDevice = true;
    StoreLE64(&ok[32 + 24], 1ULL << 40);
    EXPECT_EQ(ParseExFatStreamEntry(stream, folder, nullptr), ParseResult::kValid);
    StoreLE64(&ok[32 + 24], 1ULL << 63);
    ExFatStreamEntry taken;
    EXPECT_EQ(ParseExFatStreamEntry(stream, folder, &taken), ParseResult::kValid);
    EXPECT_EQ(taken.dataLength, uint64_t{INT64_MAX});
    std::vector<uint8_t> high = MakeEntrySet(u"x", 0xFFFFFFF0, 0x10000, true);
    EXPECT_EQ(ParseExFatStreamEntry(std::span<const uint8_t>(&high[32], 32), limits, nullptr),
              ParseResult::kNotThisStructure);  // contiguous clusters run past 0xFFFFFFF5
    std::vector<uint8_t> one = MakeEntrySet(u"x", 1, 10, false);
    EXPECT_EQ(ParseExFatStreamEntry(std::span<const uint8_t>(&one[32], 32), limits, nullptr),
              ParseResult::kNotThisStructure);
    EXPECT_EQ(ParseExFatStreamEntry(std::span<const uint8_t>(&one[32], 31), limits, nullptr),
              ParseResult::kError);
}

TEST(ExFatEntries, SetChecksumOfLiveAndDeletedSets)
{
    const std::vector<uint8_t> live = MakeEntrySet(u"report.pdf", 9, 5000, true);
    EXPECT_TRUE(ExFatEntrySetChecksum(live, LoadLE16(&live[2])));
    EXPECT_FALSE(ExFatEntrySetChecksum(live, LoadLE16(&live[2]) ^ 1));
    // Deleted with the checksum of the set in use, as Windows and exfat-fuse leave it.
    const std::vector<uint8_t> deleted = MakeEntrySet(u"report.pdf", 9, 5000, true, 0x20, true);
    EXPECT_TRUE(ExFatEntrySetChecksum(deleted, LoadLE16(&deleted[2])));
    // And a deleted set whose checksum matches its bytes as they stand.
    std::vector<uint8_t> asIs = deleted;
    StoreLE16(&asIs[2], SetChecksum(asIs));
    EXPECT_TRUE(ExFatEntrySetChecksum(asIs, LoadLE16(&asIs[2])));
    EXPECT_TRUE(ExFatEntrySetChecksum({}, 0));
    EXPECT_FALSE(ExFatEntrySetChecksum({}, 1));
}

TEST(ExFatEntries, TimestampGoesThroughLocalTime)
{
    const uint32_t start = (1u << 21) | (1u << 16);  // 1980-01-01 00:00:00
    const char* old = std::getenv("TZ");
    const std::string saved = old ? old : "";
    setenv("TZ", "UTC", 1);
    tzset();
    const FILETIME utc = ExFatTimestampToFileTime(start);
    setenv("TZ", "Asia/Tokyo", 1);
    tzset();
    const FILETIME tokyo = ExFatTimestampToFileTime(start);
    if (old)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
    EXPECT_EQ(utc, 315532800ULL * 10000000 + 116444736000000000ULL);
    EXPECT_EQ(utc - tokyo, 9ULL * 3600 * 10000000);
}

TEST(ExFatEntryParser, AssemblesSetsInOrderAndDropsBrokenOnes)
{
    std::vector<uint8_t> buffer;
    auto add = [&buffer](const std::vector<uint8_t>& bytes) {
        buffer.insert(buffer.end(), bytes.begin(), bytes.end());
    };
    add(MakeEntrySet(u"live.txt", 5, 100, true));
    // A unit past NameLength changed (the set's checksum made to fit): the name ends at NameLength.
    std::vector<uint8_t> tail = MakeEntrySet(u"tail.txt", 13, 100, true);
    StoreLE16(&tail[64 + 2 + 2 * 8], 0xFF00);
    StoreLE16(&tail[2], SetChecksum(tail));
    add(tail);
    add(MakeEntrySet(u"gone.txt", 6, 100, true, 0x20, true));
    std::vector<uint8_t> mixed = MakeEntrySet(u"mixed.txt", 7, 100, true);
    mixed[0] &= 0x7F;  // File entry deleted, stream in use: dropped
    add(mixed);
    std::vector<uint8_t> gap = MakeEntrySet(u"gap.txt", 8, 100, true);
    std::vector<uint8_t> label(32, 0);
    label[0] = 0x03;  // a deleted empty label between stream and name: the set is dropped
    gap.insert(gap.begin() + 64, label.begin(), label.end());
    add(gap);
    // 17 name entries of CJK characters: the whole name is kept (255 characters, 765 bytes).
    add(MakeEntrySet(std::u16string(255, u'\u65E5'), 9, 10, true));
    add(MakeEntrySet(u"after.bin", 10, 100, false));
    std::vector<uint8_t> vendor(32, 0);
    vendor[0] = 0xE0;
    add(vendor);  // a type the parser does not know is passed over
    add(MakeEntrySet(u"after vendor", 12, 100, true));
    add(std::vector<uint8_t>(32, 0));  // the end of the folder
    add(MakeEntrySet(u"unreached", 11, 100, true));

    ExFatEntryParser parser;
    parser.Init(9, 12, 1 << 20);
    // Two halves, as two clusters of one folder: the set cut in two still joins.
    const size_t half = buffer.size() / 2 / 32 * 32;
    EXPECT_TRUE(parser.ParseEntries(std::span<const uint8_t>(buffer.data(), half), 100));
    EXPECT_FALSE(
        parser.ParseEntries(std::span<const uint8_t>(buffer.data() + half, buffer.size() - half), 200));
    std::vector<std::string> names;
    for (const ExFatSetEntry& set : parser.FinishedSets()) names.push_back(set.name);
    ASSERT_EQ(names.size(), 6u);
    EXPECT_EQ(names[0], "live.txt");
    EXPECT_EQ(names[1], "tail.txt");
    EXPECT_EQ(names[2], "gone.txt");
    EXPECT_EQ(names[3].size(), 765u);
    EXPECT_EQ(names[4], "after.bin");
    EXPECT_EQ(names[5], "after vendor");
    EXPECT_EQ(parser.FinishedSets()[0].inUse, 1);
    EXPECT_EQ(parser.FinishedSets()[2].inUse, 0);
}

TEST(ExFatClusterMap, WindowsAndEviction)
{
    // A FAT of 3 MiB + a bit: entry i holds i + 1.
    const uint32_t fatSectors = 3 * 2048 + 8;
    const uint32_t fatStart = 16;
    std::vector<uint8_t> bytes((fatStart + fatSectors + 16) * 512ULL, 0);
    for (uint32_t i = 0; i < fatSectors * 128; ++i) StoreLE32(&bytes[fatStart * 512ULL + 4ULL * i], i + 1);
    kvtest::MemoryDevice device(bytes);
    CExFatClusterMap map;
    map.Open(&device, fatStart, fatSectors, 0);
    ASSERT_TRUE(map.IsLoaded());
    EXPECT_EQ(map.GetFatEntry(262143), 262144u);
    EXPECT_EQ(map.GetWindowCount(), 1u);
    EXPECT_EQ(map.GetFatEntry(262144), 262145u);
    EXPECT_EQ(map.GetWindowCount(), 2u);
    EXPECT_EQ(map.GetFatEntry(3 * 262144 + 5), 3u * 262144 + 6);
    EXPECT_EQ(map.GetFatEntry(fatSectors * 128), CExFatClusterMap::kNoEntry);  // past the FAT
    // A FAT reaching past the device is not opened.
    CExFatClusterMap outside;
    outside.Open(&device, fatStart, fatSectors + 16, 0);
    EXPECT_FALSE(outside.IsLoaded());
    EXPECT_EQ(outside.GetFatEntry(2), CExFatClusterMap::kNoEntry);
}

TEST(ExFatDataRuns, ChainsContiguousFilesAndLoops)
{
    std::vector<uint8_t> bytes(64 * 512, 0);
    auto fat = [&bytes](uint32_t cluster, uint32_t next) {
        StoreLE32(&bytes[8 * 512 + 4ULL * cluster], next);
    };
    fat(5, 6);
    fat(6, 9);
    fat(9, 0xFFFFFFFF);
    fat(20, 21);
    fat(21, 20);  // a loop
    fat(30, 1);
    kvtest::MemoryDevice device(bytes);
    ExFatVolumeGeometry geometry;
    geometry.clusterMap.Open(&device, 8, 8, 1000);
    geometry.clusterCount = 1000;
    geometry.clusterSize = 4096;
    geometry.sectorsPerCluster = 8;
    geometry.heapStart = 100;

    auto runs = [&geometry](uint32_t first, uint64_t length, bool contiguous, uint16_t attributes = 0x20) {
        ExFatSetEntry set;
        set.firstCluster = first;
        set.dataLength = length;
        set.contiguous = contiguous;
        set.attributes = attributes;
        return Runs(BuildExFatDataRuns(geometry, set));
    };
    auto same = [](const std::vector<DataRun>& got, std::vector<std::pair<int64_t, uint64_t>> want) {
        if (got.size() != want.size()) return false;
        for (size_t i = 0; i < got.size(); ++i)
            if (got[i].start != want[i].first || got[i].length != want[i].second) return false;
        return true;
    };
    EXPECT_TRUE(same(runs(5, 10000, false), {{3, 2}, {7, 1}}));
    EXPECT_TRUE(same(runs(5, 10000, true), {{3, 3}}));
    // A contiguous file claiming more than the heap holds ends at the heap's last cluster.
    EXPECT_TRUE(same(runs(5, 1ULL << 40, true), {{3, 997}}));
    EXPECT_TRUE(same(runs(5, INT64_MAX, true), {{3, 997}}));
    EXPECT_TRUE(same(runs(1002, 10000, true), {}));
    EXPECT_TRUE(same(runs(5, 0, false), {}));
    EXPECT_TRUE(same(runs(5, 10000, false, 0x10), {}));
    EXPECT_TRUE(same(runs(30, 10000, false), {{28, 1}}));  // an entry of 1 ends the chain
    // A loop with a length of a terabyte ends after the loop was seen, with a handful of runs.
    const std::vector<DataRun> loop = runs(20, 1ULL << 40, false);
    EXPECT_LE(loop.size(), 8u);
    EXPECT_EQ(ExFatClusterToSector(geometry, 1), 0u);
    EXPECT_EQ(ExFatClusterToSector(geometry, 2), 100u);
    EXPECT_EQ(ExFatNextCluster(geometry, 1000, true), 1001u);            // cluster 1001 is the heap's last
    EXPECT_EQ(ExFatNextCluster(geometry, 1001, true), kExFatNoCluster);  // past the heap
}

// A deleted file with the allocation bitmap known: its chain is followed while it links free
// clusters; past a cleared entry, a link into a cluster in use or a loop, its clusters are the free
// ones that follow, and skipping a cluster in use marks the placement as guessed.
TEST(ExFatDataRuns, DeletedFilesArePlacedOnFreeClusters)
{
    std::vector<uint8_t> bytes(64 * 512, 0);
    auto fat = [&bytes](uint32_t cluster, uint32_t next) {
        StoreLE32(&bytes[8 * 512 + 4ULL * cluster], next);
    };
    fat(40, 44);  // a chain left on free clusters, backwards too
    fat(44, 42);
    fat(50, 51);  // 51 is in use: the link is stale
    fat(60, 61);
    fat(61, 60);  // a loop
    kvtest::MemoryDevice device(bytes);
    ExFatVolumeGeometry geometry;
    geometry.clusterMap.Open(&device, 8, 8, 100);
    geometry.clusterCount = 100;
    geometry.clusterSize = 4096;
    geometry.sectorsPerCluster = 8;
    geometry.heapStart = 100;
    geometry.allocationBitmap.assign(13, 0);
    for (uint32_t used : {11u, 12u, 13u, 51u, 52u, 98u, 99u, 100u, 101u}) {
        geometry.allocationBitmap[(used - 2) / 8] |= static_cast<uint8_t>(1u << ((used - 2) % 8));
    }
    geometry.placementBudget = 1000;

    struct Case {
        const char* what;
        uint32_t first;
        uint64_t length;
        std::vector<std::pair<int64_t, uint64_t>> runs;
        bool guessed;
    };
    const Case cases[] = {
        // Its chain cleared (as a deletion leaves it): the clusters that follow are a guess, since a
        // file in one piece is not chained in the FAT.
        {"free clusters only, the chain cleared", 20, 3 * 4096, {{18, 3}}, true},
        {"one cluster", 20, 4096, {{18, 1}}, false},
        {"past three clusters in use", 9, 5 * 4096, {{7, 2}, {12, 3}}, true},
        {"a chain on free clusters", 40, 3 * 4096 - 5, {{38, 1}, {42, 1}, {40, 1}}, false},
        {"a stale link into a cluster in use", 50, 3 * 4096, {{48, 1}, {51, 2}}, true},
        {"a loop", 60, 4 * 4096, {{58, 4}}, true},
        {"the heap's end before the length", 96, 8 * 4096, {{94, 2}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ExFatSetEntry set;
        set.firstCluster = c.first;
        set.dataLength = c.length;
        bool guessed = false;
        const std::vector<DataRun> got = Runs(BuildExFatDataRuns(geometry, set, &guessed));
        std::vector<std::pair<int64_t, uint64_t>> runs;
        for (const DataRun& run : got) runs.emplace_back(run.start, run.length);
        EXPECT_EQ(runs, c.runs);
        EXPECT_EQ(guessed, c.guessed);
    }
    // A file in use keeps its chain, whatever the bitmap says.
    ExFatSetEntry live;
    live.firstCluster = 50;
    live.dataLength = 3 * 4096;
    live.inUse = 1;
    const std::vector<DataRun> got = Runs(BuildExFatDataRuns(geometry, live));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].length, 2u);
}
