// Files cut short, as a deleted file partly overwritten or trimmed leaves them, carved by the real
// searcher from raw images: pictures made by ImageMagick, cut at sector and byte boundaries, with
// zeros (never-written space) or old data after them, and another cut file or a whole one next.
// A carved file whose end the walk did not find is marked and takes no byte past where its data
// stops: what it holds is the original's start, never the zeros after it nor the next file. A
// header whose counts claim far more than the disk holds gives no large file of zeros.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "CarveImage.h"
#include "base/ByteOrder.h"
#include "raw/mp3/FileMP3Analyser.h"
#include "support/MemoryDevice.h"
#include "support/TestSupport.h"

namespace {

using Carved = carving::CarvedFile;

std::vector<Carved> CarveAll(const std::vector<uint8_t>& image, uint32_t sectorSize)
{
    return carving::CarveImage(image, sectorSize, 64);
}

// The file carved from the given byte offset of the image, null when none starts there.
const Carved* CarvedAt(const std::vector<Carved>& files, size_t at, uint32_t sectorSize)
{
    const Carved* found = nullptr;
    for (const Carved& f : files)
        if (f.firstSector == static_cast<int64_t>(at / sectorSize)) found = &f;
    return found;
}

const Carved* WithExtension(const std::vector<Carved>& files, const std::string& extension)
{
    const Carved* found = nullptr;
    for (const Carved& f : files) {
        if (f.name.size() < extension.size() ||
            f.name.compare(f.name.size() - extension.size(), extension.size(), extension) != 0)
            continue;
        EXPECT_EQ(found, nullptr) << "two files " << extension;
        found = &f;
    }
    return found;
}

using carving::OldData;
using carving::OldText;
using carving::OldWideText;

// Places bytes at the offset, growing the image as needed.
void PutAt(std::vector<uint8_t>& image, size_t at, const uint8_t* bytes, size_t n)
{
    if (image.size() < at + n) image.resize(at + n, 0);
    if (n != 0) std::memcpy(image.data() + at, bytes, n);
}

// A carved file of the image at `at` is the original's start: no byte of it differs from the
// original as far as the image holds it (`held` bytes), and it is no longer than `most`.
void ExpectPrefix(const std::vector<uint8_t>& image, size_t at, const Carved& carved,
                  const std::vector<uint8_t>& original, size_t held, size_t most)
{
    EXPECT_LE(carved.size, most) << carved.name << " claims bytes that are not its own";
    const size_t n = std::min<size_t>(carved.size, held);
    EXPECT_TRUE(std::equal(original.begin(), original.begin() + static_cast<long>(n),
                           image.begin() + static_cast<long>(at)))
        << carved.name;
}

// Files the real tools made once for a whole suite, in a folder of the suite's own (`Suite` tells
// the suites apart, each having its own folder).
template <class Suite>
class MadeFiles : public ::testing::Test {
protected:
    static void TearDownTestSuite()
    {
        delete s_dir;
        s_dir = nullptr;
    }
    static std::vector<uint8_t> Bytes(const std::string& name)
    {
        return kvtest::ReadFileBytes(s_dir->File(name));
    }

    static inline kvtest::TempDir* s_dir = nullptr;
};

class CutShortCarve : public MadeFiles<CutShortCarve> {
protected:
    static void SetUpTestSuite()
    {
        if (!kvtest::HaveTool("convert")) return;
        s_dir = new kvtest::TempDir();
        const kvtest::CachedRuns cached(s_dir->path());
        kvtest::RunOrFail(
            {"convert", "-size", "400x300", "-seed", "3", "plasma:fractal", s_dir->File("p.png")});
        kvtest::RunOrFail({"convert", "-size", "500x400", "-seed", "4", "plasma:fractal", "-quality", "90",
                           s_dir->File("j.jpg")});
        kvtest::RunOrFail(
            {"convert", "-size", "160x120", "-seed", "5", "plasma:fractal", s_dir->File("g.gif")});
        // Larger GIFs: one plain, one interlaced, and an animation of two frames.
        kvtest::RunOrFail(
            {"convert", "-size", "400x300", "-seed", "9", "plasma:fractal", s_dir->File("big.gif")});
        kvtest::RunOrFail({"convert", "-size", "300x200", "-seed", "10", "plasma:fractal", "-interlace",
                           "GIF", s_dir->File("laced.gif")});
        kvtest::RunOrFail({"convert", "-delay", "20", s_dir->File("g.gif"), "-size", "160x120", "-seed", "11",
                           "plasma:fractal", s_dir->File("anim.gif")});
    }
    void SetUp() override
    {
        if (!s_dir) KV_TOOL_MISSING("needs ImageMagick's convert");
    }
};

// Where the length bytes of a GIF's first picture's data sub-blocks stand.
std::vector<size_t> GifSubBlocks(const std::vector<uint8_t>& gif)
{
    size_t at = 13;
    if (gif[10] & 0x80) at += 3u << ((gif[10] & 7) + 1);
    while (at < gif.size() && gif[at] == '!') {
        at += 2;
        while (at < gif.size() && gif[at] != 0) at += gif[at] + 1u;
        ++at;
    }
    std::vector<size_t> blocks;
    if (at + 10 >= gif.size() || gif[at] != ',') return blocks;
    const uint8_t packed = gif[at + 9];
    at += 10 + ((packed & 0x80) ? 3u << ((packed & 7) + 1) : 0u) + 1;
    while (at < gif.size() && gif[at] != 0) {
        blocks.push_back(at);
        at += gif[at] + 1u;
    }
    return blocks;
}

// 64 KiB of zeros, the first part of a PNG, then zeros or old data: one PNG, marked, that is the
// original's start and claims none of the zeros after it.
TEST_F(CutShortCarve, PictureCutShortBeforeZerosOrOldData)
{
    const std::vector<uint8_t> png = Bytes("p.png");
    ASSERT_GT(png.size(), 100000u);
    struct Case {
        const char* what;
        size_t cut;
        bool zerosAfter;
    };
    const Case cases[] = {
        {"cut at a sector boundary, zeros after", png.size() / 2 / 4096 * 4096, true},
        {"cut inside a sector, zeros after", png.size() / 2 + 777, true},
        {"cut at a sector boundary, old data after", png.size() / 2 / 4096 * 4096, false},
        {"cut inside a sector, old data after", png.size() / 3 + 123, false},
    };
    for (const uint32_t sectorSize : {512u, 4096u}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + " at " + std::to_string(sectorSize));
            std::vector<uint8_t> image(65536, 0);
            PutAt(image, 65536, png.data(), c.cut);
            const std::vector<uint8_t> after =
                c.zerosAfter ? std::vector<uint8_t>(65536, 0) : OldData(65536, 7);
            PutAt(image, 65536 + c.cut, after.data(), after.size());
            image.resize((image.size() + 4095) / 4096 * 4096, 0);
            const std::vector<Carved> files = CarveAll(image, sectorSize);
            const Carved* carved = WithExtension(files, ".PNG");
            ASSERT_NE(carved, nullptr);
            EXPECT_TRUE(carved->guessed);
            // Before zeros it ends where the data does; before old data, at most with the chunk the
            // cut fell in (the chunk's own length says how far it reached).
            ExpectPrefix(image, 65536, *carved, png, c.cut, c.zerosAfter ? c.cut : c.cut + 65536);
            if (c.zerosAfter) {
                EXPECT_GE(carved->size, c.cut - 16);
            }
        }
    }
}

// A GIF cut between two of its picture's sub-blocks, then another GIF's picture data from one of its
// sub-blocks on: the chain of sub-blocks runs on to the other's end and trailer, but the picture's
// codes do not (codes past its table, or too few pixels). The copy is marked and holds the original's
// start. Whole GIFs (plain, interlaced, animated) stay exact and unmarked.
TEST_F(CutShortCarve, GifWhoseCodesStopBeforeAnothersTrailerIsMarked)
{
    const std::vector<uint8_t> big = Bytes("big.gif");
    const std::vector<uint8_t> other = Bytes("laced.gif");
    const std::vector<size_t> ours = GifSubBlocks(big);
    const std::vector<size_t> theirs = GifSubBlocks(other);
    ASSERT_GT(ours.size(), 40u);
    ASSERT_GT(theirs.size(), 40u);
    for (const uint32_t sectorSize : {512u, 4096u}) {
        for (const size_t part : {size_t{2}, size_t{3}}) {
            const size_t cut = ours[ours.size() / part];
            const size_t from = theirs[theirs.size() / 2];
            SCOPED_TRACE("cut at " + std::to_string(cut) + ", then from " + std::to_string(from) + " at " +
                         std::to_string(sectorSize));
            std::vector<uint8_t> image(65536, 0);
            PutAt(image, 65536, big.data(), cut);
            PutAt(image, 65536 + cut, other.data() + from, other.size() - from);
            image.resize((image.size() + 65536) / 4096 * 4096, 0);
            const std::vector<Carved> files = CarveAll(image, sectorSize);
            const Carved* g = WithExtension(files, ".GIF");
            ASSERT_NE(g, nullptr);
            EXPECT_TRUE(g->guessed) << g->name << " " << g->size;
            ExpectPrefix(image, 65536, *g, big, cut, cut + other.size() - from);
        }
    }
    for (const char* name : {"big.gif", "laced.gif", "anim.gif", "g.gif"}) {
        const std::vector<uint8_t> gif = Bytes(name);
        for (const uint32_t sectorSize : {512u, 4096u}) {
            SCOPED_TRACE(std::string(name) + " whole at " + std::to_string(sectorSize));
            std::vector<uint8_t> image = OldData(65536, 5);
            PutAt(image, 65536, gif.data(), gif.size());
            const std::vector<uint8_t> old = OldData(65536, 6);
            PutAt(image, 65536 + gif.size(), old.data(), old.size());
            image.resize((image.size() + 4095) / 4096 * 4096, 0);
            const std::vector<Carved> files = CarveAll(image, sectorSize);
            const Carved* g = WithExtension(files, ".GIF");
            ASSERT_NE(g, nullptr);
            EXPECT_EQ(g->size, gif.size());
            EXPECT_FALSE(g->guessed);
        }
    }
}

// A cut JPEG, a cut PNG right after it and a whole GIF, then zeros: each cut file ends where the
// next starts and is marked; the whole one is exact and unmarked.
TEST_F(CutShortCarve, CutFilesOfOtherTypesFollowEachOther)
{
    const std::vector<uint8_t> jpg = Bytes("j.jpg");
    const std::vector<uint8_t> png = Bytes("p.png");
    const std::vector<uint8_t> gif = Bytes("g.gif");
    ASSERT_GT(jpg.size(), 40000u);
    for (const uint32_t sectorSize : {512u, 4096u}) {
        SCOPED_TRACE(sectorSize);
        std::vector<uint8_t> image(65536, 0);
        const size_t jpgAt = 65536, pngAt = jpgAt + 32768, gifAt = pngAt + 16384;
        PutAt(image, jpgAt, jpg.data(), 32768);
        PutAt(image, pngAt, png.data(), 16384);
        PutAt(image, gifAt, gif.data(), gif.size());
        image.resize((gifAt + gif.size() + 65536) / 4096 * 4096, 0);
        const std::vector<Carved> files = CarveAll(image, sectorSize);
        const Carved* j = WithExtension(files, ".JPG");
        const Carved* p = WithExtension(files, ".PNG");
        const Carved* g = WithExtension(files, ".GIF");
        ASSERT_NE(j, nullptr);
        ASSERT_NE(p, nullptr);
        ASSERT_NE(g, nullptr);
        EXPECT_TRUE(j->guessed);
        EXPECT_TRUE(p->guessed);
        ExpectPrefix(image, jpgAt, *j, jpg, 32768, 32768);
        ExpectPrefix(image, pngAt, *p, png, 16384, 16384);
        EXPECT_EQ(g->size, gif.size());
        EXPECT_FALSE(g->guessed);
    }
}

// A cut JPEG, old data without FF bytes, a whole GIF, then old data holding FF D9: the JPEG's search
// meets the GIF's bytes (a reserved marker code, else the end marker past the GIF, with the GIF
// whole inside). A picture holds no other file whole: the JPEG ends where the GIF starts and is
// marked; the GIF is exact.
TEST_F(CutShortCarve, CutPictureEndsAtAWholeFileInsideItsFoundExtent)
{
    const std::vector<uint8_t> jpg = Bytes("j.jpg");
    const std::vector<uint8_t> gif = Bytes("g.gif");
    // Old data without an end marker of its own, then one.
    std::vector<uint8_t> before = OldData(8192, 23);
    std::vector<uint8_t> after = OldData(16384, 29);
    for (uint8_t& b : before) b = b == 0xFF ? 0xFE : b;
    for (uint8_t& b : after) b = b == 0xFF ? 0xFE : b;
    after[9000] = 0xFF, after[9001] = 0xD9;
    for (const uint32_t sectorSize : {512u, 4096u}) {
        SCOPED_TRACE(sectorSize);
        std::vector<uint8_t> image(65536, 0);
        const size_t jpgAt = 65536, gifAt = jpgAt + 32768 + before.size();
        PutAt(image, jpgAt, jpg.data(), 32768);
        PutAt(image, jpgAt + 32768, before.data(), before.size());
        PutAt(image, gifAt, gif.data(), gif.size());
        PutAt(image, gifAt + gif.size(), after.data(), after.size());
        image.resize((image.size() + 65536) / 4096 * 4096, 0);
        const std::vector<Carved> files = CarveAll(image, sectorSize);
        const Carved* j = WithExtension(files, ".JPG");
        const Carved* g = WithExtension(files, ".GIF");
        ASSERT_NE(j, nullptr);
        ASSERT_NE(g, nullptr);
        EXPECT_TRUE(j->guessed);
        ExpectPrefix(image, jpgAt, *j, jpg, 32768, gifAt - jpgAt);
        EXPECT_EQ(g->size, gif.size());
        EXPECT_FALSE(g->guessed);
    }
}

// Pictures as ImageMagick, cjpeg and exiftool write them: the common chroma samplings, restart markers,
// grey, CMYK, a narrow one of more bytes than pixels, and an EXIF block holding a thumbnail with an end
// marker of its own.
class CutJpegs : public MadeFiles<CutJpegs> {
protected:
    static void SetUpTestSuite()
    {
        if (!kvtest::HaveTool("convert") || !kvtest::HaveTool("exiftool") || !kvtest::HaveTool("cjpeg"))
            return;
        s_dir = new kvtest::TempDir();
        const kvtest::CachedRuns cached(s_dir->path());
        const std::string in = s_dir->File("in.ppm");
        kvtest::RunOrFail({"convert", "-size", "480x360", "-seed", "6", "plasma:fractal", in});
        auto make = [&](const char* name, std::vector<std::string> options) {
            std::vector<std::string> command = {"convert", in, "-quality", "88"};
            command.insert(command.end(), options.begin(), options.end());
            command.push_back(s_dir->File(name));
            kvtest::RunOrFail(command);
        };
        make("420.jpg", {"-sampling-factor", "2x2"});
        make("444.jpg", {"-sampling-factor", "1x1"});
        make("422.jpg", {"-sampling-factor", "2x1"});
        make("grey.jpg", {"-colorspace", "Gray"});
        // Four components after an Adobe segment, no JFIF one.
        make("cmyk.jpg", {"-colorspace", "CMYK"});
        make("thumb.jpg", {"-sampling-factor", "2x2", "-resize", "160x120"});
        make("exif.jpg", {"-sampling-factor", "2x1"});
        // Restart markers every 5 units (cjpeg's 4:2:0).
        kvtest::RunOrFail({"cjpeg", "-restart", "5B", "-outfile", s_dir->File("restart.jpg"), in});
        // More bytes than pixels: the pixel count does not bound a picture whose walk holds.
        make("narrow.jpg", {"-resize", "3x700!", "-sampling-factor", "1x1", "-quality", "100"});
        kvtest::RunOrFail({"exiftool", "-q", "-overwrite_original", "-Make=Cam", "-Model=Cam One",
                           "-DateTimeOriginal=2024:05:06 07:08:09",
                           "-ThumbnailImage<=" + s_dir->File("thumb.jpg"), s_dir->File("exif.jpg")});
        kvtest::RunOrFail({"convert", "-size", "300x200", "-seed", "8", "plasma:fractal", "-quality", "75",
                           s_dir->File("other.jpg")});
    }
    void SetUp() override
    {
        if (!s_dir) KV_TOOL_MISSING("needs ImageMagick's convert, exiftool and cjpeg");
    }
    static constexpr const char* kNames[] = {"420.jpg",  "444.jpg",  "422.jpg",  "restart.jpg",
                                             "grey.jpg", "cmyk.jpg", "exif.jpg", "narrow.jpg"};
};

// Each picture whole, between old data: exact and unmarked (the thumbnail's end marker inside the
// EXIF block ends nothing).
TEST_F(CutJpegs, WholePictureIsExactAndUnmarked)
{
    const std::vector<uint8_t> old = OldData(65536, 31);
    for (const uint32_t sectorSize : {512u, 4096u}) {
        for (const char* name : kNames) {
            SCOPED_TRACE(std::string(name) + " at " + std::to_string(sectorSize));
            const std::vector<uint8_t> jpg = Bytes(name);
            std::vector<uint8_t> image(old.begin(), old.end());
            PutAt(image, 65536, jpg.data(), jpg.size());
            PutAt(image, (65536 + jpg.size() + 4095) / 4096 * 4096, old.data(), old.size());
            const std::vector<Carved> files = CarveAll(image, sectorSize);
            const Carved* j = WithExtension(files, ".JPG");
            ASSERT_NE(j, nullptr);
            EXPECT_EQ(j->size, jpg.size());
            EXPECT_FALSE(j->guessed);
        }
    }
}

// Each picture cut short, at a sector boundary or inside a sector, then the last part of another
// picture or its own last part from an earlier place (old data of an earlier copy), whose end
// marker is the first after the cut: the picture's data does not decode to its end there (its
// own codes fall back into step, but the count of blocks is off), so the copy is marked; what it
// holds is the original's start.
TEST_F(CutJpegs, PictureCutBeforeAnothersTailIsMarked)
{
    const std::vector<uint8_t> other = Bytes("other.jpg");
    for (const uint32_t sectorSize : {512u, 4096u}) {
        for (const char* name : kNames) {
            const std::vector<uint8_t> jpg = Bytes(name);
            for (const size_t cut : {jpg.size() / 2 / 512 * 512, jpg.size() * 2 / 3 + 77}) {
                for (const bool own : {false, true}) {
                    const std::vector<uint8_t> tail =
                        own ? std::vector<uint8_t>(jpg.begin() + static_cast<long>(cut - jpg.size() / 5),
                                                   jpg.end())
                            : std::vector<uint8_t>(other.end() - 6000, other.end());
                    SCOPED_TRACE(std::string(name) + " cut at " + std::to_string(cut) +
                                 (own ? ", its own tail" : "") + " at " + std::to_string(sectorSize));
                    std::vector<uint8_t> image(65536, 0);
                    PutAt(image, 65536, jpg.data(), cut);
                    PutAt(image, 65536 + cut, tail.data(), tail.size());
                    image.resize((image.size() + 65536) / 4096 * 4096, 0);
                    const std::vector<Carved> files = CarveAll(image, sectorSize);
                    const Carved* j = WithExtension(files, ".JPG");
                    ASSERT_NE(j, nullptr);
                    EXPECT_TRUE(j->guessed);
                    ExpectPrefix(image, 65536, *j, jpg, cut, cut + tail.size());
                }
            }
        }
    }
}

// A camera picture cut inside its EXIF block, before its scan, then another picture's last part and
// zeros: the block's length runs on over those bytes and its segments break where it ends, so the
// end marker after the cut is not proven to be its own. The copy is marked and holds the original's
// start.
TEST_F(CutJpegs, PictureCutInsideItsSegmentsBeforeAnothersTailIsMarked)
{
    const std::vector<uint8_t> jpg = Bytes("exif.jpg");
    const std::vector<uint8_t> other = Bytes("other.jpg");
    const std::vector<uint8_t> tail(other.end() - 6000, other.end());
    // Where the EXIF block's segment ends: the cuts lie inside it.
    size_t at = 2;
    while (at + 4 < jpg.size() && jpg[at + 1] != 0xE1) at += 2u + LoadBE16(&jpg[at + 2]);
    ASSERT_LT(at + 4, jpg.size()) << "no EXIF block";
    const size_t blockEnd = at + 2u + LoadBE16(&jpg[at + 2]);
    ASSERT_GT(blockEnd, 4096u) << "the thumbnail makes the block longer than the cuts";
    for (const uint32_t sectorSize : {512u, 4096u}) {
        for (const size_t cut : {size_t{3072}, size_t{3000}}) {
            SCOPED_TRACE("cut at " + std::to_string(cut) + " at " + std::to_string(sectorSize));
            std::vector<uint8_t> image(65536, 0);
            PutAt(image, 65536, jpg.data(), cut);
            PutAt(image, 65536 + cut, tail.data(), tail.size());
            image.resize(image.size() + 65536, 0);
            const std::vector<Carved> files = CarveAll(image, sectorSize);
            const Carved* j = WithExtension(files, ".JPG");
            ASSERT_NE(j, nullptr);
            EXPECT_TRUE(j->guessed) << j->name << " " << j->size;
            ExpectPrefix(image, 65536, *j, jpg, cut, cut + tail.size());
        }
    }
}

// One header over zeros whose counts claim many megabytes: a compound document whose FAT and
// directory are zeros, a TIFF whose strips number 0x3FFFFFFF. No large file of zeros is made:
// what is carved is marked and holds no more than the header's sector.
TEST(CutShortCarveHeaders, HeaderOverZerosGivesNoLargeFile)
{
    std::vector<uint8_t> ole(416, 0);
    const uint8_t signature[] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
    std::memcpy(ole.data(), signature, 8);
    auto le16 = [](std::vector<uint8_t>& v, size_t at, uint16_t x) {
        v[at] = uint8_t(x), v[at + 1] = uint8_t(x >> 8);
    };
    auto le32 = [&](std::vector<uint8_t>& v, size_t at, uint32_t x) {
        le16(v, at, uint16_t(x)), le16(v, at + 2, uint16_t(x >> 16));
    };
    le16(ole, 24, 0x3E), le16(ole, 26, 3), le16(ole, 28, 0xFFFE), le16(ole, 30, 9), le16(ole, 32, 6);
    le32(ole, 44, 1), le32(ole, 48, 1), le32(ole, 56, 4096), le32(ole, 60, 0xFFFFFFFE),
        le32(ole, 68, 0xFFFFFFFE);
    le32(ole, 76, 0);
    for (size_t at = 80; at + 4 <= ole.size(); at += 4) le32(ole, at, 0xFFFFFFFF);

    std::vector<uint8_t> tiff = {'I', 'I', 42, 0, 8, 0, 0, 0};
    const uint32_t entries[][4] = {{256, 4, 1, 64},           {257, 4, 1, 64}, {258, 3, 1, 8},
                                   {273, 4, 0x3FFFFFFF, 512}, {278, 4, 1, 64}, {279, 4, 0x3FFFFFFF, 768}};
    tiff.push_back(6), tiff.push_back(0);
    for (const auto& e : entries) {
        tiff.resize(tiff.size() + 12);
        const size_t at = tiff.size() - 12;
        le16(tiff, at, uint16_t(e[0])), le16(tiff, at + 2, uint16_t(e[1]));
        le32(tiff, at + 4, e[2]), le32(tiff, at + 8, e[3]);
    }
    tiff.resize(tiff.size() + 4, 0);

    struct Case {
        const char* what;
        const std::vector<uint8_t>* header;
        const char* extension;
    };
    const Case cases[] = {{"compound document", &ole, ".MOF"}, {"TIFF", &tiff, ".TIF"}};
    for (const uint32_t sectorSize : {512u, 4096u}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + " at " + std::to_string(sectorSize));
            std::vector<uint8_t> image(1 << 20, 0);
            PutAt(image, 65536, c.header->data(), c.header->size());
            for (const Carved& f : CarveAll(image, sectorSize)) {
                EXPECT_TRUE(f.guessed) << f.name;
                EXPECT_LE(f.size, sectorSize) << f.name;
            }
        }
    }
}

}  // namespace

namespace {

// A Money file states no length: its header gives a fixed 1 MiB guess. Among other data it ends
// where its own data stops (zeros, or a whole picture right after it) and is marked; the picture
// after it is exact.
TEST_F(CutShortCarve, FixedSizeGuessEndsWhereItsDataStops)
{
    const std::vector<uint8_t> gif = Bytes("g.gif");
    std::vector<uint8_t> money = OldData(40960, 11);
    const uint8_t head[] = {0,   1,   0,   0,   'M', 'S', 'I', 'S', 'A', 'M',
                            ' ', 'D', 'a', 't', 'a', 'b', 'a', 's', 'e', 0};
    std::memcpy(money.data(), head, sizeof head);
    for (const bool gifAfter : {false, true}) {
        for (const uint32_t sectorSize : {512u, 4096u}) {
            SCOPED_TRACE(std::string(gifAfter ? "a picture" : "zeros") + " after it at " +
                         std::to_string(sectorSize));
            std::vector<uint8_t> image(65536, 0);
            PutAt(image, 65536, money.data(), money.size());
            if (gifAfter) PutAt(image, 65536 + money.size(), gif.data(), gif.size());
            image.resize(4 << 20, 0);
            const std::vector<Carved> files = CarveAll(image, sectorSize);
            const Carved* m = WithExtension(files, ".MNY");
            ASSERT_NE(m, nullptr);
            EXPECT_TRUE(m->guessed);
            EXPECT_EQ(m->size, money.size());
            if (gifAfter) {
                const Carved* g = WithExtension(files, ".GIF");
                ASSERT_NE(g, nullptr);
                EXPECT_EQ(g->size, gif.size());
                EXPECT_FALSE(g->guessed);
            }
        }
    }
}

// Cut files of the other common types, made by the real tools: a movie cut inside its media data
// (its index is written after it), an MP3 whose encoder header states its length, an archive and
// a compound document whose tables lie past the cut, a page cut before its closing tag, a RIFF movie
// whose frame chunks stop and a RIFF sound whose samples give way to old data. Each lies
// after zeros and has zeros, old data or a whole picture after it: it is marked, and takes none of
// the zeros nor the picture.
class CutShortTypes : public MadeFiles<CutShortTypes> {
protected:
    static void SetUpTestSuite()
    {
        for (const char* tool : {"convert", "ffmpeg", "zip", "gsf", "gs"})
            if (!kvtest::HaveTool(tool)) return;
        s_dir = new kvtest::TempDir();
        const kvtest::CachedRuns cached(s_dir->path());
        auto made = [&](const char* name) { return s_dir->File(name); };
        kvtest::RunOrFail({"convert", "-size", "160x120", "-seed", "5", "plasma:fractal", made("g.gif")});
        kvtest::RunOrFail({"convert", "-size", "200x150", "-seed", "6", "plasma:fractal", made("p.png")});
        kvtest::RunOrFail({"convert", "-size", "200x150", "-seed", "7", "plasma:fractal", made("t.tif")});
        for (const char* movie : {"v.mov", "v.mp4"})
            kvtest::RunOrFail({"ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i",
                               "testsrc=duration=2:size=320x240:rate=15", "-c:v", "mpeg4", made(movie)});
        kvtest::RunOrFail({"ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i",
                           "sine=frequency=440:duration=4", "-c:a", "libmp3lame", "-b:a", "128k",
                           made("a.mp3")});
        // A steady tone, longer: LAME's frames of it repeat bit patterns whose bytes, read as 16-bit
        // samples, are neither loud and rough nor text.
        kvtest::RunOrFail({"ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i",
                           "sine=frequency=540:duration=15", "-c:a", "libmp3lame", "-b:a", "128k",
                           made("tone.mp3")});
        // Without a tag in front, 192 kbit/s stereo: its "Info" header states the stream's length.
        kvtest::RunOrFail({"ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i",
                           "sine=frequency=440:duration=4", "-ac", "2", "-c:a", "libmp3lame", "-b:a", "192k",
                           "-id3v2_version", "0", made("b.mp3")});
        // Two documents of text pages by ghostscript, the second longer.
        for (const auto& [name, pages] : {std::pair{"x.pdf", 4}, std::pair{"y.pdf", 9}}) {
            const std::string ps = made(name) + ".ps";
            kvtest::WriteFileText(
                ps, "%!PS\n/Helvetica findfont 9 scalefont setfont\n1 1 " + std::to_string(pages) +
                        " { /p exch def 40 11 760 { dup 30 exch moveto p mul 7919 mul 10007 mod "
                        "12 string cvs show ( of the carved text on ) show (" +
                        name + ") show } for showpage } for\n");
            kvtest::RunOrFail(
                {"gs", "-q", "-dNOPAUSE", "-dBATCH", "-dSAFER", "-sDEVICE=pdfwrite", "-o", made(name), ps});
        }
        // Frames alone: no tag in front, no encoder header.
        kvtest::RunOrFail({"ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i",
                           "sine=frequency=660:duration=4", "-c:a", "libmp3lame", "-b:a", "128k",
                           "-id3v2_version", "0", "-write_xing", "0", made("n.mp3")});
        std::string page = "<!DOCTYPE html>\n<html><head><title>Cut</title></head><body>\n";
        for (int i = 0; page.size() < 60000; ++i)
            page += "<p>Line " + std::to_string(i) + " of a page.</p>\n";
        kvtest::WriteFileText(made("h.html"), page + "</body></html>\n");
        kvtest::RunOrFail({"zip", "-q", "-j", "-0", made("z.zip"), made("p.png"), made("h.html")});
        // A Word document's stream: its file information block's start (Word 97's), then old data.
        std::vector<uint8_t> stream = carving::OldData(90000, 21);
        const uint8_t fib[] = {0xEC, 0xA5, 0xC1, 0x00};
        std::copy(std::begin(fib), std::end(fib), stream.begin());
        kvtest::WriteFileBytes(made("WordDocument"), stream);
        kvtest::RunOrFail({"gsf", "createole", made("c.doc"), made("WordDocument")});
        // Files whose header states their size: a movie and a sound in RIFF, a bitmap, an Office
        // document packed by zip into a pipe (its members' sizes follow their data, as Office writes).
        kvtest::RunOrFail({"ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i",
                           "testsrc=duration=2:size=320x240:rate=15", "-f", "lavfi", "-i",
                           "sine=frequency=330:duration=2", "-c:v", "mpeg4", "-c:a", "pcm_s16le",
                           made("v.avi")});
        kvtest::RunOrFail({"ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i",
                           "sine=frequency=550:duration=1", "-c:a", "pcm_s16le", made("w.wav")});
        kvtest::RunOrFail({"convert", "-size", "180x120", "-seed", "8", "plasma:fractal", made("b.bmp")});
        // Another picture, wider: its rows are another width's.
        kvtest::RunOrFail({"convert", "-size", "300x200", "-seed", "9", "plasma:fractal", made("wide.bmp")});
        // Another picture's 8-bit indices (200 colours, dithered): read three bytes a pixel, a picture
        // of their own, of the other's width.
        kvtest::RunOrFail({"convert", "-size", "400x300", "-seed", "10", "plasma:fractal", "-colors", "200",
                           "-type", "palette", "-compress", "none", "BMP3:" + made("ind8.bmp")});
        // A page of text: lines of black words on white, white below them.
        std::string words;
        for (int i = 0; i < 3; ++i)
            words += "Files found by the deep scan: photos, letters, songs and the folders they were in. ";
        kvtest::RunOrFail({"convert", "-size", "350x220", "-background", "white", "-fill", "black",
                           "-pointsize", "13", "caption:" + words, "-alpha", "set", "-define",
                           "bmp:format=bmp4", made("page.bmp")});
        // A longer page of text in 24-bit pixels: twenty lines of small black words on white, each
        // line a label of its own, a white margin below them.
        const char* const kWords[] = {"disk", "sector", "folder", "photo", "letter", "backup",  "volume",
                                      "copy", "song",   "table",  "entry", "found",  "deleted", "whole"};
        std::vector<std::string> text = {"convert", "-background", "white", "-fill",
                                         "black",   "-pointsize",  "10"};
        for (size_t line = 0; line < 20; ++line) {
            std::string words;
            for (size_t w = 0; w < 8 + line % 6; ++w)
                words += std::string(w ? " " : "") + kWords[(line * 7 + w * 3 + w * w) % std::size(kWords)];
            text.push_back("label:" + words);
        }
        text.insert(text.end(), {"-append", "-gravity", "northwest", "-extent", "300x320", "-type",
                                 "TrueColor", made("text.bmp")});
        kvtest::RunOrFail(text);
        // A picture whose bottom rows are a dark brown, nearly flat: blue 0x20 and green and red
        // bytes that are letters. In 24-bit pixels and in 32-bit ones (an opaque alpha byte each).
        const std::vector<std::string> brown = {"convert", "-size",
                                                "180x120", "-seed",
                                                "12",      "plasma:fractal",
                                                "(",       "-size",
                                                "180x16",  "gradient:rgb(112,66,32)-rgb(122,72,32)",
                                                ")",       "-append"};
        std::vector<std::string> command = brown;
        command.insert(command.end(), {"-type", "TrueColor", made("brown.bmp")});
        kvtest::RunOrFail(command);
        command = brown;
        command.insert(command.end(), {"-alpha", "set", "-define", "bmp:format=bmp4", made("brown32.bmp")});
        kvtest::RunOrFail(command);
        const std::string docx = s_dir->File("docx");
        kvtest::RunOrFail({"mkdir", "-p", docx + "/word/media"});
        kvtest::WriteFileText(docx + "/[Content_Types].xml",
                              "<?xml version=\"1.0\"?><Types xmlns=\"http://schemas.openxmlformats.org/"
                              "package/2006/content-types\"/>");
        kvtest::WriteFileText(docx + "/word/document.xml", "<w:document>" + page + "</w:document>");
        kvtest::RunOrFail({"cp", made("t.tif"), docx + "/word/media/image1.tif"});
        kvtest::RunOrFail(
            {"sh", "-c", "cd '" + docx + "' && zip -q -X -r - '[Content_Types].xml' word | cat > ../d.docx"});
    }
    void SetUp() override
    {
        if (!s_dir) KV_TOOL_MISSING("needs convert, ffmpeg, zip, gsf and gs");
    }
};

TEST_F(CutShortTypes, CutFileIsMarkedAndTakesNoneOfWhatFollows)
{
    const std::vector<uint8_t> gif = Bytes("g.gif");
    struct Case {
        const char* file;
        const char* extension;  // a compound document without its directory is an unnamed one
    };
    const Case cases[] = {{"v.mov", ".MOV"}, {"v.mp4", ".MP4"}, {"a.mp3", ".MP3"},
                          {"z.zip", ".ZIP"}, {"c.doc", ".MOF"}, {"h.html", ".HTM"},
                          {"t.tif", ".TIF"}, {"v.avi", ".AVI"}, {"w.wav", ".WAV"}};
    enum class After { kZeros, kOldData, kPicture };
    for (const Case& c : cases) {
        const std::vector<uint8_t> file = Bytes(c.file);
        ASSERT_GT(file.size(), 40000u) << c.file;
        const size_t cut = file.size() * 2 / 5 + 123;
        for (const After after : {After::kZeros, After::kOldData, After::kPicture}) {
            for (const uint32_t sectorSize : {512u, 4096u}) {
                SCOPED_TRACE(std::string(c.file) + " cut to " + std::to_string(cut) + ", then " +
                             (after == After::kZeros     ? "zeros"
                              : after == After::kOldData ? "old data"
                                                         : "a picture") +
                             " at " + std::to_string(sectorSize));
                std::vector<uint8_t> image(65536, 0);
                PutAt(image, 65536, file.data(), cut);
                // The next file starts at the next 4 KiB boundary, as a cluster does.
                const size_t next = (65536 + cut + 4095) / 4096 * 4096;
                if (after == After::kOldData) {
                    const std::vector<uint8_t> old = OldData(65536, 9);
                    PutAt(image, 65536 + cut, old.data(), old.size());
                } else if (after == After::kPicture) {
                    PutAt(image, next, gif.data(), gif.size());
                }
                image.resize((image.size() + 65536) / 4096 * 4096, 0);
                const std::vector<Carved> files = CarveAll(image, sectorSize);
                const Carved* carved = nullptr;
                for (const Carved& f : files)
                    if (f.name.size() >= 4 && f.name.compare(f.name.size() - 4, 4, c.extension) == 0)
                        carved = &f;
                ASSERT_NE(carved, nullptr);
                EXPECT_TRUE(carved->guessed) << carved->name << " " << carved->size;
                ExpectPrefix(image, 65536, *carved, file, cut,
                             after == After::kOldData ? cut + 65536 : next - 65536);
                if (after == After::kPicture) {
                    const Carved* g = WithExtension(files, ".GIF");
                    ASSERT_NE(g, nullptr);
                    EXPECT_EQ(g->size, gif.size());
                    EXPECT_FALSE(g->guessed);
                }
            }
        }
    }
}

// The same files whole, with old data or zeros after them: each is carved exact and unmarked (the
// compound document's FAT entry for its own first FAT sector lies in its second FAT sector).
TEST_F(CutShortTypes, WholeFileIsExactAndUnmarked)
{
    const std::pair<const char*, const char*> cases[] = {
        {"v.mov", ".MOV"}, {"v.mp4", ".MP4"},  {"a.mp3", ".MP3"}, {"z.zip", ".ZIP"},
        {"c.doc", ".DOC"}, {"h.html", ".HTM"}, {"y.pdf", ".PDF"}};
    for (const auto& [name, extension] : cases) {
        const std::vector<uint8_t> file = Bytes(name);
        for (const bool oldData : {false, true}) {
            SCOPED_TRACE(std::string(name) + (oldData ? " before old data" : " before zeros"));
            std::vector<uint8_t> image(65536, 0);
            PutAt(image, 65536, file.data(), file.size());
            if (oldData) {
                const std::vector<uint8_t> old = OldData(65536, 13);
                PutAt(image, 65536 + file.size(), old.data(), old.size());
            }
            image.resize((image.size() + 65536) / 4096 * 4096, 0);
            const std::string ext = extension;
            const std::vector<Carved> files = CarveAll(image, 512);
            const Carved* carved = nullptr;
            for (const Carved& f : files)
                if (f.name.size() >= 4 && f.name.compare(f.name.size() - 4, 4, ext) == 0) carved = &f;
            ASSERT_NE(carved, nullptr);
            EXPECT_EQ(carved->size, file.size()) << carved->name;
            EXPECT_FALSE(carved->guessed) << carved->name;
        }
    }
}

// The walk over an MP3 whose encoder header states its length: a whole one ends there, unmarked;
// a copy cut short with old data after it is marked, its frames stopping before that length.
TEST_F(CutShortTypes, Mp3WalkMarksACopyShorterThanItsStatedLength)
{
    const std::vector<uint8_t> file = Bytes("b.mp3");
    ASSERT_GT(file.size(), 40000u);
    ASSERT_EQ(std::string(file.begin() + 36, file.begin() + 40), "Info");
    for (const bool cut : {false, true}) {
        SCOPED_TRACE(cut ? "cut" : "whole");
        const size_t length = cut ? file.size() / 2 + 77 : file.size();
        std::vector<uint8_t> image(file.begin(), file.begin() + static_cast<long>(length));
        const std::vector<uint8_t> old = OldData(65536, 17);
        image.insert(image.end(), old.begin(), old.end());
        image.resize((image.size() + 4095) / 4096 * 4096, 0);
        kvtest::MemoryDevice device(image, 512);
        FileMP3Analyser walk;
        CRawFileInfo info;
        ASSERT_TRUE(walk.FindFileEnd(&info, &device));
        EXPECT_EQ(info.endGuessed, cut);
        if (!cut) {
            EXPECT_EQ(info.size, static_cast<int64_t>(file.size()));
        }
    }
}

// Frames alone (no tag in front, no encoder header) cut short: the offset of a frame's start a
// little past the middle of n.mp3, and a cut 77 bytes inside the frame there.
struct BareCut {
    const char* what;
    bool insideFrame;  // cut 77 bytes into a frame, else at a frame's start (or whole)
    bool whole;
    bool oldData;  // old data after the frames, else zeros
    bool guessed;
};
constexpr BareCut kBareCuts[] = {
    {"whole, before zeros", false, true, false, false},
    // Its last frame ends in the fill LAME leaves in a stream's last frame.
    {"whole, before old data", false, true, true, false},
    // Frames that stop at zeros at a frame's start: the last one gives its end to the next frame's
    // audio (the bit reservoir), as no stream's last frame does.
    {"cut at a frame's start, before zeros", false, false, false, true},
    {"cut at a frame's start, before old data", false, false, true, true},
    // The zeros begin inside the last frame: a stream cut inside a frame (a piece of one left as old
    // data, its rest written over with zeros).
    {"cut inside a frame, before zeros", true, false, false, true},
    {"cut inside a frame, before old data", true, false, true, true},
};

size_t BareCutLength(const std::vector<uint8_t>& file, const BareCut& c)
{
    if (c.whole) return file.size();
    size_t at = 0;
    int32_t length = 0;
    while (at + 4 <= file.size() && at < file.size() / 2 && Mp3FrameHeaderAt(file.data() + at, &length))
        at += static_cast<size_t>(length);
    return c.insideFrame ? at + 77 : at;
}

// The walk over frames alone holds them to the tracker's rule: frames that stop at old data are
// marked, unless the last one ends in LAME's fill (a whole stream's); frames that stop at zeros are
// whole, unless the zeros begin inside the last frame or the last frame gives its end to a next one.
TEST_F(CutShortTypes, Mp3WalkMarksFramesAloneBeforeOldData)
{
    const std::vector<uint8_t> file = Bytes("n.mp3");
    ASSERT_EQ(file[0], 0xFF);
    for (const BareCut& c : kBareCuts) {
        const size_t length = BareCutLength(file, c);
        SCOPED_TRACE(std::string(c.what) + ": " + std::to_string(length) + " of " +
                     std::to_string(file.size()));
        ASSERT_LT(length, file.size() + 1);
        std::vector<uint8_t> image(file.begin(), file.begin() + static_cast<long>(length));
        if (c.oldData) {
            const std::vector<uint8_t> old = OldData(65536, 29);
            image.insert(image.end(), old.begin(), old.end());
        }
        image.resize((image.size() + 65536) / 4096 * 4096, 0);
        kvtest::MemoryDevice device(image, 512);
        FileMP3Analyser walk;
        CRawFileInfo info;
        ASSERT_TRUE(walk.FindFileEnd(&info, &device));
        EXPECT_EQ(info.endGuessed, c.guessed) << info.size;
        if (!c.guessed) {
            EXPECT_EQ(info.size, static_cast<int64_t>(length));
        }
    }
}

// A document cut short before the tail of another left as old data (its last sectors, with its
// trailer and end line): the search for the end runs on to that trailer, whose cross-reference
// offset is the other document's. The cut one is marked; whole before the same tail, it is exact.
// The tail lies at the next 4 KiB, or where that offset, counted from the cut one's start, lands on
// the start of one of the other's objects ("N 0 obj", as a cross-reference stream starts).
TEST_F(CutShortTypes, CutDocumentBeforeAnothersTailIsMarked)
{
    const std::vector<uint8_t> pdf = Bytes("x.pdf");
    const std::vector<uint8_t> other = Bytes("y.pdf");
    ASSERT_GT(other.size(), 8192u);
    // The other's cross-reference offset, and the last of its objects that starts before it.
    const std::string text(other.begin(), other.end());
    const size_t mark = text.rfind("startxref");
    ASSERT_NE(mark, std::string::npos);
    const size_t xref = std::stoul(text.substr(mark + 9, 24));
    ASSERT_LT(xref, other.size());
    auto objectStarts = [&](size_t at) {
        const size_t space = text.find(' ', at);
        return text[at - 1] == '\n' && std::isdigit(static_cast<unsigned char>(text[at])) &&
               space != std::string::npos && text.compare(space, 7, " 0 obj\n") == 0;
    };
    size_t object = xref;
    while (object > 1 && !objectStarts(object)) --object;
    ASSERT_GT(object, 1u);
    ASSERT_GE(xref, pdf.size());
    for (const bool onObject : {false, true}) {
        const size_t from = onObject ? object : other.size() - 4096;
        for (const size_t cut : {pdf.size() * 2 / 5 + 33, pdf.size()}) {
            for (const uint32_t sectorSize : {512u, 4096u}) {
                SCOPED_TRACE("cut to " + std::to_string(cut) + " of " + std::to_string(pdf.size()) + " at " +
                             std::to_string(sectorSize) + (onObject ? ", offset on an object" : ""));
                std::vector<uint8_t> image(65536, 0);
                PutAt(image, 65536, pdf.data(), cut);
                const size_t tailAt = onObject ? 65536 + xref : (65536 + cut + 4095) / 4096 * 4096;
                PutAt(image, tailAt, other.data() + from, other.size() - from);
                image.resize((image.size() + 65536) / 4096 * 4096, 0);
                const std::vector<Carved> files = CarveAll(image, sectorSize);
                const Carved* carved = WithExtension(files, ".PDF");
                ASSERT_NE(carved, nullptr);
                EXPECT_EQ(carved->guessed, cut < pdf.size()) << carved->name << " " << carved->size;
                ExpectPrefix(image, 65536, *carved, pdf, cut,
                             cut < pdf.size() ? tailAt + other.size() - from - 65536 : cut);
            }
        }
    }
}

// An MP3 of frames alone (no tag in front, no encoder header) says nothing of its length: one whose
// frames stop at zeros is whole, one whose frames stop at old data may as well be a piece of a
// longer stream (a copy cut short, or part of one left as old data) and is marked, unless its last
// frame ends in the fill LAME leaves in a stream's last frame; so is one whose last frame runs into
// the zeros after it, or gives its end to the next frame's audio.
TEST_F(CutShortTypes, FramesAloneBeforeOldDataAreMarked)
{
    const std::vector<uint8_t> file = Bytes("n.mp3");
    ASSERT_EQ(file[0], 0xFF);
    for (const BareCut& c : kBareCuts) {
        const size_t length = BareCutLength(file, c);
        for (const uint32_t sectorSize : {512u, 4096u}) {
            SCOPED_TRACE(std::string(c.what) + ": " + std::to_string(length) + " of " +
                         std::to_string(file.size()) + " at " + std::to_string(sectorSize));
            std::vector<uint8_t> image(65536, 0);
            PutAt(image, 65536, file.data(), length);
            if (c.oldData) {
                const std::vector<uint8_t> old = OldData(65536, 23);
                PutAt(image, 65536 + length, old.data(), old.size());
            }
            image.resize((image.size() + 65536) / 4096 * 4096, 0);
            const std::vector<Carved> files = CarveAll(image, sectorSize);
            const Carved* carved = WithExtension(files, ".MP3");
            ASSERT_NE(carved, nullptr);
            EXPECT_EQ(carved->guessed, c.guessed) << carved->name;
            ExpectPrefix(image, 65536, *carved, file, length, file.size());
            if (!c.guessed) {
                EXPECT_EQ(carved->size, length);
            }
        }
    }
}

// A page cut short, old data, then a whole page: the cut one ends where its text stops (the old
// data's first control byte) and is marked, not at the next page's closing tag; the next is exact.
TEST_F(CutShortTypes, PageCutBeforeOldDataEndsWhereItsTextStops)
{
    const std::vector<uint8_t> page = Bytes("h.html");
    const size_t cut = page.size() / 3 + 45;
    std::vector<uint8_t> image(65536, 0);
    PutAt(image, 65536, page.data(), cut);
    const std::vector<uint8_t> old = OldData(20480, 19);
    PutAt(image, 65536 + cut, old.data(), old.size());
    const size_t next = (65536 + cut + old.size() + 4095) / 4096 * 4096;
    PutAt(image, next, page.data(), page.size());
    image.resize((image.size() + 65536) / 4096 * 4096, 0);
    for (const uint32_t sectorSize : {512u, 4096u}) {
        SCOPED_TRACE(sectorSize);
        const std::vector<Carved> files = CarveAll(image, sectorSize);
        const std::string first = std::to_string(65536 / sectorSize) + "-";
        const std::string second = std::to_string(next / sectorSize) + "-";
        const Carved* cutPage = nullptr;
        const Carved* wholePage = nullptr;
        for (const Carved& f : files) {
            if (f.name.rfind(first, 0) == 0) cutPage = &f;
            if (f.name.rfind(second, 0) == 0) wholePage = &f;
        }
        ASSERT_NE(cutPage, nullptr);
        ASSERT_NE(wholePage, nullptr);
        EXPECT_TRUE(cutPage->guessed);
        ExpectPrefix(image, 65536, *cutPage, page, cut, cut + 64);
        EXPECT_EQ(wholePage->size, page.size());
        EXPECT_FALSE(wholePage->guessed);
    }
}

// A page cut short and the whole page right after it, at the next 4 KiB: the cut one's text runs
// on into the next page's to its closing tag. It ends where the next page starts and is marked.
TEST_F(CutShortTypes, PageCutBeforeAnotherPageEndsWhereThatStarts)
{
    const std::vector<uint8_t> page = Bytes("h.html");
    const size_t cut = page.size() / 2 / 4096 * 4096;
    std::vector<uint8_t> image(65536, 0);
    PutAt(image, 65536, page.data(), cut);
    PutAt(image, 65536 + cut, page.data(), page.size());
    image.resize((image.size() + 65536) / 4096 * 4096, 0);
    for (const uint32_t sectorSize : {512u, 4096u}) {
        SCOPED_TRACE(sectorSize);
        const std::vector<Carved> files = CarveAll(image, sectorSize);
        const std::string first = std::to_string(65536 / sectorSize) + "-";
        const std::string second = std::to_string((65536 + cut) / sectorSize) + "-";
        const Carved* cutPage = nullptr;
        const Carved* wholePage = nullptr;
        for (const Carved& f : files) {
            if (f.name.rfind(first, 0) == 0) cutPage = &f;
            if (f.name.rfind(second, 0) == 0) wholePage = &f;
        }
        ASSERT_NE(cutPage, nullptr);
        ASSERT_NE(wholePage, nullptr);
        EXPECT_TRUE(cutPage->guessed);
        EXPECT_EQ(cutPage->size, cut);
        EXPECT_EQ(wholePage->size, page.size());
        EXPECT_FALSE(wholePage->guessed);
    }
}

// Pages cut short, then bytes no one page holds, then another page's tail with its closing tag. A
// second page's start inside a sector (its document type, or its html tag): the cut page ends where
// its own text stops, marked. Old Latin-1 text after a page that declares UTF-8: the page runs on
// to the closing tag (a page with a wrong declaration is whole there), marked. Whole pages stay
// exact and unmarked: UTF-8 text, Latin-1 letters in a page that declares Latin-1 or nothing, and a
// page whose script, comment and text area quote a whole page, closing tag and all.
TEST(CutShortCarveHeaders, PageBeforeTextThatIsNotItsOwnEndsWhereItsTextStops)
{
    auto page = [](const std::string& charset, const std::string& row, const std::string& inside) {
        std::string text = "<!DOCTYPE html>\n<html lang=\"fr\"><head>" +
                           (charset.empty() ? std::string() : "<meta charset=\"" + charset + "\">") +
                           "<title>Page</title></head><body>\n" + inside;
        for (int i = 0; text.size() < 30000; ++i) text += "<p>" + std::to_string(i) + " " + row + "</p>\n";
        return text + "</body></html>\n";
    };
    const std::string utf8 = page("utf-8", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 and plain words", "");
    const std::string tail = "<p>the other page's last lines</p>\n</body></html>\n";
    struct Cut {
        const char* what;
        std::string after;  // the bytes after the cut, before the other page's tail
        size_t stop;        // where the page's text stops in them (npos: on to the tail's end)
    };
    const std::string latin1 = "old words, caf\xE9 na\xEFve, of a Latin-1 letter\n";
    const Cut cuts[] = {
        {"Latin-1 text", latin1 + latin1, std::string::npos},
        {"a second page's document type", "old words\n<!DOCTYPE html>\n<html><body>", 10},
        {"a second page's html tag", "old words\n<HTML>\n<body>", 10},
    };
    // The cut lies between two rows' ASCII text.
    const size_t cut = utf8.find("\n<p>", utf8.size() / 3) + 3;
    for (const Cut& c : cuts) {
        for (const uint32_t sectorSize : {512u, 4096u}) {
            SCOPED_TRACE(std::string(c.what) + " at " + std::to_string(sectorSize));
            const std::string bytes = utf8.substr(0, cut) + c.after + tail;
            std::vector<uint8_t> image(65536, 0);
            PutAt(image, 65536, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
            image.resize((image.size() + 65536) / 4096 * 4096, 0);
            const std::vector<Carved> files = CarveAll(image, sectorSize);
            const Carved* carved = CarvedAt(files, 65536, sectorSize);
            ASSERT_NE(carved, nullptr);
            EXPECT_TRUE(carved->guessed) << carved->name;
            EXPECT_EQ(carved->size, c.stop == std::string::npos ? bytes.size() : cut + c.stop)
                << carved->name;
        }
    }
    const std::string quoting =
        "<!--[if lt IE 9]><html class=\"old\"><![endif]-->\n<!-- the old layout: <html><body> -->\n"
        "<script>var w = window.open(); w.document.write('<!DOCTYPE html><html><body>Printed</body></html>');"
        "</script>\n<textarea><html><body>An example</body></html></textarea>\n";
    const std::string wholes[] = {utf8,
                                  page("iso-8859-1",
                                       "caf\xE9 na\xEFve \xE0 la fran\xE7"
                                       "aise",
                                       ""),
                                  page("",
                                       "caf\xE9 na\xEFve \xE0 la fran\xE7"
                                       "aise",
                                       ""),
                                  page("utf-8", "plain words", quoting)};
    for (const std::string& whole : wholes) {
        for (const bool oldData : {false, true}) {
            SCOPED_TRACE(whole.substr(0, 90) + (oldData ? ", old data after it" : ""));
            std::vector<uint8_t> image(65536, 0);
            PutAt(image, 65536, reinterpret_cast<const uint8_t*>(whole.data()), whole.size());
            if (oldData) {
                const std::vector<uint8_t> old = OldData(20000, 61);
                PutAt(image, 65536 + whole.size(), old.data(), old.size());
            }
            image.resize((image.size() + 65536) / 4096 * 4096, 0);
            const std::vector<Carved> files = CarveAll(image, 512);
            const Carved* carved = WithExtension(files, ".HTM");
            ASSERT_NE(carved, nullptr);
            EXPECT_FALSE(carved->guessed) << carved->name;
            EXPECT_EQ(carved->size, whole.size()) << carved->name;
        }
    }
}

// A page's end tags read against its start tags, as a browser reads them. A page cut short at a
// sector whose text runs on into another page's code sample closes elements it never opened: carved
// to the other page's closing tag, it is marked; so is one whose text runs on into a PDF's objects
// or an XML file's end, which close tags of other names. Whole pages stay exact and unmarked:
// paragraphs and items left open, void elements, a lone "</p>" and "</br>", end tags in a script's
// strings, in attribute values, in comments and in a server's code, a table body opened by the
// browser, tags in capitals, tags of other names opened first and one left alone by a slip. A
// closing tag's line end is the page's own in the page's own style: a carriage return alone after a
// page whose lines end in line feeds is old data; blank lines after it before zero fill are the
// page's.
TEST(CutShortCarveHeaders, PageThatClosesElementsItNeverOpenedIsMarked)
{
    auto lines = [](std::string text, const char* end) {
        for (size_t at = 0; (at = text.find('\n', at)) != std::string::npos; at += std::strlen(end))
            text.replace(at, 1, end);
        return text;
    };
    std::string page =
        "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Notes</title>\n"
        "<script>var s = '</div>' + \"</span>\"; if (a </b) {}</script>\n</head><body>\n"
        "<!-- the old layout: </section></article> -->\n<?php echo '</nav>'; ?>\n"
        "<table><tr><td>1</td></tr></tbody></table>\n</p></br><DIV CLASS=box>Capitals</div>\n"
        "<p class=MsoNormal>Word's own<o:p></o:p> and a type <string>name</string></p>\n"
        "<ul><li>A slip left by a template</trn></ul>\n";
    for (int i = 0; page.size() < 20000; ++i)
        page += "<p>Row " + std::to_string(i) +
                " with <b>bold</b> and <a href=\"n.html\" onclick=\"say('</em>')\">a link</a><br>\n"
                "<ul><li>one<li>two</ul><img src=\"a.png\" alt=\"\"><hr>\n";
    const std::string whole = page + "</body></html>\n";
    std::string other = "<!DOCTYPE html>\n<html><body><div class=\"main\"><pre><code>";
    for (int i = 0; other.size() < 6000; ++i)
        other += "let v" + std::to_string(i) + " = read(disk, " + std::to_string(i) + ");\n";
    other += "</code></pre></div>\n</body></html>\n";
    const std::string spliced = page.substr(0, 16384) + other.substr(4096);
    // Old text of another kind between the cut and another page's tail: a PDF's objects, whose
    // dictionaries read as end tags ("<</Type"), and the end of an XML file's elements.
    std::string pdf;
    for (int i = 10; pdf.size() < 3000; i += 4)
        pdf += std::to_string(i) +
               " 0 obj\n<</Type/Page/MediaBox [0 0 595 842]\n/Parent 3 0 R\n/Resources<</ProcSet[/PDF "
               "/Text]\n/Font " +
               std::to_string(i + 2) + " 0 R\n>>\n/Contents " + std::to_string(i + 1) + " 0 R\n>>\nendobj\n";
    const std::string xml =
        "ad of the old report</w:t></w:r></w:p><w:p><w:r><w:t>Its last line</w:t></w:r></w:p>\n"
        "</w:body></w:document>\n";
    const std::string tail = "<p>the other page's last lines</p>\n</body></html>\n";
    const std::string noLastLineEnd = whole.substr(0, whole.size() - 1);
    // A script's end, a comment's start and a script's start across the scan's blocks (32 KiB here,
    // the page at a block's start), each a few bytes before the block ends.
    std::string across = page.substr(0, page.find("<p>Row 0"));
    auto placeAt = [&across](size_t at, const std::string& piece) {
        while (across.size() + 14 <= at) across += "<p>filler</p>\n";
        across += std::string(at - across.size(), ' ') + piece;
    };
    const std::string script = "<script>var w = 2;\n";
    placeAt(32768 - 4 - script.size(),
            script + "</script>\n<section>Part one\n<script>var u = 1;</script>\n</section>\n");
    placeAt(65536 - 2, "<!-- <div> </article> -->\n");
    placeAt(98304 - 3, "<script>var v = '</nav>';</script>\n</body></html>\n");
    struct Case {
        const char* what;
        std::string bytes;  // the page as the image holds it
        std::string after;  // the bytes after it
        size_t size;
        bool guessed;
    };
    const std::string old(reinterpret_cast<const char*>(OldData(20000, 37).data()), 20000);
    const Case cases[] = {
        {"a page cut short before another's code sample", spliced, old, spliced.size(), true},
        {"a page cut short before a PDF's objects", page.substr(0, 16384) + pdf + tail, old,
         16384 + pdf.size() + tail.size(), true},
        {"a page cut short before an XML file's end", page.substr(0, 16384) + xml + tail, old,
         16384 + xml.size() + tail.size(), true},
        {"a whole page", whole, old, whole.size(), false},
        {"tags across the scan's blocks", across, old, across.size(), false},
        {"lines that end in CR LF", lines(whole, "\r\n"), old, lines(whole, "\r\n").size(), false},
        {"lines that end in CR", lines(whole, "\r"), old, lines(whole, "\r").size(), false},
        {"no line end after the closing tag, a CR in the old data", noLastLineEnd, "\r\x01" + old,
         noLastLineEnd.size(), false},
        {"blank lines after the closing tag before zeros", whole + "\n \r\n\t\n", "", whole.size() + 6,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string bytes = c.bytes + c.after;
        std::vector<uint8_t> image(65536, 0);
        PutAt(image, 65536, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        image.resize((image.size() + 65536) / 4096 * 4096, 0);
        const std::vector<Carved> files = CarveAll(image, 512);
        const Carved* carved = WithExtension(files, ".HTM");
        ASSERT_NE(carved, nullptr);
        EXPECT_EQ(carved->size, c.size) << carved->name;
        EXPECT_EQ(carved->guessed, c.guessed) << carved->name;
    }
}

// UTF-16LE pages (a byte-order mark, then the page) end at their closing tag and its line end: a
// whole one before zeros, old data or old 8-bit text comes back exact and unmarked. One cut short
// before zeros, or before old text of either width then zeros, is marked; one cut short before old
// data ends, marked, where its text stops (a unit no text holds).
TEST(CutShortCarveHeaders, WidePageEndsAtItsClosingTag)
{
    std::u16string text = u"<!DOCTYPE html>\r\n<html><head><title>Seite</title></head><body>\r\n";
    for (int i = 0; text.size() < 12000; ++i)
        text += u"<p>Zeile " + std::u16string(1, static_cast<char16_t>(u'0' + i % 10)) +
                u": Gr\u00FC\u00DFe aus K\u00F6ln, \u6771\u4EAC \U0001F600</p>\r\n";
    text += u"</body></html>\r\n";
    std::vector<uint8_t> page{0xFF, 0xFE};
    for (const char16_t unit : text) {
        page.push_back(static_cast<uint8_t>(unit & 0xFF));
        page.push_back(static_cast<uint8_t>(unit >> 8));
    }
    const size_t atSector = 8192;
    const size_t inSector = 8192 + 1000;
    struct Case {
        const char* what;
        size_t length;               // of the page, placed at the image's 64 KiB
        std::vector<uint8_t> after;  // then these, then zeros
        bool guessed;
    };
    const Case cases[] = {
        {"whole, before zeros", page.size(), {}, false},
        {"whole, before old data", page.size(), OldData(8192, 71), false},
        {"whole, before old text", page.size(), OldText(8192, 73), false},
        {"cut at a sector, before zeros", atSector, {}, true},
        {"cut inside a sector, before old text", inSector, OldText(8192, 73), true},
        {"cut inside a sector, before old wide text", inSector, OldWideText(8192, 79), true},
        {"cut inside a sector, before old data", inSector, OldData(8192, 71), true},
    };
    for (const Case& c : cases) {
        for (const uint32_t sectorSize : {512u, 4096u}) {
            SCOPED_TRACE(std::string(c.what) + " at " + std::to_string(sectorSize));
            std::vector<uint8_t> image(65536, 0);
            PutAt(image, 65536, page.data(), c.length);
            PutAt(image, 65536 + c.length, c.after.data(), c.after.size());
            image.resize((image.size() + 65536) / 4096 * 4096, 0);
            const std::vector<Carved> files = CarveAll(image, sectorSize);
            const Carved* carved = CarvedAt(files, 65536, sectorSize);
            ASSERT_NE(carved, nullptr);
            EXPECT_EQ(carved->guessed, c.guessed) << carved->name;
            if (!c.guessed) {
                EXPECT_EQ(carved->size, page.size()) << carved->name;
            }
        }
    }
}

// A page longer than the page tracker follows (1 MiB) whose end it never met: what is carved is the
// page's start, and it is marked so.
TEST(CutShortCarveHeaders, PageLongerThanItsTrackerFollowsIsMarked)
{
    std::string page = "<!DOCTYPE html>\n<html><head><title>Long</title></head><body>\n";
    for (int i = 0; page.size() < (size_t{1} << 20) + 65536; ++i)
        page += "<p>Line " + std::to_string(i) + " of a long page.</p>\n";
    page += "</body></html>\n";
    std::vector<uint8_t> image((65536 + page.size() + 65536) / 4096 * 4096, 0);
    std::copy(page.begin(), page.end(), image.begin() + 65536);
    const std::vector<Carved> files = CarveAll(image, 512);
    const Carved* carved = WithExtension(files, ".HTM");
    ASSERT_NE(carved, nullptr);
    if (carved->size != page.size()) {
        EXPECT_TRUE(carved->guessed) << carved->size;
    }
    EXPECT_LE(carved->size, page.size());
}

}  // namespace

namespace {

// Office files as Office and Excel writers made them, from Debian's test packages.
std::vector<uint8_t> OfficeSample(const char* path)
{
    return kvtest::ReadFileBytes(path);
}

constexpr const char* kPpt = "/usr/share/clamav-testfiles/clam.ppt";
constexpr const char* kDoc = "/usr/share/clamav-testfiles/clam.ole.doc";
constexpr const char* kXls = "/usr/share/doc/libspreadsheet-parseexcel-perl/examples/sample/Excel/Test97.xls";

// The bitmap with its rows stored top down: in reverse order, under a negative height.
std::vector<uint8_t> TopDown(std::vector<uint8_t> bmp)
{
    const size_t pixels = LoadLE32(&bmp[10]);
    const size_t width = LoadLE32(&bmp[18]);
    const size_t height = LoadLE32(&bmp[22]);
    const size_t stride = (width * LoadLE16(&bmp[28]) + 31) / 32 * 4;
    const auto row = [&](size_t r) { return bmp.begin() + static_cast<long>(pixels + r * stride); };
    for (size_t r = 0; r < height / 2; ++r) std::swap_ranges(row(r), row(r + 1), row(height - 1 - r));
    StoreLE32(&bmp[22], static_cast<uint32_t>(-static_cast<int32_t>(height)));
    return bmp;
}

struct Sample {
    const char* what;
    std::vector<uint8_t> bytes;
    size_t whole;  // the bytes its structure gives (clam.ppt carries a newline after its last sector)
};

// Files whose header states their size: a movie and a sound in RIFF, bitmaps (some stored top down),
// compound documents (PowerPoint, Excel, Word) and an Office document packed by zip.
class HeaderClaims : public CutShortTypes {
protected:
    void SetUp() override
    {
        CutShortTypes::SetUp();
        for (const char* path : {kPpt, kDoc, kXls})
            if (access(path, R_OK) != 0)
                KV_TOOL_MISSING(
                    "needs the Office samples of clamav-testfiles and libspreadsheet-parseexcel-perl");
    }
    static std::vector<Sample> Samples()
    {
        std::vector<Sample> samples;
        for (const char* name : {"v.avi", "w.wav", "b.bmp", "d.docx"}) {
            std::vector<uint8_t> bytes = Bytes(name);
            const size_t n = bytes.size();
            samples.push_back({name, std::move(bytes), n});
        }
        // Stored top down, the brown rows come last: each has no control byte, a space in every
        // pixel and letters in half its bytes or more, as words have, yet all its spaces are blue bytes.
        for (const char* name : {"brown.bmp", "brown32.bmp"}) {
            std::vector<uint8_t> bytes = TopDown(Bytes(name));
            const size_t n = bytes.size();
            samples.push_back({name, std::move(bytes), n});
        }
        // A page of text, its rows as rough as old data to the distances between them, in both orders.
        for (std::vector<uint8_t> bytes : {Bytes("text.bmp"), TopDown(Bytes("text.bmp"))}) {
            const size_t n = bytes.size();
            samples.push_back({"text.bmp", std::move(bytes), n});
        }
        // Stored top down, with bytes inside its pixels at a sector's start that read as a bitmap's
        // headers whose file size (37) cannot hold them: no file that ends the picture.
        std::vector<uint8_t> stray = TopDown(Bytes("b.bmp"));
        const uint8_t header[] = {'B', 'M', 37, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 40, 0, 0, 0};
        std::copy(std::begin(header), std::end(header), stray.begin() + 8192);
        std::fill(stray.begin() + 8192 + sizeof header, stray.begin() + 8192 + 54, uint8_t{0});
        const size_t n = stray.size();
        samples.push_back({"b.bmp top down, a header inside", std::move(stray), n});
        for (const char* path : {kPpt, kDoc, kXls}) {
            std::vector<uint8_t> bytes = OfficeSample(path);
            const size_t n = bytes.size() / 512 * 512;
            samples.push_back({path, std::move(bytes), n});
        }
        return samples;
    }
};

// Each cut short, then (at the next 4 KiB, or after old data) a whole PNG and a whole GIF: the cut
// file's header claims the pictures' sectors. It is marked and ends before the PNG; the pictures are
// exact. (The smallest: the first 4 KiB of a movie.)
TEST_F(HeaderClaims, CutFileBeforeOtherFilesIsMarkedAndEndsBeforeThem)
{
    const std::vector<uint8_t> png = Bytes("p.png");
    const std::vector<uint8_t> gif = Bytes("g.gif");
    for (const Sample& s : Samples()) {
        for (const size_t cut : {size_t{4096}, s.whole * 2 / 5 + 77}) {
            for (const bool oldData : {false, true}) {
                for (const uint32_t sectorSize : {512u, 4096u}) {
                    SCOPED_TRACE(std::string(s.what) + " cut to " + std::to_string(cut) +
                                 (oldData ? ", old data" : "") + " at " + std::to_string(sectorSize));
                    std::vector<uint8_t> image(65536, 0);
                    PutAt(image, 65536, s.bytes.data(), cut);
                    size_t pngAt = (65536 + cut + 4095) / 4096 * 4096;
                    if (oldData) {
                        const std::vector<uint8_t> old = OldData(8192, 31);
                        PutAt(image, 65536 + cut, old.data(), old.size());
                        pngAt = (65536 + cut + old.size() + 4095) / 4096 * 4096;
                    }
                    PutAt(image, pngAt, png.data(), png.size());
                    const size_t gifAt = (pngAt + png.size() + 4095) / 4096 * 4096;
                    PutAt(image, gifAt, gif.data(), gif.size());
                    image.resize((gifAt + gif.size() + s.whole + 65536) / 4096 * 4096, 0);
                    const std::vector<Carved> files = CarveAll(image, sectorSize);
                    const Carved* carved = CarvedAt(files, 65536, sectorSize);
                    ASSERT_NE(carved, nullptr);
                    EXPECT_TRUE(carved->guessed) << carved->name << " " << carved->size;
                    ExpectPrefix(image, 65536, *carved, s.bytes, cut, pngAt - 65536);
                    const Carved* p = CarvedAt(files, pngAt, sectorSize);
                    const Carved* g = CarvedAt(files, gifAt, sectorSize);
                    ASSERT_NE(p, nullptr);
                    ASSERT_NE(g, nullptr);
                    EXPECT_EQ(p->size, png.size());
                    EXPECT_FALSE(p->guessed);
                    EXPECT_EQ(g->size, gif.size());
                    EXPECT_FALSE(g->guessed);
                }
            }
        }
    }
}

// The same files whole, among old data and followed by a picture: each is carved with the bytes its
// structure gives and unmarked.
TEST_F(HeaderClaims, WholeFileKeepsItsExactSize)
{
    const std::vector<uint8_t> gif = Bytes("g.gif");
    for (const Sample& s : Samples()) {
        for (const uint32_t sectorSize : {512u, 4096u}) {
            SCOPED_TRACE(std::string(s.what) + " at " + std::to_string(sectorSize));
            std::vector<uint8_t> image = OldData(65536, 37);
            PutAt(image, 65536, s.bytes.data(), s.bytes.size());
            const std::vector<uint8_t> old = OldData(5000, 41);
            PutAt(image, 65536 + s.bytes.size(), old.data(), old.size());
            const size_t gifAt = (image.size() + 4095) / 4096 * 4096;
            PutAt(image, gifAt, gif.data(), gif.size());
            image.resize((image.size() + 65536) / 4096 * 4096, 0);
            const std::vector<Carved> files = CarveAll(image, sectorSize);
            const Carved* carved = CarvedAt(files, 65536, sectorSize);
            ASSERT_NE(carved, nullptr);
            EXPECT_EQ(carved->size, s.whole) << carved->name;
            EXPECT_FALSE(carved->guessed) << carved->name;
        }
    }
}

// A cut Office document packed by zip, a PNG, then a whole archive: the end record found is the
// archive's, whose directory does not lie where it says counted from the document's start. The
// document is marked and ends before the PNG; the archive is exact.
TEST_F(HeaderClaims, CutDocumentDoesNotTakeTheNextArchivesEnd)
{
    const std::vector<uint8_t> docx = Bytes("d.docx");
    const std::vector<uint8_t> png = Bytes("p.png");
    const std::vector<uint8_t> zip = Bytes("z.zip");
    for (const uint32_t sectorSize : {512u, 4096u}) {
        SCOPED_TRACE(sectorSize);
        const size_t cut = docx.size() / 2 + 99;
        std::vector<uint8_t> image(65536, 0);
        PutAt(image, 65536, docx.data(), cut);
        const size_t pngAt = (65536 + cut + 4095) / 4096 * 4096;
        PutAt(image, pngAt, png.data(), png.size());
        const size_t zipAt = (pngAt + png.size() + 4095) / 4096 * 4096;
        PutAt(image, zipAt, zip.data(), zip.size());
        image.resize((zipAt + zip.size() + 65536) / 4096 * 4096, 0);
        const std::vector<Carved> files = CarveAll(image, sectorSize);
        const Carved* d = CarvedAt(files, 65536, sectorSize);
        const Carved* z = CarvedAt(files, zipAt, sectorSize);
        ASSERT_NE(d, nullptr);
        ASSERT_NE(z, nullptr);
        EXPECT_TRUE(d->guessed) << d->name << " " << d->size;
        ExpectPrefix(image, 65536, *d, docx, cut, pngAt - 65536);
        EXPECT_EQ(z->size, zip.size());
        EXPECT_FALSE(z->guessed);
    }
}

// A bitmap and a sound cut short before old data, another file's old text (a web page's rows of
// words: printable bytes vary from row to row about as a rough picture's do), a picture's pixels
// (after the sound: they read as loud samples), UTF-16 text (after the sound: a type library's
// references, which read as quiet samples above zero), the bitmap's own earlier sectors (an older
// copy of the same file: rows of the same picture, moved by a distance that splits its pixels, read
// as a picture everywhere but where the copy starts), a wider picture's pixels (after the bitmap:
// each pixel close to the one before it, each row far from the two before it), another picture's
// 8-bit indices (after the bitmap: read three bytes a pixel, a picture of another width), a two-channel
// sound's samples (after the sound: a tone stored twice over, each sample in equal pairs), a movie's
// frames and sound (after the sound: its chunks' headers; its sound chunks read as sound) or zeros
// that run past the size their header states (less than half of it, so no rule for space never
// written applies):
// the rows or samples turn into old data, or into zeros up to the stated end, at the cut. Before old
// data each ends at the cut (the bitmap at or before it), marked. Before zeros each is marked, and
// may keep the zeros up to its stated size: on the disk a long run of them is the same as a whole
// file's last third of silence or black rows, which comes back exact (marked too); whole, each keeps
// its size unmarked (above).
TEST_F(HeaderClaims, RowsOrSamplesThatTurnIntoOldDataTextOrZerosEndThere)
{
    for (const char* name : {"b.bmp", "w.wav"}) {
        const std::vector<uint8_t> file = Bytes(name);
        for (const size_t cut : {file.size() * 2 / 5 + 77, file.size() * 3 / 5 / 512 * 512}) {
            for (const std::string after :
                 {"old data", "old text", "old UTF-16 text", "old pixels", "its own earlier sectors",
                  "a wider picture's pixels", "another picture's 8-bit indices",
                  "a two-channel sound's samples", "a two-channel sound's samples a byte off",
                  "a movie's frames and sound", "zeros"}) {
                // A picture's pixels read as loud samples, UTF-16 text as quiet ones: after a sound
                // only.
                if ((after == "old pixels" || after == "old UTF-16 text" ||
                     after == "a movie's frames and sound") &&
                    std::string(name) != "w.wav")
                    continue;
                if ((after == "its own earlier sectors" || after == "a wider picture's pixels" ||
                     after == "another picture's 8-bit indices") &&
                    std::string(name) != "b.bmp")
                    continue;
                const bool oldData = after != "zeros";
                for (const uint32_t sectorSize : {512u, 4096u}) {
                    SCOPED_TRACE(std::string(name) + " cut to " + std::to_string(cut) + ", " + after +
                                 " at " + std::to_string(sectorSize));
                    std::vector<uint8_t> image(65536, 0);
                    PutAt(image, 65536, file.data(), cut);
                    if (oldData) {
                        std::vector<uint8_t> old = after == "old text" ? OldText(file.size() + 8192, 59)
                                                   : after == "old UTF-16 text"
                                                       ? OldWideText(file.size() + 8192, 61)
                                                       : OldData(file.size() + 8192, 53);
                        if (after == "old pixels") {
                            const std::vector<uint8_t> bitmap = Bytes("b.bmp");
                            for (size_t i = 0; i < old.size(); ++i)
                                old[i] = bitmap[1024 + i % (bitmap.size() - 1024)];
                        }
                        if (after == "a wider picture's pixels") {
                            // Its rows from the middle on: each pixel close to the one before it,
                            // as in this picture, but a row of this width apart far from each other.
                            const std::vector<uint8_t> wide = Bytes("wide.bmp");
                            const size_t from = wide.size() / 2 + 7;
                            for (size_t i = 0; i < old.size(); ++i)
                                old[i] = wide[from + i % (wide.size() - from)];
                        }
                        if (after == "another picture's 8-bit indices") {
                            const std::vector<uint8_t> indices = Bytes("ind8.bmp");
                            const size_t from = indices.size() / 2;
                            for (size_t i = 0; i < old.size(); ++i)
                                old[i] = indices[from + i % (indices.size() - from)];
                        }
                        if (after.starts_with("a two-channel sound's samples")) {
                            // A one-channel recording stored as two (each sample twice), in step with
                            // the cut one's samples: a tone as smooth as this one's. A byte off: cut at
                            // an odd offset of that recording. After the picture, the sound's: its rows
                            // as rough as old data, yet they take fewer values than random bytes.
                            const std::vector<uint8_t> sound =
                                std::string(name) == "w.wav" ? file : Bytes("w.wav");
                            for (size_t i = 0; i + 3 < old.size(); i += 4) {
                                const size_t from =
                                    44 + (sound.size() / 4 + i / 2) % (sound.size() - 46) / 2 * 2;
                                old[i] = old[i + 2] = sound[from];
                                old[i + 1] = old[i + 3] = sound[from + 1];
                            }
                            if (after.ends_with("a byte off")) old.erase(old.begin());
                        }
                        if (after == "a movie's frames and sound") {
                            // A piece of the movie's chunks from where its sound chunks and short
                            // frames read as sound at every unit the look reads.
                            const std::vector<uint8_t> movie = Bytes("v.avi");
                            const size_t from = 35992;
                            for (size_t i = 0; i < old.size(); ++i)
                                old[i] = movie[from + i % (movie.size() - from)];
                        }
                        if (after == "its own earlier sectors") {
                            // The copy's bytes some sectors back, as many as no multiple of three:
                            // 512 bytes are no whole number of 3-byte pixels.
                            size_t back = cut / 1024;
                            if (back % 3 == 0) --back;
                            const size_t from = cut - back * 512;
                            for (size_t i = 0; i < old.size(); ++i)
                                old[i] = file[from + i % (file.size() - from)];
                        }
                        PutAt(image, 65536 + cut, old.data(), old.size());
                    }
                    image.resize((65536 + file.size() + 65536) / 4096 * 4096, 0);
                    const std::vector<Carved> files = CarveAll(image, sectorSize);
                    const Carved* carved = CarvedAt(files, 65536, sectorSize);
                    ASSERT_NE(carved, nullptr);
                    EXPECT_TRUE(carved->guessed) << carved->name << " " << carved->size;
                    // Samples are judged by 512-byte units: the one that holds the cut may stay; a
                    // movie's sound chunks read as sound up to the first unit that holds one of its
                    // chunk headers, within a sound chunk and a frame of the cut.
                    const size_t most = !oldData                                ? file.size()
                                        : after == "a movie's frames and sound" ? cut + 8192
                                                                                : cut + 512;
                    ExpectPrefix(image, 65536, *carved, file, cut, most);
                }
            }
        }
        // Whole, its last third zeros, before old data: exact, with its zeros.
        std::vector<uint8_t> quiet = file;
        std::fill(quiet.begin() + static_cast<long>(quiet.size() * 2 / 3), quiet.end(), 0);
        std::vector<uint8_t> image(65536, 0);
        PutAt(image, 65536, quiet.data(), quiet.size());
        const std::vector<uint8_t> old = OldData(65536, 71);
        PutAt(image, 65536 + quiet.size(), old.data(), old.size());
        image.resize((image.size() + 4095) / 4096 * 4096, 0);
        const std::vector<Carved> files = CarveAll(image, 512);
        const Carved* carved = CarvedAt(files, 65536, 512);
        ASSERT_NE(carved, nullptr) << name;
        EXPECT_EQ(carved->size, quiet.size()) << carved->name;
        ExpectPrefix(image, 65536, *carved, quiet, quiet.size(), quiet.size());
    }
}

// A bitmap cut short before a few rows' worth of a document's bytes (UTF-16 strings or text, unused
// directory entries, a picture's 216-colour palette), and after them flat rows up to its stated end
// (the document's free table entries, all 0xFF, or space never written): the looks along the rows
// may fall on the flat rows and on the nearly empty ones only, none of which reads as old data. The
// bitmap ends at the cut (at or before it), marked. Cut inside the first 64 KiB of a small picture,
// and further into a wider one, where the looks lie rows apart.
TEST_F(HeaderClaims, BitmapCutBeforeAFewRowsOfADocumentThenFlatRowsEndsThere)
{
    std::vector<uint8_t> palette;
    for (uint8_t red = 0; red < 6; ++red)
        for (uint8_t green = 0; green < 6; ++green)
            for (uint8_t blue = 0; blue < 6; ++blue)
                palette.insert(palette.end(),
                               {static_cast<uint8_t>(blue * 0x33), static_cast<uint8_t>(green * 0x33),
                                static_cast<uint8_t>(red * 0x33), 0});
    // Unused 128-byte directory entries: zeros but for their three links to no entry.
    std::vector<uint8_t> unused(128 * 32, 0);
    for (size_t at = 68; at < unused.size(); at += 128)
        std::fill_n(unused.begin() + static_cast<long>(at), 12, 0xFF);
    const std::vector<uint8_t> strings = OldWideText(4096, 67);
    // A presentation's text in Polish: letters beyond Latin-1 (high bytes of 1) among the others.
    std::vector<uint8_t> polish;
    for (int i = 0; i < 16; ++i)
        for (const char16_t c :
             std::u16string(u"Kliknij, aby edytować style wzorca tekstu; drugi poziom, trzeci "
                            u"poziom, piąty poziom. "))
            polish.insert(polish.end(), {static_cast<uint8_t>(c & 0xFF), static_cast<uint8_t>(c >> 8)});
    auto part = [](const std::vector<uint8_t>& bytes, size_t n) {
        return std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<long>(n));
    };
    struct Case {
        const char* what;
        const char* bitmap;
        size_t cut;
        std::vector<std::vector<uint8_t>> pieces;  // the document's bytes after the cut, in order
    };
    const std::vector<uint8_t> small = Bytes("b.bmp");
    const std::vector<uint8_t> wide = Bytes("wide.bmp");
    // The looks fall every 7 rows of the small picture (row 72 of the first case holds unused entries,
    // row 79 is flat), at rows 119 and 133 of the wider one.
    const Case cases[] = {
        {"strings, unused entries and a palette",
         "b.bmp",
         37376,
         {part(strings, 640), part(unused, 3072), palette}},
        {"strings and a palette", "b.bmp", 26101, {part(strings, 700), palette}},
        {"strings alone", "b.bmp", 37376, {part(strings, 1300)}},
        {"Polish text alone", "b.bmp", 37376, {part(polish, 1300)}},
        {"more strings and unused entries, a palette",
         "b.bmp",
         26101,
         {part(strings, 1400), part(unused, 3072), part(unused, 3072), palette}},
        {"strings, unused entries and a palette, far into a wider picture",
         "wide.bmp",
         wide.size() * 3 / 5 / 512 * 512,
         {part(strings, 640), part(unused, 3584), palette}},
    };
    for (const Case& c : cases) {
        const std::vector<uint8_t>& file = std::string(c.bitmap) == "b.bmp" ? small : wide;
        ASSERT_LT(c.cut, file.size());
        for (const uint8_t fill : {uint8_t{0xFF}, uint8_t{0x00}}) {
            for (const uint32_t sectorSize : {512u, 4096u}) {
                SCOPED_TRACE(std::string(c.bitmap) + " cut to " + std::to_string(c.cut) + ", then " + c.what +
                             ", then " + (fill ? "0xFF" : "zeros") + " at " + std::to_string(sectorSize));
                std::vector<uint8_t> after;
                for (const std::vector<uint8_t>& piece : c.pieces)
                    after.insert(after.end(), piece.begin(), piece.end());
                after.resize(file.size() - c.cut, fill);
                std::vector<uint8_t> image = OldData(65536, 73);
                PutAt(image, 65536, file.data(), c.cut);
                PutAt(image, 65536 + c.cut, after.data(), after.size());
                const std::vector<uint8_t> old = OldData(65536, 79);
                PutAt(image, 65536 + file.size(), old.data(), old.size());
                image.resize((image.size() + 4095) / 4096 * 4096, 0);
                const std::vector<Carved> files = CarveAll(image, sectorSize);
                const Carved* carved = CarvedAt(files, 65536, sectorSize);
                ASSERT_NE(carved, nullptr);
                EXPECT_TRUE(carved->guessed) << carved->name << " " << carved->size;
                ExpectPrefix(image, 65536, *carved, file, c.cut, c.cut + 512);
            }
        }
    }
    // Whole pictures whose rows turn flat all at once keep their size unmarked: a page of text
    // stored top down (its lines of black words on white read as rough as old data, white rows to its
    // end), and the small picture with white rows over its top.
    std::vector<uint8_t> margin = small;
    std::fill(margin.end() - static_cast<long>(margin.size() / 3), margin.end(), 0xFF);
    for (const std::vector<uint8_t>& whole : {TopDown(Bytes("page.bmp")), margin}) {
        SCOPED_TRACE(whole.size());
        std::vector<uint8_t> image = OldData(65536, 83);
        PutAt(image, 65536, whole.data(), whole.size());
        const std::vector<uint8_t> old = OldData(65536, 89);
        PutAt(image, 65536 + whole.size(), old.data(), old.size());
        image.resize((image.size() + 4095) / 4096 * 4096, 0);
        const std::vector<Carved> files = CarveAll(image, 512);
        const Carved* carved = CarvedAt(files, 65536, 512);
        ASSERT_NE(carved, nullptr);
        EXPECT_EQ(carved->size, whole.size()) << carved->name;
        EXPECT_FALSE(carved->guessed) << carved->name;
    }
}

// A sound has samples: a header whose chunks run to its stated end with none among them (a copy cut
// short inside its tags, whose last chunk took old bytes for its own) is marked.
TEST(CutShortCarveHeaders, SoundWithoutSamplesIsMarked)
{
    std::mt19937 random(61);
    std::vector<uint8_t> wav = {'R',  'I',  'F', 'F', 0, 0, 0,  0, 'W', 'A', 'V',  'E',  'f', 'm',
                                't',  ' ',  16,  0,   0, 0, 1,  0, 1,   0,   0x40, 0x1F, 0,   0,
                                0x80, 0x3E, 0,   0,   2, 0, 16, 0, 'L', 'I', 'S',  'T'};
    const uint32_t listBytes = 30000;
    for (int i = 0; i < 4; ++i) wav.push_back(static_cast<uint8_t>(listBytes >> (8 * i)));
    for (uint32_t i = 0; i < listBytes; ++i) wav.push_back(static_cast<uint8_t>(random()));
    const uint32_t riff = static_cast<uint32_t>(wav.size() - 8);
    for (int i = 0; i < 4; ++i) wav[4 + i] = static_cast<uint8_t>(riff >> (8 * i));
    for (const uint32_t sectorSize : {512u, 4096u}) {
        SCOPED_TRACE(sectorSize);
        std::vector<uint8_t> image(65536, 0);
        PutAt(image, 65536, wav.data(), wav.size());
        image.resize((image.size() + 65536) / 4096 * 4096, 0);
        const std::vector<Carved> files = CarveAll(image, sectorSize);
        const Carved* carved = CarvedAt(files, 65536, sectorSize);
        ASSERT_NE(carved, nullptr);
        EXPECT_TRUE(carved->guessed) << carved->name << " " << carved->size;
    }
}

// A sound cut short before bytes of another file that no samples hold: a page's text (a deleted
// page's sectors, its closing tag among them) or another sound's MP3 frames, either running past the
// sound's stated size when cut early. The sound ends where they start (by 512-byte units) and is
// marked; whole before the same bytes, it keeps its size unmarked.
TEST_F(HeaderClaims, SoundBeforeTextOrCompressedSoundEndsWhereThoseStart)
{
    const std::vector<uint8_t> wav = Bytes("w.wav");
    const std::pair<const char*, std::vector<uint8_t>> afters[] = {{"a page's text", Bytes("h.html")},
                                                                   {"MP3 frames", Bytes("tone.mp3")}};
    for (const auto& [what, after] : afters) {
        ASSERT_GT(after.size(), 40000u) << what;
        for (const size_t cut : {wav.size() * 2 / 5 + 77, wav.size() * 3 / 5 / 512 * 512, wav.size()}) {
            for (const uint32_t sectorSize : {512u, 4096u}) {
                SCOPED_TRACE(std::string(what) + " after a cut to " + std::to_string(cut) + " of " +
                             std::to_string(wav.size()) + " at " + std::to_string(sectorSize));
                std::vector<uint8_t> image(65536, 0);
                PutAt(image, 65536, wav.data(), cut);
                // From inside the other file, past its header and tag, as a deleted file's middle.
                const size_t from = 16384 + 5;
                PutAt(image, 65536 + cut, after.data() + from, after.size() - from);
                image.resize((image.size() + 65536) / 4096 * 4096, 0);
                const std::vector<Carved> files = CarveAll(image, sectorSize);
                const Carved* carved = CarvedAt(files, 65536, sectorSize);
                ASSERT_NE(carved, nullptr);
                EXPECT_EQ(carved->guessed, cut < wav.size()) << carved->name << " " << carved->size;
                ExpectPrefix(image, 65536, *carved, wav, cut, cut < wav.size() ? cut + 512 : cut);
                if (cut == wav.size()) {
                    EXPECT_EQ(carved->size, wav.size());
                }
            }
        }
    }
}

// Whole sounds that read closest to old data, before old data: quiet ones around a level above zero
// (whose samples' low bytes are printable and high bytes zero, as UTF-16 text's), tones from low to
// near half the rate, noise quiet and loud, and a sound of 8-bit samples. Each keeps its size
// unmarked.
TEST_F(HeaderClaims, QuietTonesAndNoiseKeepTheirSize)
{
    struct Sound {
        const char* what;
        const char* source;
        const char* filter;  // after the source, or ""
        const char* channels;
        const char* codec;
    };
    // Noise is drawn from a fixed seed, so that a sound that fails fails again.
    const Sound sounds[] = {
        {"440 Hz of 30 around 80", "aevalsrc=(80+30*sin(2*PI*440*t))/32768:d=1", "", "1", "pcm_s16le"},
        {"15 kHz of 45 around 80, stereo", "aevalsrc=(80+45*sin(2*PI*15000*t))/32768:d=1", "", "2",
         "pcm_s16le"},
        {"a tone turned down, raised by 0.3 %", "sine=frequency=3000:duration=1",
         "volume=0.001,dcshift=0.003", "1", "pcm_s16le"},
        {"white noise turned down, raised", "anoisesrc=color=white:amplitude=0.0014:duration=1:seed=1",
         "dcshift=0.0025", "1", "pcm_s16le"},
        // 48 kHz, samples 75 to 127: one 512-byte unit of it holds 129 samples in a row among the
        // printable bytes, which repeat 12 pairs of neighbours where chance gives 3.3.
        {"white noise turned down, raised, one unit's pairs repeating by chance",
         "anoisesrc=color=white:amplitude=0.00081:duration=3:seed=878700211", "dcshift=0.0031", "1",
         "pcm_s16le"},
        {"velvet noise turned down, raised", "anoisesrc=color=velvet:amplitude=0.001:duration=1:seed=2",
         "dcshift=0.0025", "1", "pcm_s16le"},
        {"pink noise, stereo", "anoisesrc=color=pink:amplitude=0.8:duration=1:seed=3", "", "2", "pcm_s16le"},
        {"brown noise", "anoisesrc=color=brown:amplitude=0.8:duration=1:seed=4", "", "1", "pcm_s16le"},
        {"8-bit tone", "sine=frequency=440:duration=1", "", "1", "pcm_u8"},
    };
    kvtest::TempDir dir;
    const std::string path = dir.File("s.wav");
    for (const Sound& sound : sounds) {
        SCOPED_TRACE(sound.what);
        std::vector<std::string> command = {"ffmpeg", "-y",    "-loglevel", "error",
                                            "-f",     "lavfi", "-i",        sound.source};
        if (*sound.filter) command.insert(command.end(), {"-af", sound.filter});
        command.insert(command.end(), {"-ac", sound.channels, "-c:a", sound.codec, path});
        kvtest::RunOrFail(command);
        const std::vector<uint8_t> wav = kvtest::ReadFileBytes(path);
        ASSERT_GT(wav.size(), 40000u);
        std::vector<uint8_t> image = OldData(65536, 37);
        PutAt(image, 65536, wav.data(), wav.size());
        const std::vector<uint8_t> old = OldData(8192, 43);
        PutAt(image, 65536 + wav.size(), old.data(), old.size());
        image.resize((image.size() + 65536) / 4096 * 4096, 0);
        const std::vector<Carved> files = CarveAll(image, 512);
        const Carved* carved = CarvedAt(files, 65536, 512);
        ASSERT_NE(carved, nullptr);
        EXPECT_EQ(carved->size, wav.size()) << carved->name;
        EXPECT_FALSE(carved->guessed) << carved->name;
    }
}

// A RIFF/WAVE header every 512 bytes, each claiming 1 MiB: the files listed never claim more bytes
// than the device holds, and each one that another starts inside is cut there and marked.
TEST(CutShortCarveHeaders, NestedHeadersNeverListMoreThanTheDevice)
{
    const size_t imageBytes = size_t{4} << 20;
    std::vector<uint8_t> image = OldData(imageBytes, 43);
    const uint8_t head[44] = {'R', 'I', 'F',  'F',  0xF8, 0xFF, 0x0F, 0,    'W',  'A',  'V',
                              'E', 'f', 'm',  't',  ' ',  16,   0,    0,    0,    1,    0,
                              1,   0,   0x44, 0xAC, 0,    0,    0x88, 0x58, 1,    0,    2,
                              0,   16,  0,    'd',  'a',  't',  'a',  0xD4, 0xFF, 0x0F, 0};
    for (size_t at = 0; at < imageBytes; at += 512) std::memcpy(image.data() + at, head, sizeof head);
    const std::vector<Carved> files = CarveAll(image, 512);
    uint64_t listed = 0;
    uint64_t unmarked = 0;
    for (const Carved& f : files) {
        listed += f.size;
        if (!f.guessed) unmarked += f.size;
    }
    EXPECT_GT(files.size(), 1000u);
    EXPECT_LE(listed, imageBytes);
    EXPECT_LE(unmarked, imageBytes);
    for (const Carved& f : files)
        if (f.size > 512) ADD_FAILURE() << f.name << " " << f.size;
}

}  // namespace

namespace {

// A workbook, a presentation and a Word document cut short after their tables (which the three keep
// in their first sectors), before old data or zeros: the FAT claims the sectors after the cut. Where
// the cut lies inside the stream of records, the workbook's records or the presentation's record
// tree stop; inside the summary's thumbnail, the metafile's records; where a directory sector is
// lost, the entries the directory's tree reaches there are no entries. Each is marked and holds no
// more than it claimed.
TEST_F(HeaderClaims, CompoundDocumentCutAfterItsTablesIsMarked)
{
    // Test97.xls: the workbook stream in sectors 9-19 (counted from the header's end), the mini
    // stream and directory sectors 27 and 31 after it; clam.ppt: the presentation's in 8-18, the
    // summary (its thumbnail's value 336 bytes in) in 20-62; clam.ole.doc: directory sectors 22
    // and 30, past the streams.
    const std::pair<const char*, std::vector<size_t>> cases[] = {
        {kXls, {6144, 7000 + 45, 13824}}, {kPpt, {5632, 8192 + 45, 10926, 14336 + 45}}, {kDoc, {11428}}};
    for (const auto& [path, cuts] : cases) {
        const std::vector<uint8_t> file = OfficeSample(path);
        for (const size_t cut : cuts) {
            for (const bool oldData : {false, true}) {
                SCOPED_TRACE(std::string(path) + " cut to " + std::to_string(cut) +
                             (oldData ? ", old data" : ""));
                std::vector<uint8_t> image(65536, 0);
                PutAt(image, 65536, file.data(), cut);
                if (oldData) {
                    const std::vector<uint8_t> old = OldData(file.size(), 47);
                    PutAt(image, 65536 + cut, old.data(), old.size());
                }
                image.resize((image.size() + file.size() + 65536) / 4096 * 4096, 0);
                const std::vector<Carved> files = CarveAll(image, 512);
                const Carved* carved = CarvedAt(files, 65536, 512);
                ASSERT_NE(carved, nullptr);
                EXPECT_TRUE(carved->guessed) << carved->name << " " << carved->size;
                ExpectPrefix(image, 65536, *carved, file, cut, file.size());
            }
        }
    }
}

// A Word document whose directory, FAT and other streams are intact but whose Word stream's first
// sector holds old data (another file's bytes written over it, or a copy whose stream lay past a cut
// while its tables lay before): that stream starts with no file information block. The document is
// marked and ends before that sector; untouched, each is exact (above).
TEST_F(HeaderClaims, WordStreamWithoutItsInformationBlockIsMarked)
{
    const uint8_t fib[] = {0xEC, 0xA5, 0xC1, 0x00};
    const std::pair<std::string, std::vector<uint8_t>> cases[] = {{kDoc, OfficeSample(kDoc)},
                                                                  {"c.doc", Bytes("c.doc")}};
    for (const auto& [what, bytes] : cases) {
        const std::vector<uint8_t> file(bytes.begin(),
                                        bytes.begin() + static_cast<long>(bytes.size() / 512 * 512));
        size_t stream = 512;
        while (stream < file.size() &&
               !std::equal(std::begin(fib), std::end(fib), file.begin() + static_cast<long>(stream)))
            stream += 512;
        ASSERT_LT(stream, file.size()) << what;
        for (const bool oldData : {false, true}) {
            SCOPED_TRACE(what + (oldData ? ", its Word stream's first sector old data" : ", whole"));
            std::vector<uint8_t> image(65536, 0);
            PutAt(image, 65536, file.data(), file.size());
            if (oldData) {
                const std::vector<uint8_t> old = OldData(512, 59);
                PutAt(image, 65536 + stream, old.data(), old.size());
            }
            image.resize((image.size() + 65536) / 4096 * 4096, 0);
            const std::vector<Carved> files = CarveAll(image, 512);
            const Carved* carved = CarvedAt(files, 65536, 512);
            ASSERT_NE(carved, nullptr);
            EXPECT_EQ(carved->guessed, oldData) << carved->name << " " << carved->size;
            EXPECT_EQ(carved->size, oldData ? stream : file.size()) << carved->name;
        }
    }
}

}  // namespace
