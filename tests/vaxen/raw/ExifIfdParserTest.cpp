// The EXIF directory parser over segments built here in both byte orders: the fields it reads,
// the header checks, loops of directory links, and directories and values outside the bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "raw/jpeg/ExifIfdParser.h"

namespace {

// A TIFF structure after "Exif\0\0", written in one byte order.
class ExifBuilder {
public:
    explicit ExifBuilder(bool little, uint32_t firstIfd = 8) : m_little(little)
    {
        m_bytes = {'E', 'x', 'i', 'f', 0, 0};
        Put8(little ? 'I' : 'M');
        Put8(little ? 'I' : 'M');
        Put16(42);
        Put32(firstIfd);
    }
    // Offsets are counted from the TIFF header.
    size_t Tiff() const { return m_bytes.size() - 6; }
    void Pad(size_t tiffOffset)
    {
        while (Tiff() < tiffOffset) Put8(0);
    }
    void Put8(uint8_t v) { m_bytes.push_back(v); }
    void Put16(uint16_t v)
    {
        if (m_little) {
            Put8(static_cast<uint8_t>(v));
            Put8(static_cast<uint8_t>(v >> 8));
        } else {
            Put8(static_cast<uint8_t>(v >> 8));
            Put8(static_cast<uint8_t>(v));
        }
    }
    void Put32(uint32_t v)
    {
        if (m_little) {
            Put16(static_cast<uint16_t>(v));
            Put16(static_cast<uint16_t>(v >> 16));
        } else {
            Put16(static_cast<uint16_t>(v >> 16));
            Put16(static_cast<uint16_t>(v));
        }
    }
    void Entry(uint16_t tag, uint16_t type, uint32_t count, uint32_t value)
    {
        Put16(tag);
        Put16(type);
        Put32(count);
        if (count * (type == 3 ? 2 : type == 1 || type == 2 ? 1 : 4) <= 4 && type == 3) {
            Put16(static_cast<uint16_t>(value));
            Put16(0);
        } else {
            Put32(value);
        }
    }
    void Text(const std::string& text)
    {
        for (char c : text) Put8(static_cast<uint8_t>(c));
        Put8(0);
    }
    std::vector<uint8_t>& bytes() { return m_bytes; }

private:
    bool m_little;
    std::vector<uint8_t> m_bytes;
};

// IFD0 at 8: Make, Model, Orientation 9, a link to an EXIF directory with the date and a focal
// length whose denominator is 0; then a link to IFD1 (a thumbnail) at next.
std::vector<uint8_t> CameraSegment(bool little)
{
    ExifBuilder b(little);
    b.Put16(4);
    b.Entry(271, 2, 6, 200);   // "FooCo"
    b.Entry(272, 2, 10, 210);  // "Foo Cam 5"
    b.Entry(274, 3, 1, 9);
    b.Entry(34665, 4, 1, 100);
    b.Put32(300);  // next directory
    b.Pad(100);
    b.Put16(2);
    b.Entry(36867, 2, 20, 230);
    b.Entry(37386, 5, 1, 260);
    b.Put32(0);
    b.Pad(200);
    b.Text("FooCo");
    b.Pad(210);
    b.Text("Foo Cam 5");
    b.Pad(230);
    b.Text("2019:05:04 10:20:30");
    b.Pad(260);
    b.Put32(35);
    b.Put32(0);
    b.Pad(300);
    b.Put16(2);
    b.Entry(513, 4, 1, 400);
    b.Entry(514, 4, 1, 20);
    b.Put32(0);
    b.Pad(420);
    return b.bytes();
}

TEST(ExifIfdParser, ReadsCameraFieldsInBothByteOrders)
{
    for (bool little : {true, false}) {
        const std::vector<uint8_t> segment = CameraSegment(little);
        ExifImageRecord record;
        ExifIfdParser parser;
        ASSERT_EQ(parser.Parse(segment, &record), ParseResult::kValid) << little << parser.GetLastMessage();
        EXPECT_STREQ(record.cameraMaker, "FooCo");
        EXPECT_STREQ(record.cameraModel, "Foo Cam 5");
        EXPECT_STREQ(record.dateTaken, "2019:05:04 10:20:30");
        EXPECT_EQ(record.orientation, 0);  // 9 is no rotation; the rest is still read
        EXPECT_EQ(record.focalLength, 0.0f);
        EXPECT_EQ(record.thumbnailLength, 20u);
    }
}

TEST(ExifIfdParser, HeaderChecks)
{
    ExifImageRecord record;
    ExifIfdParser parser;
    std::vector<uint8_t> bad = CameraSegment(true);
    bad[5] = 1;
    EXPECT_EQ(parser.Parse(bad, &record), ParseResult::kNotThisStructure);
    EXPECT_EQ(parser.GetLastMessage(), "Incorrect Exif header");
    bad = CameraSegment(true);
    bad[6] = 'X';
    EXPECT_EQ(parser.Parse(bad, &record), ParseResult::kNotThisStructure);
    bad = CameraSegment(false);
    bad[9] = 43;
    EXPECT_EQ(parser.Parse(bad, &record), ParseResult::kNotThisStructure);

    for (uint32_t first : {10u, 17u}) {
        ExifBuilder b(true, first);
        b.Pad(first);
        b.Put16(1);
        b.Entry(271, 2, 4, 0x41414141);  // fits the entry: "AAAA" is read in place
        b.Put32(0);
        ExifImageRecord r;
        EXPECT_EQ(parser.Parse(b.bytes(), &r),
                  first == 10 ? ParseResult::kValid : ParseResult::kNotThisStructure);
        if (first == 10) {
            EXPECT_STREQ(r.cameraMaker, "AAAA");
        }
    }
    EXPECT_EQ(parser.Parse(std::vector<uint8_t>(5, 0), &record), ParseResult::kNotThisStructure);
}

// A number is read in the structure's byte order whatever its type: signed types as signed,
// rationals as their quotient, floats and doubles from their bits in that order.
TEST(ExifIfdParser, NumbersOfEveryTypeInBothByteOrders)
{
    struct Case {
        uint16_t type;
        uint64_t bits;  // the element's bits; rationals: numerator high, denominator low
        float expected;
    } cases[] = {
        {1, 200, 200.0f},
        {3, 50000, 50000.0f},
        {4, 70000, 70000.0f},
        {5, (uint64_t{7} << 32) | 2, 3.5f},
        {6, 0xFE, -2.0f},
        {8, 0xFFFE, -2.0f},
        {9, 0xFFFFFFFE, -2.0f},
        {10, (uint64_t{0xFFFFFFF9} << 32) | 2, -3.5f},
        {11, 0x40200000, 2.5f},          // the float 2.5
        {12, 0x4004000000000000, 2.5f},  // the double 2.5
    };
    for (bool little : {true, false}) {
        for (const Case& c : cases) {
            ExifBuilder b(little);
            b.Put16(1);
            b.Put16(37380);  // exposure bias: a signed number
            b.Put16(c.type);
            b.Put32(1);
            const uint32_t size = c.type == 5 || c.type == 10 || c.type == 12 ? 8
                                  : c.type == 3 || c.type == 8                ? 2
                                  : c.type == 1 || c.type == 6                ? 1
                                                                              : 4;
            if (size == 1) {
                b.Put8(static_cast<uint8_t>(c.bits));
                b.Put8(0);
                b.Put16(0);
            } else if (size == 2) {
                b.Put16(static_cast<uint16_t>(c.bits));
                b.Put16(0);
            } else if (size == 4) {
                b.Put32(static_cast<uint32_t>(c.bits));
            } else {
                b.Put32(40);
            }
            b.Put32(0);
            b.Pad(40);
            if (c.type == 12 && little) {
                b.Put32(static_cast<uint32_t>(c.bits));
                b.Put32(static_cast<uint32_t>(c.bits >> 32));
            } else {
                b.Put32(static_cast<uint32_t>(c.bits >> 32));
                b.Put32(static_cast<uint32_t>(c.bits));
            }
            b.Pad(60);
            ExifImageRecord record;
            ExifIfdParser parser;
            ASSERT_EQ(parser.Parse(b.bytes(), &record), ParseResult::kValid) << c.type;
            EXPECT_EQ(record.exposureBias, c.expected) << "type " << c.type << (little ? " II" : " MM");
        }
    }
}

// An ISO below 50 is taken in steps of 200; a hostile float near INT32_MIN must not overflow that
// product (the sanitizer build reports it) and ends clamped.
TEST(ExifIfdParser, IsoSpeedFarOutOfRangeIsClamped)
{
    for (const uint32_t bits : {0xCF32D05Eu /* -3e9 */, 0x42200000u /* 40 */}) {
        ExifBuilder b(false);
        b.Put16(1);
        b.Entry(34855, 11, 1, bits);
        b.Put32(0);
        b.Pad(40);
        ExifImageRecord record;
        ExifIfdParser parser;
        ASSERT_EQ(parser.Parse(b.bytes(), &record), ParseResult::kValid);
        EXPECT_EQ(record.isoSpeed, bits == 0x42200000u ? 8000 : INT32_MIN) << std::hex << bits;
    }
}

// Links that point back are walked once; directories and values outside the bytes fail.
TEST(ExifIfdParser, LoopsAndBounds)
{
    struct Case {
        const char* name;
        uint16_t count;
        uint16_t type;
        uint32_t valueOffset;
        uint32_t next;
        ParseResult expected;
    } cases[] = {
        {"self link", 1, 2, 100, 8, ParseResult::kValid},
        {"A to B to A", 1, 2, 100, 60, ParseResult::kValid},
        {"entry count past the end", 0xFFFF, 2, 100, 0, ParseResult::kError},
        {"value past the end", 1, 2, 0xFFFFFFF0, 0, ParseResult::kError},
        {"format code 13", 1, 13, 100, 0, ParseResult::kError},
        {"next link past the end", 1, 2, 100, 0x7FFFFFFF, ParseResult::kError},
    };
    for (const Case& c : cases) {
        ExifBuilder b(true);
        b.Put16(c.count);
        b.Entry(271, c.type, 8, c.valueOffset);
        b.Put32(c.next);
        b.Pad(60);
        b.Put16(1);
        b.Entry(272, 2, 8, 100);
        b.Put32(8);  // back to the first directory
        b.Pad(100);
        b.Text("Maker12");
        b.Pad(120);
        ExifImageRecord record;
        ExifIfdParser parser;
        EXPECT_EQ(parser.Parse(b.bytes(), &record), c.expected) << c.name;
    }
}

// Every truncation of a valid segment parses without reading past the bytes (checked by the
// sanitizer build), and a parser can be used again after a failure.
TEST(ExifIfdParser, TruncatedSegments)
{
    const std::vector<uint8_t> full = CameraSegment(false);
    ExifIfdParser parser;
    for (size_t length = 0; length <= full.size(); ++length) {
        std::vector<uint8_t> cut(full.begin(), full.begin() + static_cast<long>(length));
        ExifImageRecord record;
        parser.Parse(cut, &record);
    }
    ExifImageRecord record;
    EXPECT_EQ(parser.Parse(full, &record), ParseResult::kValid);
}

// A thumbnail offset or length that is huge, negative, infinite or NaN (a double-typed tag)
// gives no thumbnail; converting such a number is checked by the sanitizer build.
TEST(ExifIfdParser, ThumbnailNumbersOutOfRange)
{
    const uint64_t doubles[] = {
        0x44A08B2A2C280291ull,  // 1e25
        0xC000000000000000ull,  // -2
        0x7FF0000000000000ull,  // infinity
        0x7FF8000000000000ull,  // NaN
    };
    for (const uint64_t bits : doubles) {
        ExifBuilder b(true);
        b.Put16(2);
        b.Entry(513, 12, 1, 40);
        b.Entry(514, 12, 1, 40);
        b.Put32(0);
        b.Pad(40);
        b.Put32(static_cast<uint32_t>(bits));
        b.Put32(static_cast<uint32_t>(bits >> 32));
        b.Pad(80);
        ExifImageRecord record;
        ExifIfdParser parser;
        EXPECT_EQ(parser.Parse(b.bytes(), &record), ParseResult::kValid) << std::hex << bits;
        EXPECT_EQ(record.thumbnailLength, 0u) << std::hex << bits;
    }
}

}  // namespace
