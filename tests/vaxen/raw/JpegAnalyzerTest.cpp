// The JPEG header checks and the tracker's end rules over sectors built here: labels, the
// in-block segment check of headers without a label, end markers after zero fill, across a
// sector boundary and inside the EXIF block, the size limit, and hostile EXIF numbers.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "raw/RawScanContext.h"
#include "raw/jpeg/FileJPGAnalyser.h"
#include "raw/jpeg/JpegAnalyzer.h"
#include "raw/jpeg/JpegRawFileInfo.h"

namespace {

constexpr size_t kSector = 512;

using Tracker = BruteForce::JpegAnalyzer::JpegRawFileInfo;

// Feeds the sectors of bytes (one block) to the tracker from start; the index of the sector that
// ended the file, or -1.
int64_t FeedAll(Tracker& tracker, const std::vector<uint8_t>& bytes, int64_t start)
{
    tracker.startSector = start;
    const size_t count = bytes.size() / kSector;
    for (size_t i = 0; i < count; ++i) {
        RawScanContext context;
        context.window = bytes;
        context.sectorOffset = i * kSector;
        context.windowFirstSector = start;
        context.blockEndSector = start + static_cast<int64_t>(count);
        context.zeroTail = RawZeroTailBytes(&bytes[i * kSector], kSector);
        const std::span<const uint8_t> sector(&bytes[i * kSector], kSector);
        if (tracker.FeedSector(sector, start + static_cast<int64_t>(i), &context) == 1)
            return static_cast<int64_t>(i);
    }
    return -1;
}

std::vector<uint8_t> JfifStart(size_t sectors)
{
    std::vector<uint8_t> bytes(sectors * kSector, 0x11);
    const uint8_t head[] = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F',
                            0,    1,    1,    0,    0,    1,    0,   1,   0,   0};
    std::memcpy(bytes.data(), head, sizeof head);
    return bytes;
}

// FF D8 FF DB, a quantisation table, a frame header of the given components, a scan header.
std::vector<uint8_t> PlainStart(uint8_t components, size_t sectors = 4)
{
    std::vector<uint8_t> bytes(sectors * kSector, 0x11);
    std::vector<uint8_t> head = {0xFF, 0xD8, 0xFF, 0xDB, 0x00, 0x43};
    head.resize(head.size() + 0x41, 1);
    const std::vector<uint8_t> frame = {0xFF, 0xC0, 0x00, 0x11, 8,    0x00, 0x10, 0x00, 0x10, components,
                                        1,    0x11, 0,    2,    0x11, 1,    3,    0x11, 1};
    head.insert(head.end(), frame.begin(), frame.end());
    const std::vector<uint8_t> scan = {0xFF, 0xDA, 0x00, 0x0C, components, 1,    0,
                                       2,    0x11, 3,    0x11, 0,          0x3F, 0};
    head.insert(head.end(), scan.begin(), scan.end());
    std::memcpy(bytes.data(), head.data(), head.size());
    return bytes;
}

TEST(JpegAnalyzer, HeaderChecks)
{
    BruteForce::JpegAnalyzer analyser;
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        int expected;
    } cases[] = {
        {"jfif in lower case", {0xFF, 0xD8, 0xFF, 0xE0, 0, 0x10, 'j', 'f', 'i', 'f', 0}, 1},
        {"Exif", {0xFF, 0xD8, 0xFF, 0xE1, 0, 0x10, 'E', 'x', 'i', 'f', 0}, 1},
        {"E1 without Exif", {0xFF, 0xD8, 0xFF, 0xE1, 0, 0x10, 'X', 'M', 'P', 0, 0}, 0},
        {"too short", {0xFF, 0xD8, 0xFF}, 0},
    };
    for (const Case& c : cases) {
        CRawFileInfo scratch;
        EXPECT_EQ(analyser.MatchHeader(c.bytes, &scratch), c.expected) << c.name;
        EXPECT_EQ(analyser.MatchHeaderInBlock(c.bytes, &scratch, kSector, 0, 0, 1), c.expected) << c.name;
    }
}

// Headers without a label must reach an 8-bit frame of three or four components and a scan of all
// of them inside the block.
TEST(JpegAnalyzer, InBlockCheckOfUnlabelledHeaders)
{
    BruteForce::JpegAnalyzer analyser;
    CRawFileInfo scratch;
    const std::vector<uint8_t> colour = PlainStart(3);
    EXPECT_EQ(analyser.MatchHeaderInBlock(colour, &scratch, kSector, 0, 0, 4), 1);
    EXPECT_EQ(scratch.typeId, 35u);  // recorded as JPG in the hit map
    // Four components (CMYK, as Adobe writes it) pass too; one or two do not.
    for (const auto& [components, matches] : {std::pair<uint8_t, int>{4, 1}, {1, 0}, {2, 0}})
        EXPECT_EQ(analyser.MatchHeaderInBlock(PlainStart(components), &scratch, kSector, 0, 0, 4), matches)
            << int{components} << " components";
    // The same picture cut where the block ends, before its scan header: rejected.
    const std::span<const uint8_t> cut(colour.data(), 100);
    EXPECT_EQ(analyser.MatchHeaderInBlock(cut, &scratch, kSector, 0, 0, 1), 0);
    std::vector<uint8_t> loop = colour;
    loop[4] = 0xFF;  // segment lengths that run past the block
    loop[5] = 0xFF;
    EXPECT_EQ(analyser.MatchHeaderInBlock(loop, &scratch, kSector, 0, 0, 4), 0);
}

TEST(JpegTracker, EndRules)
{
    {
        // End marker, then twelve zero bytes, at the end of the third sector.
        std::vector<uint8_t> bytes = JfifStart(6);
        bytes[2 * kSector + 498] = 0xFF;
        bytes[2 * kSector + 499] = 0xD9;
        std::fill(bytes.begin() + 2 * kSector + 500, bytes.end(), 0);
        Tracker tracker;
        EXPECT_EQ(FeedAll(tracker, bytes, 50), 2);
        EXPECT_EQ(tracker.size, static_cast<int64_t>(2 * kSector + 500));
        EXPECT_EQ(tracker.nameStem, "50-52");
    }
    {
        // The marker straddles two sectors: the file ends one byte into the second.
        std::vector<uint8_t> bytes = JfifStart(6);
        bytes[2 * kSector - 1] = 0xFF;
        bytes[2 * kSector] = 0xD9;
        std::fill(bytes.begin() + 2 * kSector + 1, bytes.end(), 0);
        Tracker tracker;
        EXPECT_EQ(FeedAll(tracker, bytes, 50), 2);
        EXPECT_EQ(tracker.size, static_cast<int64_t>(2 * kSector + 1));
    }
    {
        // A picture that fills its last sector: the marker is the sector's last two bytes.
        std::vector<uint8_t> bytes = JfifStart(6);
        bytes[3 * kSector - 2] = 0xFF;
        bytes[3 * kSector - 1] = 0xD9;
        std::fill(bytes.begin() + 3 * kSector, bytes.end(), 0);
        Tracker tracker;
        EXPECT_EQ(FeedAll(tracker, bytes, 50), 2);
        EXPECT_EQ(tracker.size, static_cast<int64_t>(3 * kSector));
    }
    {
        // No marker, no zero fill: the file ends at 20 MiB.
        std::vector<uint8_t> bytes = JfifStart((20u << 20) / kSector + 2);
        Tracker tracker;
        EXPECT_EQ(FeedAll(tracker, bytes, 0), static_cast<int64_t>((20u << 20) / kSector + 1));
        EXPECT_EQ(tracker.size, 20971520);
    }
}

// A tracker handed over (pushed out, or the scan ended) leaves its file to the walk on the device,
// unless the segments before the scan broke where it followed them: that walk would find no
// picture either, so none is made. A sector the tracker did not see leaves it to the walk.
TEST(JpegTracker, HandsOverToTheWalkUnlessTheHeaderBroke)
{
    // JFIF APP0, then a quantisation table, a frame, a scan header and entropy-coded bytes.
    const uint8_t good[] = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J',  'F',  'I',  'F',  0,    1,    1,
                            0,    0,    1,    0,    1,    0,    0,    0xFF, 0xDB, 0x00, 0x04, 0x00, 0x00,
                            0xFF, 0xC0, 0x00, 0x04, 0x08, 0x00, 0xFF, 0xDA, 0x00, 0x02, 0x12, 0x34};
    struct Case {
        const char* name;
        size_t breakAt;  // a byte set to 0x11 (SIZE_MAX: none)
        bool fedWhole;   // every sector fed; otherwise the second is left out
        bool walks;
    } cases[] = {
        {"segments intact, scan reached", SIZE_MAX, true, true},
        {"no marker after APP0", 20, true, false},
        {"no marker code", 27, true, false},
        {"a length below 2", 29, true, false},
        {"segments intact, a sector left out", SIZE_MAX, false, true},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> bytes(4 * kSector, 0x11);
        std::memcpy(bytes.data(), good, sizeof good);
        if (c.breakAt != SIZE_MAX) bytes[c.breakAt] = c.breakAt == 29 ? 0x01 : 0x11;
        if (c.breakAt == 29) bytes[28] = 0x00;
        BruteForce::JpegAnalyzer owner;
        Tracker tracker;
        tracker.analyser = &owner;
        tracker.startSector = 10;
        for (size_t i = 0; i < 4; ++i) {
            if (!c.fedWhole && i == 1) continue;
            RawScanContext context;
            context.window = bytes;
            context.sectorOffset = i * kSector;
            context.windowFirstSector = 10;
            context.blockEndSector = 14;
            const std::span<const uint8_t> sector(&bytes[i * kSector], kSector);
            context.zeroTail = RawZeroTailBytes(sector.data(), kSector);
            ASSERT_EQ(tracker.FeedSector(sector, 10 + static_cast<int64_t>(i), &context), 2) << c.name;
        }
        tracker.EndTracking({}, -1);
        EXPECT_EQ(tracker.analyser != nullptr, c.walks) << c.name;
        if (c.walks) {
            EXPECT_EQ(tracker.analyser, static_cast<IRawFileAnalyser*>(owner.GetOlderAnalyser())) << c.name;
        }
    }
}

// An Exif picture: the maker gives the group, the model the name; the thumbnail's end marker
// inside the EXIF block does not end the file; hostile numbers do not trap.
TEST(JpegTracker, ExifGroupNameAndThumbnail)
{
    std::vector<uint8_t> bytes(12 * kSector, 0x11);
    std::vector<uint8_t> head = {0xFF, 0xD8, 0xFF, 0xE1, 0x01, 0x00, 'E', 'x', 'i', 'f',
                                 0,    0,    'I',  'I',  42,   0,    8,   0,   0,   0};
    auto u16 = [&head](uint16_t v) {
        head.push_back(static_cast<uint8_t>(v));
        head.push_back(static_cast<uint8_t>(v >> 8));
    };
    auto u32 = [&](uint32_t v) {
        u16(static_cast<uint16_t>(v));
        u16(static_cast<uint16_t>(v >> 16));
    };
    auto entry = [&](uint16_t tag, uint16_t type, uint32_t count, uint32_t value) {
        u16(tag);
        u16(type);
        u32(count);
        u32(value);
    };
    u16(5);
    entry(271, 2, 6, 100);   // "FooCo"
    entry(272, 2, 10, 106);  // "Foo Cam 5"
    entry(256, 10, 1, 120);  // width INT_MIN / -1
    entry(513, 4, 1, 0);
    entry(514, 4, 1, 3000);  // expected size 1024 + 3000
    u32(0);
    head.resize(12 + 100, 0);
    for (char c : std::string("FooCo")) head.push_back(static_cast<uint8_t>(c));
    head.push_back(0);
    for (char c : std::string("Foo Cam 5")) head.push_back(static_cast<uint8_t>(c));
    head.push_back(0);
    head.resize(12 + 120, 0);
    u32(0x80000000u);
    u32(0xFFFFFFFFu);
    std::memcpy(bytes.data(), head.data(), head.size());
    // A thumbnail's end marker at the end of sector 2, then the picture's at the end of sector 9.
    for (size_t s : {2u, 9u}) {
        bytes[s * kSector + 498] = 0xFF;
        bytes[s * kSector + 499] = 0xD9;
        std::fill(bytes.begin() + static_cast<long>(s * kSector + 500),
                  bytes.begin() + static_cast<long>((s + 1) * kSector), 0);
    }
    std::fill(bytes.begin() + 10 * kSector, bytes.end(), 0);
    Tracker tracker;
    EXPECT_EQ(FeedAll(tracker, bytes, 1200), 9);
    EXPECT_EQ(tracker.size, static_cast<int64_t>(9 * kSector + 500));
    EXPECT_EQ(tracker.groupName, "FOOCO");
    EXPECT_EQ(tracker.groupKind, kRawGroupCamera);
    EXPECT_EQ(tracker.nameStem, "FOOCO_Foo Cam 5_1200-1209");
}

}  // namespace
