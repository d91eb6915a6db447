// The FAT boot-sector view, its geometry and the FAT volume check, on crafted
// sectors (each case changes one field of a valid boot sector).

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/ByteOrder.h"
#include "fat/CFATBootSector.h"
#include "fat/CFATSearchedPartitionInfo.h"
#include "support/MemoryDevice.h"

namespace {

// Crafts FAT boot sectors byte by byte and checks what the FAT code reads from them. The two
// makers return a valid sector; a test changes bytes in its copy, wraps the buffer in a
// CFATBootSector and asks for type, fields or geometry. The view reads the caller's vector, which
// therefore has to outlive it. CheckFATVolume also gets a memory device with FAT starts written
// where ComputeFATGeometry places them. The partition record test stands apart and uses no sector.
std::vector<uint8_t> Fat16Boot(uint32_t sectorSize = 512)
{
    std::vector<uint8_t> s(sectorSize, 0);
    s[0] = 0xEB;
    StoreLE16(&s[11], static_cast<uint16_t>(sectorSize));
    s[13] = 4;                  // sectors per cluster
    StoreLE16(&s[14], 4);       // reserved
    s[16] = 2;                  // FATs
    StoreLE16(&s[17], 512);     // root entries
    StoreLE16(&s[19], 0);       // total (16-bit) 0: use the 32-bit one
    StoreLE16(&s[22], 64);      // sectors per FAT
    StoreLE32(&s[32], 131072);  // total sectors
    std::memcpy(&s[54], "FAT16   ", 8);
    s[510] = 0x55;
    s[511] = 0xAA;
    return s;
}

// The 16-bit total at 19 and the 16-bit FAT length at 22 stay zero, so the 32-bit fields at 32 and
// 36 count. The metadata takes 32 + 2 x 4650 = 9332 sectors. The 55 AA mark sits at 510 even when
// sectorSize is 4096.
std::vector<uint8_t> Fat32Boot(uint32_t sectorSize = 512)
{
    std::vector<uint8_t> s(sectorSize, 0);
    s[0] = 0xEB;
    StoreLE16(&s[11], static_cast<uint16_t>(sectorSize));
    s[13] = 1;
    StoreLE16(&s[14], 32);
    s[16] = 2;
    StoreLE32(&s[32], 600000);
    StoreLE32(&s[36], 4650);
    StoreLE32(&s[44], 2);
    std::memcpy(&s[82], "FAT32   ", 8);
    s[510] = 0x55;
    s[511] = 0xAA;
    return s;
}

struct BootCase {
    const char* name;
    bool fat32;
    // Given to the view alone; the sector itself is built for 512 bytes in each case, so 4096
    // makes the two disagree.
    uint32_t deviceSectorSize;
    std::function<void(std::vector<uint8_t>&)> change;
    // 1 is FAT16, 2 is FAT32 and 10 is a sector taken for neither.
    uint32_t expectedType;
};

TEST(FATBootSectorTest, Classification)
{
    // The two root-size cases differ: 112 entries x 32 bytes fill exactly 7 sectors, so the count
    // itself is refused, while 520 entries take 16640 bytes, or 32.5 sectors.
    const std::vector<BootCase> cases = {
        {"valid FAT16", false, 512, [](auto&) {}, 1},
        {"valid FAT32", true, 512, [](auto&) {}, 2},
        {"FAT32 type text in lower case", true, 512, [](auto& s) { std::memcpy(&s[82], "fat32   ", 8); }, 2},
        {"FAT16 type text in mixed case", false, 512, [](auto& s) { std::memcpy(&s[54], "Fat16   ", 8); }, 1},
        {"FAT12 type text", false, 512, [](auto& s) { std::memcpy(&s[54], "FAT12   ", 8); }, 10},
        {"512-byte sectors on a 4096-byte device", false, 4096, [](auto&) {}, 10},
        {"floppy root of 112 entries", false, 512, [](auto& s) { StoreLE16(&s[17], 112); }, 10},
        {"root entries not filling whole sectors", false, 512, [](auto& s) { StoreLE16(&s[17], 520); }, 10},
        {"one FAT", false, 512, [](auto& s) { s[16] = 1; }, 10},
        {"one FAT (FAT32)", true, 512, [](auto& s) { s[16] = 1; }, 10},
        {"three sectors per cluster", false, 512, [](auto& s) { s[13] = 3; }, 10},
        {"zero sectors per cluster", true, 512, [](auto& s) { s[13] = 0; }, 10},
        {"128 sectors per cluster", true, 512, [](auto& s) { s[13] = 128; }, 2},
        {"no FAT16 FAT length", false, 512, [](auto& s) { StoreLE16(&s[22], 0); }, 10},
        {"no FAT32 FAT length", true, 512, [](auto& s) { StoreLE32(&s[36], 0); }, 10},
        {"no 55AA", false, 512, [](auto& s) { s[511] = 0; }, 10},
        {"no 55AA (FAT32)", true, 512, [](auto& s) { s[510] = 0; }, 10},
        {"short buffer", false, 512, [](auto& s) { s.resize(511); }, 10},
    };
    for (const BootCase& c : cases) {
        std::vector<uint8_t> sector = c.fat32 ? Fat32Boot() : Fat16Boot();
        // The change comes before the view is made, so the short buffer case hands the view 511
        // bytes.
        c.change(sector);
        CFATBootSector boot(sector, c.deviceSectorSize);
        EXPECT_EQ(boot.GetFileSystemType(), c.expectedType) << c.name;
        if (c.expectedType == 10) {
            // Nothing of a sector that is not FAT reaches a caller.
            EXPECT_FALSE(boot.IsFAT()) << c.name;
            EXPECT_EQ(boot.GetSectorsPerCluster() + boot.GetReservedSectors() + boot.GetNumberOfFATs() +
                          boot.GetSectorsPerFAT() + boot.GetTotalSectors() + boot.GetRootCluster(),
                      0u)
                << c.name;
        }
    }
}

TEST(FATBootSectorTest, FieldsAndGeometry)
{
    std::vector<uint8_t> s16 = Fat16Boot();
    CFATBootSector fat16(s16, 512);
    EXPECT_EQ(fat16.GetTotalSectors(), 131072u);  // 16-bit form 0: the 32-bit form
    // A nonzero 16-bit total wins over the 131072 at offset 32. The change stays, so the geometry
    // below works from 40000 sectors.
    StoreLE16(&s16[19], 40000);
    EXPECT_EQ(fat16.GetTotalSectors(), 40000u);  // a view: it sees the change
    EXPECT_EQ(fat16.GetSectorsPerFAT(), 64u);
    EXPECT_EQ(fat16.GetRootCluster(), 0u);

    FATVolumeGeometry g;
    // Positions are absolute on the device. With the volume at sector 100, the first FAT is at 100
    // + 4 = 104, the second at 104 + 64 = 168, the root at 168 + 64 = 232 and the data at 232 + 32
    // = 264.
    ASSERT_TRUE(ComputeFATGeometry(fat16, 100, &g));
    EXPECT_EQ(g.firstFATSector, 104u);
    EXPECT_EQ(g.secondFATSector, 168u);
    EXPECT_EQ(g.rootDirStartSector, 232u);
    EXPECT_EQ(g.rootDirSectors, 32u);  // 512 entries x 32 / 512
    EXPECT_EQ(g.firstDataSector, 264u);
    // The metadata takes 264 - 100 = 164 sectors, which leaves 39836, or 9959 clusters of 4.
    EXPECT_EQ(g.clusterCount, (40000u - 164u) / 4u);
    uint64_t sector = 0;
    // Data clusters are numbered from 2, so cluster 10 lies 8 clusters past the first data sector
    // and cluster 1 has no sector.
    ASSERT_TRUE(FATClusterToSector(g, 2, &sector));
    EXPECT_EQ(sector, 264u);
    ASSERT_TRUE(FATClusterToSector(g, 10, &sector));
    EXPECT_EQ(sector, 264u + 8 * 4);
    EXPECT_FALSE(FATClusterToSector(g, 1, &sector));

    std::vector<uint8_t> s32 = Fat32Boot(4096);
    CFATBootSector fat32(s32, 4096);
    ASSERT_EQ(fat32.GetFileSystemType(), 2u);
    ASSERT_TRUE(ComputeFATGeometry(fat32, 0, &g));
    EXPECT_EQ(g.sectorSize, 4096u);
    EXPECT_EQ(g.rootCluster, 2u);
    EXPECT_EQ(g.rootDirSectors, 0u);
    EXPECT_EQ(g.firstDataSector, 32u + 2u * 4650u);
    EXPECT_EQ(g.clusterCount, 600000u - 32u - 9300u);

    // A volume start near the top of 64 bits does not wrap around.
    EXPECT_FALSE(ComputeFATGeometry(fat32, UINT64_MAX - 10, &g));
    // Totals smaller than the metadata leave no clusters rather than wrapping.
    StoreLE32(&s32[32], 100);
    // The call still succeeds: 100 sectors against 9332 of metadata count as a volume without
    // clusters, not as a failure.
    ASSERT_TRUE(ComputeFATGeometry(fat32, 0, &g));
    EXPECT_EQ(g.clusterCount, 0u);
}

TEST(FATBootSectorTest, BootSignature)
{
    std::vector<uint8_t> s = Fat16Boot();
    EXPECT_TRUE(HasBootSignature(s));
    s[0] = 0;
    EXPECT_FALSE(HasBootSignature(s));
    // With the first byte put back, the next refusal can come only from the changed mark at 511.
    s[0] = 0xEB;
    s[511] = 0xAB;
    EXPECT_FALSE(HasBootSignature(s));
    EXPECT_FALSE(HasBootSignature(std::span<const uint8_t>(s.data(), 100)));
}

// A volume image of sectors with the boot sector at sector `at` and FAT starts
// written where the layout says.
std::vector<uint8_t> VolumeWithFATs(const std::vector<uint8_t>& boot, uint64_t at, bool first, bool second)
{
    CFATBootSector view(boot, 512);
    FATVolumeGeometry g;
    EXPECT_TRUE(ComputeFATGeometry(view, at, &g));
    // The image ends 8 sectors past the start of the second FAT: with the volume at 0 that is 32 +
    // 4650 + 8 = 4690 sectors, although the boot sector declares 600000.
    std::vector<uint8_t> image((g.secondFATSector + 8) * 512, 0);
    std::copy(boot.begin(), boot.end(), image.begin() + static_cast<std::ptrdiff_t>(at * 512));
    // These are the first two 32-bit entries of a FAT32 table, so the helper suits FAT32 boot
    // sectors only.
    const uint8_t fat32Start[8] = {0xF8, 0xFF, 0xFF, 0x0F, 0xFF, 0xFF, 0xFF, 0x0F};
    if (first) std::memcpy(&image[g.firstFATSector * 512], fat32Start, 8);
    if (second) std::memcpy(&image[g.secondFATSector * 512], fat32Start, 8);
    return image;
}

TEST(FATBootSectorTest, CheckFATVolume)
{
    const std::vector<uint8_t> boot = Fat32Boot();
    struct Case {
        const char* name;
        bool first, second;
        bool expected;
    };
    for (const Case& c :
         {Case{"both FATs", true, true, true}, Case{"first FAT only", true, false, true},
          Case{"second FAT only", false, true, true}, Case{"no FAT start", false, false, false}}) {
        // The volume at sector 3 has its FAT starts at 35 and 4685, so a check that ignored the
        // volume start would look in the wrong place.
        kvtest::MemoryDevice device(VolumeWithFATs(boot, 3, c.first, c.second), 512);
        EXPECT_EQ(CheckFATVolume(boot, 3, &device) == ParseResult::kValid, c.expected) << c.name;
    }

    // The two FAT copies cannot be longer than the volume.
    std::vector<uint8_t> tooLong = boot;
    // 9299 sectors, one fewer than the two copies need. The device is built from the unchanged
    // boot sector, so its FAT starts are in place and only the total speaks against the volume.
    StoreLE32(&tooLong[32], 2 * 4650 - 1);
    kvtest::MemoryDevice device(VolumeWithFATs(boot, 0, true, true), 512);
    EXPECT_EQ(CheckFATVolume(tooLong, 0, &device), ParseResult::kNotThisStructure);
    EXPECT_EQ(CheckFATVolume(boot, 0, nullptr), ParseResult::kError);
    // An unreadable FAT sector reads as zeros, which start no FAT: the volume is not
    // confirmed, and the failed read is reported as such.
    kvtest::MemoryDevice failing(VolumeWithFATs(boot, 0, true, false), 512);
    // Sector 32 holds the first FAT start, and the second was not written, so nothing else can
    // confirm the volume.
    failing.FailSector(32);
    EXPECT_EQ(CheckFATVolume(boot, 0, &failing), ParseResult::kError);
}

TEST(FATBootSectorTest, PartitionRecordCopy)
{
    CFATSearchedPartitionInfo record(4096);
    record.partitionIndex = 3;
    record.fileSystemType = kFileSystemFAT32;
    record.sectorsPerCluster = 8;
    record.startSector = 9332;
    record.volumeStartSector = 2048;
    record.evidenceA = 5;
    record.evidenceB = 7;
    record.sectorCount = 600000;
    // This score and the weight below differ from the defaults of 1 and 0.0, so a copy that
    // carried them over would fail the last checks.
    record.score = 100;
    record.sortWeight = 2.5;
    record.reservedSectors = 32;
    record.sectorsPerFAT = 4650;
    record.clusterCount = 73000;
    record.rootLocation = 2;
    record.evidenceFlags = Boot32 | FirstFatHit | LoadFirstFat;
    EXPECT_EQ(record.GetKind(), 1u);

    // The copy is a separate heap object that the caller has to delete.
    CFATSearchedPartitionInfo* copy = record.CreateCopy();
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->sectorSize, 4096u);
    EXPECT_EQ(copy->partitionIndex, 3);
    EXPECT_EQ(copy->fileSystemType, 2u);
    EXPECT_EQ(copy->sectorsPerCluster, 8u);
    EXPECT_EQ(copy->startSector, 9332u);
    EXPECT_EQ(copy->volumeStartSector, 2048u);
    EXPECT_EQ(copy->sectorCount, 600000u);
    EXPECT_EQ(copy->reservedSectors, 32);
    EXPECT_EQ(copy->sectorsPerFAT, 4650u);
    EXPECT_EQ(copy->clusterCount, 73000u);
    EXPECT_EQ(copy->rootLocation, 2u);
    EXPECT_EQ(copy->evidenceFlags, record.evidenceFlags);
    // Evidence and ranking stay at their defaults in the handed-out copy.
    EXPECT_EQ(copy->evidenceA, 0u);
    EXPECT_EQ(copy->evidenceB, 0u);
    EXPECT_EQ(copy->score, 1u);
    EXPECT_EQ(copy->sortWeight, 0.0);
    delete copy;
}

}  // namespace
