// The DWG tracker on AutoCAD 2007 (AC1021) drawings: the file header after offset 128 is three
// interleaved Reed-Solomon code words whose data bytes hold the file header, as it is or
// compressed with the R2007 LZ77 scheme. No Debian tool writes DWG, so the drawings are built
// from the published layout (file(1) names each an AutoCAD 2007 drawing). Fed as the carving
// searcher feeds them, at 512- and 4096-byte sectors, they must get the file size of their
// header; damaged headers and cut windows end without a size and without reading outside.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "raw/RawScanContext.h"
#include "raw/cad/CDWGAnalyser.h"
#include "raw/cad/DwgR2007Header.h"
#include "support/TestSupport.h"

namespace {

// The 717 data bytes: compressed length at 24, header data from 32.
struct HeaderData {
    int32_t compressed = 0;
    std::vector<uint8_t> body;  // from offset 32
};

void PutLE(std::vector<uint8_t>& v, size_t at, uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i) v[at + static_cast<size_t>(i)] = static_cast<uint8_t>(value >> (8 * i));
}

// An AC1021 drawing of the given length whose coded header carries the data bytes.
std::vector<uint8_t> Drawing(const HeaderData& h, size_t length)
{
    std::vector<uint8_t> data(DwgR2007Header::kDataBytes, 0);
    PutLE(data, 24, static_cast<uint32_t>(h.compressed), 4);
    std::memcpy(&data[32], h.body.data(), h.body.size());
    std::vector<uint8_t> file(length, 0);
    std::memcpy(file.data(), "AC1021", 6);
    file[11] = 0x1F;
    for (size_t i = 1112; i < length; ++i) file[i] = static_cast<uint8_t>(0x31 + i % 61);
    // Word b's data byte k at 128 + 3k + b; its 16 parity bytes (not read) after them.
    for (size_t b = 0; b < 3; ++b)
        for (size_t k = 0; k < 255; ++k) file[128 + 3 * k + b] = k < 239 ? data[b * 239 + k] : 0x55;
    return file;
}

// The uncompressed header: header size 0x70 at 0, file size at 8.
HeaderData Plain(uint64_t fileSize, int32_t compressed = 0)
{
    HeaderData h;
    h.compressed = compressed;
    h.body.assign(272, 0);
    PutLE(h.body, 0, 0x70, 8);
    PutLE(h.body, 8, fileSize, 8);
    return h;
}

// Compressed: one literal run of 16 bytes, stored as its two 8-byte words swapped.
HeaderData Literal16(uint64_t fileSize)
{
    HeaderData h;
    h.compressed = 17;
    h.body.assign(17, 0);
    h.body[0] = 0x08;  // literal of 8 + 8 bytes
    PutLE(h.body, 1, fileSize, 8);
    PutLE(h.body, 9, 0x70, 8);
    return h;
}

// Compressed: a literal of 24 bytes (pieces of 8 and 16: source 16..23, then 8..15 and 0..7).
HeaderData Literal24(uint64_t fileSize)
{
    HeaderData h;
    h.compressed = 25;
    h.body.assign(25, 0);
    h.body[0] = 0x10;
    PutLE(h.body, 1 + 16, 0x70, 8);     // output 0..7
    PutLE(h.body, 1 + 8, fileSize, 8);  // output 8..15 (first half of the 16-byte piece: source 8..15)
    PutLE(h.body, 1 + 0, 0xABCDEF, 8);  // output 16..23
    return h;
}

// Compressed: a literal of 10 bytes "70 00 ... 00 30" (pieces 1, 8, 1: source 9, 1..8, 0), then
// a copy of 6 bytes from 9 back (zeros), giving the file size 0x3000 at 8.
HeaderData LiteralAndCopy(uint8_t copyOpcode = 0x68)
{
    HeaderData h;
    h.compressed = 14;
    h.body = {0x02, 0x30, 0, 0, 0, 0, 0, 0, 0, 0, 0x70, copyOpcode, 0x00};
    return h;
}

struct Fed {
    int result;
    int64_t size;
    std::string stem;
};

// Feeds the drawing's sectors from sector 40, with a window over the whole block, or (window
// not 0) over that many sectors before the fed one, every third sector only.
Fed Feed(const std::vector<uint8_t>& file, size_t sectorSize, size_t windowFirst = 0)
{
    std::vector<uint8_t> block((file.size() / sectorSize + 2) * sectorSize, 0);
    std::memcpy(block.data(), file.data(), file.size());
    BruteForce::CDWGAnalyser analyser;
    CRawFileInfo scratch;
    EXPECT_EQ(analyser.MatchHeader(block, &scratch), 1);
    std::unique_ptr<CRawFileInfo> tracker(analyser.CreateRawFileInfo());
    tracker->startSector = 40;
    const size_t count = block.size() / sectorSize;
    int result = 2;
    for (size_t i = 0; i < count && result == 2; ++i) {
        RawScanContext context;
        const size_t first = i - std::min(windowFirst, i);
        context.window = std::span<const uint8_t>(block).subspan(first * sectorSize);
        context.sectorOffset = (i - first) * sectorSize;
        context.windowFirstSector = 40 + static_cast<int64_t>(first);
        context.blockEndSector = 40 + static_cast<int64_t>(count);
        context.zeroTail = RawZeroTailBytes(&block[i * sectorSize], sectorSize);
        // With a short window the tracker is fed every third sector only.
        if (windowFirst != 0 && i % 3 != 0) continue;
        result = tracker->FeedSector(std::span<const uint8_t>(&block[i * sectorSize], sectorSize),
                                     40 + static_cast<int64_t>(i), &context);
    }
    return {result, tracker->size, tracker->nameStem};
}

TEST(DwgR2007, FixturesAreAutoCad2007DrawingsToFile)
{
    KV_REQUIRE_TOOL("file");
    kvtest::TempDir dir;
    ASSERT_TRUE(kvtest::WriteFileBytes(dir.File("a.dwg"), Drawing(Literal16(5000), 5000)));
    const std::string said = kvtest::RunOrFail({"file", "-b", dir.File("a.dwg")});
    EXPECT_NE(said.find("AutoCAD 2007"), std::string::npos) << said;
}

TEST(DwgR2007, SizedFromTheCodedFileHeader)
{
    struct Case {
        const char* what;
        HeaderData header;
        size_t length;
        int64_t size;
    };
    const std::vector<Case> cases = {
        {"stored as it is", Plain(20000), 20000, 20000},
        {"stored as it is, negative length", Plain(9000, -5), 9000, 9000},
        {"one literal of 16 bytes", Literal16(30001), 30001, 30001},
        {"one literal of 24 bytes", Literal24(12345), 12345, 12345},
        {"a literal and a copy", LiteralAndCopy(), 0x3000, 0x3000},
    };
    for (const size_t sectorSize : {size_t{512}, size_t{4096}}) {
        for (const Case& c : cases) {
            const Fed fed = Feed(Drawing(c.header, c.length), sectorSize);
            EXPECT_EQ(fed.result, 1) << c.what << " at " << sectorSize;
            EXPECT_EQ(fed.size, c.size) << c.what << " at " << sectorSize;
            EXPECT_EQ(fed.stem.rfind("40-", 0), 0u) << fed.stem;
        }
    }
}

// Through scan-image --deep: a drawing at a known sector of a raw image comes back whole.
TEST(DwgR2007, CarvedWholeByTheDeepScan)
{
    kvtest::TempDir dir;
    const std::vector<uint8_t> drawing = Drawing(Literal16(7000), 7000);
    ASSERT_TRUE(kvtest::WriteFileBytes(dir.File("d.dwg"), drawing));
    const std::string image = dir.File("raw.img");
    ASSERT_TRUE(kvtest::MakeSparseFile(image, 2ull << 20));
    kvtest::RunOrFail(
        {"dd", "if=" + dir.File("d.dwg"), "of=" + image, "bs=512", "seek=60", "conv=notrunc", "status=none"});
    const kvtest::CommandResult run = kvtest::Run({std::string(KV_BINARY_DIR) + "/tests/tools/scan-image",
                                                   "--deep", image, "--recover", dir.File("out")});
    ASSERT_EQ(run.status, 0) << run.output << run.errors;
    bool found = false;
    for (const std::string& path : kvtest::ListTree(dir.File("out")))
        if (path.find(".DWG") != std::string::npos &&
            kvtest::Sha256OfFile(dir.File("out") + "/" + path) == kvtest::Sha256OfBytes(drawing))
            found = true;
    EXPECT_TRUE(found) << run.output;
}

TEST(DwgR2007, DamagedHeadersGiveNoSize)
{
    HeaderData zeroRun;  // a first opcode 2x whose run length (byte 35) is 0
    zeroRun.compressed = 8;
    zeroRun.body = {0x20, 0x11, 0x22, 0x00, 1, 2, 3, 4};
    HeaderData endless;  // a literal length that keeps adding 0xFFFF until the input limit
    endless.compressed = 30;
    endless.body.assign(32, 0xFF);
    endless.body[0] = 0x0F;
    struct Case {
        const char* what;
        std::vector<uint8_t> file;
        size_t windowFirst;
    };
    const std::vector<Case> cases = {
        {"file size above the limit", Drawing(Plain(21810380801ull), 4096), 0},
        {"file size 0", Drawing(Plain(0), 4096), 0},
        {"zero first literal run", Drawing(zeroRun, 4096), 0},
        {"copy from before the output's start", Drawing(LiteralAndCopy(0x6F), 4096), 0},
        {"literal length running to the input limit", Drawing(endless, 4096), 0},
        {"coded header cut by the window", Drawing(Plain(4096), 4096), 1},
    };
    for (const Case& c : cases) {
        const Fed fed = Feed(c.file, 512, c.windowFirst);
        EXPECT_EQ(fed.size, 0) << c.what;
    }
}

TEST(DwgR2007, ExpansionStaysInsideItsLimits)
{
    // Every first opcode over random-looking input: at most 32 bytes out, no read past 64.
    std::vector<uint8_t> data(DwgR2007Header::kInputEnd, 0);
    uint32_t seed = 7;
    for (int round = 0; round < 2000; ++round) {
        for (uint8_t& b : data) {
            seed = seed * 1103515245 + 12345;
            b = static_cast<uint8_t>(seed >> 16);
        }
        data[32] = static_cast<uint8_t>(round);
        uint8_t out[DwgR2007Header::kExpandedBytes];
        EXPECT_LE(DwgR2007Header::ExpandHead(data, out), DwgR2007Header::kExpandedBytes);
    }
}

}  // namespace
