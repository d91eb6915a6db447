// The MP3 tracker's path for files that start with an ID3v2 tag: named from TPE1/TIT2 (Latin-1
// and UTF-16), ended where the ID3v1 tag closes the audio in a zero-filled sector, and handed to
// the walk when the audio stops short of its minimum size. Files are built from the ID3v2.3
// layout (checked by file(1)) and carved by the real searcher from a raw image.
#include <gtest/gtest.h>

#include "MediaCarveSupport.h"
#include "raw/mp3/MP3Analyzer.h"
#include "raw/mp3/MP3RawFileInfo.h"

namespace {

using namespace media;

// The size field of an ID3v2.3 frame is a plain big-endian number that counts the data alone,
// without the 10-byte frame header; only the size in the tag header is packed into 7-bit bytes.
void TextFrame(std::vector<uint8_t>& out, const char* id, const std::vector<uint8_t>& data)
{
    Put(out, id, 4);
    BE32(out, static_cast<uint32_t>(data.size()));
    out.push_back(0);
    out.push_back(0);
    Put(out, data.data(), data.size());
}

// The leading 0 is the encoding byte and counts as frame data, so "Night" makes a frame of 6 data
// bytes.
std::vector<uint8_t> Latin1(const std::string& text)
{
    std::vector<uint8_t> d = {0};
    Put(d, text.data(), text.size());
    return d;
}

// Encoding byte 1 announces UTF-16 with a byte order mark. FF FE means little-endian, so each unit
// goes out low byte first: U+5468 becomes 68 54.
std::vector<uint8_t> Utf16(const std::u16string& text)
{
    std::vector<uint8_t> d = {1, 0xFF, 0xFE};
    for (char16_t c : text) d.push_back(uint8_t(c)), d.push_back(uint8_t(c >> 8));
    return d;
}

std::vector<uint8_t> Tagged(const std::vector<uint8_t>& artist, const std::vector<uint8_t>& title, int frames)
{
    std::vector<uint8_t> body;
    TextFrame(body, "TPE1", artist);
    TextFrame(body, "TIT2", title);
    // This is tag padding. The tag size counts it, so the audio starts only behind these zeros.
    body.resize(body.size() + 100, 0);
    std::vector<uint8_t> out = {'I', 'D', '3', 3, 0, 0};
    const uint32_t n = static_cast<uint32_t>(body.size());
    // Seven bits go into each byte, high part first, so no size byte can look like a frame sync.
    // "Café Band" and "Night" give 20 + 16 + 100 = 136 bytes, stored as 0, 0, 1, 8.
    const uint8_t size[4] = {uint8_t((n >> 21) & 0x7F), uint8_t((n >> 14) & 0x7F), uint8_t((n >> 7) & 0x7F),
                             uint8_t(n & 0x7F)};
    Put(out, size, 4);
    Put(out, body.data(), body.size());
    for (int i = 0; i < frames; ++i) {
        // MPEG-1 Layer III at 128 kbit/s and 44.1 kHz without padding: 144 * 128000 / 44100 rounds
        // down to a frame of 417 bytes, header included.
        const uint8_t header[4] = {0xFF, 0xFB, 0x90, 0x64};
        Put(out, header, 4);
        // The values stay within 1 to 251, so the payload holds neither a zero run nor an FF that
        // could pass for a frame sync.
        for (int k = 4; k < 417; ++k) out.push_back(static_cast<uint8_t>((k * 7 + i) % 251 + 1));
    }
    // The names differ from the ID3v2 ones, so a stem taken from this tag would show. Its last 85
    // bytes are zero and still belong to the file, so cutting at the last non-zero byte would lose
    // them.
    uint8_t v1[128] = {'T', 'A', 'G'};
    std::memcpy(v1 + 3, "Old Title", 9);
    std::memcpy(v1 + 33, "Old Artist", 10);
    Put(out, v1, sizeof v1);
    return out;
}

}  // namespace

TEST(Mp3Id3Tracker, TaggedFilesAreNamedAndEndWithTheirId3v1Tag)
{
    struct Case {
        const char* what;
        std::vector<uint8_t> file;
        std::string stem;
        std::string group;
    };
    // The 40 in each stem is the number handed to FeedBlock below. The group is the artist alone,
    // after the same clean-up as in the stem.
    const Case cases[] = {
        {"latin-1", Tagged(Latin1("Caf\xE9 Band"), Latin1("Night"), 90), "Caf\xC3\xA9 Band_Night 40_",
         "Caf\xC3\xA9 Band"},
        {"utf-16 cjk", Tagged(Utf16(u"\u5468\u6770\u4F26"), Utf16(u"\u6674\u5929"), 90),
         "\xE5\x91\xA8\xE6\x9D\xB0\xE4\xBC\xA6_\xE6\x99\xB4\xE5\xA4\xA9 40_",
         "\xE5\x91\xA8\xE6\x9D\xB0\xE4\xBC\xA6"},
        {"hostile", Tagged(Latin1(".."), Latin1("a/b"), 90), "_._a_b 40_", "_."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BruteForce::MP3Analyzer analyser;
        CRawFileInfo scratch;
        ASSERT_EQ(analyser.MatchHeader(std::span<const uint8_t>(c.file.data(), 512), &scratch), 1);
        std::unique_ptr<CRawFileInfo> tracker(analyser.CreateRawFileInfo());
        tracker->analyser = &analyser;
        const std::vector<uint8_t> block = WithZeros(c.file, 20);
        ASSERT_GE(FeedBlock(*tracker, block, 40), 0);
        EXPECT_EQ(tracker->size, static_cast<int64_t>(c.file.size()));
        EXPECT_EQ(tracker->nameStem, c.stem);
        EXPECT_EQ(tracker->groupName, c.group);
        EXPECT_EQ(tracker->groupKind, kRawGroupArtists);
    }
}

TEST(Mp3Id3Tracker, ShortAudioGoesToTheWalkAndImagesCarveExactly)
{
    kvtest::TempDir dir;
    // 10 + 130 + 20 * 417 + 128 = 8,608 bytes.
    const std::vector<uint8_t> small = Tagged(Latin1("Short"), Latin1("One"), 20);  // below 20,480 bytes
    const std::vector<uint8_t> large = Tagged(Latin1("Long"), Latin1("Two"), 120);
    ASSERT_TRUE(kvtest::WriteFileBytes(dir.File("a.mp3"), large));
    EXPECT_NE(kvtest::RunOrFail({"file", "-b", dir.File("a.mp3")}).find("ID3"), std::string::npos);
    // A short file is not glued to the next one: the tracker gives up at the zero sectors.
    BruteForce::MP3Analyzer analyser;
    std::unique_ptr<CRawFileInfo> tracker(analyser.CreateRawFileInfo());
    tracker->analyser = &analyser;
    ASSERT_GE(FeedBlock(*tracker, WithZeros(small, 60), 0), 0);
    // No end was accepted, so the size is still 0 when tracking ends; the changed analyser after
    // EndTracking shows the hand-over to the walk.
    EXPECT_EQ(tracker->size, 0);
    tracker->EndTracking({}, -1);
    EXPECT_NE(tracker->analyser, static_cast<IRawFileAnalyser*>(&analyser));

    std::vector<uint8_t> image(600 * 512, 0);
    // The small file fills 17 sectors and the large one 99, so zero sectors lie between all three.
    Place(image, small, 11);
    Place(image, large, 100);
    Place(image, small, 300);
    kvtest::MemoryDevice device(image);
    Builder builder;
    Scan(device, builder, 64);
    const Added* a = builder.File("Long_Two");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->size, large.size());
    // Both small copies have the same name and length, so this holds for whichever of them the
    // lookup returns.
    const Added* b = builder.File("Short_One");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->size, small.size());
}
