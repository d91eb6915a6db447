// The deferred walks (what a tracker hands over to when it is pushed out or the scan ends) over
// memory devices holding real pictures made by ImageMagick, cjpeg and exiftool, and pages whose
// closing tag lies in different places: the walk must end each file where it ends.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "raw/CRawFileInfo.h"
#include "raw/jpeg/FileJPGAnalyser.h"
#include "raw/markup/FileHTMAnalyser.h"
#include "raw/markup/TextEndSearch.h"
#include "support/MemoryDevice.h"
#include "support/TestSupport.h"

namespace {

// The bytes at sector 8 of a zeroed device of the given sector size.
std::vector<uint8_t> Placed(const std::vector<uint8_t>& file, uint32_t sectorSize)
{
    std::vector<uint8_t> image(8 * sectorSize + file.size() + 64 * sectorSize, 0);
    std::copy(file.begin(), file.end(), image.begin() + 8 * sectorSize);
    return image;
}

TEST(JpegWalk, EndsRealPicturesWhereTheyEnd)
{
    KV_REQUIRE_TOOL("convert");
    KV_REQUIRE_TOOL("cjpeg");
    KV_REQUIRE_TOOL("exiftool");
    kvtest::TempDir dir;
    kvtest::RunOrFail({"convert", "-size", "200x150", "plasma:fractal", dir.File("in.ppm")});
    kvtest::RunOrFail({"convert", dir.File("in.ppm"), "-quality", "80", dir.File("base.jpg")});
    kvtest::RunOrFail({"cjpeg", "-progressive", "-outfile", dir.File("prog.jpg"), dir.File("in.ppm")});
    kvtest::RunOrFail({"cjpeg", "-grayscale", "-outfile", dir.File("grey.jpg"), dir.File("in.ppm")});
    std::vector<uint8_t> exif = kvtest::ReadFileBytes(dir.File("base.jpg"));
    kvtest::WriteFileBytes(dir.File("exif.jpg"), exif);
    // A fill byte before the first segment's marker, as some writers leave.
    std::vector<uint8_t> fill = exif;
    fill.insert(fill.begin() + 2, 0xFF);
    kvtest::WriteFileBytes(dir.File("fill.jpg"), fill);
    kvtest::RunOrFail({"exiftool", "-q", "-overwrite_original", "-Make=Foo", "-Model=Foo/Cam",
                       "-DateTimeOriginal=2020:01:02 03:04:05", dir.File("exif.jpg")});
    for (uint32_t sectorSize : {512u, 4096u}) {
        for (const char* name : {"base.jpg", "prog.jpg", "grey.jpg", "exif.jpg", "fill.jpg"}) {
            const std::vector<uint8_t> file = kvtest::ReadFileBytes(dir.File(name));
            kvtest::MemoryDevice device(Placed(file, sectorSize), sectorSize);
            CRawFileInfo info;
            info.startSector = 8;
            FileJPGAnalyser walk;
            ASSERT_TRUE(walk.FindFileEnd(&info, &device)) << name << " " << sectorSize;
            EXPECT_EQ(info.size, static_cast<int64_t>(file.size())) << name << " " << sectorSize;
            EXPECT_FALSE(info.endGuessed) << name << " " << sectorSize;
            EXPECT_EQ(info.typeId, 35u) << name;
            if (std::string(name) == "exif.jpg") {
                EXPECT_EQ(info.nameStem, "Foo_Cam");  // the model, made safe
                EXPECT_EQ(info.timeText, "2020:01:02 03:04:05");
            }
        }
    }
    // A picture whose first segment is no marker gives no file.
    std::vector<uint8_t> broken = kvtest::ReadFileBytes(dir.File("base.jpg"));
    broken[2] = 0x00;
    kvtest::MemoryDevice device(Placed(broken, 512));
    CRawFileInfo info;
    info.startSector = 8;
    FileJPGAnalyser walk;
    EXPECT_FALSE(walk.FindFileEnd(&info, &device));
}

// The walk decodes the scan data up to the end marker it found: a picture cut short and followed
// by another picture's last part (restart markers in it, or none) ends at that one's end marker,
// marked; the same picture whole is not; one whose restart markers come out of turn is marked.
TEST(JpegWalk, MarksAPictureWhoseDataStopsBeforeTheEndMarker)
{
    KV_REQUIRE_TOOL("convert");
    KV_REQUIRE_TOOL("cjpeg");
    kvtest::TempDir dir;
    kvtest::RunOrFail({"convert", "-size", "320x240", "-seed", "2", "plasma:fractal", dir.File("in.ppm")});
    kvtest::RunOrFail({"cjpeg", "-restart", "2B", "-outfile", dir.File("r.jpg"), dir.File("in.ppm")});
    kvtest::RunOrFail({"convert", dir.File("in.ppm"), "-sampling-factor", "1x1", dir.File("p.jpg")});
    const std::vector<uint8_t> restart = kvtest::ReadFileBytes(dir.File("r.jpg"));
    const std::vector<uint8_t> plain = kvtest::ReadFileBytes(dir.File("p.jpg"));
    struct Case {
        const std::vector<uint8_t>* picture;
        const std::vector<uint8_t>* other;
    };
    for (const Case& c : {Case{&restart, &plain}, Case{&plain, &restart}, Case{&restart, &restart}}) {
        const std::vector<uint8_t>& picture = *c.picture;
        std::vector<uint8_t> file(picture.begin(), picture.begin() + static_cast<long>(picture.size() / 2));
        file.insert(file.end(), c.other->end() - 3000, c.other->end());
        for (const bool cut : {true, false}) {
            const std::vector<uint8_t>& bytes = cut ? file : picture;
            kvtest::MemoryDevice device(Placed(bytes, 512), 512);
            CRawFileInfo info;
            info.startSector = 8;
            FileJPGAnalyser walk;
            ASSERT_TRUE(walk.FindFileEnd(&info, &device));
            EXPECT_EQ(info.size, static_cast<int64_t>(bytes.size()));
            EXPECT_EQ(info.endGuessed, cut);
        }
    }
    // Whole length, but a restart marker out of its turn (pieces of two copies joined): marked.
    std::vector<uint8_t> swapped = restart;
    size_t at = swapped.size() / 2;
    while (at + 1 < swapped.size() &&
           !(swapped[at] == 0xFF && swapped[at + 1] >= 0xD0 && swapped[at + 1] <= 0xD7))
        ++at;
    ASSERT_LT(at + 1, swapped.size());
    swapped[at + 1] = static_cast<uint8_t>(0xD0 + ((swapped[at + 1] - 0xD0 + 3) & 7));
    kvtest::MemoryDevice device(Placed(swapped, 512), 512);
    CRawFileInfo info;
    info.startSector = 8;
    FileJPGAnalyser walk;
    ASSERT_TRUE(walk.FindFileEnd(&info, &device));
    EXPECT_EQ(info.size, static_cast<int64_t>(swapped.size()));
    EXPECT_TRUE(info.endGuessed);
}

// A picture whose end marker leaves only a few zero bytes before its sector's end ends there: a
// comment segment after the start marker moves the end to each tail length in turn.
TEST(JpegWalk, EndsAPictureWhoseMarkerLeavesAShortZeroTail)
{
    KV_REQUIRE_TOOL("convert");
    kvtest::TempDir dir;
    kvtest::RunOrFail(
        {"convert", "-size", "120x90", "gradient:red-blue", "-quality", "85", dir.File("p.jpg")});
    const std::vector<uint8_t> original = kvtest::ReadFileBytes(dir.File("p.jpg"));
    ASSERT_GT(original.size(), 4u);
    constexpr uint32_t kSector = 512;
    for (uint32_t tail : {1u, 3u, 5u, 7u, 20u, 40u}) {
        // Insert FF FE <len> <bytes> after FF D8 so that the file ends tail bytes before a sector end.
        const size_t base = original.size() + 4;
        const size_t want = ((base + kSector - 1) / kSector + 1) * kSector - tail;
        const size_t body = want - base;
        std::vector<uint8_t> file(original.begin(), original.begin() + 2);
        file.push_back(0xFF);
        file.push_back(0xFE);
        file.push_back(static_cast<uint8_t>((body + 2) >> 8));
        file.push_back(static_cast<uint8_t>(body + 2));
        file.insert(file.end(), body, 'c');
        file.insert(file.end(), original.begin() + 2, original.end());
        ASSERT_EQ(file.size() % kSector, kSector - tail);
        kvtest::MemoryDevice device(Placed(file, kSector), kSector);
        CRawFileInfo info;
        info.startSector = 8;
        FileJPGAnalyser walk;
        ASSERT_TRUE(walk.FindFileEnd(&info, &device)) << tail;
        EXPECT_EQ(info.size, static_cast<int64_t>(file.size())) << "zero tail of " << tail;
    }
}

// A header whose segments lead into bytes that hold no marker is no picture: the walk gives up
// there, within the window it first read, instead of following the bytes to the device's end.
// Over a disk of such headers every walk would otherwise read the rest of the disk.
TEST(JpegWalk, GivesUpWhereTheSegmentsBreak)
{
    constexpr size_t kDevice = size_t{4} << 20;  // 64 of the walk's windows
    struct Case {
        const char* name;
        std::vector<uint8_t> unit;  // repeated over the device; a candidate at sector 2
    } cases[3];
    // A camera raw's embedded Exif preview whose APP1 runs on into zeros, repeated every 4 sectors.
    cases[0].name = "repeated raw with an embedded preview";
    cases[0].unit.assign(2048, 0);
    const uint8_t tiff[] = {'I', 'I', 0x2A, 0, 8, 0, 0, 0};
    std::copy(std::begin(tiff), std::end(tiff), cases[0].unit.begin());
    const uint8_t preview[] = {0xFF, 0xD8, 0xFF, 0xE1, 0x05, 0xD0, 'E', 'x', 'i', 'f', 0,
                               0,    'I',  'I',  0x2A, 0,    8,    0,   0,   0,   0,   0};
    std::copy(std::begin(preview), std::end(preview), cases[0].unit.begin() + 1024);
    // A header followed by zeros.
    cases[1].name = "header and zeros";
    cases[1].unit.assign(kDevice, 0);
    std::copy(std::begin(preview), std::begin(preview) + 12, cases[1].unit.begin() + 1024);
    cases[1].unit[1024 + 5] = 0x10;
    // Empty segments one after the other to the device's end.
    cases[2].name = "endless chain of empty segments";
    cases[2].unit.assign(kDevice, 0);
    std::copy(std::begin(preview), std::begin(preview) + 12, cases[2].unit.begin() + 1024);
    for (size_t at = 1024 + 12; at + 4 <= kDevice; at += 4) {
        const uint8_t empty[] = {0xFF, 0xE2, 0x00, 0x02};
        std::copy(std::begin(empty), std::end(empty), cases[2].unit.begin() + static_cast<long>(at));
    }
    cases[2].unit[1024 + 5] = 12;
    for (const Case& c : cases) {
        std::vector<uint8_t> image;
        while (image.size() < kDevice) image.insert(image.end(), c.unit.begin(), c.unit.end());
        kvtest::MemoryDevice device(image);
        CRawFileInfo info;
        info.startSector = 2;
        FileJPGAnalyser walk;
        EXPECT_FALSE(walk.FindFileEnd(&info, &device)) << c.name;
        EXPECT_LE(device.ReadCount(), 2u) << c.name;
    }
}

TEST(HtmlWalk, ClosingTagInOneSectorOrAcrossTwo)
{
    for (uint32_t sectorSize : {512u, 4096u}) {
        struct Case {
            const char* name;
            size_t tagAt;  // where "</HTML>" starts
            const char* tag;
        } cases[] = {
            {"lower case inside a sector", 100, "</html>"},
            {"upper case across two sectors", sectorSize - 3, "</HTML>"},
        };
        for (const Case& c : cases) {
            std::vector<uint8_t> page(3 * sectorSize, 0);
            const std::string head = "<html><body>";
            std::memcpy(page.data(), head.data(), head.size());
            std::fill(page.begin() + static_cast<long>(head.size()),
                      page.begin() + static_cast<long>(c.tagAt), 'x');
            std::memcpy(&page[c.tagAt], c.tag, 7);
            kvtest::MemoryDevice device(Placed(page, sectorSize), sectorSize);
            CRawFileInfo info;
            info.startSector = 8;
            FileHTMAnalyser walk;
            ASSERT_TRUE(walk.FindFileEnd(&info, &device));
            // The size is raised to whole sectors: the sector that holds the tag's end.
            const int64_t end = static_cast<int64_t>(c.tagAt + 7);
            EXPECT_EQ(info.size, (end + sectorSize - 1) / sectorSize * sectorSize)
                << c.name << " " << sectorSize;
        }
    }
    const uint8_t hay[] = {'a', 'b', 'c'};
    const uint8_t needle[] = {'b', 'c'};
    EXPECT_EQ(FindBytesForward(hay, 3, needle, 2), hay + 1);
    EXPECT_EQ(FindBytesForward(hay, 1, needle, 2), nullptr);
}

}  // namespace
