// The JPEG walk's search for the end-of-image marker over a disk of picture headers without one
// (each sector a header, the scan data of each running into the next): every candidate's search
// covers the rest of the disk, and the bytes looked at must grow with the disk, not its square.
// Counted, not timed.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "raw/CRawFileInfo.h"
#include "raw/jpeg/FileJPGAnalyser.h"
#include "support/MemoryDevice.h"

namespace {

// A picture header up to its scan: start of image, tables, a frame of 4000 x 3000 and the scan
// header, then scan data without FF up to the sector's end.
std::vector<uint8_t> HeaderSector()
{
    std::vector<uint8_t> s = {0xFF, 0xD8, 0xFF, 0xDB, 0x00, 0x43, 0x00};
    for (int i = 1; i <= 64; ++i) s.push_back(static_cast<uint8_t>(i));
    const uint8_t frame[] = {0xFF, 0xC0, 0x00, 0x11, 0x08, 0x0B, 0xB8, 0x0F, 0xA0, 0x03,
                             0x01, 0x22, 0x00, 0x02, 0x11, 0x00, 0x03, 0x11, 0x00};
    s.insert(s.end(), frame, frame + sizeof frame);
    const uint8_t scan[] = {0xFF, 0xDA, 0x00, 0x0C, 0x03, 0x01, 0x00,
                            0x02, 0x11, 0x03, 0x11, 0x00, 0x3F, 0x00};
    s.insert(s.end(), scan, scan + sizeof scan);
    for (size_t i = s.size(); i < 512; ++i) s.push_back(static_cast<uint8_t>(i * 37 % 254 + 1));
    return s;
}

uint64_t SearchedForHeaders(size_t headers, bool* allGuessed)
{
    const std::vector<uint8_t> sector = HeaderSector();
    std::vector<uint8_t> image;
    for (size_t i = 0; i < headers; ++i) image.insert(image.end(), sector.begin(), sector.end());
    kvtest::MemoryDevice device(image);
    FileJPGAnalyser analyser;
    *allGuessed = true;
    // In the order the carver walks its candidates.
    for (size_t i = 0; i < headers; ++i) {
        CRawFileInfo info;
        info.startSector = static_cast<int64_t>(i);
        EXPECT_TRUE(analyser.FindFileEnd(&info, &device)) << i;
        EXPECT_GT(info.size, 0) << i;
        *allGuessed = *allGuessed && info.endGuessed;
    }
    return analyser.GetSearchedBytes();
}

TEST(EndMarkerSearch, DenseHeadersWithoutEndAreSearchedOnce)
{
    for (const size_t headers : {size_t{256}, size_t{2048}}) {
        SCOPED_TRACE(headers);
        bool allGuessed = false;
        const uint64_t searched = SearchedForHeaders(headers, &allGuessed);
        // Each byte once, and a window's worth more at the device's end.
        EXPECT_LE(searched, headers * 512 + 2 * 65536);
        // No end marker: no picture passes as whole.
        EXPECT_TRUE(allGuessed);
    }
}

// The search finds the same end whatever the searches before it. A second start of image in a
// picture's scan data is no byte of it: each header's search stops at the next header, marked;
// the seventh ends at its marker; the last runs to the device's end, marked.
TEST(EndMarkerSearch, RememberedSearchGivesTheSameEnds)
{
    const std::vector<uint8_t> sector = HeaderSector();
    std::vector<uint8_t> image;
    for (int i = 0; i < 8; ++i) image.insert(image.end(), sector.begin(), sector.end());
    image[6 * 512 + 300] = 0xFF, image[6 * 512 + 301] = 0xD9;  // inside the seventh header's scan data
    kvtest::MemoryDevice device(image);
    FileJPGAnalyser remembering;
    for (int64_t start = 0; start < 8; ++start) {
        CRawFileInfo info, fresh;
        info.startSector = fresh.startSector = start;
        ASSERT_TRUE(remembering.FindFileEnd(&info, &device));
        FileJPGAnalyser once;
        ASSERT_TRUE(once.FindFileEnd(&fresh, &device));
        EXPECT_EQ(info.size, fresh.size) << start;
        EXPECT_EQ(info.endGuessed, fresh.endGuessed) << start;
        EXPECT_EQ(info.endGuessed, start != 6) << start;
        EXPECT_EQ(info.size, start == 6 ? 302 : 512) << start;
    }
}

}  // namespace
