// Palette bitmaps (1, 4 and 8 bits, plain and packed in runs: ImageMagick's pictures and icons, icon
// files of 4 and 32 bits, a ghostscript page) carved by the real searcher from raw images: whole ones keep
// their stated size unmarked, among old data, a program's bytes and before zeros (a page's white rows are
// zero bytes); cut ones before other data are marked and end at the cut.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "CarveImage.h"
#include "base/ByteOrder.h"
#include "support/TestSupport.h"

namespace {

using carving::CarvedFile;

void PutAt(std::vector<uint8_t>& image, size_t at, const uint8_t* bytes, size_t n)
{
    if (image.size() < at + n) image.resize(at + n, 0);
    std::memcpy(image.data() + at, bytes, n);
}

const CarvedFile* CarvedAt(const std::vector<CarvedFile>& files, size_t at, uint32_t sectorSize)
{
    for (const CarvedFile& f : files)
        if (f.firstSector == static_cast<int64_t>(at / sectorSize)) return &f;
    return nullptr;
}

// What the carver makes of file's first cut bytes at 64 KiB into old data (seeded), old after them.
std::optional<CarvedFile> CarvedCutBefore(const std::vector<uint8_t>& file, size_t cut,
                                          const std::vector<uint8_t>& old, uint32_t seed)
{
    std::vector<uint8_t> image = carving::OldData(65536, seed);
    PutAt(image, 65536, file.data(), cut);
    PutAt(image, 65536 + cut, old.data(), old.size());
    image.resize((image.size() + 4095) / 4096 * 4096, 0);
    const std::vector<CarvedFile> files = carving::CarveImage(image, 512, 64);
    const CarvedFile* carved = CarvedAt(files, 65536, 512);
    return carved ? std::optional<CarvedFile>(*carved) : std::nullopt;
}

// What the carver makes of the first n bytes of `bytes` at 64 KiB into old data (seeded), zeros after
// them up to `span` bytes from where they start (space never written).
std::optional<CarvedFile> CarvedBeforeZeros(const std::vector<uint8_t>& bytes, size_t n, uint32_t seed,
                                            size_t span = 131072)
{
    std::vector<uint8_t> image = carving::OldData(65536, seed);
    PutAt(image, 65536, bytes.data(), n);
    image.resize(65536 + span, 0);
    const std::vector<CarvedFile> files = carving::CarveImage(image, 512, 64);
    const CarvedFile* carved = CarvedAt(files, 65536, 512);
    return carved ? std::optional<CarvedFile>(*carved) : std::nullopt;
}

// Words in Cyrillic, UTF-8, as a text file left on the disk holds them.
std::vector<uint8_t> OldCyrillicText(size_t bytes)
{
    std::string text;
    while (text.size() < bytes + 16)
        text += "Привет, это старый текст о файлах на диске; здесь слова, числа 1234 и строки.\n";
    return std::vector<uint8_t>(text.begin() + 7, text.begin() + 7 + static_cast<long>(bytes));
}

// A program's bytes (an executable of this machine's: its headers and tables from its second sector
// on, or its code from the middle), repeated to the length asked for.
std::vector<uint8_t> OldProgramBytes(size_t bytes, bool code)
{
    const std::vector<uint8_t> program = kvtest::ReadFileBytes("/usr/bin/ls");
    std::vector<uint8_t> v;
    if (program.size() < 8192) return v;
    const size_t from = code ? program.size() / 2 / 512 * 512 : 512;
    while (v.size() < bytes) {
        const size_t n = std::min(bytes - v.size(), program.size() - from);
        v.insert(v.end(), program.begin() + static_cast<long>(from),
                 program.begin() + static_cast<long>(from + n));
    }
    return v;
}

// A quiet sound's 16-bit samples (a voice between words): small values either side of zero, their
// high bytes 0x00 and 0xFF, which read as a 32-bit pixel's alpha of a wholly transparent or opaque
// pixel.
std::vector<uint8_t> QuietSamples(size_t bytes)
{
    std::vector<uint8_t> v;
    uint32_t noise = 5;
    for (size_t k = 0; v.size() < bytes; ++k) {
        noise = noise * 1103515245u + 12345u;
        const int sample = static_cast<int>(180 * std::sin(static_cast<double>(k) / 6.0)) +
                           static_cast<int>((noise >> 16) % 64) - 32;
        v.push_back(static_cast<uint8_t>(sample & 0xFF));
        v.push_back(static_cast<uint8_t>((sample >> 8) & 0xFF));
    }
    v.resize(bytes);
    return v;
}

// A sound's 8-bit samples (unsigned: a tone and a little noise about 0x80).
std::vector<uint8_t> EightBitSamples(size_t bytes)
{
    std::vector<uint8_t> v;
    uint32_t noise = 7;
    for (size_t k = 0; v.size() < bytes; ++k) {
        noise = noise * 1103515245u + 12345u;
        v.push_back(static_cast<uint8_t>(128 + static_cast<int>(24 * std::sin(static_cast<double>(k) / 7.0)) +
                                         static_cast<int>((noise >> 16) % 9) - 4));
    }
    return v;
}

// What follows a picture on the disk, by name.
std::vector<uint8_t> After(const std::string& after, size_t bytes, uint32_t seed)
{
    if (after == "zeros") return std::vector<uint8_t>(bytes, 0);
    if (after == "old data") return carving::OldData(bytes, seed);
    if (after == "a program's tables") return OldProgramBytes(bytes, false);
    if (after == "a program's code") return OldProgramBytes(bytes, true);
    if (after == "a quiet sound") return QuietSamples(bytes);
    if (after == "8-bit samples") return EightBitSamples(bytes);
    return OldCyrillicText(bytes);
}

// Bytes from hex digits (whitespace between pairs allowed).
std::vector<uint8_t> FromHex(const std::string& hex)
{
    std::vector<uint8_t> v;
    std::string digits;
    for (const char c : hex)
        if (c != ' ') digits.push_back(c);
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        v.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return v;
}

// A palette bitmap as ImageMagick writes it (a 40-byte header, the palette's entries blue, green,
// red and a zero byte), stored bottom up: `colours` 3 bytes an entry (the rest of `entries` black),
// `rows` in file order, each padded to 4 bytes.
std::vector<uint8_t> PaletteBitmap(uint32_t bits, uint32_t width, const std::vector<std::string>& rows,
                                   const std::string& colours, uint32_t entries)
{
    const uint32_t stride = (width * bits + 31) / 32 * 4;
    const auto height = static_cast<uint32_t>(rows.size());
    const uint32_t pixels = 14 + 40 + entries * 4;
    std::vector<uint8_t> v(pixels + stride * height, 0);
    auto put32 = [&](size_t at, uint32_t value) {
        for (int k = 0; k < 4; ++k) v[at + k] = static_cast<uint8_t>(value >> (8 * k));
    };
    v[0] = 'B';
    v[1] = 'M';
    put32(2, static_cast<uint32_t>(v.size()));
    put32(10, pixels);
    put32(14, 40);
    put32(18, width);
    put32(22, height);
    v[26] = 1;
    v[28] = static_cast<uint8_t>(bits);
    put32(34, stride * height);
    put32(46, entries);
    put32(50, entries);
    const std::vector<uint8_t> table = FromHex(colours);
    for (size_t e = 0; e < table.size() / 3 && e < entries; ++e)
        std::copy_n(&table[e * 3], 3, &v[54 + e * 4]);
    for (size_t r = 0; r < rows.size(); ++r) {
        const std::vector<uint8_t> row = FromHex(rows[r]);
        std::copy_n(row.data(), std::min<size_t>(row.size(), stride), &v[pixels + r * stride]);
    }
    return v;
}

// The same picture as a one-picture icon file: its header's height doubled, an AND mask of zeros.
std::vector<uint8_t> IconOf(const std::vector<uint8_t>& bitmap)
{
    const uint32_t width = LoadLE32(&bitmap[18]);
    const uint32_t height = LoadLE32(&bitmap[22]);
    const uint32_t mask = (width + 31) / 32 * 4 * height;
    std::vector<uint8_t> v = {
        0, 0, 1, 0, 1,          0, static_cast<uint8_t>(width), static_cast<uint8_t>(height),
        0, 0, 1, 0, bitmap[28], 0};
    const uint32_t image = static_cast<uint32_t>(bitmap.size() - 14) + mask;
    for (int k = 0; k < 4; ++k) v.push_back(static_cast<uint8_t>(image >> (8 * k)));
    for (const uint8_t b : {22, 0, 0, 0}) v.push_back(b);
    v.insert(v.end(), bitmap.begin() + 14, bitmap.end());
    const uint32_t doubled = height * 2;
    for (int k = 0; k < 4; ++k) v[22 + 8 + k] = static_cast<uint8_t>(doubled >> (8 * k));
    v.insert(v.end(), mask, 0);
    return v;
}

class CutPicture : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!kvtest::HaveTool("convert") || !kvtest::HaveTool("gs")) return;
        s_dir = new kvtest::TempDir();
        const kvtest::CachedRuns cached(s_dir->path());
        auto made = [](const char* name) { return s_dir->File(name); };
        // A letter page by ghostscript's bmpmono at 100 dpi: its words low on the page, so that the
        // white rows above them (zero bytes: white is its first colour) are most of the file.
        kvtest::WriteFileText(made("page.ps"),
                              "%!PS\n/Helvetica findfont 11 scalefont setfont\n1 1 18 { /i exch def 72 i 13 "
                              "mul 40 add moveto (Line ) show i 10 string cvs show ( of a page whose words "
                              "lie low on it, as a letter's last lines.) show } for\nshowpage\n");
        kvtest::RunOrFail({"gs", "-q", "-dNOPAUSE", "-dBATCH", "-dSAFER", "-sDEVICE=bmpmono", "-r100",
                           "-sPAPERSIZE=letter", "-o", made("page.bmp"), made("page.ps")});
        // A photo-like picture at 1, 4 and 8 bits (dithered at 1 and 8), and icons under 64 rows (the
        // last of 630 bytes, and that one as an icon file too).
        kvtest::RunOrFail({"convert", "-size", "240x180", "-seed", "3", "plasma:fractal", made("p.ppm")});
        const std::vector<std::vector<std::string>> pictures = {
            {"-monochrome", "m1.bmp"},
            {"-dither", "None", "-colors", "16", "c4.bmp"},
            {"-colors", "256", "c8.bmp"},
            {"-resize", "48x48!", "-dither", "None", "-type", "palette", "-colors", "200", "i8.bmp"},
            {"-resize", "60x40!", "-dither", "None", "-type", "palette", "-colors", "16", "i4.bmp"},
            {"-resize", "32x32!", "-type", "palette", "-colors", "16", "i32.bmp"}};
        for (const std::vector<std::string>& options : pictures) {
            std::vector<std::string> argv = {"convert", made("p.ppm")};
            argv.insert(argv.end(), options.begin(), options.end() - 1);
            argv.insert(argv.end(), {"-compress", "none", "BMP3:" + made(options.back().c_str())});
            kvtest::RunOrFail(argv);
        }
        kvtest::RunOrFail({"convert", made("i32.bmp"), made("i32.ico")});
        // A larger photo-like picture dithered to 1 bit at ImageMagick's default header (400x300).
        kvtest::RunOrFail({"convert", "-size", "800x600", "-seed", "2", "plasma:fractal", "-resize", "50%",
                           "-monochrome", made("photo1.bmp")});
        // Icons of 32 bits: the picture opaque (its mask all zero), and a disc on a transparent ground
        // (its alpha's edges blended, its mask set where the ground is); and one of 4 bits.
        kvtest::RunOrFail({"convert", made("p.ppm"), "-resize", "32x32", made("t32.ico")});
        kvtest::RunOrFail({"convert", "-size", "32x32", "xc:none", "-fill", "red", "-draw",
                           "circle 16,16 16,3", made("a32.ico")});
        kvtest::RunOrFail({"convert", made("p.ppm"), "-resize", "48x48", "-colors", "16", made("i48.ico")});
        // The 8-bit picture packed in runs (ImageMagick's run-length form).
        kvtest::RunOrFail({"convert", made("p.ppm"), "-colors", "200", "-type", "palette", "-compress", "RLE",
                           "BMP3:" + made("r8.bmp")});
        // The 1- and 8-bit pictures as ImageMagick writes them by default: a 108-byte header.
        for (const char* bits : {"1", "8"}) {
            const std::string name = std::string("v4-") + bits + ".bmp";
            kvtest::RunOrFail({"convert", made(bits[0] == '1' ? "m1.bmp" : "c8.bmp"), "-intent", "Undefined",
                               "-compress", "none", "BMP:" + made(name.c_str())});
        }
        // Pictures in JPEG, one progressive (its coefficients sent over several scans), one not.
        kvtest::RunOrFail(
            {"convert", made("p.ppm"), "-interlace", "JPEG", "-quality", "92", made("prog.jpg")});
        kvtest::RunOrFail({"convert", "-size", "320x240", "-seed", "8", "plasma:fractal", "-quality", "90",
                           made("other.jpg")});
    }
    static void TearDownTestSuite()
    {
        delete s_dir;
        s_dir = nullptr;
    }
    void SetUp() override
    {
        if (!s_dir) KV_TOOL_MISSING("needs ImageMagick's convert and ghostscript");
    }
    static std::vector<uint8_t> Bytes(const std::string& name)
    {
        return kvtest::ReadFileBytes(s_dir->File(name));
    }

    static inline kvtest::TempDir* s_dir = nullptr;
};

// Whole, after old data and before zeros (never-written space), old data or text: each keeps its
// stated size unmarked. The page before zeros came back cut to its words, marked. (The last: the
// 8-bit picture with its palette's fourth bytes filled with 0xFF, as some writers fill them.)
TEST_F(CutPicture, WholePalettePicturesKeepTheirStatedSize)
{
    std::vector<uint8_t> filled = Bytes("c8.bmp");
    for (size_t at = 54 + 3; at < 54 + 1024; at += 4) filled[at] = 0xFF;
    kvtest::WriteFileBytes(s_dir->File("filled.bmp"), filled);
    // Masks as other writers leave them: a 4-bit icon's left third transparent, black under its mask
    // (its first colour made black); the disc's mask set where its alpha is under half, or left clear.
    std::vector<uint8_t> masked = Bytes("i48.ico");
    const size_t entries = LoadLE32(&masked[22 + 32]) ? LoadLE32(&masked[22 + 32]) : 16;
    const size_t xor4 = 22 + 40 + entries * 4;
    std::fill_n(masked.begin() + 22 + 40, 3, uint8_t{0});
    for (size_t r = 0; r < 36; ++r) {
        std::fill_n(masked.begin() + static_cast<long>(xor4 + r * 24), 8, uint8_t{0});
        std::fill_n(masked.begin() + static_cast<long>(xor4 + 36 * 24 + r * 8), 2, uint8_t{0xFF});
    }
    kvtest::WriteFileBytes(s_dir->File("masked.ico"), masked);
    std::vector<uint8_t> halfMask = Bytes("a32.ico");
    std::vector<uint8_t> noMask = halfMask;
    for (size_t r = 0; r < 32; ++r)
        for (size_t x = 0; x < 32; ++x) {
            const size_t bit = 22 + 40 + 32 * 32 * 4 + r * 4 + x / 8;
            if (halfMask[22 + 40 + (r * 32 + x) * 4 + 3] < 0x80) halfMask[bit] |= 0x80 >> (x % 8);
            noMask[bit] = 0;
        }
    kvtest::WriteFileBytes(s_dir->File("half-mask.ico"), halfMask);
    kvtest::WriteFileBytes(s_dir->File("no-mask.ico"), noMask);
    // A 24-pixel icon of this machine's (a network symbol) as ImageMagick makes it 8-bit: its outline,
    // highlights and shades on a grey ground, far apart in its palette; as a bitmap and an icon.
    const std::vector<uint8_t> framed = PaletteBitmap(
        8, 24, {"cececececececececececececececececececececececece",
                "cececececececececececececececac9c9c9c9c9c9c9cace",
                "cb1405050505050505050505050506080b09090b0b083ace",
                "ce13b6c0bfc0c0c0c0c0c0c0bfb4197b888585807d750fce",
                "ce3c7c877a7c7c7c7a979c967a7a1e8d07077407077c1ece",
                "cec86d6a7467796d7467676b746d258f07070707078523ce",
                "cecececece08bcb6bcbcbcbf158d27978707070774872ace",
                "cecececece3c7879949474799dbf359707070707078937ce",
                "cec418151010100f0f0e0e0d0d0b3f990707890707893fce",
                "ce1c91a4abaeb1b6b7b9b7b4b0ad71949b9b98948e8571ce",
                "ce1da200000000000000000101001b716e716e6e71713bce",
                "ce21a401555b5d5c665e5b564f4800a219783dcecececece",
                "ce21a800494e574f4e595753514b00a41d0d0d0d0b06c4ce",
                "ce27ab0041434d4d40476362605400a11fb4b0ada99811ce",
                "ce27ab004744516445416169656500a12100010001a41cce",
                "ce2bad0001010103020201040404049e2356504800a41cce",
                "ce389eb6bbbfc2c3c0bfbbb4afa9a4912553514b01a21cce",
                "cec7393636333333332f302b2b2b2b2e5f63605401a21fce",
                "cecececececece27ac0145444c64454161696865019e21ce",
                "cecececececece2bad0102010101020202040404019e23ce",
                "cecececececece389eb6bbbfc2c3c1bfbbb2aea9a49426ce",
                "cececececececec7393636333630332b302a302a2b26c7ce",
                "cececececececececececececececececececececececece",
                "cececececececececececececececececececececececece"},
        "5a2c095a2d0a5b2d0a5b2e0c5c2f0d494d4b4f5553535755565a58565a58575b59575c5a595d5b585c5a595d5b5a5e5c"
        "5b5f5d5b5f5d5b5f5d5c605e4e52505c605e5d615f5d625f6065635f6361626664705d4a626664636765636866656967"
        "666a68676c6a686d6b6a6e6c6a6f6d6b706e6e74726e7371747876707370707573717674727774727775767672737875"
        "737876747976747977757a77757a78767b78767b79777b79767b79797e7c5155539195947a7f7b9da5a17f827e7d8280"
        "914b15934d1894501c95511e9754219856239856249957269f58239d59269f5b289d5c2a9f60319f6233a25e2aa25f2c"
        "a4602ba16231a06436a56838a4693da96733ab6732a96b3ca96c3dab6e3fad6b38af6b39b16f3bb16f3cb3713f93735a"
        "a66d42a76e42a76f45a87146ab744bae7b54b4744180827fb2805ab4835e818581828683868b89868b89848a88858a88"
        "868b89868b89989d9a999f9c9ba19e9da19f9ca2a09ca3a09ea5a3a0a6a4a3a9a5a4a9a7a8aeaaa6aaa9a6aba8a6aba9"
        "a9adaba9afaba9aeaca9afacaaaeadaaafadaab0adabb0aeacb1aeacb3b0adb2b0aeb3b1acb4b0afb4b2b2b8b5b4b9b6"
        "b5bab8b6bbb9b6bcb8b6bdbab7bdbab7bdbbb8bdbbbbc2bdbcc1bfbec3c1c0c5c3c1c5c3c0c6c2c7cccac9cdcbc8cecb"
        "cacfcdccd1cecdd1cfcdd2d0ced2d0ced3d1cfd4d2d0d4d2d3d7d5d4d9d7d5d9d8d6dad8d8dcdadadedcdbdedddbdfdd"
        "dfe2e1e0e3e2e2e5e3e2e5e4e3e5e4e3e6e5e4e6e5e6e9e8e7e9e8e7eae9e9ecebebedececeeeef0f2f1f2f2f2f2f3f2"
        "f5f7f6f7f8f8f9f9f9fefefe59615e6166637477777c817e858b85000000000000555555666666808080",
        256);
    kvtest::WriteFileBytes(s_dir->File("framed.bmp"), framed);
    kvtest::WriteFileBytes(s_dir->File("framed.ico"), IconOf(framed));
    // A 24-pixel 1-bit icon drawn on white (a battery): each row holds both colours, its top rows a
    // two-dot stub, then white.
    kvtest::WriteFileBytes(
        s_dir->File("drawn.bmp"),
        PaletteBitmap(1, 24, {"000000", "007e00", "01ff80", "03a1c0", "018980", "00a300", "00e500", "008b00",
                              "009500", "00a300", "008500", "00a100", "008d00", "00a100", "00a500", "008900",
                              "008d00", "008100", "008100", "009100", "008100", "00c700", "001800", "000000"},
                      "ffffff000000", 2));
    for (const char* name :
         {"page.bmp",   "m1.bmp",     "c4.bmp",     "c8.bmp",     "i8.bmp",        "i4.bmp",
          "i32.bmp",    "i32.ico",    "filled.bmp", "v4-1.bmp",   "v4-8.bmp",      "r8.bmp",
          "t32.ico",    "a32.ico",    "i48.ico",    "masked.ico", "half-mask.ico", "no-mask.ico",
          "framed.bmp", "framed.ico", "drawn.bmp",  "photo1.bmp"}) {
        const std::vector<uint8_t> file = Bytes(name);
        for (const char* after :
             {"zeros", "old data", "Cyrillic text", "a program's tables", "a program's code"}) {
            for (const uint32_t sectorSize : {512u, 4096u}) {
                SCOPED_TRACE(std::string(name) + " before " + after + " at " + std::to_string(sectorSize));
                std::vector<uint8_t> image = carving::OldData(65536, 11);
                PutAt(image, 65536, file.data(), file.size());
                const std::vector<uint8_t> old = After(after, 65536, 13);
                PutAt(image, 65536 + file.size(), old.data(), old.size());
                image.resize((image.size() + 4095) / 4096 * 4096, 0);
                const std::vector<CarvedFile> files = carving::CarveImage(image, sectorSize, 64);
                const CarvedFile* carved = CarvedAt(files, 65536, sectorSize);
                ASSERT_NE(carved, nullptr);
                EXPECT_EQ(carved->size, file.size()) << carved->name;
                EXPECT_FALSE(carved->guessed) << carved->name;
            }
        }
    }
}

// Cut at a 512- or 4096-byte boundary (inside the palette, the first rows, the middle or the last
// rows; a 630-byte icon after its first sector) and followed by old data, UTF-8 text, at 4 and 8
// bits a program's code, at 1 bit a sound's 16- or 8-bit samples or an 8-bit picture's runs: marked, and what
// is carved is the original's start, ending at the cut or a sector before it.
TEST_F(CutPicture, CutPalettePicturesBeforeOtherDataAreMarked)
{
    const std::string m1 = "m1.bmp";
    const std::string m1v4 = "v4-1.bmp";
    const std::string page = "page.bmp";
    const std::string t32 = "t32.ico";
    const std::string a32 = "a32.ico";
    const std::vector<uint8_t> runs = Bytes("r8.bmp");  // its pairs of a count and an index
    for (const char* name : {"m1.bmp", "c4.bmp", "c8.bmp", "i8.bmp", "i4.bmp", "i32.bmp", "i32.ico",
                             "page.bmp", "v4-1.bmp", "v4-8.bmp", "r8.bmp", "t32.ico", "a32.ico"}) {
        const std::vector<uint8_t> file = Bytes(name);
        for (const size_t align : {size_t{512}, size_t{4096}}) {
            for (const double at : {0.3, 0.6, 0.85}) {
                const size_t cut = static_cast<size_t>(static_cast<double>(file.size()) * at) / align * align;
                if (cut == 0) continue;
                for (const char* after : {"old data", "Cyrillic text", "a program's code", "a quiet sound",
                                          "8-bit samples", "a run-length picture"}) {
                    const std::string kind = after;
                    if (kind == "a program's code" &&
                        (name == m1 || name == m1v4 || name == page || name == t32 || name == a32))
                        continue;
                    // Sounds and a picture packed in runs, after the dithered 1-bit pictures only.
                    const bool oneBit = name == m1 || name == m1v4;
                    if (!oneBit && (kind == "a quiet sound" || kind == "8-bit samples" ||
                                    kind == "a run-length picture"))
                        continue;
                    SCOPED_TRACE(std::string(name) + " cut to " + std::to_string(cut) + " before " + after);
                    std::vector<uint8_t> old = After(after, file.size() + 8192, 19);
                    if (kind == "a run-length picture")
                        old.assign(runs.begin() + LoadLE32(&runs[10]), runs.end());
                    const std::optional<CarvedFile> carved = CarvedCutBefore(file, cut, old, 17);
                    ASSERT_TRUE(carved.has_value());
                    EXPECT_TRUE(carved->guessed) << carved->name << " " << carved->size;
                    EXPECT_LE(carved->size, cut) << carved->name;
                }
            }
        }
    }
}

// An opaque 32-bit icon cut inside its rows before zeros (space never written): the rows after the
// cut, and the mask, read as wholly transparent pixels, which no pixel before was. Marked.
TEST_F(CutPicture, OpaqueIconCutBeforeZerosIsMarked)
{
    const std::vector<uint8_t> file = Bytes("t32.ico");
    for (const double at : {0.4, 0.7}) {
        const size_t cut = static_cast<size_t>(static_cast<double>(file.size()) * at);
        SCOPED_TRACE("cut to " + std::to_string(cut));
        const std::optional<CarvedFile> carved = CarvedBeforeZeros(file, cut, 31, 65536);
        ASSERT_TRUE(carved.has_value());
        EXPECT_TRUE(carved->guessed) << carved->name << " " << carved->size;
    }
}

// A 16x12 icon of 256 colours, each pixel its own (as ImageMagick makes a photo's small icon), opaque: its
// rows read as noise from the first, which says nothing of where it ends. It comes back at its stated
// size, its mask's zeros too, before zeros and before old data (it used to lose its mask).
TEST_F(CutPicture, IconOfAsManyColoursAsPixelsKeepsItsStatedSize)
{
    std::string colours;
    std::vector<std::string> rows(12);
    uint32_t noise = 11;
    auto next = [&noise] {
        noise = noise * 1103515245u + 12345u;
        return static_cast<uint8_t>(noise >> 16);
    };
    auto hex = [](uint8_t b) {
        static const char* digits = "0123456789abcdef";
        return std::string{digits[b >> 4], digits[b & 15]};
    };
    for (int e = 0; e < 3 * 256; ++e) colours += hex(next());
    for (std::string& row : rows)
        for (int x = 0; x < 16; ++x) row += hex(next());
    const std::vector<uint8_t> icon = IconOf(PaletteBitmap(8, 16, rows, colours, 256));
    for (const char* after : {"zeros", "old data"}) {
        SCOPED_TRACE(after);
        const std::optional<CarvedFile> carved =
            CarvedCutBefore(icon, icon.size(), After(after, 8192, 5), 23);
        ASSERT_TRUE(carved.has_value());
        EXPECT_EQ(carved->size, icon.size()) << carved->name;
    }
}

// Palette pictures cut halfway along a row before zeros (space never written), up to the end or up to
// the end of their rows: the rest of the row and every row after it read as index 0, over a row of
// other colours. Marked. An icon's zeros over only the row after the cut, old data after them: marked
// and cut short. (Whole, before zeros, they keep their size unmarked: above.)
TEST_F(CutPicture, PalettePicturesCutAlongARowBeforeZerosAreMarked)
{
    // The 48x36 icon of 16 colours, the 240x180 pictures of 16 and 256 colours, the 48x48 one of 200
    // and the 60x40 one of 16.
    for (const char* name : {"i48.ico", "c4.bmp", "c8.bmp", "i8.bmp", "i4.bmp"}) {
        const std::vector<uint8_t> file = Bytes(name);
        ASSERT_GE(file.size(), 128u) << name;
        // Where its rows lie, from its header (an icon's after its one directory entry).
        const bool icon = file[0] == 0;
        const size_t header = icon ? 22 : 14;
        const size_t width = LoadLE32(&file[header + 4]);
        const size_t rows = LoadLE32(&file[header + 8]) / (icon ? 2 : 1);
        const size_t bits = LoadLE16(&file[header + 14]);
        const size_t used = LoadLE32(&file[header + 32]);
        const size_t entries = used ? used : size_t{1} << bits;
        const size_t pixels = icon ? header + 40 + entries * 4 : LoadLE32(&file[10]);
        const size_t stride = (width * bits + 31) / 32 * 4;
        ASSERT_GE(file.size(), pixels + stride * rows) << name;
        for (const double at : {0.4, 0.6, 0.8}) {
            const size_t row = static_cast<size_t>(static_cast<double>(rows) * at);
            const size_t cut = pixels + row * stride + stride / 2 + 1;
            // Zeros up to the end, up to the rows' end (in an icon's mask: the next file written
            // after the cut) or, in an icon, over the next row only, then old data.
            for (const size_t zerosTo : {file.size(), pixels + stride * rows, pixels + (row + 2) * stride}) {
                if (!icon && zerosTo < pixels + stride * rows) continue;
                SCOPED_TRACE(std::string(name) + " cut to " + std::to_string(cut) + ", zeros to " +
                             std::to_string(zerosTo));
                std::vector<uint8_t> image = carving::OldData(65536, 37);
                PutAt(image, 65536, file.data(), cut);
                image.resize(65536 + zerosTo, 0);
                const std::vector<uint8_t> old = carving::OldData(8192, 41);
                if (zerosTo < file.size()) PutAt(image, image.size(), old.data(), old.size());
                image.resize(65536 + 131072, 0);
                const std::vector<CarvedFile> files = carving::CarveImage(image, 512, 64);
                const CarvedFile* carved = CarvedAt(files, 65536, 512);
                ASSERT_NE(carved, nullptr);
                EXPECT_TRUE(carved->guessed) << carved->name << " " << carved->size;
                // Cut short where old data follows the zeros (a file keeps one sector at least).
                if (zerosTo < pixels + stride * rows) {
                    EXPECT_LE(carved->size, std::max<size_t>(cut, 512)) << carved->name;
                }
            }
        }
    }
}

// A dithered 1-bit picture (a photo's tones as black and white dots, black its first colour) cut
// along one of its upper rows before zeros: the rest of the cut row and every row after it read as
// black, over a row of dots. Marked; so is one cut at a sector's boundary, its zeros starting there
// or a few bytes before it (at a row's end). The same picture whole under a black band at its top, or
// darkening into black there (its dots thinning out row by row), or letterboxed (its top band from a
// sector's boundary, a band at its bottom too), before zeros: its size, unmarked.
TEST_F(CutPicture, DitheredPictureCutAlongARowBeforeZerosIsMarked)
{
    for (const char* name : {"m1.bmp", "v4-1.bmp"}) {
        const std::vector<uint8_t> file = Bytes(name);
        const size_t pixels = LoadLE32(&file[10]);
        const size_t width = LoadLE32(&file[18]);
        const size_t rows = LoadLE32(&file[22]);
        const size_t stride = (width + 31) / 32 * 4;
        ASSERT_EQ(file.size(), pixels + stride * rows) << name;
        std::vector<uint8_t> band = file;
        std::fill(band.begin() + static_cast<long>(pixels + (rows - 20) * stride), band.end(), uint8_t{0});
        std::vector<uint8_t> darkening = band;
        for (size_t r = rows - 40; r < rows - 20; ++r)
            for (size_t x = 0; x < width; ++x)
                if ((x * 37 + r * 11) % 20 >= rows - 20 - r)
                    darkening[pixels + r * stride + x / 8] &= static_cast<uint8_t>(~(0x80 >> (x % 8)));
        std::vector<uint8_t> letterbox = file;
        std::fill(letterbox.begin() + static_cast<long>(pixels),
                  letterbox.begin() + static_cast<long>(pixels + 12 * stride), uint8_t{0});
        std::fill(letterbox.begin() + 2560, letterbox.end(), uint8_t{0});
        const struct {
            const char* what;
            std::vector<uint8_t> bytes;
            size_t cut;  // 0: whole
        } cases[] = {
            {"cut", file, pixels + rows * 8 / 10 * stride + stride / 4},
            {"cut", file, pixels + rows * 8 / 10 * stride + stride / 2},
            {"cut", file, pixels + rows * 8 / 10 * stride + stride * 3 / 4},
            {"cut", file, pixels + rows * 9 / 10 * stride + stride / 2},
            // In a dark part: the cut row's few dots before the zeros (1 in 30), the row under
            // them as dithered as elsewhere.
            {"cut", file, pixels + 49 * stride + 22},
            // In a dark part: a fifth of the row under the zeros white.
            {"cut", file, pixels + 35 * stride + 24},
            // At a sector's boundary, the zeros from a row's end (two bytes before it, or at it).
            {"cut at a sector", file, 2560},
            {"cut at a sector", file, 3584},
            {"under a black band", band, 0},
            {"darkening into black", darkening, 0},
            {"letterboxed", letterbox, 0},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(name) + " " + c.what + " " + std::to_string(c.cut));
            const std::optional<CarvedFile> carved =
                CarvedBeforeZeros(c.bytes, c.cut ? c.cut : c.bytes.size(), 53);
            ASSERT_TRUE(carved.has_value());
            EXPECT_EQ(carved->guessed, c.cut != 0) << carved->name << " " << carved->size;
            EXPECT_EQ(carved->size, file.size()) << carved->name;
        }
    }
}

// The photo in 24-bit pixels (240x180, rows of 720 bytes; the high bytes of its 16-bit samples), whole under
// a black band at its top (stored last) and cut before zeros. A copy cut short stops at a sector's boundary:
// zeros from a row's start with no boundary there are the picture's own band, unmarked; from a row's start at
// (or a few bytes before) a boundary, or along a row at one, they are a cut's, marked with their zeros. So
// are they where the picture's rows start black (a bar down its left side): a cut at a boundary inside the
// bar leaves the same bytes as a band.
TEST_F(CutPicture, TrueColourPictureUnderABlackBandIsWholeAndCutOnesAreMarked)
{
    const std::vector<uint8_t> ppm = Bytes("p.ppm");
    const std::string head = "P6\n240 180\n65535\n";  // 16-bit samples, high byte first
    ASSERT_EQ(std::string(ppm.begin(), ppm.begin() + static_cast<long>(head.size())), head);
    constexpr size_t kWidth = 240, kRows = 180, kStride = kWidth * 3, kPixels = 54;
    std::vector<uint8_t> file(kPixels + kStride * kRows, 0);
    const uint8_t header[] = {'B', 'M', 0, 0,   0, 0, 0, 0,   0, 0, 54, 0, 0, 0, 40,
                              0,   0,   0, 240, 0, 0, 0, 180, 0, 0, 0,  1, 0, 24};
    std::copy(std::begin(header), std::end(header), file.begin());
    for (int k = 0; k < 4; ++k) file[2 + k] = static_cast<uint8_t>(file.size() >> (8 * k));
    // Rows bottom up, pixels blue, green, red.
    for (size_t r = 0; r < kRows; ++r)
        for (size_t x = 0; x < kWidth; ++x)
            for (size_t c = 0; c < 3; ++c)
                file[kPixels + r * kStride + x * 3 + c] =
                    ppm[head.size() + 2 * (((kRows - 1 - r) * kWidth + x) * 3 + 2 - c)];
    // The first row from 120 on whose start lies 16 bytes or more before a sector's boundary, and the
    // first whose start lies at most 16 bytes before one.
    auto rowWhere = [&](bool nearBoundary) {
        size_t r = 120;
        while (((512 - (kPixels + r * kStride) % 512) % 512 <= 16) != nearBoundary) ++r;
        return r;
    };
    auto banded = [&](const std::vector<uint8_t>& picture, size_t from) {
        std::vector<uint8_t> v = picture;
        std::fill(v.begin() + static_cast<long>(kPixels + from * kStride), v.end(), uint8_t{0});
        return v;
    };
    std::vector<uint8_t> bar = file;
    for (size_t r = 0; r < kRows; ++r)
        std::fill_n(bar.begin() + static_cast<long>(kPixels + r * kStride), 60, uint8_t{0});
    // A row from 100 on whose bar holds a sector's boundary 16 bytes or more after the row's start.
    size_t inBar = 100;
    while ((512 - (kPixels + inBar * kStride) % 512) % 512 < 17 ||
           (512 - (kPixels + inBar * kStride) % 512) % 512 >= 60)
        ++inBar;
    std::vector<uint8_t> barCut = bar;
    std::fill(barCut.begin() + static_cast<long>((kPixels + inBar * kStride + 511) / 512 * 512), barCut.end(),
              uint8_t{0});
    std::vector<uint8_t> alongARow = file;
    std::fill(alongARow.begin() + 40960, alongARow.end(), uint8_t{0});
    const struct {
        const char* what;
        std::vector<uint8_t> bytes;
        bool marked;
        size_t keeps;  // the picture's bytes the copy holds at least
    } cases[] = {
        {"under a black band", banded(file, rowWhere(false)), false, file.size()},
        {"under a black band from a row at a boundary", banded(file, rowWhere(true)), true, file.size()},
        {"cut at a sector along a row", alongARow, true, 40960},
        {"cut at a sector inside a black bar", barCut, true, barCut.size()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::optional<CarvedFile> carved = CarvedBeforeZeros(c.bytes, c.bytes.size(), 61, 262144);
        ASSERT_TRUE(carved.has_value());
        EXPECT_EQ(carved->guessed, c.marked) << carved->name << " " << carved->size;
        EXPECT_GE(carved->size, c.keeps) << carved->name;
        EXPECT_LE(carved->size, file.size()) << carved->name;
    }
}

// The dithered 400x300 photo cut at a sector or along a row before a font's glyph outlines (flags,
// coordinates and instructions of a font of this machine's, from where it reads rough throughout):
// the picture's dots, smooth from row to row, turn into dots that jump at every row. Marked, ending at
// the cut or a sector before it.
TEST_F(CutPicture, DitheredPhotoCutBeforeAFontsOutlinesIsMarked)
{
    const std::vector<uint8_t> font =
        kvtest::ReadFileBytes("/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf");
    if (font.size() < 160000) GTEST_SKIP() << "no DejaVu Sans Mono font";
    const std::vector<uint8_t> file = Bytes("photo1.bmp");
    const struct {
        size_t cut;
        size_t from;  // of the font
    } cases[] = {{6248, 137511}, {9728, 137511}, {12288, 137511}, {12288, 120000}};
    for (const auto& c : cases) {
        SCOPED_TRACE("cut to " + std::to_string(c.cut) + ", the font from " + std::to_string(c.from));
        const std::vector<uint8_t> old(font.begin() + static_cast<long>(c.from),
                                       font.begin() + static_cast<long>(c.from + file.size()));
        const std::optional<CarvedFile> carved = CarvedCutBefore(file, c.cut, old, 17);
        ASSERT_TRUE(carved.has_value());
        EXPECT_TRUE(carved->guessed) << carved->name << " " << carved->size;
        EXPECT_LE(carved->size, c.cut) << carved->name;
    }
}

// The letter page cut inside one of its lines before zeros (space never written), at a sector's
// boundary or along a row: only that line's lower rows are left, shorter than the lines below it and
// ending in a row across its words, white rows after them up to the stated end. Marked, its stated
// size kept. (Cut between two lines, it reads as a page whose words end lower on it, as the whole
// page's do: not marked.) The same few rows set apart from the lines below, as a heading is, or a
// band of rows all alike (a dashed rule) over the lines: a whole page's own, unmarked.
TEST_F(CutPicture, PageCutInsideALineBeforeZerosIsMarked)
{
    const std::vector<uint8_t> file = Bytes("page.bmp");
    const size_t pixels = LoadLE32(&file[10]);
    const size_t width = LoadLE32(&file[18]);
    const size_t rows = LoadLE32(&file[22]);
    const size_t stride = (width + 31) / 32 * 4;
    ASSERT_EQ(file.size(), pixels + stride * rows);
    auto rowAt = [&](size_t r) { return file.begin() + static_cast<long>(pixels + r * stride); };
    // Its lines: the first row and the rows of each band of rows with ink, from the page's foot.
    std::vector<std::pair<size_t, size_t>> lines;
    for (size_t r = 0; r < rows; ++r) {
        if (std::all_of(rowAt(r), rowAt(r) + static_cast<long>(stride), [](uint8_t b) { return b == 0; }))
            continue;
        if (!lines.empty() && lines.back().first + lines.back().second == r)
            ++lines.back().second;
        else
            lines.push_back({r, 1});
    }
    ASSERT_EQ(lines.size(), 18u);
    // The page up to line k's lower `kept` rows, moved up by `up` rows; white above them.
    auto upTo = [&](size_t k, size_t kept, size_t up) {
        std::vector<uint8_t> v(file.begin(), rowAt(lines[k].first));
        v.resize(file.size(), 0);
        std::copy(rowAt(lines[k].first), rowAt(lines[k].first + kept),
                  v.begin() + static_cast<long>(pixels + (lines[k].first + up) * stride));
        return v;
    };
    // Sectors' boundaries that fall in a line's lower rows, after its baseline (its fourth row):
    // in the first two lines from the fourth on where one does.
    std::vector<size_t> sectors;
    for (size_t k = 3; k < lines.size() && sectors.size() < 2; ++k) {
        const size_t at = (pixels + (lines[k].first + 4) * stride + 511) / 512 * 512;
        if ((at - pixels) / stride <= lines[k].first + lines[k].second / 2) sectors.push_back(at);
    }
    ASSERT_EQ(sectors.size(), 2u);
    const struct {
        const char* what;
        std::vector<uint8_t> bytes;
        size_t cut;  // 0: whole
    } cases[] = {
        {"cut at a sector", file, sectors[0]},
        {"cut at a sector", file, sectors[1]},
        {"cut along a row", file, pixels + (lines[8].first + lines[8].second / 2) * stride + stride / 2},
        {"cut along a row", file, pixels + (lines[16].first + 3) * stride + stride / 3},
        {"a short line set apart", upTo(11, 5, 30), 0},
        {"a dashed rule",
         [&] {
             std::vector<uint8_t> v = upTo(11, lines[11].second, 0);
             for (size_t r = lines[12].first; r < lines[12].first + 3; ++r)
                 for (size_t x = 10; x < 60; ++x) v[pixels + r * stride + x] = 0xF0;
             return v;
         }(),
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.what) + " " + std::to_string(c.cut));
        const std::optional<CarvedFile> carved =
            CarvedBeforeZeros(c.bytes, c.cut ? c.cut : c.bytes.size(), 59);
        ASSERT_TRUE(carved.has_value());
        EXPECT_EQ(carved->guessed, c.cut != 0) << carved->name << " " << carved->size;
        EXPECT_EQ(carved->size, file.size()) << carved->name;
    }
}

// Icons cut inside their rows or their mask before other data that their rows' looks let by: a quiet
// sound's samples, another palette picture's rows, a program's tables. Read as pixels and mask, the two
// disagree: a 32-bit image's mask set over opaque pixels or clear over transparent ones, a 4-bit one's
// set over its colours (the screen would show through them). Marked. (Whole, they keep their size
// unmarked: above.)
TEST_F(CutPicture, IconsWhoseMaskDisagreesWithTheirPixelsAreMarked)
{
    const std::vector<uint8_t> c8 = Bytes("c8.bmp");
    const std::vector<uint8_t> palettePicture(c8.begin() + LoadLE32(&c8[10]), c8.end());
    const struct {
        const char* name;
        double at;  // where it is cut, of its size
        const char* after;
    } cases[] = {
        {"t32.ico", 0.45, "a quiet sound"},
        {"t32.ico", 0.8, "a quiet sound"},
        {"t32.ico", 0.99, "a quiet sound"},  // inside the mask
        {"t32.ico", 0.6, "a palette picture's rows"},
        {"a32.ico", 0.5, "a quiet sound"},
        {"a32.ico", 0.7, "a palette picture's rows"},
        {"i48.ico", 0.5, "a palette picture's rows"},
        {"i48.ico", 0.85, "old data"},  // inside the mask
        {"i48.ico", 0.8, "a program's tables"},
    };
    for (const auto& c : cases) {
        const std::vector<uint8_t> file = Bytes(c.name);
        const size_t cut = static_cast<size_t>(static_cast<double>(file.size()) * c.at);
        SCOPED_TRACE(std::string(c.name) + " cut to " + std::to_string(cut) + " before " + c.after);
        const std::string after = c.after;
        const std::vector<uint8_t> old = after == "a quiet sound"              ? QuietSamples(8192)
                                         : after == "a palette picture's rows" ? palettePicture
                                                                               : After(after, 8192, 43);
        const std::optional<CarvedFile> carved = CarvedCutBefore(file, cut, old, 47);
        ASSERT_TRUE(carved.has_value());
        EXPECT_TRUE(carved->guessed) << carved->name << " " << carved->size;
        EXPECT_LE(carved->size, file.size()) << carved->name;
    }
}

// A spreadsheet's last number cells (each a record of its kind, length, row, column, format and an
// 8-byte number: 40 of them), then the zeros of its block's free space, as a deleted document's sectors
// hold them.
std::vector<uint8_t> SpreadsheetCells(size_t bytes)
{
    std::vector<uint8_t> v;
    for (uint16_t row = 0; row < 40; ++row) {
        for (const uint16_t field : {uint16_t{0x0203}, uint16_t{14}, row, uint16_t{0}, uint16_t{0x52}}) {
            v.push_back(static_cast<uint8_t>(field & 0xFF));
            v.push_back(static_cast<uint8_t>(field >> 8));
        }
        const double number = 1000.25 + row * 1.5;
        uint8_t b[8];
        std::memcpy(b, &number, sizeof b);
        v.insert(v.end(), b, b + sizeof b);
    }
    v.resize(bytes, 0);
    return v;
}

// Icons cut where their picture changes all at once, as no picture does: the opaque 32-bit one before
// a spreadsheet's cells and zeros (the cells' bytes in the alpha lane: no longer opaque, jumping from
// pixel to pixel; its mask zero), the 16-colour one at a row's start before zeros (its first colour, found in
// its lower rows but not in the four before the cut, over every row after it; its mask zero). Marked. The
// 16-colour one whole, its top rows a band of its first colour made black, before zeros: its size, unmarked
// (a band a program draws is black, white or grey).
TEST_F(CutPicture, IconsWhosePictureChangesAllAtOnceAreMarked)
{
    const std::vector<uint8_t> i48 = Bytes("i48.ico");
    const std::vector<uint8_t> t32 = Bytes("t32.ico");
    // The 48x36 icon's rows (24 bytes each) start after its directory, header and 16 colours.
    constexpr size_t kRows = 22 + 40 + 16 * 4;
    ASSERT_EQ(i48.size(), kRows + 36 * 24 + 36 * 8);
    std::vector<uint8_t> band = i48;
    std::fill_n(band.begin() + 22 + 40, 3, uint8_t{0});
    std::fill(band.begin() + kRows + 31 * 24, band.end(), uint8_t{0});
    const struct {
        const char* what;
        const std::vector<uint8_t>& file;
        size_t cut;  // 0: whole
        const char* after;
    } cases[] = {
        {"32 bits", t32, 600, "a spreadsheet's cells"},  {"32 bits", t32, 1000, "a spreadsheet's cells"},
        {"32 bits", t32, 2261, "a spreadsheet's cells"}, {"4 bits", i48, kRows + 21 * 24, "zeros"},
        {"4 bits", i48, kRows + 33 * 24, "zeros"},       {"4 bits under a black band", band, 0, "zeros"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.what) + " cut to " + std::to_string(c.cut) + " before " + c.after);
        const std::string after = c.after;
        const std::vector<uint8_t> old =
            after == "zeros" ? std::vector<uint8_t>(8192, 0) : SpreadsheetCells(8192);
        const std::optional<CarvedFile> carved =
            CarvedCutBefore(c.file, c.cut ? c.cut : c.file.size(), old, 59);
        ASSERT_TRUE(carved.has_value());
        EXPECT_EQ(carved->guessed, c.cut != 0) << carved->name << " " << carved->size;
        if (c.cut && after == "zeros") {
            EXPECT_EQ(carved->size, c.file.size()) << carved->name;  // with its zeros
        } else if (c.cut) {
            EXPECT_LE(carved->size, c.cut) << carved->name;
        } else {
            EXPECT_EQ(carved->size, c.file.size()) << carved->name;
        }
    }
}

// A progressive JPEG cut before its last scans, then another picture's bytes up to that picture's
// end marker: the end marker comes before every coefficient was sent, so it is marked. Cut inside its
// last scan, that scan's data does not decode up to the marker: marked too. Whole, among old data,
// it keeps its size unmarked.
TEST_F(CutPicture, ProgressiveJpegCutBeforeAnotherPicturesEndIsMarked)
{
    const std::vector<uint8_t> prog = Bytes("prog.jpg");
    const std::vector<uint8_t> other = Bytes("other.jpg");
    size_t lastScan = 0;
    for (size_t i = 0; i + 1 < prog.size(); ++i)
        if (prog[i] == 0xFF && prog[i + 1] == 0xDA) lastScan = i;
    const size_t inLastScan = (lastScan + 600) / 512 * 512 + 512;
    ASSERT_LT(inLastScan + 512, prog.size());
    for (const size_t cut : {prog.size() / 4 / 512 * 512, prog.size() / 2 / 4096 * 4096, inLastScan,
                             inLastScan + 512, size_t{0}}) {
        SCOPED_TRACE(cut ? "cut to " + std::to_string(cut) : std::string("whole"));
        std::vector<uint8_t> image = carving::OldData(65536, 23);
        PutAt(image, 65536, prog.data(), cut ? cut : prog.size());
        if (cut) PutAt(image, image.size(), other.data() + other.size() / 2, other.size() - other.size() / 2);
        const std::vector<uint8_t> old = carving::OldData(8192, 29);
        PutAt(image, image.size(), old.data(), old.size());
        image.resize((image.size() + 4095) / 4096 * 4096, 0);
        const std::vector<CarvedFile> files = carving::CarveImage(image, 512, 64);
        const CarvedFile* carved = CarvedAt(files, 65536, 512);
        ASSERT_NE(carved, nullptr);
        EXPECT_EQ(carved->guessed, cut != 0) << carved->name << " " << carved->size;
        if (!cut) {
            EXPECT_EQ(carved->size, prog.size());
        }
    }
}

}  // namespace
