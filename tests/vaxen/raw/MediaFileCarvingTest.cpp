// Audio, video, mail and database files written by the real tools (ffmpeg's muxers, sqlite3) or
// built from their published layouts (checked by file(1)), each placed at a known sector of a
// raw image between zero sectors, across the searcher's block boundaries, and carved by the real
// searcher: the carved file has the type and, where the format tells its end, the size of the
// original.
#include <gtest/gtest.h>

#include <map>

#include "MediaCarveSupport.h"
#include "support/TestSupport.h"

namespace {

using namespace media;

struct Made {
    std::string file;
    std::string ext;   // the carved file's extension
    bool exact;        // the carved size equals the original's after zero sectors
    bool tail = true;  // ... and also with old data right after its last byte
};

// One scan of an image with the file at byte 77 x 512 rounded down to a whole sector (blocks of
// 64 sectors) and the tail right after its last byte: the carved files.
std::vector<Added> CarveAlone(const std::vector<uint8_t>& file, uint32_t sectorSize = 512,
                              Tail tail = Tail::kZeros)
{
    const size_t at = 77 * 512 / sectorSize * sectorSize;
    std::vector<uint8_t> image = ImageWithTail(file, at / 512, tail, 160 * size_t{sectorSize});
    kvtest::MemoryDevice device(image, sectorSize);
    Builder builder;
    Scan(device, builder, 64);
    std::vector<Added> files;
    for (const Added& a : builder.added)
        if (!a.folder) files.push_back(a);
    return files;
}

bool EndsWith(const std::string& text, const std::string& tail)
{
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

// The files ffmpeg writes, made once for every test of this file.
class MediaFileCarving : public ::testing::Test {
protected:
    struct Fixture {
        Made made;
        std::vector<uint8_t> bytes;
    };

    static void SetUpTestSuite()
    {
        if (!kvtest::HaveTool("ffmpeg")) return;
        dir = new kvtest::TempDir();
        const std::string video = "-f lavfi -i testsrc=size=160x120:rate=10:duration=1 ";
        const std::string audio = "-f lavfi -i sine=frequency=440:duration=1 ";
        const std::string quiet = "ffmpeg -nostdin -hide_banner -loglevel error -y ";
        const std::vector<std::pair<std::string, Made>> made = {
            {video + audio + "-c:v mpeg4 -c:a aac -f mp4", {"a.mp4", ".MP4", true}},
            {audio + "-c:a aac -f ipod", {"a.m4a", ".M4A", true}},
            {video + audio + "-c:v mpeg4 -c:a aac -f mov", {"a.mov", ".MOV", true}},
            {video + "-c:v mpeg4 -f ipod", {"a.m4v", ".M4V", true}},
            {"-f lavfi -i testsrc=size=176x144:rate=10:duration=1 " + audio +
                 "-c:v h263 -c:a aac -ac 1 -ar 8000 -f 3gp",
             {"a.3gp", ".3GP", true}},
            {"-f lavfi -i sine=frequency=440:duration=2 -c:a libmp3lame -b:a 128k -id3v2_version 3 "
             "-write_id3v1 1 "
             "-metadata 'artist=\xE5\x91\xA8\xE6\x9D\xB0\xE4\xBC\xA6' -metadata "
             "'title=\xE6\x99\xB4\xE5\xA4\xA9' -f mp3",
             {"a.mp3", ".MP3", true}},
            {audio + "-c:a aac -f adts", {"a.aac", ".M4A", true}},
            {audio + "-c:a libvorbis -f ogg", {"a.ogg", ".OGG", true}},
            {audio + "-c:a pcm_s16le -f wav", {"a.wav", ".WAV", true}},
            {audio + "-c:a pcm_s16be -f aiff", {"a.aiff", ".AIFF", true}},
            {audio + "-c:a pcm_s16be -f au", {"a.au", ".AU", true}},
            {video + audio + "-c:v mpeg4 -c:a pcm_s16le -f avi", {"a.avi", ".AVI", true}},
            {video + audio + "-r 25 -c:v mpeg1video -c:a mp2 -f mpeg", {"a.mpg", ".MPG", true}},
            {video + audio + "-r 25 -c:v mpeg2video -c:a mp2 -f mpegts", {"a.ts", ".M2TS", true}},
            {video + audio + "-c:v wmv2 -c:a wmav2 -f asf", {"a.wmv", ".WMV", true}},
            {audio + "-c:a wmav2 -f asf", {"a.wma", ".WMA", true}},
            {video + audio + "-c:v flv -c:a mp3 -ar 44100 -f flv", {"a.flv", ".FLV", true}},
            {video + "-c:v flv -f swf", {"a.swf", ".SWF", true}},
            {video + audio + "-c:v mpeg4 -c:a aac -f matroska", {"a.mkv", ".MKV", true}},
            {audio + "-c:a ac3 -f rm", {"a.ra", ".RM", false}},
            {"-f lavfi -i testsrc=size=176x144:rate=10:duration=1 " + audio + "-c:v rv10 -c:a ac3 -f rm",
             {"a.rm", ".RMVB", false}},
            {video + audio + "-r 25 -c:v mpeg2video -c:a pcm_s16le -ar 48000 -f mxf",
             {"a.mxf", ".MXF", true}},
        };
        // Three encoders at a time: the machine is shared, and the test must stay short.
        std::string commands;
        for (const auto& [args, m] : made) commands += quiet + args + " '" + dir->File(m.file) + "'\n";
        ASSERT_TRUE(kvtest::WriteFileText(dir->File("commands"), commands));
        kvtest::RunOrFail({"sh", "-c", "xargs -d '\\n' -P 3 -n 1 sh -c < '" + dir->File("commands") + "'"});
        for (const auto& [args, m] : made) fixtures.push_back({m, kvtest::ReadFileBytes(dir->File(m.file))});
    }
    static void TearDownTestSuite()
    {
        delete dir;
        dir = nullptr;
        fixtures.clear();
    }
    void SetUp() override
    {
        if (fixtures.empty()) KV_TOOL_MISSING("ffmpeg is not installed");
    }

    static kvtest::TempDir* dir;
    static std::vector<Fixture> fixtures;
};

kvtest::TempDir* MediaFileCarving::dir = nullptr;
std::vector<MediaFileCarving::Fixture> MediaFileCarving::fixtures;

// One test over the fixtures (made once per process): whole files carve whole, corrupt and
// truncated copies stay inside the device.
TEST_F(MediaFileCarving, FfmpegFilesCarveWholeAndCorruptCopiesStayInside)
{
    for (const Fixture& f : fixtures) {
        const Made& m = f.made;
        const std::vector<uint8_t>& file = f.bytes;
        SCOPED_TRACE(m.file);
        ASSERT_GT(file.size(), 1000u);
        for (uint32_t sectorSize : {512u, 4096u})
            for (Tail tail : {Tail::kZeros, Tail::kRandom}) {
                SCOPED_TRACE(TailName(tail));
                if (tail == Tail::kRandom && !(m.exact && m.tail)) continue;
                const std::vector<Added> carved = CarveAlone(file, sectorSize, tail);
                const Added* hit = nullptr;
                // The largest carve of the type is the file from its start (an MXF body partition
                // inside it starts a shorter one).
                for (const Added& a : carved)
                    if (EndsWith(a.name, m.ext) && (!hit || a.size > hit->size)) hit = &a;
                EXPECT_NE(hit, nullptr) << sectorSize << " " << (carved.empty() ? "nothing" : carved[0].name);
                if (!hit) continue;
                // ffmpeg writes the CJK tag texts in UTF-16: the name and the artist's folder are UTF-8.
                if (m.file == "a.mp3") {
                    EXPECT_EQ(
                        hit->name.rfind("\xE5\x91\xA8\xE6\x9D\xB0\xE4\xBC\xA6_\xE6\x99\xB4\xE5\xA4\xA9", 0),
                        0u)
                        << hit->name;
                }
                if (m.exact) {
                    EXPECT_EQ(hit->size, file.size()) << sectorSize;
                } else {
                    EXPECT_GE(hit->size, file.size()) << sectorSize;
                }
            }
    }

    // Truncated and corrupted copies: sizes and lengths overwritten with all ones or zeros,
    // files cut short at the device's end, garbage in the middle. Nothing may crash or hang,
    // and no carved file may reach past the device (the sanitizer build checks every read of
    // the scan's window).
    for (const Fixture& f : fixtures) {
        SCOPED_TRACE(f.made.file);
        std::vector<std::vector<uint8_t>> variants;
        for (size_t at : {0u, 4u, 8u, 12u, 16u, 24u, 28u, 32u, 40u, 48u, 64u, 124u, 168u, 184u, 300u}) {
            for (uint8_t fill : {0xFFu, 0x00u}) {
                std::vector<uint8_t> v = f.bytes;
                for (size_t k = at; k < at + 4 && k < v.size(); ++k) v[k] = fill;
                variants.push_back(std::move(v));
            }
        }
        std::vector<uint8_t> garbage = f.bytes;
        for (size_t k = garbage.size() / 3; k < garbage.size() / 3 + 700 && k < garbage.size(); ++k)
            garbage[k] = static_cast<uint8_t>(k * 37);
        variants.push_back(garbage);
        for (std::vector<uint8_t>& v : variants) {
            // Cut at the device's end: the last sectors hold the file's first 60 %.
            const size_t keep = v.size() * 3 / 5 / 512 * 512 + 512;
            std::vector<uint8_t> image(keep + 40 * 512, 0);
            Place(image, v, 40);
            image.resize(keep + 40 * 512);
            kvtest::MemoryDevice device(image);
            Builder builder;
            Scan(device, builder, 16);
            for (const Added& a : builder.added)
                if (!a.folder) {
                    EXPECT_LE(a.size, image.size()) << a.name;
                }
        }
    }
}

// A QuickTime movie whose moov box holds an Exif directory (as phones write it): grouped under
// the make, named after the model, and a hostile make never becomes a folder name.
TEST(PhoneMovieCarving, MoviesAreGroupedByDevice)
{
    auto movie = [](const std::string& make, const std::string& model) {
        std::vector<uint8_t> out;
        BE32(out, 20);
        Put(out, "ftypqt  ");
        BE32(out, 0);
        Put(out, "qt  ");
        // moov with "Exif" 00 00, then a little-endian TIFF header and one directory.
        std::vector<uint8_t> tiff = {'I', 'I', 42, 0, 8, 0, 0, 0};
        const uint16_t count = 3;
        tiff.push_back(count), tiff.push_back(0);
        const uint32_t texts = 8 + 2 + 12 * count + 4;
        const std::string date = "2024:05:06 07:08:09";
        const std::vector<std::pair<uint16_t, std::string>> tags = {{271, make}, {272, model}, {306, date}};
        uint32_t at = texts;
        for (const auto& [tag, text] : tags) {
            tiff.push_back(uint8_t(tag)), tiff.push_back(uint8_t(tag >> 8));
            tiff.push_back(2), tiff.push_back(0);
            LE32(tiff, static_cast<uint32_t>(text.size() + 1));
            LE32(tiff, at);
            at += static_cast<uint32_t>(text.size() + 1);
        }
        LE32(tiff, 0);
        for (const auto& [tag, text] : tags) Put(tiff, text.c_str(), text.size() + 1);
        std::vector<uint8_t> moov;
        Put(moov, "Exif\0\0", 6);
        Put(moov, tiff.data(), tiff.size());
        BE32(out, static_cast<uint32_t>(moov.size() + 8));
        Put(out, "moov");
        Put(out, moov.data(), moov.size());
        BE32(out, 30008);
        Put(out, "mdat");
        Noise(out, 30000, 7);
        return out;
    };
    struct Case {
        std::string make, model, folder, stem;
    } cases[] = {
        {"Apple", "iPhone X", "APPLE", "IPHONE X"},
        {"..", "Pixel/7", "_.", "PIXEL_7"},
        {std::string(31, 'M'), "Cam", "CAM", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.make);
        const std::vector<uint8_t> file = movie(c.make, c.model);
        std::vector<uint8_t> image(file.size() + 200 * 512, 0);
        Place(image, file, 40);
        kvtest::MemoryDevice device(image);
        Builder builder;
        Scan(device, builder, 256);
        const Added* folder = builder.Folder(c.folder);
        ASSERT_NE(folder, nullptr);
        bool found = false;
        for (const Added& a : builder.added) {
            EXPECT_NE(a.name, "..");
            EXPECT_NE(a.name, ".");
            if (!a.folder && a.parent == folder->id) {
                found = true;
                EXPECT_EQ(a.size, file.size());
                EXPECT_TRUE(EndsWith(a.name, ".MOV")) << a.name;
                if (!c.stem.empty()) {
                    EXPECT_EQ(a.name.rfind(c.stem, 0), 0u) << a.name;
                }
            }
        }
        EXPECT_TRUE(found);
    }
}
