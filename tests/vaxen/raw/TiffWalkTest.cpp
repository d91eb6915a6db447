// The deferred TIFF walk over camera files whose end lies behind a maker's own structure: the
// Sony DSLR-A100 private block, the Kodak DCS Pro SLR tag 33723 and the Panasonic embedded
// preview of tag 46 (whose Exif directory counts from inside the preview). The files are built
// from the published TIFF layout (file(1) confirms each is a TIFF) and laid on a memory device;
// the walk must reach the end each structure gives, and cut or looping forms must end cleanly
// inside the device.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "raw/tiff/FileTIFAnalyser.h"
#include "support/MemoryDevice.h"
#include "support/TestSupport.h"

namespace {

constexpr uint32_t kSector = 512;

struct Entry {
    uint16_t tag;
    uint16_t type;
    uint32_t count;
    uint32_t value;
};

// A little-endian TIFF: a header whose first directory lies at 8, then data placed at chosen offsets.
class TiffFile {
public:
    explicit TiffFile(size_t size) : bytes(size, 0)
    {
        std::memcpy(bytes.data(), "II*\0", 4);
        Put32(4, 8);
    }
    void Put16(size_t at, uint16_t v)
    {
        bytes[at] = static_cast<uint8_t>(v), bytes[at + 1] = static_cast<uint8_t>(v >> 8);
    }
    void Put32(size_t at, uint32_t v)
    {
        for (int i = 0; i < 4; ++i) bytes[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
    }
    void Text(size_t at, const std::string& text) { std::memcpy(&bytes[at], text.c_str(), text.size() + 1); }
    // A directory at the offset with these entries and link.
    void Directory(size_t at, const std::vector<Entry>& entries, uint32_t link = 0)
    {
        Put16(at, static_cast<uint16_t>(entries.size()));
        size_t p = at + 2;
        for (const Entry& e : entries) {
            Put16(p, e.tag), Put16(p + 2, e.type), Put32(p + 4, e.count), Put32(p + 8, e.value);
            p += 12;
        }
        Put32(p, link);
    }
    std::vector<uint8_t> bytes;
};

// A camera directory at 8 with maker and model texts at 400 and 440, plus the given entries.
TiffFile CameraFile(size_t size, const std::string& maker, const std::string& model, std::vector<Entry> more)
{
    TiffFile f(size);
    f.Text(400, maker);
    f.Text(440, model);
    std::vector<Entry> entries = {{256, 3, 1, 64},
                                  {271, 2, static_cast<uint32_t>(maker.size() + 1), 400},
                                  {272, 2, static_cast<uint32_t>(model.size() + 1), 440}};
    entries.insert(entries.end(), more.begin(), more.end());
    f.Directory(8, entries);
    // Fill so that no sector after the structure ends in zeros by chance.
    for (size_t i = 512; i < f.bytes.size(); ++i)
        if (f.bytes[i] == 0) f.bytes[i] = static_cast<uint8_t>(0x21 + i % 77);
    return f;
}

struct Walked {
    int64_t size;
    uint32_t typeId;
    std::string stem;
};

Walked Walk(const std::vector<uint8_t>& image)
{
    kvtest::MemoryDevice device(image, kSector);
    FileTIFAnalyser walk;
    CRawFileInfo info;
    EXPECT_EQ(walk.MatchHeader(image, &info), 1);
    EXPECT_TRUE(walk.FindFileEnd(&info, &device));
    EXPECT_LE(info.size, static_cast<int64_t>(image.size()) + 0x7CCCCCC);
    return {info.size, info.typeId, info.nameStem};
}

int64_t Sectors(uint64_t bytes)
{
    return static_cast<int64_t>((bytes + kSector - 1) / kSector * kSector);
}

// A Sony DSLR-A100 file: tag 330 names the sub-directory value, tag 50740 a private block whose
// little-endian offset (after a 16-bit length at 4) added to that value gives the end.
TiffFile SonyA100(uint32_t privateOffset, uint16_t skip = 6)
{
    TiffFile f = CameraFile(8192, "SONY", "DSLR-A100", {{330, 4, 1, 100000}, {50740, 1, 32, 600}});
    f.Put16(604, skip);
    if (604 + 2u + skip + 4 <= f.bytes.size()) f.Put32(604 + skip, privateOffset);
    return f;
}

// A Kodak DCS Pro SLR file whose tag 33723 has no size: the 32-bit length at its value says how
// far the data reaches.
TiffFile KodakPro(uint32_t length, const std::string& model = "DCS Pro SLR/n", uint16_t type = 0)
{
    TiffFile f = CameraFile(8192, "Eastman Kodak Company", model, {{33723, type, type ? 1u : 0u, 1200}});
    f.Put32(1200, length);
    return f;
}

// A Panasonic file with a preview in tag 46 at 2048: Exif TIFF header at 2048 + 12, its first
// directory (offsets counting from that header) giving a strip that ends far behind the preview.
TiffFile PanasonicPreview(uint32_t stripOffset, uint32_t stripBytes, uint32_t link = 0)
{
    TiffFile f = CameraFile(8192, "Panasonic", "DMC-GH2", {{46, 7, 1500, 2048}});
    const size_t jpeg = 2048;
    const uint8_t head[] = {0xFF, 0xD8, 0xFF, 0xE1, 0x05, 0xD0, 'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 42, 0};
    std::memcpy(&f.bytes[jpeg], head, sizeof head);
    f.Put32(jpeg + 16, 8);
    f.Directory(jpeg + 12 + 8, {{273, 4, 1, stripOffset}, {279, 4, 1, stripBytes}}, link);
    return f;
}

std::vector<uint8_t> OnDevice(const TiffFile& f, size_t deviceBytes)
{
    std::vector<uint8_t> image(deviceBytes, 0);
    std::memcpy(image.data(), f.bytes.data(), std::min(f.bytes.size(), image.size()));
    return image;
}

TEST(TiffWalk, FixturesAreTiffToFile)
{
    KV_REQUIRE_TOOL("file");
    kvtest::TempDir dir;
    for (const auto& [name, f] :
         std::vector<std::pair<std::string, TiffFile>>{{"a100.arw", SonyA100(2000000)},
                                                       {"pro.dcr", KodakPro(3000000)},
                                                       {"gh2.rw2", PanasonicPreview(1500000, 600000)}}) {
        ASSERT_TRUE(kvtest::WriteFileBytes(dir.File(name), f.bytes));
        const std::string said = kvtest::RunOrFail({"file", "-b", dir.File(name)});
        EXPECT_NE(said.find("TIFF image data, little-endian"), std::string::npos) << name << ": " << said;
    }
}

TEST(TiffWalk, MakerStructuresGiveTheEnd)
{
    constexpr size_t kDevice = 3u << 20;
    struct Case {
        const char* what;
        TiffFile file;
        int64_t size;
        uint32_t typeId;
        const char* stem;
    };
    const std::vector<Case> cases = {
        {"A100: private offset plus sub-directory value", SonyA100(2000000), Sectors(2000000 + 100000), 85,
         "SONY_DSLR-A100"},
        {"Kodak DCS Pro SLR: length at the tag's value", KodakPro(2500000), Sectors(1200 + 2500000), 97,
         "EASTMAN KODAK COMPANY_DCS Pro SLR_n"},
        {"Panasonic preview: strips of the embedded directory", PanasonicPreview(1500000, 600000),
         Sectors(2048 + 12 + 2100000), 87, "PANASONIC_DMC-GH2"},
    };
    for (const Case& c : cases) {
        const Walked w = Walk(OnDevice(c.file, kDevice));
        EXPECT_EQ(w.size, c.size) << c.what;
        EXPECT_EQ(w.typeId, c.typeId) << c.what;
        EXPECT_EQ(w.stem, c.stem) << c.what;
    }
}

// Where the maker structure does not apply, or is cut or hostile, the file keeps the extent its
// ordinary tags give (below 10240 bytes: the unknown size) and the walk stays inside the device.
TEST(TiffWalk, BrokenMakerStructuresKeepTheOrdinaryExtent)
{
    constexpr size_t kDevice = 64 * kSector;
    const int64_t unknown = Sectors(FileTIFAnalyser::kUnknownExtent);
    struct Case {
        const char* what;
        TiffFile file;
        size_t deviceBytes;
        int64_t size;
    };
    const std::vector<Case> cases = {
        {"A100 private block read past the device", SonyA100(2000000, 60000), kDevice, Sectors(100000 + 4)},
        {"Kodak tag with a size of its own", KodakPro(2500000, "DCS Pro SLR/n", 4), kDevice, unknown},
        {"Kodak tag of another model", KodakPro(2500000, "DCS 760"), kDevice, unknown},
        {"Kodak length at a value past the device", KodakPro(2500000), 2 * kSector, unknown},
        {"Panasonic preview cut before its directory offset", PanasonicPreview(1500000, 600000), 4 * kSector,
         unknown},
        {"Panasonic preview directory linking to itself", PanasonicPreview(100, 200, 8), kDevice, unknown},
    };
    for (const Case& c : cases) {
        const std::vector<uint8_t> image = OnDevice(c.file, c.deviceBytes);
        const Walked w = Walk(image);
        EXPECT_EQ(w.size, c.size) << c.what;
    }
}

}  // namespace
