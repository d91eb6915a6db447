// The raster family (PNG, GIF, BMP, PSD, PSP, ICO/CUR, icns, WMF, EMF, WPG, CPT) through the whole
// scan over memory devices: pictures built here from the published layouts are carved with the
// size and name their end rule gives, the older walks size what a tracker hands over, and a table
// of truncated and corrupt pictures runs at both sector sizes with small blocks (no crash, no hang,
// no tracked size past the device; the sanitizer build checks every read).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "carver/CRAWSearchController.h"
#include "nodes/IFileNode.h"
#include "raw/CRawAnalyserRegistry.h"
#include "raw/CRawFileInfo.h"
#include "raw/RawFileTypeCatalogue.h"
#include "raw/cad/New3DSAnalyser.h"
#include "raw/cameraraw/CRWAnalyser.h"
#include "raw/design/FileTTFAnalyser.h"
#include "raw/raster/CGifAnalyser.h"
#include "raw/raster/FileBMPAnalyser.h"
#include "raw/raster/FileCPTAnalyser.h"
#include "raw/raster/FileEMFAnalyser.h"
#include "raw/raster/FileICNSAnalyser.h"
#include "raw/raster/FileICOAnalyser.h"
#include "raw/raster/FilePNGAnalyser.h"
#include "raw/raster/FilePSDAnalyser.h"
#include "raw/raster/FilePSPAnalyser.h"
#include "raw/raster/FileWMFAnalyser.h"
#include "raw/raster/PNGAnalyser.h"
#include "raw/raster/PSDAnalyser.h"
#include "raw/raster/PSPAnalyser.h"
#include "raw/raster/WpgAnalyser.h"
#include "raw/rtf/FileRTFAnalyser.h"
#include "raw/rtf/RTFAnalyser.h"
#include "raw/vector/CEPSAnalyser.h"
#include "raw/vector/CFH11Analyser.h"
#include "raw/vector/SVGAnalyser.h"
#include "support/MemoryDevice.h"
#include "support/RecordingDoubles.h"

namespace {

// What a scan reported for one file. The contents are not kept, so the tests in this namespace
// tell carved files apart by name and size alone, and the sizes of the built pictures have to be
// worked out to the byte.
struct Carved {
    std::string name;
    uint64_t size;
};

// Runs one complete search the way the controller needs it: device, block size and tree builder
// are set before BeginSearch, the blocks follow in ascending order, and EndSearch comes last,
// since some files are sized only then. The names and sizes are copied out because the builder
// dies with this function.
std::vector<Carved> ScanImage(const std::vector<uint8_t>& image, uint32_t sectorSize, uint32_t blockSectors)
{
    kvtest::MemoryDevice device(image, sectorSize);
    kvtest::RecordingTreeBuilder builder;
    CRAWSearchController controller;
    controller.SetDevice(&device);
    controller.SetBlockSectors(blockSectors);
    controller.SetTreeBuilder(&builder);
    controller.BeginSearch();
    // The count is signed so that the loop and the subtraction for the last block stay in int64_t.
    // The last block may be short: 200 sectors in blocks of 16 give twelve full blocks, then a
    // call for sector 192 with a count of 8.
    const int64_t count = static_cast<int64_t>(device.GetSectorCount());
    for (int64_t first = 0; first < count; first += blockSectors)
        controller.AnalyzeBlock(first, std::min<int64_t>(blockSectors, count - first));
    controller.EndSearch(1);
    std::vector<Carved> files;
    for (const kvtest::AddedNode& file : builder.Files()) files.push_back({file.name, file.size});
    return files;
}

// Stores the highest byte first, so 0x2000000 becomes 02 00 00 00. It overwrites in place and
// never grows the vector, so the caller must already have resized it to at least at + 4 bytes; the
// same holds for the two little-endian writers.
void PutBE32(std::vector<uint8_t>& b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i) b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
void PutLE32(std::vector<uint8_t>& b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i) b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}
void PutLE16(std::vector<uint8_t>& b, size_t at, uint16_t v)
{
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void Append(std::vector<uint8_t>& b, const std::string& text)
{
    b.insert(b.end(), text.begin(), text.end());
}

// Non-zero filler that never forms a zero tail.
void Fill(std::vector<uint8_t>& b, size_t n)
{
    // The pattern runs from 0x21 to 0x7A and starts again at 0x21 with each call. Since no byte is
    // zero, a run of zeros in a test image comes from a field, from a deliberate edit or from the
    // space around the file, which the end rules based on zero fill depend on.
    for (size_t i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(0x21 + (i * 7) % 90));
}

// Appends 12 + length bytes: big-endian length, type, data and CRC. The CRC is filler and not a
// computed checksum, so these pictures suit only code that walks the chunks by their lengths.
void PngChunk(std::vector<uint8_t>& png, const char* type, size_t length)
{
    const size_t at = png.size();
    png.resize(at + 8);
    PutBE32(png, at, static_cast<uint32_t>(length));
    std::memcpy(&png[at + 4], type, 4);
    Fill(png, length + 4);  // data and CRC
}

// Signature, IHDR, IDAT chunks of the given lengths, IEND.
std::vector<uint8_t> Png(std::vector<size_t> idats, uint32_t width = 16)
{
    std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    PngChunk(png, "IHDR", 13);
    // The filler of IHDR is overwritten afterwards: 8 signature bytes and 8 bytes of chunk head
    // put the width at 16 and the height at 20. A width of 0 or 0x80000000 passed in here builds
    // the pictures the PNG walk must refuse.
    PutBE32(png, 16, width);
    PutBE32(png, 20, 16);
    for (size_t n : idats) PngChunk(png, "IDAT", n);
    PngChunk(png, "IEND", 0);
    return png;
}

// A GIF of one image without colour tables whose trailer stands at the given offset.
std::vector<uint8_t> Gif(size_t trailerAt)
{
    std::vector<uint8_t> gif;
    Append(gif, "GIF89a");
    gif.insert(gif.end(), {16, 0, 16, 0, 0, 0, 0});
    gif.insert(gif.end(), {',', 0, 0, 0, 0, 16, 0, 16, 0, 0, 2});
    // The header, descriptor and code size take 24 bytes; data sub-blocks of up to 255 bytes then
    // fill up to one byte before the trailer. For a trailer at 1124 the size goes 280, 536, 792,
    // 1048, then a block of 74 brings it to 1123, leaving room for the zero that ends the blocks.
    // trailerAt must be at least 25, or that zero is missing.
    while (gif.size() + 1 < trailerAt) {
        const size_t n = std::min<size_t>(255, trailerAt - gif.size() - 2);
        gif.push_back(static_cast<uint8_t>(n));
        Fill(gif, n);
    }
    gif.resize(trailerAt, 0);
    gif.push_back(';');
    return gif;
}

// The stated size at offset 2 is also the real length, so it must be at least 54, or size - 54
// wraps to a huge fill. Only the header-size field tells the 40, 108 and 124 byte variants apart;
// for the longer ones the rest of the information header is filler.
std::vector<uint8_t> Bmp(uint32_t headerSize, uint32_t size)
{
    std::vector<uint8_t> bmp = {'B', 'M'};
    bmp.resize(54, 0);
    PutLE32(bmp, 2, size);
    PutLE32(bmp, 14, headerSize);
    Fill(bmp, size - 54);
    return bmp;
}

std::vector<uint8_t> Ico(uint16_t kind, std::vector<uint32_t> images)
{
    std::vector<uint8_t> ico(6, 0);
    PutLE16(ico, 2, kind);
    PutLE16(ico, 4, static_cast<uint16_t>(images.size()));
    // Image data starts right behind the directory of 6 + 16 * n bytes, and each entry's offset
    // continues from the image before it. Ico(1, {1000, 300}) gives offsets 38 and 1038 and a file
    // of 1338 bytes. The directory is finished in the first loop because the data appended by the
    // second must follow it.
    uint32_t at = static_cast<uint32_t>(6 + 16 * images.size());
    for (uint32_t n : images) {
        const size_t e = ico.size();
        ico.resize(e + 16, 0);
        ico[e] = 16;
        ico[e + 1] = 16;
        PutLE16(ico, e + 4, 1);
        PutLE16(ico, e + 6, 32);
        PutLE32(ico, e + 8, n);
        PutLE32(ico, e + 12, at);
        at += n;
    }
    // Each image a bitmap: its information header's size first.
    for (uint32_t n : images) {
        const size_t image = ico.size();
        Fill(ico, n);
        // The 40 is the size of a bitmap information header, which the icon check looks for at the
        // image's start. An image of fewer than 4 bytes has no room for the field, and the write
        // would run past the vector.
        if (n >= 4) PutLE32(ico, image, 40);
    }
    return ico;
}

// A Photoshop file: header, colour-mode data, resources and layers of the given lengths, then
// image data of the given length ending in a non-zero byte.
std::vector<uint8_t> Psd(uint32_t colour, uint32_t resources, uint32_t layers, size_t data,
                         uint16_t compression = 0)
{
    // Three big-endian length-prefixed parts follow the 26-byte header, then a 2-byte compression
    // code and the pixels. The total is 26 + 4 + colour + 4 + resources + 4 + layers + 2 + data,
    // so Psd(768, 300, 200, 2000) is 3308 bytes. The channel count 3 stands at 12 and the depth 8
    // at 22, both 16 bits wide.
    std::vector<uint8_t> psd = {'8', 'B', 'P', 'S', 0, 1, 0, 0, 0, 0, 0, 0, 0, 3};
    psd.resize(26, 0);
    PutBE32(psd, 14, 4);  // height
    PutBE32(psd, 18, 4);  // width
    psd[23] = 8;
    psd.resize(30, 0);
    PutBE32(psd, 26, colour);
    Fill(psd, colour);
    // The place of this length depends on how long the part before it is, so it is taken from the
    // current size after the filler is in. The layer length is placed in the same way.
    const size_t r = psd.size();
    psd.resize(r + 4);
    PutBE32(psd, r, resources);
    Fill(psd, resources);
    const size_t l = psd.size();
    psd.resize(l + 4);
    PutBE32(psd, l, layers);
    Fill(psd, layers);
    psd.push_back(static_cast<uint8_t>(compression >> 8));
    psd.push_back(static_cast<uint8_t>(compression));
    Fill(psd, data);
    return psd;
}

// A Paint Shop Pro file whose block chain holds blocks of the given lengths.
std::vector<uint8_t> Psp(std::vector<uint32_t> blocks)
{
    std::vector<uint8_t> psp;
    Append(psp, "Paint Shop Pro Image File\n\x1A");
    psp.resize(36, 0);
    // Each block is a 10-byte head, with its marker at 0 and its little-endian length at 6,
    // followed by that many bytes. The stated length leaves out the head, so a walk must step by n
    // + 10: lengths 100, 2000 and 30 after the 36-byte file header end at 2196.
    for (uint32_t n : blocks) {
        const size_t at = psp.size();
        psp.resize(at + 10, 0);
        std::memcpy(&psp[at], "~BK", 3);
        PutLE32(psp, at + 6, n);
        Fill(psp, n);
    }
    return psp;
}

// The argument is the length of the whole file with its 4 magic bytes, so it must be at least 4.
// The file states no size, and its last byte is filler, so its end shows only where zeros begin
// behind it.
std::vector<uint8_t> Wpg(size_t data)
{
    std::vector<uint8_t> wpg = {0x77, 0x70, 0x67, 0x00};
    Fill(wpg, data - 4);
    return wpg;
}

// A Corel Photo-Paint header whose object table (at 316) names one object at 400, whose end
// pair at 600 gives the size 700 + 100.
std::vector<uint8_t> Cpt()
{
    std::vector<uint8_t> cpt;
    Append(cpt, "CPT7FILE");
    cpt.resize(800, 0x01);
    // The chain a reader follows: one entry (40), table at 316 (52), object at 400 (316), and the
    // object's field at 400 + 60 holding 600. The two numbers added up lie in the 8 bytes before
    // that position, at 592 and 596, so 700 + 100 gives 800. A position below 8 would therefore
    // lead to before the file's start, which the corrupt cases try.
    PutLE32(cpt, 40, 1);
    PutLE32(cpt, 52, 316);
    PutLE32(cpt, 316, 400);
    PutLE32(cpt, 432, 0);
    PutLE32(cpt, 460, 600);
    PutLE32(cpt, 464, 1);
    PutLE32(cpt, 592, 700);
    PutLE32(cpt, 596, 100);
    return cpt;
}

std::vector<uint8_t> Wmf(bool placeable, uint32_t words)
{
    // The optional 22-byte placeable header comes first and shifts the fields of the standard
    // header by 22. The argument counts 16-bit words of the standard part alone, so Wmf(true, 400)
    // is 22 + 800 = 822 bytes. It must be at least 9 words, the length of the standard header.
    std::vector<uint8_t> wmf;
    if (placeable) {
        wmf.resize(22, 0);
        PutLE32(wmf, 0, 0x9AC6CDD7);
        PutLE16(wmf, 10, 100);
        PutLE16(wmf, 12, 100);
        PutLE16(wmf, 14, 1440);
        uint16_t check = 0;
        // The checksum is the XOR of the ten words before it, so it is computed once the other
        // fields are in place. Here 0xCDD7 ^ 0x9AC6 gives 0x5711, the two 100s cancel each other,
        // and 1440 (0x05A0) brings it to 0x52B1.
        for (size_t i = 0; i < 10; ++i) check ^= static_cast<uint16_t>(wmf[2 * i] | (wmf[2 * i + 1] << 8));
        PutLE16(wmf, 20, check);
    }
    const size_t at = wmf.size();
    wmf.resize(at + 18, 0);
    PutLE32(wmf, at, 0x90001);
    PutLE16(wmf, at + 4, 0x300);
    PutLE32(wmf, at + 6, words);
    Fill(wmf, words * 2 - 18);
    return wmf;
}

// The header record of 88 bytes is built with its type 1, its own length, the signature at 40 and
// the whole file's length at 48. The size must be at least 88, because the filler length is size -
// 88 in unsigned arithmetic.
std::vector<uint8_t> Emf(uint32_t size)
{
    std::vector<uint8_t> emf(88, 0);
    PutLE32(emf, 0, 1);
    PutLE32(emf, 4, 88);
    PutLE32(emf, 40, 0x464D4520);
    PutLE32(emf, 44, 0x10000);
    PutLE32(emf, 48, size);
    Fill(emf, size - 88);
    return emf;
}

std::vector<uint8_t> Icns(uint32_t size)
{
    std::vector<uint8_t> icns;
    Append(icns, "icns");
    icns.resize(8, 0);
    // The stated length is big-endian and includes the 8 bytes of magic and length themselves. The
    // size passed in must therefore be at least 8.
    PutBE32(icns, 4, size);
    Fill(icns, size - 8);
    return icns;
}

// A document of the given length: "{\\rtf1" and text, with a nested group, closed at its end.
std::vector<uint8_t> Rtf(size_t length)
{
    std::vector<uint8_t> rtf;
    // The inner group makes a reader count braces: stopping at the first closing one would end the
    // document after "bold". The padding is lower-case letters, so no further brace occurs before
    // the last byte, and the result has exactly the asked length once that exceeds the opening
    // text.
    Append(rtf, "{\\rtf1\\ansi {\\b bold} ");
    while (rtf.size() + 1 < length) rtf.push_back(static_cast<uint8_t>('a' + rtf.size() % 26));
    rtf.push_back('}');
    return rtf;
}

// A little-endian TIFF: header, one directory at 8 with the given entries (tag, type, count,
// value), link 0, then filler up to the given length.
std::vector<uint8_t> Tiff(const std::vector<std::array<uint32_t, 4>>& entries, size_t length,
                          uint32_t first = 8)
{
    std::vector<uint8_t> t = {'I', 'I', 42, 0};
    // The vector grows to hold the whole directory even if the asked length is shorter. The
    // directory starts at 8 with its count, entry i is at 10 + 12 * i, and the link follows the
    // last entry; four entries thus reach to offset 62, where the filler begins.
    t.resize(std::max<size_t>(length, 8 + 2 + 12 * entries.size() + 4), 0);
    PutLE32(t, 4, first);
    // Any other value of first leaves the directory unwritten and makes the header point to a
    // place of the caller's choice, for a link that leads out of the file.
    if (first == 8) {
        PutLE16(t, 8, static_cast<uint16_t>(entries.size()));
        for (size_t i = 0; i < entries.size(); ++i) {
            const size_t e = 10 + 12 * i;
            PutLE16(t, e, static_cast<uint16_t>(entries[i][0]));
            PutLE16(t, e + 2, static_cast<uint16_t>(entries[i][1]));
            PutLE32(t, e + 4, entries[i][2]);
            PutLE32(t, e + 8, entries[i][3]);
        }
    }
    // The filler covers everything behind the link, so data that entries point to, such as maker
    // and model texts, has to be written by the caller after this function returns.
    for (size_t i = 10 + 12 * entries.size() + 4; i < t.size(); ++i)
        t[i] = static_cast<uint8_t>(0x21 + i % 90);
    return t;
}

// The size a walk left behind, signed as the tests compare it. Acceptance is reported apart from
// it through Walk's ok, since a refused file can have a size too: the RTF with a zero in its open
// group gives 600 and false.
struct Walked {
    int64_t size;
};
Walked Walk(IRawFileAnalyser& analyser, const std::vector<uint8_t>& file, bool* ok);

// One file laid into a test image together with what the scan should report for it. An entry of
// size 0 is not searched for; the comparison of the total count is what fails if the scan carves
// it after all. The entries must not overlap, as they are copied in one after another.
struct Placed {
    std::vector<uint8_t> bytes;
    size_t sector;       // 512-byte units
    uint64_t size;       // expected carved size; 0 when it must not be carved
    std::string ending;  // the carved name ends with this
    std::string prefix;  // and begins with this
};

// Both numbers are sectors that belong to the file, so the end is the sector of its last byte. A
// file of 1024 bytes at 10 ends in 10 + 1023 / 512 = 11, and not in 12, which is why most callers
// divide size - 1.
std::string Stem(size_t start, size_t end)
{
    return std::to_string(start) + "-" + std::to_string(end);
}

TEST(CarverRaster, BuiltPicturesAreCarvedWithTheirEndRules)
{
    // The chunks add up to 8 + 25 + 712 + 52 + 912 + 12 = 1721 bytes. The last byte is in sector
    // 10 + 1720 / 512, so the carved name has to begin with 10-13_.
    const std::vector<uint8_t> png = Png({700, 40, 900});  // IEND in the fifth sector
    const std::vector<uint8_t> gif = Gif(2 * 512 + 100);   // trailer 100 bytes into the third sector
    const std::vector<uint8_t> psd = Psd(768, 300, 200, 2000);
    // The expected sizes are written out as sums where a builder adds its own heads: the icon is a
    // 6-byte header, two 16-byte entries and 1300 bytes of images, and the placeable metafile is
    // 822 bytes because its 22-byte header is not part of the stated 400 words.
    const std::vector<Placed> placed = {
        {png, 10, png.size(), ".PNG", Stem(10, 10 + (png.size() - 1) / 512) + "_"},
        {gif, 30, gif.size(), ".GIF", "FILE"},
        {Bmp(40, 3000), 40, 3000, ".BMP", "FILE"},
        {Bmp(124, 700), 50, 700, ".BMP", "FILE"},
        {Bmp(108, 700), 55, 700, ".BMP", "FILE"},
        {psd, 60, psd.size(), ".PSD", Stem(60, 60 + psd.size() / 512)},
        {Psp({100, 2000, 30}), 80, 36 + 3 * 10 + 2130, ".PSP", Stem(80, 84) + "."},
        {Ico(1, {1000, 300}), 100, 6 + 1300 + 32, ".ICO", "FILE"},
        {Ico(2, {200}), 110, 6 + 216, ".CUR", "FILE"},
        {Icns(900), 120, 900, ".icns", "FILE"},
        {Wmf(false, 400), 130, 800, ".WMF", "FILE"},
        {Wmf(true, 400), 140, 822, ".WMF", "FILE"},
        {Emf(1000), 150, 1000, ".EMF", "FILE"},
        {Wpg(1500), 160, 1500, ".WPG", Stem(160, 162) + "."},
        {Cpt(), 170, 800, ".CPT", "FILE"},
        // Text ending 300 bytes into its fourth sector: three sectors, 300 bytes and the zero after.
        {Rtf(3 * 512 + 300), 180, 3 * 512 + 300, ".RTF", Stem(180, 183) + "_"},
    };
    // Between zero sectors, then with old data (random bytes) right after each file.
    for (bool oldData : {false, true}) {
        SCOPED_TRACE(oldData ? "random bytes after each file" : "zero sectors after each file");
        std::vector<uint8_t> image(200 * 512, 0);
        // The fixed seed gives the same old data in each run, so a failure can be repeated. The
        // top byte of the state is used because the low bits of such a generator repeat after a
        // short period.
        uint32_t seed = 99;
        if (oldData)
            for (uint8_t& b : image) b = static_cast<uint8_t>((seed = seed * 1664525u + 1013904223u) >> 24);
        // The files are copied over the background last, so the bytes of each one are the same in
        // both passes and just what follows them differs. An end rule that depends on zeros behind
        // the file shows itself in the second pass.
        for (const Placed& p : placed)
            std::copy(p.bytes.begin(), p.bytes.end(), image.begin() + static_cast<long>(p.sector * 512));
        const std::vector<Carved> files = ScanImage(image, 512, 16);
        size_t expected = 0;
        for (const Placed& p : placed) {
            if (p.size == 0) continue;
            // Counted before the skip below, so that the number stands for the entries laid down
            // and not for those looked up. In the pass with zeros, where the number is used,
            // nothing is skipped after this point.
            ++expected;
            // Compressed Photoshop pixels and WordPerfect graphics still end only before zero fill.
            if (oldData && (p.ending == ".PSD" || p.ending == ".WPG")) continue;
            bool found = false;
            // The length test has to come before compare: for a name shorter than the ending, the
            // unsigned subtraction would wrap to a position past the name's end, and compare
            // throws out_of_range for that.
            for (const Carved& f : files) {
                if (f.size == p.size && f.name.size() > p.ending.size() &&
                    f.name.compare(f.name.size() - p.ending.size(), p.ending.size(), p.ending) == 0 &&
                    f.name.rfind(p.prefix, 0) == 0)
                    found = true;
            }
            EXPECT_TRUE(found) << p.prefix << "..." << p.ending << " of " << p.size << " bytes at sector "
                               << p.sector;
        }
        std::string listing;
        for (const Carved& f : files) listing += f.name + " " + std::to_string(f.size) + "\n";
        // An exact count also catches extra files, such as a piece inside a picture carved as a
        // file of its own. It is left out with old data, where the Photoshop and WordPerfect
        // entries have no expected end.
        if (!oldData) {
            EXPECT_EQ(files.size(), expected) << listing;
        }
    }
}

// Runs FindFileEnd alone, without the controller, on a device that begins with the file. A fresh
// CRawFileInfo is used per call, so a size from an earlier walk cannot be mistaken for a result.
Walked Walk(IRawFileAnalyser& analyser, const std::vector<uint8_t>& file, bool* ok)
{
    std::vector<uint8_t> image(file);
    // At least three whole zero sectors follow the file, so a walk that goes too far reads zeros
    // and returns a wrong size instead of meeting the device's end at once. A file of 900 bytes
    // becomes 1 + 4 = 5 sectors.
    image.resize((image.size() / 512 + 4) * 512, 0);
    kvtest::MemoryDevice device(image);
    CRawFileInfo info;
    *ok = analyser.FindFileEnd(&info, &device);
    return {info.size};
}

// XML drawings, PostScript and FreeHand: typed from the header, ended by the zero-fill rules.
TEST(CarverRaster, DrawingsAreTypedAndEnded)
{
    // Pads between head and tail so that the result has exactly the asked length, as long as head
    // and tail are shorter than that. A length of 0 adds no padding, which keeps the DXF texts
    // free of letters that are not part of their line pairs.
    auto text = [](const std::string& head, size_t length, const std::string& tail) {
        std::vector<uint8_t> b;
        Append(b, head);
        while (b.size() + tail.size() < length) b.push_back(static_cast<uint8_t>('a' + b.size() % 26));
        Append(b, tail);
        return b;
    };
    const std::string prolog = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    const std::vector<uint8_t> svg =
        text(prolog + "<svg xmlns=\"http://www.w3.org/2000/svg\">\n<!-- ", 1400, " -->\n</svg>\n");
    const std::vector<uint8_t> gpx = text(prolog + "<gpx version=\"1.1\">", 700, "</gpx>\n");
    const std::vector<uint8_t> enex =
        text(prolog + "<en-export application=\"Evernote\">", 600, "</en-export>\n");
    std::vector<uint8_t> dosEps(30, 0);
    dosEps[0] = 0xC5;
    dosEps[1] = 0xD0;
    dosEps[2] = 0xD3;
    dosEps[3] = 0xC6;
    // The header gives two extents: 1000 bytes from 30 and 200 bytes from 1030. The file ends at
    // the further one, 1030 + 200 = 1230, which is also the 30-byte header plus the 1200 bytes of
    // filler.
    PutLE32(dosEps, 4, 30);
    PutLE32(dosEps, 8, 1000);
    PutLE32(dosEps, 20, 1030);
    PutLE32(dosEps, 24, 200);
    Fill(dosEps, 1200);
    // The same magic with every extent set to zero gives the header nothing to size the file from.
    // The entry has an expected size of 0, so the scan must leave it alone although the magic
    // matches.
    std::vector<uint8_t> emptyEps(dosEps.begin(), dosEps.begin() + 30);
    std::fill(emptyEps.begin() + 4, emptyEps.end(), 0);
    Fill(emptyEps, 100);
    const std::vector<uint8_t> eps = text("%!PS-Adobe-3.0 EPSF-3.0\n", 2000, "%%EOF\n");
    std::vector<uint8_t> fh = {0x1C, 0x01, 0,    0,    0x02, 0x00, 0x04, 0x1C,
                               0x01, 0x14, 0x00, 0x02, 0x00, 0x14, 0x1C, 0x01};
    fh.resize(34, 0x30);
    Append(fh, "11");
    Fill(fh, 1000);
    // At this point the vector holds 34 + 2 + 1000 = 1036 bytes, so the call shortens it to 1004,
    // which is 251 units of four bytes.
    fh.resize(1004, 0x40);  // ends on a whole 4-byte unit
    // DXF: a "999" comment before the first section with LF line ends, and a CR LF drawing.
    std::string body;
    // The 120 entities spread the first drawing over several sectors, so its end group is far from
    // the header that typed it. The CR LF drawing below is 78 bytes long and has header and end in
    // one sector, which gives the name 80-80_.
    for (int i = 0; i < 120; ++i) body += "  0\nLINE\n  8\n0\n 10\n" + std::to_string(i) + ".0\n";
    const std::vector<uint8_t> dxfLf =
        text("999\nhand written\n  0\nSECTION\n  2\nENTITIES\n" + body, 0, "  0\nENDSEC\n  0\nEOF\n");
    const std::vector<uint8_t> dxfCrLf =
        text("  0\r\nSECTION\r\n  2\r\nHEADER\r\n  9\r\n$ACADVER\r\n  1\r\nAC1009\r\n", 0,
             "  0\r\nENDSEC\r\n  0\r\nEOF\r\n");
    const std::vector<Placed> placed = {
        {svg, 10, svg.size(), ".SVG", Stem(10, 12) + "_"},
        {gpx, 20, gpx.size(), ".GPX", Stem(20, 21) + "_"},
        {enex, 30, enex.size(), ".ENEX", Stem(30, 31) + "_"},
        {dosEps, 40, 1230, ".EPS", "FILE"},
        {emptyEps, 45, 0, "", ""},
        {eps, 50, eps.size(), ".EPS", "FILE"},
        {fh, 60, fh.size(), ".FH11", "FILE"},
        {dxfLf, 70, dxfLf.size(), ".DXF", Stem(70, 70 + (dxfLf.size() - 1) / 512) + "_"},
        {dxfCrLf, 80, dxfCrLf.size(), ".DXF", Stem(80, 80 + (dxfCrLf.size() - 1) / 512) + "_"},
    };
    std::vector<uint8_t> image(100 * 512, 0);
    for (const Placed& p : placed)
        std::copy(p.bytes.begin(), p.bytes.end(), image.begin() + static_cast<long>(p.sector * 512));
    const std::vector<Carved> files = ScanImage(image, 512, 16);
    std::string listing;
    for (const Carved& f : files) listing += f.name + " " + std::to_string(f.size) + "\n";
    size_t expected = 0;
    for (const Placed& p : placed) {
        if (p.size == 0) continue;
        ++expected;
        bool found = false;
        for (const Carved& f : files)
            found |= f.size == p.size && f.name.size() > p.ending.size() && f.name.rfind(p.prefix, 0) == 0 &&
                     f.name.compare(f.name.size() - p.ending.size(), p.ending.size(), p.ending) == 0;
        EXPECT_TRUE(found) << p.prefix << "..." << p.ending << " of " << p.size << "\n" << listing;
    }
    // Eight entries have a size, so a ninth file means that the header without extents was carved
    // or that one drawing was reported twice.
    EXPECT_EQ(files.size(), expected) << listing;
}

// Each class stands under its keys: one instance per key, the BM key in the 2-byte multimap and
// the EMF check in the keyless list.
TEST(CarverRaster, RegistryKeys)
{
    CRawAnalyserRegistry& registry = CRawAnalyserRegistry::Instance();
    const auto& map4 = registry.GetMagic4Map(1);
    // The pointer passed as the second argument is null and only carries the type to look for; it
    // is not dereferenced. The dynamic_cast then tells whether the analyser under the key really
    // is of that class, so a key taken over by another class fails here.
    auto is = [&](uint32_t key, auto* typed) {
        const auto it = map4.find(key);
        return it != map4.end() && dynamic_cast<decltype(typed)>(it->second) != nullptr;
    };
    EXPECT_TRUE(is(RawKey4('G', 'I', 'F', '8'), static_cast<BruteForce::CGifAnalyser*>(nullptr)));
    EXPECT_TRUE(is(RawKey4(0x89, 'P', 'N', 'G'), static_cast<RawSpeed::PNGAnalyser*>(nullptr)));
    EXPECT_TRUE(is(RawKey4('8', 'B', 'P', 'S'), static_cast<RawSpeed::PSDAnalyser*>(nullptr)));
    EXPECT_TRUE(is(RawKey4('P', 'a', 'i', 'n'), static_cast<RawSpeed::PSPAnalyser*>(nullptr)));
    EXPECT_TRUE(is(RawKey4(0x77, 0x70, 0x67, 0), static_cast<RawSpeed::WpgAnalyser*>(nullptr)));
    EXPECT_TRUE(is(RawKey4(0xD7, 0xCD, 0xC6, 0x9A), static_cast<FileWMFAnalyser*>(nullptr)));
    EXPECT_TRUE(is(RawKey4(0, 0, 2, 0), static_cast<FileICOAnalyser*>(nullptr)));
    EXPECT_TRUE(is(RawKey4('C', 'P', 'T', '9'), static_cast<FileCPTAnalyser*>(nullptr)));
    EXPECT_TRUE(is(RawKey4('i', 'c', 'n', 's'), static_cast<FileICNSAnalyser*>(nullptr)));
    EXPECT_TRUE(is(RawKey4('{', '\\', 'r', 't'), static_cast<RawSpeed::RTFAnalyser*>(nullptr)));
    EXPECT_TRUE(is(RawKey4('B', 'C', 'F', 'Z'), static_cast<Tolvik::SVGAnalyser*>(nullptr)));
    EXPECT_TRUE(is(RawKey4(0xC5, 0xD0, 0xD3, 0xC6), static_cast<BruteForce::CEPSAnalyser*>(nullptr)));
    EXPECT_TRUE(is(RawKey4(0x1C, 0x01, 0, 0), static_cast<BruteForce::CFH11Analyser*>(nullptr)));
    // Icons and cursors share one class but must have separate instances; comparing the two
    // pointers proves that the second key did not get the first one's object.
    EXPECT_NE(map4.at(RawKey4(0, 0, 1, 0)), map4.at(RawKey4(0, 0, 2, 0)));
    const auto bm = registry.GetMagic2Map(1).equal_range(static_cast<uint16_t>(RawKey2('B', 'M')));
    ASSERT_NE(bm.first, bm.second);
    EXPECT_NE(dynamic_cast<FileBMPAnalyser*>(bm.first->second), nullptr);
    bool emf = false;
    for (IRawFileAnalyser* a : registry.GetKeylessList(1))
        emf |= dynamic_cast<FileEMFAnalyser*>(a) != nullptr;
    EXPECT_TRUE(emf);
}

// TIFF: a plain picture ends exactly past its strips; a Nikon one is typed NEF, named
// from maker and model and ends exactly at its extent; BigTIFF is not taken.
TEST(CarverRaster, TiffTrackerTypesNamesAndEnds)
{
    auto picture = [](bool nikon) {
        // The single strip starts at 1000 and is 19000 bytes long, so the picture's extent is
        // exactly the 20000 bytes built. The two Nikon entries point to texts at 200 and 240,
        // behind the directory and in front of the strip, so they do not move the end.
        std::vector<std::array<uint32_t, 4>> entries = {
            {256, 3, 1, 100}, {257, 3, 1, 50}, {273, 4, 1, 1000}, {279, 4, 1, 19000}};
        if (nikon) {
            entries.push_back({271, 2, 18, 200});
            entries.push_back({272, 2, 11, 240});
        }
        std::vector<uint8_t> t = Tiff(entries, 20000);
        if (nikon) {
            // The lengths 18 and 11 include the terminating zero, as the entry counts do. Without
            // it the text would run on into the non-zero filler.
            std::memcpy(&t[200], "NIKON CORPORATION", 18);
            std::memcpy(&t[240], "NIKON D750", 11);
        }
        return t;
    };
    std::vector<uint8_t> big = picture(false);
    // The version byte 42 becomes 43, the mark of BigTIFF, while the rest stays a valid directory.
    // The file must therefore be refused for its version and not for damage further on.
    big[2] = 0x2B;
    std::vector<uint8_t> image(200 * 512, 0);
    const std::vector<uint8_t> plain = picture(false);
    const std::vector<uint8_t> nef = picture(true);
    std::copy(plain.begin(), plain.end(), image.begin() + 10 * 512);
    std::copy(nef.begin(), nef.end(), image.begin() + 60 * 512);
    std::copy(big.begin(), big.end(), image.begin() + 110 * 512);
    const std::vector<Carved> files = ScanImage(image, 512, 16);
    std::string listing;
    for (const Carved& f : files) listing += f.name + " " + std::to_string(f.size) + "\n";
    // The lookups by index below rely on two files reported in disk order. Each picture spans 40
    // sectors (19999 / 512 = 39), so the names hold 10-49 and 60-99. The plain one has no camera
    // text in front of its underscore.
    ASSERT_EQ(files.size(), 2u) << listing;
    EXPECT_EQ(files[0].size, 20000u) << listing;
    EXPECT_EQ(files[0].name.rfind("_10-49_", 0), 0u) << listing;
    EXPECT_EQ(files[1].size, 20000u) << listing;
    EXPECT_EQ(files[1].name.rfind("NIKON CORPORATION_NIKON D750_60-99_", 0), 0u) << listing;
    EXPECT_NE(files[1].name.find(".NEF"), std::string::npos) << listing;
}

// InDesign, After Effects, OneNote and Mobipocket files built from their layouts.
TEST(CarverRaster, DesignNoteAndBookFilesAreEnded)
{
    // INDD: pages up to 4096, two objects of 100 and 200 bytes after them, then other data.
    std::vector<uint8_t> indd = {0x06, 0x06, 0xED, 0xF5, 0xD8, 0x1D, 0x46, 0xE5, 0xBD, 0x31, 0xEF, 0xE7,
                                 0xFE, 0x74, 0xB7, 0x1D, 'D',  'O',  'C',  'U',  'M',  'E',  'N',  'T'};
    indd.resize(4096, 0x11);
    PutLE32(indd, 280, 1);
    // Each object is a 32-byte head, with its identifier at 0 and its length at 24, then the data
    // and 32 more bytes, hence 64 + length. The two take the file from 4096 to 4260 and 4524. The
    // expected 8192 is that end rounded up to a whole 4096-byte page.
    for (uint32_t length : {100u, 200u}) {
        const size_t at = indd.size();
        const uint8_t object[16] = {0xDE, 0x39, 0x39, 0x79, 0x51, 0x88, 0x4B, 0x6C,
                                    0x8E, 0x63, 0xEE, 0xF8, 0xAE, 0xE0, 0xDD, 0x38};
        indd.insert(indd.end(), object, object + 16);
        indd.resize(at + 64 + length, 0x22);
        PutLE32(indd, at + 24, length);
    }
    indd.resize(9000, 0x33);
    // AEP without a metadata packet: its RIFX length + 8.
    std::vector<uint8_t> aep;
    Append(aep, "RIFX");
    aep.resize(8, 0);
    Append(aep, "Egg!");
    Fill(aep, 1500);
    // The length is written after the filler because it is taken from the finished size: 12 + 1500
    // = 1512 bytes in all, of which 1504 are stated. A walk has to add the 8 bytes of chunk head
    // back.
    PutBE32(aep, 4, static_cast<uint32_t>(aep.size() - 8));
    // Two OneNote sections back to back.
    std::vector<uint8_t> one;
    for (uint64_t length : {1200u, 900u}) {
        const size_t at = one.size();
        one.resize(at + 4, 0xE4);
        one[at + 1] = 0x52;
        one[at + 2] = 0x5C;
        one[at + 3] = 0x7B;
        one.insert(one.end(), {0x8C, 0xD8, 0xA7, 0x4D, 0xAE, 0xB1, 0x53, 0x78, 0xD0, 0x29, 0x96, 0xD3});
        one.resize(at + length, 0x44);
        // The section's own length is stored as 8 little-endian bytes at 196. Adding the lengths
        // leads from the first section to the second and then to 2100, where the filler appended
        // below does not begin with a section's identifier and so ends the file.
        for (int i = 0; i < 8; ++i)
            one[at + 196 + static_cast<size_t>(i)] = static_cast<uint8_t>(length >> (8 * i));
    }
    Fill(one, 700);
    // MOBI whose last record is the end-of-file record.
    std::vector<uint8_t> mobi(78, 0x41);
    std::memcpy(&mobi[60], "BOOKMOBI", 8);
    mobi[74] = 0;
    mobi[75] = 0;
    mobi[76] = 0;
    mobi[77] = 2;  // two records: the last entry's offset field at 86
    mobi.resize(2000, 0x55);
    // Record entries are 8 bytes each from offset 78, so the second one is at 86. It points to the
    // 4-byte end record at 1500, which makes the file 1504 bytes; the 496 non-zero bytes behind it
    // must not be counted.
    PutBE32(mobi, 86, 1500);
    mobi[1500] = 0xE9;
    mobi[1501] = 0x8E;
    mobi[1502] = 0x0D;
    mobi[1503] = 0x0A;
    const std::vector<Placed> placed = {
        {indd, 10, 8192, ".INDD", Stem(10, 25) + "_"},  // its trailer in sector 18, its last page in 25
        {aep, 40, aep.size(), ".AEP", Stem(40, 42) + "_"},
        {one, 60, 2100, ".ONE", ""},
        {mobi, 80, 1504, ".MOBI", Stem(80, 82) + "_"},
    };
    std::vector<uint8_t> image(128 * 512, 0);
    for (const Placed& p : placed)
        std::copy(p.bytes.begin(), p.bytes.end(), image.begin() + static_cast<long>(p.sector * 512));
    const std::vector<Carved> files = ScanImage(image, 512, 16);
    std::string listing;
    for (const Carved& f : files) listing += f.name + " " + std::to_string(f.size) + "\n";
    for (const Placed& p : placed) {
        bool found = false;
        for (const Carved& f : files)
            found |= f.size == p.size && f.name.rfind(p.prefix, 0) == 0 &&
                     f.name.find(p.ending) != std::string::npos;
        EXPECT_TRUE(found) << p.ending << " of " << p.size << "\n" << listing;
    }
    EXPECT_EQ(files.size(), placed.size()) << listing;
}

// Camera raws outside TIFF: an X3F ended 76 bytes past its "SECd" directory, an NGRR at its
// first non-chunk, an MRW from its header alone.
TEST(CarverRaster, CameraRawsOutsideTiff)
{
    std::vector<uint8_t> x3f;
    Append(x3f, "FOVb");
    // The directory mark is at 4 + 1800 = 1804, and 76 bytes from there, mark included, end the
    // file at 1880. The filler is non-zero, so the end has to come from the mark.
    Fill(x3f, 1800);
    Append(x3f, "SECd");
    Fill(x3f, 72);
    std::vector<uint8_t> ngrr;
    Append(ngrr, "-in-");
    ngrr.resize(60, 0x20);
    // Each chunk has a 24-byte head with its data length at 16, so lengths 300 and 700 step from
    // 60 to 384 and 1108. There "tail" stands where the next chunk mark would be, and the walk has
    // to stop in front of it.
    for (uint32_t length : {300u, 700u}) {
        const size_t at = ngrr.size();
        Append(ngrr, "atad");
        ngrr.resize(at + 24, 0x30);
        PutLE32(ngrr, at + 16, length);
        Fill(ngrr, length);
    }
    Append(ngrr, "tail");
    Fill(ngrr, 100);
    std::vector<uint8_t> mrw = {0, 'M', 'R', 'M', 0, 0, 0, 100};
    mrw.resize(40, 0);
    mrw[24] = 0;
    mrw[25] = 10;
    mrw[27] = 20;
    mrw[32] = 12;
    // The pixel data starts at 8 + 100, the length stated in the header plus the 8 bytes before
    // it. It takes 10 * 20 values of 12 bits, which is 300 bytes, so the file is 408 bytes long
    // without any end mark.
    const size_t mrwSize = 100 + 8 + 10 * 20 * 12 / 8;
    mrw.resize(mrwSize, 0x66);
    const std::vector<Placed> placed = {
        {x3f, 10, 1804 + 76, ".X3F", Stem(10, 13) + "_"},
        {ngrr, 30, 60 + 324 + 724, ".NGRR", Stem(30, 32) + "_"},
        {mrw, 50, mrwSize, ".MRW", "FILE"},
    };
    std::vector<uint8_t> image(80 * 512, 0);
    for (const Placed& p : placed)
        std::copy(p.bytes.begin(), p.bytes.end(), image.begin() + static_cast<long>(p.sector * 512));
    const std::vector<Carved> files = ScanImage(image, 512, 16);
    std::string listing;
    for (const Carved& f : files) listing += f.name + " " + std::to_string(f.size) + "\n";
    for (const Placed& p : placed) {
        bool found = false;
        for (const Carved& f : files)
            found |= f.size == p.size && f.name.rfind(p.prefix, 0) == 0 &&
                     f.name.find(p.ending) != std::string::npos;
        EXPECT_TRUE(found) << p.ending << " of " << p.size << "\n" << listing;
    }
    EXPECT_EQ(files.size(), placed.size()) << listing;
}

// CRW: the tracker looks only from 400 KiB on and ends the file after its end record; a smaller
// file is left to the older walk at the end of the scan, which finds the same record.
TEST(CarverRaster, CrwEndRecords)
{
    // Builds a file whose end record starts at recordAt and whose last byte is follows bytes from
    // there, record included. The distance goes with the record's kind byte: 70 for 0xA8 and 50
    // for 0xE4. It must be at least 6, the length of the record itself.
    auto crw = [](size_t recordAt, uint8_t kind, size_t follows) {
        std::vector<uint8_t> c = {'I', 'I', 0x1A, 0, 0, 0, 'H', 'E', 'A', 'P', 'C', 'C', 'D', 'R', 2, 0};
        Fill(c, recordAt - c.size());
        c.insert(c.end(), {0x07, 0x28, kind, 0, 0, 0});
        Fill(c, follows - 6);
        return c;
    };
    // The record at 419000 is past 400 KiB (409600), so the tracker can find it during the scan.
    // The one at 30000 is below that limit and is found by the walk run at the end.
    const std::vector<uint8_t> big = crw(419000, 0xA8, 70);
    const std::vector<uint8_t> small = crw(30000, 0xE4, 50);
    std::vector<uint8_t> image(1000 * 512, 0);
    std::copy(big.begin(), big.end(), image.begin() + 4 * 512);
    std::copy(small.begin(), small.end(), image.begin() + 900 * 512);
    const std::vector<Carved> files = ScanImage(image, 512, 16);
    std::string listing;
    for (const Carved& f : files) listing += f.name + " " + std::to_string(f.size) + "\n";
    ASSERT_EQ(files.size(), 2u) << listing;
    EXPECT_EQ(files[0].size, 419070u) << listing;
    EXPECT_EQ(files[0].name.rfind(Stem(4, 4 + 419069 / 512) + "_", 0), 0u) << listing;
    EXPECT_EQ(files[1].size, 30050u) << listing;

    // Where the device cannot be read on, the walk ends with the bytes it could read (the window
    // reader gives the failed sector's window as zeros), not with a padded 50 MiB.
    std::vector<uint8_t> noRecord = crw(3000, 0x11, 6);
    noRecord.resize(8 * 512, 0x21);
    kvtest::MemoryDevice device(noRecord);
    // Sectors 0 to 4 stay readable, which is why the size must be at least 2560 bytes. The upper
    // bound leaves room for zeros handed over in place of the failed read, but rules out a file
    // filled up to the walk's full limit.
    device.FailSector(5);
    CRawFileInfo info;
    FileCRWAnalyser walk;
    EXPECT_TRUE(walk.FindFileEnd(&info, &device));
    EXPECT_GE(info.size, 5 * 512);
    EXPECT_LE(info.size, 65536);
}

// DWG: R2000 files sized from their section locators, R2004 files from their masked header; an
// R2000 file whose second locator is numbered 2 and an R11 file are not carved.
TEST(CarverRaster, DwgLocatorsAndMaskedHeader)
{
    // The locator count 3 is at 21 and the records of 9 bytes (number, offset, length) follow from
    // 25. The file ends where the furthest section does, at 2000 + 300 = 2300. With secondNumber 2
    // the offsets and lengths are unchanged, so a refusal can come only from the numbering.
    auto r2000 = [](uint8_t secondNumber) {
        std::vector<uint8_t> d;
        Append(d, "AC1015");
        d.resize(25, 0);
        PutLE32(d, 21, 3);
        const uint32_t records[3][2] = {{100, 500}, {600, 1400}, {2000, 300}};
        for (uint8_t i = 0; i < 3; ++i) {
            d.push_back(i == 1 ? secondNumber : i);
            const size_t at = d.size();
            d.resize(at + 8);
            PutLE32(d, at, records[i][0]);
            PutLE32(d, at + 4, records[i][1]);
        }
        Fill(d, 2300 - d.size());
        return d;
    };
    std::vector<uint8_t> r2004;
    Append(r2004, "AC1018");
    r2004.resize(128, 0x01);
    uint8_t h[108] = {};
    std::memcpy(h, "AcFssFcAJMB", 11);
    const std::pair<size_t, uint32_t> fields[] = {{16, 0x6C}, {20, 4},    {68, 0x20},
                                                  {72, 0x80}, {76, 0x40}, {52, 3000}};
    for (const auto& [at, value] : fields)
        for (int i = 0; i < 4; ++i) h[at + static_cast<size_t>(i)] = static_cast<uint8_t>(value >> (8 * i));
    // The header is masked by XOR with a byte stream from a 32-bit generator started at 1, whose
    // wrap-around is part of the sequence. The first state is 2745024, so the first mask byte is
    // 0x29 and 'A' is stored as 0x68. Applying the same stream again restores the header.
    uint32_t v = 1;
    for (uint8_t byte : h) {
        v = v * 214013 + 2531011;
        r2004.push_back(byte ^ static_cast<uint8_t>(v >> 16));
    }
    // The masked header occupies bytes 128 to 235, and the filler brings the file to 3108. That is
    // the 3000 stored at offset 52 plus 108, the header's own length.
    Fill(r2004, 3108 - r2004.size());
    std::vector<uint8_t> r11;
    Append(r11, "AC1009");
    Fill(r11, 900);
    std::vector<uint8_t> image(100 * 512, 0);
    const std::vector<uint8_t> good = r2000(1);
    const std::vector<uint8_t> bad = r2000(2);
    std::copy(good.begin(), good.end(), image.begin() + 4 * 512);
    std::copy(bad.begin(), bad.end(), image.begin() + 20 * 512);
    std::copy(r2004.begin(), r2004.end(), image.begin() + 40 * 512);
    std::copy(r11.begin(), r11.end(), image.begin() + 60 * 512);
    const std::vector<Carved> files = ScanImage(image, 512, 16);
    std::string listing;
    for (const Carved& f : files) listing += f.name + " " + std::to_string(f.size) + "\n";
    ASSERT_EQ(files.size(), 2u) << listing;
    EXPECT_EQ(files[0].size, 2300u) << listing;
    EXPECT_EQ(files[1].size, 3108u) << listing;
    EXPECT_NE(files[1].name.find(".DWG"), std::string::npos) << listing;
}

// 3D Studio meshes: the main chunk's length ends the file, by the tracker and by the walk.
TEST(CarverRaster, MeshesEndAtTheirMainChunk)
{
    std::vector<uint8_t> mesh = {0x4D, 0x4D, 0, 0, 0, 0, 0x02, 0, 0x0A, 0, 0, 0, 3, 0, 0, 0, 0x3D, 0x3D};
    Fill(mesh, 3000 - mesh.size());
    // The length of the main chunk includes its 6-byte head, so 3000 is the file's size with
    // nothing added. Behind that head stand a 10-byte version chunk and the start of the next
    // chunk at 16, for a header check that looks further than the first two bytes.
    PutLE32(mesh, 2, 3000);
    std::vector<uint8_t> image(64 * 512, 0);
    std::copy(mesh.begin(), mesh.end(), image.begin() + 8 * 512);
    const std::vector<Carved> files = ScanImage(image, 512, 16);
    std::string listing;
    for (const Carved& f : files) listing += f.name + " " + std::to_string(f.size) + "\n";
    ASSERT_EQ(files.size(), 1u) << listing;
    EXPECT_EQ(files[0].size, 3000u) << listing;
    EXPECT_NE(files[0].name.find(".3DS"), std::string::npos) << listing;
    bool ok = false;
    File3DSAnalyser walk;
    EXPECT_EQ(Walk(walk, mesh, &ok).size, 3000);
    EXPECT_TRUE(ok);
}

// The older walks, which size what a tracker handed over.
TEST(CarverRaster, OlderWalksSizeOrRefuse)
{
    bool ok = false;
    FilePNGAnalyser png;
    std::vector<uint8_t> broken = Png({700, 40});
    // The final chunk has no data, so it is 12 bytes long and starts at 809 - 12 = 797.
    // Overwriting its length makes that chunk unusable, and the walk must keep what came before
    // it.
    const size_t good = broken.size() - 12;  // up to the last IDAT
    PutBE32(broken, good, 0x2000000);        // a chunk longer than 20 MiB ends the chain before it
    EXPECT_EQ(Walk(png, broken, &ok).size, static_cast<int64_t>(good));
    EXPECT_TRUE(ok);
    Walk(png, Png({100}, 0), &ok);
    EXPECT_FALSE(ok) << "zero width";
    Walk(png, Png({100}, 0x80000000u), &ok);
    EXPECT_FALSE(ok) << "width past 2^31 - 1";

    FilePSDAnalyser psd;
    // Raw: 3 channels x 8 bits x 4 x 4.
    const std::vector<uint8_t> raw = Psd(0, 8, 4, 48);
    // The file is 100 bytes: 52 up to and including the compression code, then 48 bytes of pixels.
    // The walk has to work that out from the header, since the zero sectors behind the file are
    // not part of it.
    EXPECT_EQ(Walk(psd, raw, &ok).size, static_cast<int64_t>(raw.size()));
    EXPECT_TRUE(ok);
    // Run-length: 12 row counts of 5 bytes each.
    std::vector<uint8_t> rle = Psd(768, 8, 4, 0, 1);
    // Three channels of 4 rows need 12 row counts of 2 bytes. Their sum, 12 * 5 = 60, is the
    // length of the packed rows behind them, so the file ends at 820 + 24 + 60 = 904.
    for (int i = 0; i < 12; ++i) rle.insert(rle.end(), {0, 5});
    Fill(rle, 60);
    EXPECT_EQ(Walk(psd, rle, &ok).size, static_cast<int64_t>(rle.size()));
    EXPECT_TRUE(ok);
    Walk(psd, Psd(0, 8, 4, 48, 2), &ok);
    EXPECT_FALSE(ok) << "compression 2";

    FileRTFAnalyser rtf;
    std::vector<uint8_t> text = Rtf(900);
    text.push_back('\n');
    EXPECT_EQ(Walk(rtf, text, &ok).size, 900);  // just past the closing brace
    EXPECT_TRUE(ok);
    text = Rtf(900);
    text[600] = 0;  // a zero inside the open group
    // The walk stops at the zero and reports how far it got, yet refuses the file because the
    // group is still open. A caller has to look at the result and not at the size alone.
    EXPECT_EQ(Walk(rtf, text, &ok).size, 600);
    EXPECT_FALSE(ok);

    FilePSPAnalyser psp;
    Walk(psp, Psp({100, 154}), &ok);  // the chain ends at 300
    EXPECT_FALSE(ok);
    const std::vector<uint8_t> longer = Psp({100, 2000});
    EXPECT_EQ(Walk(psp, longer, &ok).size, static_cast<int64_t>(longer.size()));
    EXPECT_TRUE(ok);
}

TEST(CarverRaster, HeaderChecksRefuseWhatTheLayoutsForbid)
{
    // Pads a short file to one sector, the amount a header check gets to see; longer files stay as
    // they are. Without it a check could refuse a file for too few bytes, and the test would pass
    // for the wrong reason.
    auto sector = [](std::vector<uint8_t> b) {
        b.resize(std::max<size_t>(b.size(), 512), 0);
        return b;
    };
    CRawFileInfo info;
    FileICOAnalyser ico;
    EXPECT_EQ(ico.MatchHeader(sector(Ico(1, std::vector<uint32_t>(17, 10))), &info), 0) << "17 images";
    EXPECT_EQ(ico.MatchHeader(sector(Ico(1, {0xA00001})), &info), 0) << "an image past 0xA00000";
    // Both images are below the limit for a single one, but 2 * 0x90000 is 1179648 and exceeds
    // 1048576. This tests the limit on the sum separately from the one on each image.
    EXPECT_EQ(ico.MatchHeader(sector(Ico(1, {0x90000, 0x90000})), &info), 0) << "a file past 1 MiB";
    // A directory's look-alike in old data (as a movie's bytes held one): planes 0x1003, an image
    // far past the directory, or no bitmap nor PNG where the image starts. A real directory passes.
    struct IcoCase {
        // One edit of a valid one-image file and the result expected afterwards. For such a file
        // the entry starts at 6, its planes are at 10, the image's offset field is at 18 and the
        // image itself at 22.
        const char* what;
        uint16_t kind;
        size_t at;
        uint32_t value;
        int bytes;
        int matches;
    };
    // The rows change one field each, so a refusal can be traced to that field. Offset 23 is just
    // one past the correct 22, and the cursor with the same 0x1003 at the same place has to pass.
    const IcoCase icoCases[] = {
        {"an icon of 0x1003 planes", 1, 10, 0x1003, 2, 0},
        {"an image far past the directory", 1, 18, 0x120000, 4, 0},
        {"an image that does not start right after the directory", 1, 18, 23, 4, 0},
        {"no bitmap information header", 1, 22, 0x00010001, 4, 0},
        {"a cursor, which keeps its hot spot where an icon has its planes", 2, 10, 0x1003, 2, 1}};
    for (const IcoCase& c : icoCases) {
        std::vector<uint8_t> bytes = sector(Ico(c.kind, {600}));
        if (c.bytes == 2) PutLE16(bytes, c.at, static_cast<uint16_t>(c.value));
        if (c.bytes == 4) PutLE32(bytes, c.at, c.value);
        EXPECT_EQ(ico.MatchHeader(bytes, &info), c.matches) << c.what;
    }
    std::vector<uint8_t> png = sector(Ico(1, {600}));
    const uint8_t signature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    std::copy(std::begin(signature), std::end(signature), png.begin() + 22);
    EXPECT_EQ(ico.MatchHeader(png, &info), 1) << "an icon holding a PNG";
    FileWMFAnalyser wmf;
    std::vector<uint8_t> placeable = Wmf(true, 40);
    // Flipping the lowest bit of the stored checksum leaves the header otherwise intact, so the
    // refusal can come only from the comparison with the computed value.
    placeable[20] ^= 1;
    EXPECT_EQ(wmf.MatchHeader(sector(placeable), &info), 0) << "checksum";
    // A spreadsheet's bytes that begin as a metafile's header: version 9, 31 MB stated.
    for (const bool withPlaceable : {false, true}) {
        std::vector<uint8_t> version = sector(Wmf(withPlaceable, 400));
        PutLE16(version, withPlaceable ? 26 : 4, 9);
        EXPECT_EQ(wmf.MatchHeader(version, &info), 0) << "version 9";
        std::vector<uint8_t> record = sector(Wmf(withPlaceable, 400));
        // The largest record is given in words like the file's length, so 401 is one more than the
        // 400 words available. The unchanged metafile is checked last, to show that the two
        // refusals come from the edits.
        PutLE32(record, withPlaceable ? 34 : 12, 401);
        EXPECT_EQ(wmf.MatchHeader(record, &info), 0) << "a largest record past the file's end";
        EXPECT_EQ(wmf.MatchHeader(sector(Wmf(withPlaceable, 400)), &info), 1);
    }
    FileICNSAnalyser icns;
    std::vector<uint8_t> big = Icns(100);
    PutBE32(big, 4, 0xA66667);
    EXPECT_EQ(icns.MatchHeader(sector(big), &info), 0);
    FileEMFAnalyser emf;
    std::vector<uint8_t> zero = Emf(100);
    PutLE32(zero, 48, 0);
    EXPECT_EQ(emf.MatchHeader(sector(zero), &info), 0);
    // Fonts: 32 tables, or 10 tables of which 4 carry known tags, are refused; 10 with 5 pass.
    auto font = [](uint16_t tables, uint16_t known) {
        std::vector<uint8_t> f = {
            0, 1, 0, 0, static_cast<uint8_t>(tables >> 8), static_cast<uint8_t>(tables)};
        f.resize(512, 0);
        // The second condition stops at the last record that fits into the sector: record 30 ends
        // at 508 and record 31 would end at 524. A table count of 32 therefore leaves 31 records
        // written.
        for (uint16_t i = 0; i < tables && 12 + 16 * i + 16 <= 512; ++i) {
            std::memcpy(&f[12 + 16 * size_t{i}], i < known ? "glyf" : "zzzz", 4);
            PutBE32(f, 12 + 16 * size_t{i} + 12, 10);
        }
        return f;
    };
    FileTTFAnalyser ttf;
    EXPECT_EQ(ttf.MatchHeader(font(32, 31), &info), 0);
    EXPECT_EQ(ttf.MatchHeader(font(10, 4), &info), 0);
    // The object is shared by the checks above, so the size is cleared to make sure that the value
    // compared next was set by this call. It is 12 + 160 bytes of directory plus ten tables of 10
    // bytes, each rounded up to 12: 292.
    info.size = 0;
    EXPECT_EQ(ttf.MatchHeader(font(10, 5), &info), 1);
    EXPECT_EQ(info.size, 12 + 160 + 10 * 12);
    FileBMPAnalyser bmp;
    std::vector<uint8_t> reserved = Bmp(40, 100);
    reserved[6] = 1;
    EXPECT_EQ(bmp.MatchHeader(sector(reserved), &info), 0);
}

// Truncated and corrupt pictures of every raster type, placed near block and device ends: no
// crash, no hang, no tracked or walked size past the device.
TEST(CarverRaster, CorruptPicturesNoCrashNoHang)
{
    // This helper and the two patching ones take the picture by value, so one base picture can
    // serve several cases without the damage of one showing up in another.
    auto cut = [](std::vector<uint8_t> b, size_t n) {
        b.resize(std::min(b.size(), n));
        return b;
    };
    auto patchBE = [](std::vector<uint8_t> b, size_t at, uint32_t v) {
        PutBE32(b, at, v);
        return b;
    };
    auto patchLE = [](std::vector<uint8_t> b, size_t at, uint32_t v) {
        PutLE32(b, at, v);
        return b;
    };
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        size_t sector;
        bool headerSized;  // the header states the size, which may pass the device
    };
    const std::vector<uint8_t> png = Png({3000, 500});
    const std::vector<uint8_t> psd = Psd(768, 300, 200, 4000);
    // Sectors are chosen against blocks of 8. Png({462}) at 15, the last sector of a block, has
    // its final chunk head at bytes 507 to 514 and so crosses into the next block. Psd(478, ...)
    // puts a length field at 508 to 511, the last four bytes of its sector.
    const std::vector<Case> cases = {
        {"png cut in its IDAT", cut(png, 1500), 8, false},
        {"png IHDR length huge", patchBE(png, 8, 0xFFFFFFF0), 15, false},
        {"png chunk length huge", patchBE(png, 33, 0x7FFFFFFF), 16, false},
        {"png chunk header across the block end", Png({462}), 15, false},
        {"png at the device end", png, 126, false},
        {"gif without trailer", cut(Gif(5000), 3000), 20, false},
        {"gif colour table past everything", patchLE(Gif(600), 10, 0xFFFFFFFF), 31, false},
        {"gif descriptor at the sector end", Gif(511), 127, false},
        {"psd cut before its layers", cut(psd, 900), 24, false},
        {"psd lengths huge", patchBE(psd, 26, 0xFFFFFFF0), 40, false},
        {"psd field at a sector's last bytes", Psd(478, 8, 4, 600), 48, false},
        {"psd at the device end", psd, 120, false},
        {"psp block length huge", patchLE(Psp({100, 200}), 42, 0xFFFFFFF0), 56, false},
        {"psp chain at the device end", Psp({300, 300, 300}), 125, false},
        {"wpg without zero tail", Wpg(6000), 64, false},
        {"cpt entry count huge", patchLE(Cpt(), 52 - 12, 0xFFFFFFFF), 80, false},
        {"cpt object past the device", patchLE(Cpt(), 316, 0xFFFFFF00), 88, false},
        {"cpt pair below offset 8", patchLE(Cpt(), 460, 4), 96, false},
        {"tiff directory linking to itself",
         [] {
             std::vector<uint8_t> t = Tiff({{256, 3, 1, 640}, {257, 3, 1, 480}}, 3000);
             // With two entries the link is at 10 + 24 = 34. Pointing it to 8 leads back to the
             // same directory, so a reader that just follows links would not come to an end.
             PutLE32(t, 10 + 24, 8);
             return t;
         }(),
         2, false},
        {"tiff strip arrays past everything",
         Tiff({{273, 4, 0x40000000, 0xFFFFFFF0}, {279, 4, 0x40000000, 0xFFFFFFF0}}, 2000), 10, false},
        {"tiff sub-directories past everything",
         Tiff({{330, 4, 512, 0xFFFFFF00}, {34665, 4, 1, 0x7FFFFFFF}}, 2000), 17, false},
        {"tiff tiles huge", Tiff({{324, 4, 0xFFFFFFFF, 100}, {325, 4, 0xFFFFFFFF, 200}}, 2000), 26, false},
        {"tiff maker text at the device end", Tiff({{271, 2, 20, 0xFFF0}, {272, 2, 20, 60}}, 1000), 127,
         false},
        {"tiff first directory far away", Tiff({}, 1000, 5000000), 33, false},
        {"tiff entry count huge",
         [] {
             std::vector<uint8_t> t = Tiff({{256, 3, 1, 1}}, 1000);
             // A count of 65535 claims 786420 bytes of entries, while the whole device has 65536,
             // so the count cannot be used without a bound.
             PutLE16(t, 8, 0xFFFF);
             return t;
         }(),
         40, false},
        {"iiu header",
         [] {
             std::vector<uint8_t> t = Tiff({{256, 3, 1, 640}}, 3000);
             t[2] = 0x55;
             return t;
         }(),
         44, false},
        {"raf with jpeg values huge",
         [] {
             std::vector<uint8_t> t(4000, 0x30);
             std::memcpy(t.data(), "FUJIFILMCCD-RAW ", 16);
             PutBE32(t, 84, 0x90000);
             PutBE32(t, 88, 0x50000000);
             return t;
         }(),
         48, false},
        {"raf cut at its tiff structure",
         [] {
             std::vector<uint8_t> t(170, 0);
             std::memcpy(t.data(), "FUJIFILMCCD-RAW ", 16);
             PutBE32(t, 84, 1000);
             PutBE32(t, 88, 20000);
             // The structure's first directory is 8 bytes in, at 168, and the file stops at 170.
             // Its entry count is the last thing present, and what follows are the zeros of the
             // image.
             std::memcpy(&t[160], "II*\0\x08\0\0\0", 8);
             return t;
         }(),
         120, false},
        {"dxf without its end group",
         [] {
             std::vector<uint8_t> d;
             Append(d, "999\nx\n  0\nSECTION\n  2\n");
             Fill(d, 20000);
             return d;
         }(),
         64, false},
        {"dxf end group across a sector boundary",
         [] {
             std::vector<uint8_t> d;
             Append(d, "  0\r\nSECTION\r\n  ");
             // Fills up to offset 508, so the first four characters of the end group close one
             // 512-byte sector and its line feed opens the next. A search that looks at single
             // sectors would miss it.
             Fill(d, 512 - 4 - d.size());
             Append(d, "  0\r\nEOF\r\n");
             return d;
         }(),
         72, false},
        {"aep chunk length negative",
         [] {
             std::vector<uint8_t> a;
             Append(a, "RIFX");
             // Read as a signed number the length is -16, and adding the 8 bytes of chunk head
             // gives -8, an end before the file's start.
             a.insert(a.end(), {0xFF, 0xFF, 0xFF, 0xF0});
             Append(a, "Egg!");
             Fill(a, 3000);
             return a;
         }(),
         80, false},
        {"one section length huge",
         [] {
             std::vector<uint8_t> o = {0xE4, 0x52, 0x5C, 0x7B, 0x8C, 0xD8, 0xA7, 0x4D,
                                       0xAE, 0xB1, 0x53, 0x78, 0xD0, 0x29, 0x96, 0xD3};
             o.resize(1200, 0x44);
             PutLE32(o, 196, 600);
             std::copy(o.begin(), o.begin() + 16, o.begin() + 600);
             // The two halves form 2^63 - 1, the largest signed 64-bit value, so adding a position
             // to it overflows.
             PutLE32(o, 600 + 196, 0xFFFFFFFF);
             PutLE32(o, 600 + 200, 0x7FFFFFFF);
             return o;
         }(),
         88, false},
        {"mobi record list negative",
         [] {
             std::vector<uint8_t> m(2000, 0x41);
             std::memcpy(&m[60], "BOOKMOBI", 8);
             // The count has its top bit set, so it is negative as a signed 32-bit number, and the
             // place of the last entry computed from it would lie in front of the list.
             PutBE32(m, 74, 0x80000000);
             return m;
         }(),
         96, false},
        {"mobi last record past the device",
         [] {
             std::vector<uint8_t> m(2000, 0x41);
             std::memcpy(&m[60], "BOOKMOBI", 8);
             PutBE32(m, 74, 2);
             PutBE32(m, 86, 0x7FFFFFF0);
             return m;
         }(),
         104, false},
        {"indd object length huge",
         [] {
             std::vector<uint8_t> d = {0x06, 0x06, 0xED, 0xF5, 0xD8, 0x1D, 0x46, 0xE5, 0xBD, 0x31, 0xEF, 0xE7,
                                       0xFE, 0x74, 0xB7, 0x1D, 'D',  'O',  'C',  'U',  'M',  'E',  'N',  'T'};
             d.resize(4200, 0x11);
             PutLE32(d, 280, 1);
             const uint8_t object[16] = {0xDE, 0x39, 0x39, 0x79, 0x51, 0x88, 0x4B, 0x6C,
                                         0x8E, 0x63, 0xEE, 0xF8, 0xAE, 0xE0, 0xDD, 0x38};
             std::memcpy(&d[4096], object, 16);
             PutLE32(d, 4096 + 24, 0xFFFFFFFF);
             return d;
         }(),
         112, false},
        {"x3f without its directory",
         [] {
             std::vector<uint8_t> x;
             Append(x, "FOVb");
             Fill(x, 30000);
             return x;
         }(),
         8, false},
        {"ngrr chunk length huge",
         [] {
             std::vector<uint8_t> g;
             Append(g, "-in-");
             g.resize(60, 0x20);
             Append(g, "atad");
             g.resize(84, 0x30);
             // The first chunk starts at 60, so its length is at 76. Added to the 24-byte head in
             // 32 bits, 0xFFFFFFF0 wraps to 8, which would look like a short step forward inside
             // the same chunk.
             PutLE32(g, 76, 0xFFFFFFF0);
             Fill(g, 600);
             return g;
         }(),
         16, false},
        {"3ds chunk lengths tiny",
         [] {
             // The main chunk states a length of 1, less than its own 6-byte head. A walk that
             // trusts such lengths would advance by less than a head or stand still.
             std::vector<uint8_t> m = {0x4D, 0x4D, 1, 0, 0, 0};
             m.resize(16, 0x4D);
             m.insert(m.end(), {0x3D, 0x3D});
             for (size_t i = 18; i + 1 < 4000; i += 2) {
                 m.push_back(0x4D);
                 m.push_back(0x4D);
             }
             return m;
         }(),
         24, false},
        {"ncsd image huge",
         [] {
             std::vector<uint8_t> m(600, 0x10);
             std::memcpy(&m[256], "NCSD", 4);
             PutLE32(m, 0x104, 0xFFFFFFFF);
             return m;
         }(),
         32, true},
        {"rtf without zero fill to the device end", Rtf(60000), 3, false},
        {"bmp size huge", patchLE(Bmp(40, 100), 2, 0xFFFFFF00), 100, true},
        {"ico at the device end", Ico(1, {4000}), 126, true},
    };
    for (uint32_t sectorSize : {512u, 4096u}) {
        for (const Case& c : cases) {
            // A new zeroed image per case keeps one picture's remains from being carved in the
            // next. It is 65536 bytes long, which is 128 sectors of 512 or 16 of 4096.
            std::vector<uint8_t> image(128 * 512, 0);
            const size_t at = c.sector * 512;
            // A file is looked for at the start of a sector, so with large sectors just the cases
            // placed at a multiple of 8 remain. Sector 20, for instance, is byte 10240, in the
            // middle of a 4096-byte sector.
            if (sectorSize == 4096 && at % 4096 != 0) continue;
            // The copy is cut at the device's end, which is what truncates the cases placed there:
            // of the 3569 bytes of the picture at sector 126 only 1024 fit.
            std::copy(c.bytes.begin(),
                      c.bytes.begin() + static_cast<long>(std::min(c.bytes.size(), image.size() - at)),
                      image.begin() + static_cast<long>(at));
            // That the scan returns at all is the main check, so it runs for the cases with a
            // stated size too; those are just excused from the comparison, as their headers may
            // claim more than the device holds.
            for (const Carved& f : ScanImage(image, sectorSize, 8)) {
                if (!c.headerSized) {
                    EXPECT_LE(f.size, image.size()) << c.name << " " << f.name;
                }
            }
        }
    }
}

}  // namespace
