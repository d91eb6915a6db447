// Files made by the real tools (ImageMagick, exiftool, zip, ghostscript, ffmpeg) and a few small
// ones written from their published layouts, carved from raw images by the real searcher with
// zero sectors or random bytes right after their last byte, at 512- and 4096-byte alignment. A
// used disk holds old data after a deleted file: where a format states its end, the carved file
// ends exactly there whatever follows.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "MediaCarveSupport.h"
#include "raw/jpeg/FileJPGAnalyser.h"
#include "raw/pdf/FilePDFAnalyser.h"
#include "raw/stream/StreamAnalysers.h"
#include "raw/vector/FileSVGAnalyser.h"
#include "raw/zip/FileZIPAnalyser.h"

namespace {

using namespace media;

// Each type is carved exactly after zero sectors and after random bytes.
// clang-format off
constexpr const char* kCases[] = {
    "photo.jpg",        // EXIF first, an embedded thumbnail with its own end marker
    "tiny.jpg",         // EXIF, under one sector
    "progressive.jpg",  // several scans
    "plain.jpg",
    "plain.zip",
    "piped.zip",        // streamed: Zip64 sizes in the extra field
    "described.zip",    // sizes in data descriptors
    "text.odt",
    "report.docx",
    "doc.pdf",
    "drawing.eps",
    "sound.wav",
    "clip.avi",
    "pic.webp",
    "pic.gif",
    "pic.bmp",
    "pic.tif",
    "small.tif",        // under 8 KiB
    "song.mp3",
    "clip.mpg",
    "clip.flv",
    "page.html",
    "manual.html",      // "</HTML" and its ">" on two lines
    "shape.svg",
    "song.mid",
    "letter.rtf",
    "settings.plist",   // ends at its closing root tag
};
// clang-format on

class CarvedEnds : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        for (const char* tool : {"convert", "exiftool", "zip", "gs", "ffmpeg", "python3"})
            if (!kvtest::HaveTool(tool)) return;
        s_dir = new kvtest::TempDir();
        const kvtest::CachedRuns cached(s_dir->path());
        kvtest::RunOrFail(
            {"sh", std::string(KV_SOURCE_DIR) + "/tests/vaxen/raw/make_end_fixtures.sh", s_dir->path()});
        kvtest::RunOrFail(
            {"python3", std::string(KV_SOURCE_DIR) + "/tests/vaxen/raw/make_documents.py", s_dir->path()});
    }
    static void TearDownTestSuite()
    {
        delete s_dir;
        s_dir = nullptr;
    }
    void SetUp() override
    {
        if (!s_dir) KV_TOOL_MISSING("needs convert, exiftool, zip, gs, ffmpeg and python3");
    }
    static std::vector<uint8_t> Bytes(const std::string& name)
    {
        return kvtest::ReadFileBytes(s_dir->File(name));
    }

    static kvtest::TempDir* s_dir;
};

kvtest::TempDir* CarvedEnds::s_dir = nullptr;

// The sizes carved from an image with the file at the sector and the tail after it.
std::vector<uint64_t> CarvedSizes(const std::vector<uint8_t>& file, size_t sector, Tail tail)
{
    kvtest::MemoryDevice device(ImageWithTail(file, sector, tail), 512);
    Builder builder;
    Scan(device, builder, 64);
    std::vector<uint64_t> sizes;
    for (const Added& a : builder.added)
        if (!a.folder) sizes.push_back(a.size);
    return sizes;
}

// "" when the file, at the sector with the tail after it, is carved at its own size; else a line
// saying what was carved.
std::string NotCarvedWhole(const std::string& name, const std::vector<uint8_t>& file, size_t sector,
                           Tail tail)
{
    const std::vector<uint64_t> sizes = CarvedSizes(file, sector, tail);
    if (std::find(sizes.begin(), sizes.end(), file.size()) != sizes.end()) return "";
    std::string line = name + " (" + std::to_string(file.size()) + " bytes) after " + TailName(tail) +
                       " at sector " + std::to_string(sector) + ": carved";
    for (uint64_t s : sizes) line += " " + std::to_string(s);
    return line + "\n";
}

}  // namespace

TEST_F(CarvedEnds, EveryTypeEndsWhereItsFormatEndsWhateverFollows)
{
    std::string failures;
    for (const char* name : kCases) {
        const std::vector<uint8_t> file = Bytes(name);
        ASSERT_FALSE(file.empty()) << name;
        for (Tail tail : {Tail::kZeros, Tail::kRandom}) {
            for (size_t sector : {77u, 80u})  // 512-aligned, then 4096-aligned
                failures += NotCarvedWhole(name, file, sector, tail);
        }
    }
    EXPECT_EQ(failures, "");
}

// A file that starts further into the disk than the look-back ring is long is sized by a walk
// over the ring: the ring's sectors keep the device's numbers, so the size is not cut to the
// ring's length (nor to nothing).
TEST_F(CarvedEnds, FilesFarIntoTheDiskEndWhereTheirFormatEnds)
{
    std::string failures;
    for (const char* name : kCases) {
        const std::vector<uint8_t> file = Bytes(name);
        kvtest::MemoryDevice device(ImageWithTail(file, 3000, Tail::kRandom, 2 << 20), 512);
        Builder builder;
        Scan(device, builder, 64);  // a ring of 20 blocks of 64 sectors
        std::string sizes;
        bool exact = false;
        for (const Added& a : builder.added) {
            if (a.folder) continue;
            exact |= a.size == file.size();
            sizes += " " + std::to_string(a.size);
        }
        if (!exact)
            failures +=
                std::string(name) + " (" + std::to_string(file.size()) + " bytes): carved" + sizes + "\n";
    }
    EXPECT_EQ(failures, "");
}

// Random bytes after an MP3 may hold a frame header by chance: one that no second frame follows,
// or one of another MPEG version, layer or sampling rate, is not taken as more of the file.
// (short.mp3 is under the chain a tracker trusts alone and is ended by the walk, song.mp3 by
// the tracker.)
TEST_F(CarvedEnds, Mp3EndsBeforeAFrameHeaderThatIsNotItsOwnInTheBytesAfterIt)
{
    const uint8_t otherStream[4] = {0xFF, 0xE2, 0xCB, 0x75};  // MPEG-2.5 Layer III, met after a file
    struct Case {
        const char* name;
        size_t gap;
        bool own;  // the file's first frame header, else otherStream
    };
    const Case cases[] = {
        {"short.mp3", 3, true},
        {"short.mp3", 700, true},
        {"short.mp3", 0, false},
        {"song.mp3", 0, false},
    };
    for (const Case& c : cases) {
        const std::vector<uint8_t> file = Bytes(c.name);
        SCOPED_TRACE(std::string(c.name) + ": a header " + std::to_string(c.gap) + " bytes after it");
        ASSERT_GT(file.size(), 10u);
        ASSERT_EQ(std::string(file.begin(), file.begin() + 3), "ID3");
        const size_t tag =
            10 + ((size_t{file[6]} << 21) | (size_t{file[7]} << 14) | (size_t{file[8]} << 7) | file[9]);
        ASSERT_LT(tag + 4, file.size());
        std::vector<uint8_t> image = ImageWithTail(file, 80, Tail::kRandom);
        const uint8_t* header = c.own ? &file[tag] : otherStream;
        std::copy(header, header + 4, image.begin() + static_cast<long>(80 * 512 + file.size() + c.gap));
        kvtest::MemoryDevice device(image, 512);
        Builder builder;
        Scan(device, builder, 64);
        std::vector<uint64_t> sizes;
        for (const Added& a : builder.added)
            if (!a.folder) sizes.push_back(a.size);
        EXPECT_EQ(sizes, std::vector<uint64_t>{file.size()});
    }
}

// The byte after a Flash video's last previous-tag size may read as a tag type (audio 8, video 9,
// script 18): that "tag" has no previous-tag size after it to repeat its size, so it is not
// the file's. Tracked and walked.
TEST_F(CarvedEnds, FlvEndsBeforeATagTypeByteInTheBytesAfterIt)
{
    const std::vector<uint8_t> file = Bytes("clip.flv");
    FileFLVAnalyser walk;
    for (uint8_t type : {8, 9, 18}) {
        SCOPED_TRACE("type byte " + std::to_string(type) + " after the file");
        std::vector<uint8_t> image = ImageWithTail(file, 80, Tail::kRandom);
        image[80 * 512 + file.size()] = type;
        image[80 * 512 + file.size() + 1] = 0;  // a data size that stays inside the image
        kvtest::MemoryDevice device(image, 512);
        Builder builder;
        Scan(device, builder, 64);
        std::vector<uint64_t> sizes;
        for (const Added& a : builder.added)
            if (!a.folder) sizes.push_back(a.size);
        EXPECT_EQ(sizes, std::vector<uint64_t>{file.size()});

        kvtest::MemoryDevice alone(std::vector<uint8_t>(image.begin() + 80 * 512, image.end()), 512);
        CRawFileInfo info;
        EXPECT_TRUE(walk.FindFileEnd(&info, &alone));
        EXPECT_EQ(info.size, static_cast<int64_t>(file.size()));
    }
}

// The deferred walks over the device (a tracker pushed out of the active ones is walked) end
// at the same bytes.
TEST_F(CarvedEnds, DeviceWalksEndWhereTheFormatEndsWhateverFollows)
{
    FileJPGAnalyser jpeg;
    FileZIPAnalyser zip;
    FilePDFAnalyser pdf;
    const std::pair<const char*, IRawFileAnalyser*> cases[] = {
        {"photo.jpg", &jpeg}, {"progressive.jpg", &jpeg}, {"plain.jpg", &jpeg},  {"plain.zip", &zip},
        {"piped.zip", &zip},  {"described.zip", &zip},    {"report.docx", &zip}, {"doc.pdf", &pdf},
    };
    for (const auto& [name, analyser] : cases) {
        const std::vector<uint8_t> file = Bytes(name);
        for (Tail tail : {Tail::kZeros, Tail::kRandom}) {
            SCOPED_TRACE(std::string(name) + " after " + TailName(tail));
            kvtest::MemoryDevice device(ImageWithTail(file, 0, tail), 512);
            CRawFileInfo info;
            EXPECT_TRUE(analyser->FindFileEnd(&info, &device));
            EXPECT_EQ(info.size, static_cast<int64_t>(file.size()));
        }
    }
}

// A text walked sector by sector ends at the first sector that ends in zeros; a walk that meets the
// device's end first has not found the file's end, and says so.
TEST_F(CarvedEnds, SvgWalkThatMeetsTheDevicesEndFirstGuessesItsEnd)
{
    const std::vector<uint8_t> file = Bytes("shape.svg");
    ASSERT_FALSE(file.empty());
    FileSVGAnalyser walk;
    for (Tail tail : {Tail::kZeros, Tail::kRandom}) {
        SCOPED_TRACE(std::string("after ") + TailName(tail));
        // Old bytes up to the device's last byte: no zeros pad the image.
        const size_t after = 64 * 1024 + (4096 - file.size() % 4096) % 4096;
        kvtest::MemoryDevice device(ImageWithTail(file, 0, tail, after), 512);
        CRawFileInfo info;
        EXPECT_TRUE(walk.FindFileEnd(&info, &device));
        if (tail == Tail::kZeros) {
            EXPECT_EQ(info.size, static_cast<int64_t>(file.size()));
            EXPECT_FALSE(info.endGuessed);
        } else {
            EXPECT_TRUE(info.endGuessed);
        }
    }
}

// The deep scan reads the disk in blocks and a tracker sees the block before the one it is fed
// and the rest of its own: a TIFF's directory written after its strips (ImageMagick's layout,
// its values after it) that runs on over a block's end is walked when the next block comes.
// Each start in a block of 64 sectors puts a block's edge at another sector of the file.
TEST_F(CarvedEnds, FilesEndWhereTheirFormatEndsWhereverABlockEdgeFalls)
{
    std::string failures;
    for (const char* name : {"pic.tif", "small.tif"}) {
        const std::vector<uint8_t> file = Bytes(name);
        ASSERT_FALSE(file.empty()) << name;
        for (Tail tail : {Tail::kZeros, Tail::kRandom}) {
            for (size_t sector = 64; sector < 128; ++sector)
                failures += NotCarvedWhole(name, file, sector, tail);
        }
    }
    EXPECT_EQ(failures, "");
}
