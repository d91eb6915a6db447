// MP3 carving over raw images: MPEG-1 Layer III files made by a small generator of ours (checked
// by file(1)) with ID3v2 and ID3v1 tags, placed at known sectors of a raw image with dd; the deep
// scan's controller must carve them byte for byte, named artist_title and filed under the artist.
// Then a table of truncated and corrupt frame chains and lying tag sizes: no crash, no hang, no
// size past the device (the sanitizer build checks every read).
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "carver/CRAWFileNode.h"
#include "carver/CRAWSearchController.h"
#include "nodes/EngineTypes.h"
#include "nodes/IDirectoryTreeBuilder.h"
#include "raw/mp3/FileMP3Analyser.h"
#include "raw/mp3/Id3TagText.h"
#include "raw/mp3/MpegFrameHeader.h"
#include "support/MemoryDevice.h"
#include "support/TestSupport.h"
#include "vaxen/raw/MediaCarveSupport.h"

namespace {

using media::Added;
using media::Builder;
using media::Scan;

void Append(std::vector<uint8_t>& out, const void* p, size_t n)
{
    const auto* b = static_cast<const uint8_t*>(p);
    out.insert(out.end(), b, b + n);
}

void AppendBE32(std::vector<uint8_t>& out, uint32_t v)
{
    const uint8_t b[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
    Append(out, b, 4);
}

// An ID3v2.3 text frame in ISO-8859-1.
void TextFrame(std::vector<uint8_t>& out, const char* id, const std::string& text)
{
    Append(out, id, 4);
    AppendBE32(out, static_cast<uint32_t>(text.size() + 1));
    out.push_back(0);
    out.push_back(0);
    out.push_back(0);  // encoding
    Append(out, text.data(), text.size());
}

// MPEG-1 Layer III, 128 kbit/s, 44100 Hz: 417-byte frames with a little varied payload.
void Frames(std::vector<uint8_t>& out, int count)
{
    for (int i = 0; i < count; ++i) {
        const uint8_t header[4] = {0xFF, 0xFB, 0x90, 0x64};
        Append(out, header, 4);
        // The side information's first byte and bit: where the frame's main data begins, 0 bytes before
        // its header (a stream that keeps no bit reservoir, as its first frame never may).
        out.insert(out.end(), {0, 0});
        for (int k = 6; k < 417; ++k) out.push_back(static_cast<uint8_t>((k * 7 + i) % 251 + 1));
    }
}

void Id3v1(std::vector<uint8_t>& out, const std::string& title, const std::string& artist)
{
    uint8_t tag[128] = {'T', 'A', 'G'};
    std::memcpy(tag + 3, title.data(), std::min<size_t>(30, title.size()));
    std::memcpy(tag + 33, artist.data(), std::min<size_t>(30, artist.size()));
    std::memcpy(tag + 93, "2021", 4);
    Append(out, tag, sizeof tag);
}

std::vector<uint8_t> Mp3WithId3v2(const std::string& artist, const std::string& title, int frames)
{
    std::vector<uint8_t> body;
    TextFrame(body, "TPE1", artist);
    TextFrame(body, "TIT2", title);
    TextFrame(body, "TYER", "2021");
    body.resize(body.size() + 64, 0);  // padding
    std::vector<uint8_t> out = {'I', 'D', '3', 3, 0, 0};
    const uint32_t n = static_cast<uint32_t>(body.size());
    const uint8_t size[4] = {uint8_t((n >> 21) & 0x7F), uint8_t((n >> 14) & 0x7F), uint8_t((n >> 7) & 0x7F),
                             uint8_t(n & 0x7F)};
    Append(out, size, 4);
    Append(out, body.data(), body.size());
    Frames(out, frames);
    Id3v1(out, title, artist);
    return out;
}

std::vector<uint8_t> PlainMp3(const std::string& artist, const std::string& title, int frames)
{
    std::vector<uint8_t> out;
    Frames(out, frames);
    Id3v1(out, title, artist);
    return out;
}

void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<uint8_t> ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

const Added* FindFile(const Builder& b, const std::string& prefix)
{
    for (const Added& a : b.added)
        if (!a.folder && a.name.rfind(prefix, 0) == 0) return &a;
    return nullptr;
}

const Added* FindFolder(const Builder& b, const std::string& name)
{
    for (const Added& a : b.added)
        if (a.folder && a.name == name) return &a;
    return nullptr;
}

}  // namespace

TEST(Mp3FrameHeader, LengthsAndRefusals)
{
    MpegFrameHeader h;
    const uint8_t a[4] = {0xFF, 0xFB, 0x90, 0x64};
    ASSERT_TRUE(h.Parse(a));
    EXPECT_EQ(h.FrameLength(), 417);
    const uint8_t padded[4] = {0xFF, 0xFB, 0x92, 0x64};
    ASSERT_TRUE(h.Parse(padded));
    EXPECT_EQ(h.FrameLength(), 418);
    const uint8_t low[4] = {0xFF, 0xF3, 0x14, 0xC4};  // MPEG-2 Layer III, 8 kbit/s, 24000 Hz
    ASSERT_TRUE(h.Parse(low));
    EXPECT_EQ(h.FrameLength(), 24);
    const uint8_t refused[][4] = {
        {0xFF, 0xFB, 0x00, 0x64}, {0xFF, 0xFB, 0xF0, 0x64}, {0xFF, 0xFB, 0x9C, 0x64},
        {0xFF, 0xF9, 0x90, 0x64}, {0xFF, 0xEB, 0x90, 0x64}, {0xFF, 0xFB, 0x90, 0x66},
        {0xFF, 0xFD, 0x30, 0x04},  // MPEG-1 Layer II, 56 kbit/s, stereo
    };
    for (const auto& r : refused) EXPECT_FALSE(h.Parse(r)) << std::hex << int(r[1]) << " " << int(r[2]);
    const uint8_t single[4] = {0xFF, 0xFD, 0x30, 0xC4};
    EXPECT_TRUE(h.Parse(single));
}

TEST(Mp3TagText, SizesAndRepairs)
{
    uint32_t size = 0;
    const uint8_t ok[4] = {0, 0, 2, 1}, bad[4] = {0, 0, 2, 0x81};
    ASSERT_TRUE(ReadId3TagSize(ok, &size));
    EXPECT_EQ(size, 257u);
    EXPECT_FALSE(ReadId3TagSize(bad, &size));

    const uint8_t beMark[] = {1, 0xFE, 0xFF, 0, 'A', 0, 'B'};
    EXPECT_EQ(DecodeId3Text(beMark, sizeof beMark, false, nullptr), "");
    const uint8_t leMark[] = {1, 0xFF, 0xFE, 'A', 0, 'B', 0};
    EXPECT_EQ(DecodeId3Text(leMark, sizeof leMark, false, nullptr), "AB");

    char broken[40] = {'a', 'b', char(0xC3), '('};
    EXPECT_EQ(CleanUtf8Text(broken, 40), "ab_(");
    char high[40] = {char(0xFF), char(0xFE), char(0x80)};
    EXPECT_EQ(CleanUtf8Text(high, 40), "");
    // A frame size far past its bytes is cut to the string form's 255 bytes.
    std::vector<uint8_t> longText(400, 'x');
    longText[0] = 3;
    EXPECT_EQ(DecodeId3Text(longText.data(), 400, false, nullptr).size(), 255u);
}

TEST(Mp3Carving, TaggedFilesFromARawImageEqualTheirOriginals)
{
    kvtest::TempDir dir;
    const std::string tagged = dir.path() + "/tagged.mp3";
    const std::string plain = dir.path() + "/plain.mp3";
    const std::vector<uint8_t> first = Mp3WithId3v2("Nina Sky", "Move Ya Body", 40);
    const std::vector<uint8_t> second = PlainMp3("Ab:Cd", "Why? ", 35);
    WriteFile(tagged, first);
    WriteFile(plain, second);
    // The independent reader knows them as MP3.
    EXPECT_NE(kvtest::Run({"file", "-b", tagged}).output.find("ID3"), std::string::npos);
    EXPECT_NE(kvtest::Run({"file", "-b", plain}).output.find("layer III"), std::string::npos);

    const std::string image = dir.path() + "/raw.img";
    ASSERT_EQ(kvtest::Run({"dd", "if=/dev/zero", "of=" + image, "bs=512", "count=400", "status=none"}).status,
              0);
    ASSERT_EQ(
        kvtest::Run({"dd", "if=" + tagged, "of=" + image, "bs=512", "seek=37", "conv=notrunc", "status=none"})
            .status,
        0);
    ASSERT_EQ(
        kvtest::Run({"dd", "if=" + plain, "of=" + image, "bs=512", "seek=200", "conv=notrunc", "status=none"})
            .status,
        0);
    const std::vector<uint8_t> bytes = ReadFile(image);

    for (uint32_t block : {16u, 128u}) {
        kvtest::MemoryDevice device(bytes);
        Builder builder;
        Scan(device, builder, block);
        const Added* a = FindFile(builder, "Nina Sky_Move Ya Body");
        ASSERT_NE(a, nullptr) << block;
        EXPECT_EQ(a->size, first.size());
        EXPECT_TRUE(std::equal(first.begin(), first.end(), bytes.begin() + 37 * 512));
        const Added* artist = FindFolder(builder, "Nina Sky");
        ASSERT_NE(artist, nullptr);
        EXPECT_EQ(a->parent, artist->id);
        // Hostile characters from the tag never reach the name or the folder.
        const Added* b = FindFile(builder, "Ab_Cd_Why_");
        ASSERT_NE(b, nullptr) << block;
        EXPECT_EQ(b->size, second.size());
        EXPECT_NE(FindFolder(builder, "Ab_Cd"), nullptr);
        for (const Added& x : builder.added) EXPECT_EQ(x.name.find('/'), std::string::npos);
    }
}

TEST(Mp3Carving, CorruptChainsAndLyingTagsStayInsideTheDevice)
{
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        int64_t sector;
    };
    std::vector<Case> cases;
    {
        std::vector<uint8_t> p = Mp3WithId3v2("A", "B", 30);
        p[6] = p[7] = p[8] = p[9] = 0x7F;  // tag size far past the device
        cases.push_back({"tag size past the device", p, 5});
    }
    {
        std::vector<uint8_t> p = Mp3WithId3v2("A", "B", 30);
        p[14] = p[15] = p[16] = p[17] = 0xFF;  // first frame's size 4 GiB
        cases.push_back({"frame size past everything", p, 9});
    }
    {
        std::vector<uint8_t> p = PlainMp3("A", "B", 60);
        cases.push_back({"chain running off the device end", p, 100});
    }
    {
        std::vector<uint8_t> p = PlainMp3("A", "B", 21);  // under 10,240 bytes
        cases.push_back({"short chain", p, 20});
    }
    {
        std::vector<uint8_t> p = PlainMp3("A", "B", 40);
        for (size_t k = 417 * 10; k < 417 * 10 + 900; ++k) p[k] = 0x55;  // broken in the middle
        cases.push_back({"chain broken by garbage", p, 40});
    }
    {
        std::vector<uint8_t> p = Mp3WithId3v2("A", "B", 30);
        p.resize(200);  // tag then nothing
        cases.push_back({"tag only", p, 127});
    }
    for (uint32_t sectorSize : {512u, 4096u}) {
        for (const Case& c : cases) {
            std::vector<uint8_t> image(128 * 512, 0);
            const size_t at = static_cast<size_t>(c.sector) * 512;
            if (sectorSize == 4096 && at % 4096 != 0) continue;
            std::copy(c.bytes.begin(),
                      c.bytes.begin() + static_cast<long>(std::min(c.bytes.size(), image.size() - at)),
                      image.begin() + static_cast<long>(at));
            kvtest::MemoryDevice device(image, sectorSize);
            Builder builder;
            Scan(device, builder, 16);
            for (const Added& a : builder.added) {
                if (a.folder) continue;
                EXPECT_LE(a.size, image.size()) << c.name << " " << a.name;
            }
        }
    }
}

// The device walk on its own: the byte count of a Xing header, with and without an ID3v1 tag
// there, and a frame chain under 10,240 bytes, which is no file.
TEST(Mp3Walk, XingByteCountAndShortChains)
{
    auto xing = [](uint32_t byteCount, bool tag) {
        std::vector<uint8_t> p;
        Frames(p, 30);
        p[2] = 0xB0;  // 64 kbit/s keeps the chain but marks the Xing frame
        std::memcpy(&p[36], "Xing", 4);
        p[48] = uint8_t(byteCount >> 24);
        p[49] = uint8_t(byteCount >> 16);
        p[50] = uint8_t(byteCount >> 8);
        p[51] = uint8_t(byteCount);
        p.resize(byteCount);
        if (tag) Id3v1(p, "T", "Art");
        p.resize(64 * 512, 0);
        return p;
    };
    struct Case {
        std::vector<uint8_t> bytes;
        int64_t size;
        std::string stem;
    } cases[] = {
        {xing(6000, true), 6128, "Art_T"},
        {xing(6000, false), 6000, ""},
    };
    for (Case& c : cases) {
        kvtest::MemoryDevice device(c.bytes);
        FileMP3Analyser walker;
        CRawFileInfo info;
        ASSERT_TRUE(walker.FindFileEnd(&info, &device));
        EXPECT_EQ(info.size, c.size);
        EXPECT_EQ(info.nameStem, c.stem);
        EXPECT_EQ(info.typeId, 43u);
    }
    std::vector<uint8_t> shortChain;
    Frames(shortChain, 21);  // 8,757 bytes
    shortChain.resize(64 * 512, 0);
    kvtest::MemoryDevice device(shortChain);
    FileMP3Analyser walker;
    CRawFileInfo info;
    EXPECT_FALSE(walker.FindFileEnd(&info, &device));
    EXPECT_EQ(info.size, 0);
}
