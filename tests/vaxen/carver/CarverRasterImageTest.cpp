// The raster family over pictures written by ImageMagick (PNG, GIF, BMP v3 and v5, ICO, PSD),
// placed at chosen sectors of a raw image with dd and, deleted, on a FAT32 image; scan-image
// --deep carves them. Where the format gives the end the carved file equals the original (a GIF
// ends with its trailer), an uncompressed Photoshop file at the size its
// header gives (also when its pixels hold zero runs that end a sector).
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/ByteOrder.h"
#include "support/TestSupport.h"

namespace {

const std::string kScanImage = std::string(KV_BINARY_DIR) + "/tests/tools/scan-image";

class CarverRasterImageTest : public ::testing::Test {
protected:
    void SetUp() override { KV_REQUIRE_TOOL("convert"); }
    static void TearDownTestSuite() { s_dir.reset(); }

    // The pictures, made once: file -> the bytes a carve must give back.
    static const std::map<std::string, std::vector<uint8_t>>& Pictures()
    {
        static std::map<std::string, std::vector<uint8_t>> pictures;
        if (!pictures.empty()) return pictures;
        s_dir = std::make_unique<kvtest::TempDir>();
        const std::string in = s_dir->File("in.ppm");
        // The seed is a setting: it must come before the plasma it steers, or every run draws
        // a different picture (and, now and then, a Photoshop file the tracker ends early).
        kvtest::RunOrFail({"convert", "-seed", "3", "-size", "160x120", "plasma:fractal", in});
        const std::vector<std::pair<std::string, std::vector<std::string>>> made = {
            {"pic.png", {}},
            {"pic.gif", {}},
            {"pic.bmp", {"-alpha", "set"}},  // with alpha ImageMagick writes a 124-byte (v5) header
            {"BMP3:pic3.bmp", {}},
            {"pic.ico", {"-resize", "32x32"}},
            {"pic.psd", {}},
            // A dark band: uncompressed pixels with whole sectors of zeros in each channel.
            {"dark.psd", {"-fill", "black", "-draw", "rectangle 0,0 159,59"}},
        };
        for (const auto& [name, options] : made) {
            std::vector<std::string> argv{"convert", in};
            argv.insert(argv.end(), options.begin(), options.end());
            const size_t colon = name.find(':');
            argv.push_back(colon == std::string::npos
                               ? s_dir->File(name)
                               : name.substr(0, colon + 1) + s_dir->File(name.substr(colon + 1)));
            kvtest::RunOrFail(argv);
        }
        for (const char* name :
             {"pic.png", "pic.gif", "pic.bmp", "pic3.bmp", "pic.ico", "pic.psd", "dark.psd"}) {
            std::vector<uint8_t> bytes = kvtest::ReadFileBytes(s_dir->File(name));
            const std::string n = name;
            pictures[n] = bytes;
        }
        return pictures;
    }

    static std::string File(const std::string& name) { return s_dir->File(name); }

    kvtest::TempDir dir;
    static std::unique_ptr<kvtest::TempDir> s_dir;
};

std::unique_ptr<kvtest::TempDir> CarverRasterImageTest::s_dir;

TEST_F(CarverRasterImageTest, HeaderLayoutsAreTheOnesTheAnalysersCheck)
{
    const auto& pictures = Pictures();
    // BMP information-header sizes at offset 14: v5 and v3.
    EXPECT_EQ(pictures.at("pic.bmp")[14], 124);
    EXPECT_EQ(pictures.at("pic3.bmp")[14], 40);
    EXPECT_EQ(pictures.at("pic.psd")[0], '8');
    // The dark Photoshop file really has sectors past its pixel start whose last 8 bytes are
    // zero: the ones a tracker looking for the end by zeros would stop at.
    const std::vector<uint8_t>& psd = pictures.at("dark.psd");
    ASSERT_GE(psd.size(), 30u);
    const auto be32 = [&psd](uint64_t at) -> uint64_t {
        return at + 4 <= psd.size() ? LoadBE32(&psd[at]) : psd.size();
    };
    const uint64_t resourcesAt = 30 + be32(26);
    const uint64_t layerAt = resourcesAt + 4 + be32(resourcesAt);
    const uint64_t pixelsAt = layerAt + 4 + be32(layerAt);
    ASSERT_LT(pixelsAt + 2, psd.size());
    EXPECT_EQ(LoadBE16(&psd[pixelsAt]), 0) << "ImageMagick wrote compressed pixels";
    bool zeroTailed = false;
    for (size_t end = 512; end <= psd.size(); end += 512)
        if (end - 512 > pixelsAt &&
            std::all_of(psd.begin() + end - 8, psd.begin() + end, [](uint8_t b) { return b == 0; }))
            zeroTailed = true;
    EXPECT_TRUE(zeroTailed);
}

TEST_F(CarverRasterImageTest, RawImagePicturesComeBack)
{
    const auto& pictures = Pictures();
    const std::string image = dir.File("raw.img");
    ASSERT_TRUE(kvtest::MakeSparseFile(image, 16ull << 20));
    std::map<std::string, uint64_t> at;
    uint64_t sector = 101;
    for (const auto& [name, bytes] : pictures) {
        at[name] = sector;
        kvtest::RunOrFail({"dd", "if=" + File(name), "of=" + image, "bs=512",
                           "seek=" + std::to_string(sector), "conv=notrunc", "status=none"});
        sector += (kvtest::ReadFileBytes(File(name)).size() + 511) / 512 + 37;
    }
    const kvtest::CommandResult run =
        kvtest::Run({kScanImage, "--deep", image, "--recover", dir.File("out")});
    ASSERT_EQ(run.status, 0) << run.output << run.errors;
    const std::multimap<std::string, std::string> byHash = kvtest::FileNamesByHash(dir.File("out"));
    for (const auto& [name, bytes] : pictures) {
        const auto found = byHash.find(kvtest::Sha256OfBytes(bytes));
        ASSERT_NE(found, byHash.end()) << name << " not carved exactly\n" << run.output;
        if (name == "pic.png") {
            // Named from the sectors it was found in and ended at.
            const uint64_t end = at[name] + (bytes.size() - 1) / 512;
            EXPECT_EQ(found->second.rfind(std::to_string(at[name]) + "-" + std::to_string(end) + "_", 0), 0u)
                << found->second;
        }
    }
}

TEST_F(CarverRasterImageTest, DeletedPicturesOfAFat32VolumeAreCarved)
{
    KV_REQUIRE_TOOL("mkfs.vfat");
    KV_REQUIRE_TOOL("mcopy");
    const auto& pictures = Pictures();
    const std::string image = dir.File("fat.img");
    ASSERT_TRUE(kvtest::MakeFatImage(image, 40ull << 20, 32, "PICS", {"-s", "1"}));
    const std::vector<std::string> names = {"pic.png", "pic3.bmp", "pic.psd"};
    for (const std::string& name : names) ASSERT_TRUE(kvtest::MtoolsCopyIn(image, File(name), name));
    for (const std::string& name : names) ASSERT_TRUE(kvtest::MtoolsDelete(image, name));
    const kvtest::CommandResult run =
        kvtest::Run({kScanImage, "--deep", image, "--recover", dir.File("out")});
    ASSERT_EQ(run.status, 0) << run.output << run.errors;
    const std::multimap<std::string, std::string> byHash = kvtest::FileNamesByHash(dir.File("out"));
    for (const std::string& name : names)
        EXPECT_TRUE(byHash.count(kvtest::Sha256OfBytes(pictures.at(name)))) << name << "\n" << run.output;
}

// TIFF pictures from ImageMagick rewritten by tiffcp (big-endian, tiled) and a little-endian
// one given a Nikon maker and model by exiftool: the tracker ends each at the sector past its
// extent (whole sectors for plain TIFF); the Nikon one is typed NEF, named from the camera and
// grouped under its maker.
TEST_F(CarverRasterImageTest, TiffPicturesByteOrderTilesAndCameraNames)
{
    KV_REQUIRE_TOOL("tiffcp");
    KV_REQUIRE_TOOL("exiftool");
    Pictures();
    const std::string in = File("in.ppm");
    kvtest::RunOrFail({"convert", in, "-depth", "8", dir.File("ii.tif")});
    kvtest::RunOrFail({"tiffcp", "-B", dir.File("ii.tif"), dir.File("mm.tif")});
    kvtest::RunOrFail({"tiffcp", "-t", "-w", "64", "-l", "64", dir.File("ii.tif"), dir.File("tiled.tif")});
    kvtest::WriteFileBytes(dir.File("nef.tif"), kvtest::ReadFileBytes(dir.File("ii.tif")));
    kvtest::RunOrFail({"exiftool", "-q", "-overwrite_original", "-Make=NIKON CORPORATION",
                       "-Model=NIKON D750", dir.File("nef.tif")});
    ASSERT_EQ(kvtest::ReadFileBytes(dir.File("mm.tif"))[0], 'M');
    const std::string image = dir.File("raw.img");
    ASSERT_TRUE(kvtest::MakeSparseFile(image, 16ull << 20));
    std::map<std::string, uint64_t> at;
    uint64_t sector = 64;
    for (const char* name : {"ii.tif", "mm.tif", "tiled.tif", "nef.tif"}) {
        at[name] = sector;
        kvtest::RunOrFail({"dd", "if=" + dir.File(name), "of=" + image, "bs=512",
                           "seek=" + std::to_string(sector), "conv=notrunc", "status=none"});
        sector += (kvtest::ReadFileBytes(dir.File(name)).size() + 511) / 512 + 41;
    }
    const kvtest::CommandResult run =
        kvtest::Run({kScanImage, "--deep", image, "--recover", dir.File("out")});
    ASSERT_EQ(run.status, 0) << run.output << run.errors;
    const std::multimap<std::string, std::string> byHash = kvtest::FileNamesByHash(dir.File("out"));
    for (const char* name : {"ii.tif", "mm.tif", "tiled.tif", "nef.tif"}) {
        std::vector<uint8_t> bytes = kvtest::ReadFileBytes(dir.File(name));
        std::vector<uint8_t> padded = bytes;
        padded.resize((bytes.size() + 511) / 512 * 512, 0);
        const bool exact =
            byHash.count(kvtest::Sha256OfBytes(bytes)) || byHash.count(kvtest::Sha256OfBytes(padded));
        EXPECT_TRUE(exact) << name << " not carved whole\n" << run.output;
    }
    const std::string stem = "NIKON CORPORATION_NIKON D750_" + std::to_string(at["nef.tif"]) + "-";
    EXPECT_NE(run.output.find("Camera/NIKON CORPORATION/" + stem), std::string::npos) << run.output;
    EXPECT_NE(run.output.find(".NEF"), std::string::npos) << run.output;
}

// Hand-written SVG, EPS, RTF and DXF files (file(1) names each): EPS and DXF come back exactly;
// SVG ends two bytes past its last character and RTF one byte past it (the zero fill after).
TEST_F(CarverRasterImageTest, HandWrittenDrawingsAndDocuments)
{
    KV_REQUIRE_TOOL("file");
    std::string rows;
    for (int i = 0; i < 40; ++i)
        rows += "<rect x=\"" + std::to_string(i) + "\" y=\"1\" width=\"2\" height=\"3\"/>\n";
    std::string lines;
    for (int i = 0; i < 60; ++i) lines += "  0\nLINE\n  8\n0\n 10\n" + std::to_string(i) + ".5\n 20\n1.0\n";
    std::string words;
    for (int i = 0; i < 80; ++i) words += "word" + std::to_string(i) + " ";
    const std::vector<std::pair<std::string, std::string>> files = {
        {"a.svg",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\" "
         "width=\"10\" height=\"10\">\n" +
             rows + "</svg>\n"},
        {"a.eps", "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 100 100\n" + words +
                      "\nnewpath 0 0 moveto 100 100 lineto stroke\nshowpage\n%%EOF\n"},
        {"a.rtf", "{\\rtf1\\ansi\\deff0 {\\fonttbl {\\f0 Times;}}\n\\f0 " + words + "\\par\n}\n"},
        {"a.dxf", "999\nhand written\n  0\nSECTION\n  2\nENTITIES\n" + lines + "  0\nENDSEC\n  0\nEOF\n"},
    };
    const std::map<std::string, std::string> kind = {
        {"a.svg", "SVG"}, {"a.eps", "PostScript"}, {"a.rtf", "Rich Text"}, {"a.dxf", ""}};
    const std::string image = dir.File("raw.img");
    ASSERT_TRUE(kvtest::MakeSparseFile(image, 4ull << 20));
    uint64_t sector = 33;
    for (const auto& [name, content] : files) {
        kvtest::WriteFileText(dir.File(name), content);
        const std::string seen = kvtest::Run({"file", "-b", dir.File(name)}).output;
        EXPECT_NE(seen.find(kind.at(name)), std::string::npos) << name << ": " << seen;
        kvtest::RunOrFail({"dd", "if=" + dir.File(name), "of=" + image, "bs=512",
                           "seek=" + std::to_string(sector), "conv=notrunc", "status=none"});
        sector += content.size() / 512 + 20;
    }
    const kvtest::CommandResult run =
        kvtest::Run({kScanImage, "--deep", image, "--recover", dir.File("out")});
    ASSERT_EQ(run.status, 0) << run.output << run.errors;
    const std::multimap<std::string, std::string> byHash = kvtest::FileNamesByHash(dir.File("out"));
    for (const auto& [name, content] : files) {
        std::vector<uint8_t> expect(content.begin(), content.end());
        EXPECT_TRUE(byHash.count(kvtest::Sha256OfBytes(expect))) << name << "\n" << run.output;
    }
}

// TrueType fonts of fonts-dejavu-core: the table directory sizes each exactly.
TEST_F(CarverRasterImageTest, DejaVuFontsComeBackExactly)
{
    const std::vector<std::string> fonts = {"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
                                            "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf"};
    for (const std::string& font : fonts)
        if (access(font.c_str(), R_OK) != 0) KV_TOOL_MISSING("fonts-dejavu-core not installed");
    const std::string image = dir.File("raw.img");
    ASSERT_TRUE(kvtest::MakeSparseFile(image, 4ull << 20));
    uint64_t sector = 7;
    for (const std::string& font : fonts) {
        kvtest::RunOrFail({"dd", "if=" + font, "of=" + image, "bs=512", "seek=" + std::to_string(sector),
                           "conv=notrunc", "status=none"});
        sector += kvtest::ReadFileBytes(font).size() / 512 + 9;
    }
    const kvtest::CommandResult run =
        kvtest::Run({kScanImage, "--deep", image, "--recover", dir.File("out")});
    ASSERT_EQ(run.status, 0) << run.output << run.errors;
    const std::multimap<std::string, std::string> byHash = kvtest::FileNamesByHash(dir.File("out"));
    for (const std::string& font : fonts)
        EXPECT_TRUE(byHash.count(kvtest::Sha256OfFile(font))) << font << "\n" << run.output;
}

// A FUJIFILM RAF built around an exiftool-tagged preview: the header hands over at once and the
// walk types it RAF, names it from the preview's camera and sizes it from the header's extents.
TEST_F(CarverRasterImageTest, RafNamedFromItsPreview)
{
    KV_REQUIRE_TOOL("exiftool");
    Pictures();
    kvtest::RunOrFail({"convert", File("in.ppm"), "-quality", "80", dir.File("p.jpg")});
    kvtest::RunOrFail(
        {"exiftool", "-q", "-overwrite_original", "-Make=FUJIFILM", "-Model=X-T3", dir.File("p.jpg")});
    std::vector<uint8_t> preview = kvtest::ReadFileBytes(dir.File("p.jpg"));
    // exiftool leaves the JFIF segment first; the walk reads the Exif segment at the preview's start.
    if (preview[3] == 0xE0)
        preview.erase(preview.begin() + 2, preview.begin() + 4 + ((preview[4] << 8) | preview[5]));
    ASSERT_EQ(preview[3], 0xE1);
    std::vector<uint8_t> raf(1024, 0);
    std::memcpy(raf.data(), "FUJIFILMCCD-RAW 0201FF383501", 28);
    auto be32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            raf[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (24 - 8 * i));
    };
    be32(84, 1024);
    be32(88, static_cast<uint32_t>(preview.size()));
    // A TIFF structure at 160: one directory (width) at 168.
    const uint8_t tiff[] = {'I', 'I', 42, 0, 8, 0,    0, 0, 1, 0, 0, 1, 3,
                            0,   1,   0,  0, 0, 0x40, 0, 0, 0, 0, 0, 0, 0};
    std::memcpy(&raf[160], tiff, sizeof tiff);
    for (size_t i = 200; i < 1024; ++i) raf[i] = static_cast<uint8_t>(0x21 + i % 90);
    raf.insert(raf.end(), preview.begin(), preview.end());
    kvtest::WriteFileBytes(dir.File("x.raf"), raf);
    const std::string image = dir.File("raw.img");
    ASSERT_TRUE(kvtest::MakeSparseFile(image, 4ull << 20));
    kvtest::RunOrFail(
        {"dd", "if=" + dir.File("x.raf"), "of=" + image, "bs=512", "seek=50", "conv=notrunc", "status=none"});
    const kvtest::CommandResult run =
        kvtest::Run({kScanImage, "--deep", image, "--recover", dir.File("out")});
    ASSERT_EQ(run.status, 0) << run.output << run.errors;
    const std::multimap<std::string, std::string> byHash = kvtest::FileNamesByHash(dir.File("out"));
    const auto found = byHash.find(kvtest::Sha256OfBytes(raf));
    ASSERT_NE(found, byHash.end()) << run.output;
    EXPECT_EQ(found->second.rfind("FUJIFILM_X-T3", 0), 0u) << found->second;
    EXPECT_NE(found->second.find(".RAF"), std::string::npos) << found->second;
    EXPECT_NE(run.output.find("Camera/FUJIFILM/"), std::string::npos) << run.output;
}

}  // namespace
