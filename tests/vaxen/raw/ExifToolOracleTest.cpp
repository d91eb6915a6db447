// The EXIF parser against exiftool: maker, model and date written by exiftool in both byte
// orders are read back from the picture's APP1 segment as exiftool -n reports them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "raw/jpeg/ExifIfdParser.h"
#include "support/TestSupport.h"

namespace {

TEST(ExifToolOracle, ParserReadsWhatExiftoolWrote)
{
    KV_REQUIRE_TOOL("convert");
    KV_REQUIRE_TOOL("exiftool");
    kvtest::TempDir dir;
    const std::string picture = dir.File("p.jpg");
    kvtest::RunOrFail({"convert", "-size", "64x48", "xc:orange", picture});
    for (const char* order : {"Little-endian", "Big-endian"}) {
        // The # after Orientation makes exiftool take 6 as the raw stored number instead of a
        // description to look up.
        kvtest::RunOrFail({"exiftool", "-q", "-overwrite_original", std::string("-ExifByteOrder=") + order,
                           "-Make=Olympus Imaging", "-Model=E-M5 Mark II",
                           "-DateTimeOriginal=2021:12:31 23:59:58", "-Orientation#=6", picture});
        const std::string make = kvtest::RunOrFail({"exiftool", "-s3", "-n", "-Make", picture});
        const std::string model = kvtest::RunOrFail({"exiftool", "-s3", "-n", "-Model", picture});
        const std::string date = kvtest::RunOrFail({"exiftool", "-s3", "-n", "-DateTimeOriginal", picture});
        const std::vector<uint8_t> bytes = kvtest::ReadFileBytes(picture);
        // Find the APP1 "Exif" segment along the markers.
        size_t p = 2;
        // A view into bytes, not a copy, so it stays usable only while this pass's bytes vector
        // lives.
        std::span<const uint8_t> segment;
        // Starts past the two-byte start-of-image marker; four bytes must remain, so that marker
        // and length can both be read.
        while (p + 4 <= bytes.size() && bytes[p] == 0xFF) {
            // The length is big-endian whatever the EXIF byte order, and counts its own two bytes
            // but not the marker. With length 100, the payload is 98 bytes from p + 4, and the
            // next marker is at p + 102.
            const size_t length = (size_t{bytes[p + 2]} << 8) | bytes[p + 3];
            if (bytes[p + 1] == 0xE1 && p + 2 + length <= bytes.size()) {
                segment = std::span<const uint8_t>(&bytes[p + 4], length - 2);
                break;
            }
            p += 2 + length;
        }
        ASSERT_FALSE(segment.empty()) << order;
        ExifImageRecord record;
        ExifIfdParser parser;
        ASSERT_EQ(parser.Parse(segment, &record), ParseResult::kValid) << order << parser.GetLastMessage();
        // With -s3 exiftool prints the bare value and a line end, so the parsed field gets one too
        // before comparing.
        EXPECT_EQ(record.cameraMaker + std::string("\n"), make) << order;
        EXPECT_EQ(record.cameraModel + std::string("\n"), model) << order;
        EXPECT_EQ(record.dateTaken + std::string("\n"), date) << order;
        EXPECT_EQ(record.orientation, 6) << order;
    }
}

}  // namespace
