// The FAT recogniser on images made by mkfs.vfat and mtools, compared with
// blkid, and on copies of them patched to show damage the tools never write.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/ByteOrder.h"
#include "fat/CFatVolumeAnalyze.h"
#include "support/MemoryDevice.h"
#include "support/TestSupport.h"

namespace {

using kvtest::MemoryDevice;
using kvtest::RunOrFail;
using kvtest::TempDir;

// Type 0 matches no value the tests expect (1 for FAT16, 2 for FAT32, 10 for not recognised), so a
// result left at its defaults fails a check instead of passing for a rejected volume.
struct Recognised {
    uint32_t type = 0;
    uint64_t sectors = 0;
    std::string name;
};

// Puts the volume starting at sector start of the device through the recogniser and gathers its
// answers for comparison. Without an analyzer the defaults come back.
Recognised Recognise(IStorageDevice* device, uint64_t start = 0)
{
    std::unique_ptr<IVolumeAnalyze> analyze(CreateFatVolumeAnalyze(device, start));
    Recognised r;
    if (!analyze) return r;
    r.type = analyze->GetFileSystemType();
    r.sectors = analyze->GetSectorCount();
    char name[100] = {};
    analyze->GetVolumeName(name, sizeof name);
    r.name.assign(name, strnlen(name, sizeof name));
    // strnlen stops at 100 when the buffer holds no zero byte, so a label that fills it
    // unterminated shows up here as a size of 100.
    EXPECT_LT(r.name.size(), sizeof name) << "label not terminated";
    return r;
}

std::string BlkidLabel(const std::string& image)
{
    // With -p blkid probes the image itself and bypasses its cache, which matters because tests
    // rewrite images under the same path. An image without a label gives empty output.
    std::string label = kvtest::Run({"blkid", "-p", "-s", "LABEL", "-o", "value", image}).output;
    while (!label.empty() && label.back() == '\n') label.pop_back();
    return label;
}

void MakeFile(const std::string& path, const std::string& text)
{
    // A failed ASSERT leaves only this helper; the calling test records the failure and goes on.
    ASSERT_TRUE(kvtest::WriteFileText(path, text));
}

// Byte offset of the fixed root directory of a FAT16 image made with 512-byte sectors.
uint64_t Fat16RootOffset(const std::string& image)
{
    const std::vector<uint8_t> boot = kvtest::ReadFileBytes(image);
    // The root follows the reserved sectors (offset 14) and both FAT copies (length at offset 22).
    // With 4 reserved sectors and 40 per copy it would be (4 + 2 * 40) * 512 = 43,008.
    return (uint64_t{LoadLE16(&boot[14])} + 2ull * LoadLE16(&boot[22])) * 512;
}

// Builds a 32-byte directory entry with all other fields zero. name11 must supply 11 bytes, padded
// with blanks where the name is shorter; they are copied by count, so zero bytes inside the name
// are kept.
std::vector<uint8_t> Entry(const char* name11, uint8_t attributes)
{
    std::vector<uint8_t> e(32, 0);
    std::memcpy(e.data(), name11, 11);
    e[11] = attributes;
    return e;
}

TEST(FatVolumeAnalyzeTest, ImagesMadeByTheTools)
{
    KV_REQUIRE_TOOL("mkfs.vfat");
    KV_REQUIRE_TOOL("mcopy");
    KV_REQUIRE_TOOL("blkid");
    TempDir dir;
    const std::string file = dir.File("LongFileNameExample.txt");
    MakeFile(file, "long name first in the root\n");

    struct Case {
        const char* name;
        uint64_t bytes;
        std::function<void(const std::string&)> make;
        uint32_t type;
        std::string label;
    };
    // Type 10 stands for a volume the recogniser turns down: FAT12, exFAT and NTFS must all end
    // there, with no label even though each was made with one.
    const std::vector<Case> cases = {
        {"FAT16 labelled by mkfs", 20 << 20,
         [](auto& img) { kvtest::MakeFatImage(img, 20 << 20, 16, "LBL16"); }, 1, "LBL16"},
        {"label with an inner blank", 20 << 20,
         [](auto& img) { kvtest::MakeFatImage(img, 20 << 20, 16, "MY DISK"); }, 1, "MY DISK"},
        {"FAT32 labelled by mkfs", 40 << 20,
         [](auto& img) {
             // One 512-byte sector per cluster gives 40 MiB about 81,000 clusters, above the
             // 65,525 that FAT32 needs; larger clusters would drop it below that.
             kvtest::MakeFatImage(img, 40 << 20, 32, "LBL32", {"-s", "1"});
         },
         2, "LBL32"},
        {"FAT32 labelled by mlabel", 40 << 20,
         [](auto& img) {
             kvtest::MakeFatImage(img, 40 << 20, 32, "", {"-s", "1"});
             RunOrFail({"mlabel", "-i", img, "::LATER"});
         },
         2, "LATER"},
        {"FAT32 unlabelled, a long name first in the root", 40 << 20,
         [&](auto& img) {
             kvtest::MakeFatImage(img, 40 << 20, 32, "", {"-s", "1"});
             // The ASSERT returns from the lambda only, so the checks in the loop still run on the
             // image after a failed copy.
             ASSERT_TRUE(kvtest::MtoolsCopyIn(img, file, "/LongFileNameExample.txt"));
         },
         2, ""},
        {"label deleted by mlabel -c", 20 << 20,
         [](auto& img) {
             kvtest::MakeFatImage(img, 20 << 20, 16, "OLDLBL");
             RunOrFail({"mlabel", "-c", "-i", img});
         },
         1, ""},
        {"FAT12 floppy", 1440 << 10, [](auto& img) { kvtest::MakeFatImage(img, 1440 << 10, 12, "FLOPPY"); },
         10, ""},
        {"exFAT", 64 << 20, [](auto& img) { kvtest::MakeExfatImage(img, 64 << 20, "EXLBL"); }, 10, ""},
        {"NTFS", 16 << 20, [](auto& img) { kvtest::MakeNtfsImage(img, 16 << 20, "NTLBL"); }, 10, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string image = dir.File("case.img");
        // All cases share one path, so the previous image is removed before the next is made.
        std::remove(image.c_str());
        c.make(image);
        MemoryDevice device(image, 512);
        ASSERT_TRUE(device.HasData());
        const Recognised r = Recognise(&device);
        EXPECT_EQ(r.type, c.type);
        EXPECT_EQ(r.name, c.label);
        // blkid is asked only about accepted volumes; it also knows the labels of the rejected
        // kinds, so comparing there would fail.
        if (c.type != 10) {
            EXPECT_EQ(r.sectors, c.bytes / 512);  // mkfs.vfat fills the whole file
            EXPECT_EQ(r.name, BlkidLabel(image));
        } else {
            EXPECT_EQ(r.sectors, 0u);
        }
    }
}

TEST(FatVolumeAnalyzeTest, LabelInTheSecondClusterOfTheFat32Root)
{
    KV_REQUIRE_TOOL("mkfs.vfat");
    KV_REQUIRE_TOOL("mcopy");
    TempDir dir;
    const std::string image = dir.File("root2.img");
    ASSERT_TRUE(kvtest::MakeFatImage(image, 40 << 20, 32, "", {"-s", "1"}));
    // 18 entries fill the first root cluster (16 entries of 512 bytes) and two
    // slots of the second; the label then goes into the third slot.
    for (int i = 1; i <= 18; ++i) {
        // Upper-case 8.3 names take one directory entry each, without long-name pieces, which is
        // what makes 18 files fill exactly 18 slots.
        const std::string name = "F" + std::to_string(i) + ".TXT";
        MakeFile(dir.File(name), name);
        ASSERT_TRUE(kvtest::MtoolsCopyIn(image, dir.File(name), "/" + name));
    }
    RunOrFail({"mlabel", "-i", image, "::LATE_LBL"});
    MemoryDevice device(image, 512);
    const Recognised r = Recognise(&device);
    EXPECT_EQ(r.type, 2u);
    EXPECT_EQ(r.name, "LATE_LBL");
    EXPECT_EQ(r.name, BlkidLabel(image));

    // A root whose FAT entry points back to itself is searched once, not forever.
    const std::vector<uint8_t> boot = kvtest::ReadFileBytes(image);
    const uint64_t fat = uint64_t{LoadLE16(&boot[14])} * 512;
    std::vector<uint8_t> loop(4);
    StoreLE32(loop.data(), 2);
    // Entry 2 of the table belongs to the first root cluster and is 4 bytes wide, hence the offset
    // 2 * 4. Linking it to itself cuts off the second cluster, so the label there can no longer be
    // found.
    ASSERT_TRUE(kvtest::PatchFile(image, fat + 2 * 4, loop));
    MemoryDevice looping(image, 512);
    EXPECT_EQ(Recognise(&looping).name, "");
    EXPECT_LT(looping.ReadCount(), 200u);
    // A chain that leaves the volume ends the search.
    StoreLE32(loop.data(), 0x0FFFFF00);
    // 0x0FFFFF00 is below the end-of-chain marks, which start at 0x0FFFFFF8, yet far above the
    // volume's cluster numbers. It therefore reads as a link and not as a regular end.
    ASSERT_TRUE(kvtest::PatchFile(image, fat + 2 * 4, loop));
    MemoryDevice outside(image, 512);
    EXPECT_EQ(Recognise(&outside).name, "");
}

TEST(FatVolumeAnalyzeTest, RootEntriesPatched)
{
    KV_REQUIRE_TOOL("mkfs.vfat");
    TempDir dir;
    const std::string pristine = dir.File("pristine.img");
    ASSERT_TRUE(kvtest::MakeFatImage(pristine, 20 << 20, 16, "OLDLBL"));
    const uint64_t root = Fat16RootOffset(pristine);

    auto deleted = Entry("\xE5LDLBL     ", 0x08);
    // Attribute 0x0F contains the label bit 0x08, so testing that bit alone would take a long-name
    // piece for the label.
    auto lfnPiece = Entry("\x41\x4C\x00\x6F\x00\x6E\x00\x67\x00\x00\x00", 0x0F);
    auto invalid = Entry("DEVICE     ", 0x40);
    // The literal is split because a hex escape takes every hex digit that follows: unsplit, the B
    // would join \xA9. Bytes 01, C3, A9 and 7F each become an underscore and the trailing blanks
    // go, giving A___B_.
    auto control = Entry(
        "A\x01\xC3\xA9"
        "B\x7F     ",
        0x08);
    // 0x18 is the label bit 0x08 plus the directory bit 0x10. The 0x28 used below adds the archive
    // bit 0x20 instead, and that entry still counts as a label.
    auto directory = Entry("NOTLABEL   ", 0x18);
    struct Case {
        const char* name;
        std::vector<std::vector<uint8_t>> entries;  // from root entry 0 on
        std::string label;
    };
    const std::vector<Case> cases = {
        {"deleted label alone", {deleted}, ""},
        {"deleted label, then a live one", {deleted, Entry("NEWLBL     ", 0x08)}, "NEWLBL"},
        {"long-name piece, then the label", {lfnPiece, Entry("REAL       ", 0x28)}, "REAL"},
        {"label bit together with the directory bit", {directory}, ""},
        {"invalid entry before the label", {invalid, Entry("HIDDEN     ", 0x08)}, ""},
        {"control and high bytes", {control}, "A___B_"},
        {"free entry ends the root", {Entry("\0\0\0\0\0\0\0\0\0\0\0", 0), Entry("AFTER      ", 0x08)}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case patches a fresh copy, so entries from one case cannot reach the next.
        std::vector<uint8_t> image = kvtest::ReadFileBytes(pristine);
        for (size_t i = 0; i < c.entries.size(); ++i) {
            std::copy(c.entries[i].begin(), c.entries[i].end(), image.begin() + root + 32 * i);
        }
        // Clear the slot after the patched ones so the old label cannot be met.
        std::fill_n(image.begin() + root + 32 * c.entries.size(), 32, 0);
        MemoryDevice device(std::move(image), 512);
        const Recognised r = Recognise(&device);
        EXPECT_EQ(r.type, 1u);
        EXPECT_EQ(r.name, c.label);
    }
}

TEST(FatVolumeAnalyzeTest, SectorSizesStartSectorsAndReadFailures)
{
    KV_REQUIRE_TOOL("mkfs.vfat");
    TempDir dir;
    const std::string big = dir.File("4k.img");
    // 24 MiB in 4096-byte clusters is at most 6,144 clusters, within the FAT16 range of 4,085 to
    // 65,524.
    ASSERT_TRUE(kvtest::MakeFatImage(big, 24 << 20, 16, "BIG4K", {"-S", "4096", "-s", "1"}));
    MemoryDevice device4k(big, 4096);
    const Recognised r4k = Recognise(&device4k);
    EXPECT_EQ(r4k.type, 1u);
    EXPECT_EQ(r4k.name, "BIG4K");
    EXPECT_EQ(r4k.sectors, (24u << 20) / 4096);
    MemoryDevice device512(big, 512);  // the same volume read as 512-byte sectors
    EXPECT_EQ(Recognise(&device512).type, 10u);

    // A volume that starts further into the device.
    const std::string image = dir.File("f16.img");
    ASSERT_TRUE(kvtest::MakeFatImage(image, 20 << 20, 16, "INSIDE"));
    // 2048 zero sectors stand before the volume, so sector 0 holds no boot sector while sector
    // 2048 does.
    std::vector<uint8_t> disk(2048 * 512, 0);
    const std::vector<uint8_t> volume = kvtest::ReadFileBytes(image);
    disk.insert(disk.end(), volume.begin(), volume.end());
    MemoryDevice withOffset(disk, 512);
    EXPECT_EQ(Recognise(&withOffset, 2048).name, "INSIDE");
    EXPECT_EQ(Recognise(&withOffset, 0).type, 10u);

    // An unreadable boot sector: not recognised; an unreadable root: no label.
    MemoryDevice badBoot(image, 512);
    badBoot.FailSector(0);
    EXPECT_EQ(Recognise(&badBoot).type, 10u);
    // ...and the failed read is kept apart from a boot sector that is not FAT.
    EXPECT_EQ(CFatVolumeAnalyze(&badBoot, 0).GetBootSectorResult(), ParseResult::kError);
    // Type 10 is the answer for both a failed read and a foreign sector; only GetBootSectorResult
    // on the concrete class tells them apart.
    EXPECT_EQ(CFatVolumeAnalyze(&withOffset, 0).GetBootSectorResult(), ParseResult::kNotThisStructure);
    EXPECT_EQ(CFatVolumeAnalyze(&withOffset, 2048).GetBootSectorResult(), ParseResult::kValid);
    MemoryDevice badRoot(image, 512);
    // The byte offset divided by 512 is the root's first sector. The type comes from the boot
    // sector, so it survives the failed read and only the label is lost.
    badRoot.FailSector(Fat16RootOffset(image) / 512);
    const Recognised noRoot = Recognise(&badRoot);
    EXPECT_EQ(noRoot.type, 1u);
    EXPECT_EQ(noRoot.name, "");

    // A null device must still yield an analyzer that answers 10; no analyzer at all would leave
    // type 0.
    EXPECT_EQ(Recognise(nullptr).type, 10u);
}

TEST(FatVolumeAnalyzeTest, GetVolumeNameCopiesAtMostTheGivenSize)
{
    KV_REQUIRE_TOOL("mkfs.vfat");
    TempDir dir;
    const std::string image = dir.File("f16.img");
    ASSERT_TRUE(kvtest::MakeFatImage(image, 20 << 20, 16, "SIZES"));
    MemoryDevice device(image, 512);
    std::unique_ptr<IVolumeAnalyze> analyze(CreateFatVolumeAnalyze(&device, 0));
    ASSERT_NE(analyze, nullptr);

    for (const int32_t size : {0, -1, 3, 32, 100, 150}) {
        // The buffer is longer than the largest size tried, and its fill byte occurs neither in
        // the label nor in the zero padding, so a stray write is visible.
        std::vector<char> buffer(160, '\x7E');
        analyze->GetVolumeName(buffer.data(), size);
        // Expected number of bytes written: none for 0 or -1, 3 for 3, and 100 for 150, as the
        // name field ends at 100 bytes.
        const size_t copied = size <= 0 ? 0 : std::min<size_t>(static_cast<size_t>(size), 100);
        for (size_t i = 0; i < buffer.size(); ++i) {
            // Bytes past the expected count must keep the fill, and those after the five letters
            // of SIZES must be zero. For size 32 that means zeros at 5 to 31 and the fill from 32
            // on.
            if (i >= copied) {
                ASSERT_EQ(buffer[i], '\x7E') << "size " << size << " wrote byte " << i;
            } else if (i >= 5) {
                ASSERT_EQ(buffer[i], '\0') << "size " << size;
            }
        }
        // Size 3 cuts the label short, without room for a terminator, so the whole text is
        // compared only where it fits.
        if (copied >= 5) {
            EXPECT_EQ(std::string(buffer.data(), 5), "SIZES");
        }
    }
}

}  // namespace
