// The scan-result container: header layout and checksum, blocks, errors and hostile files.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/ByteOrder.h"
#include "rsdata/CRSData.h"
#include "rsdata/CRSException.h"
#include "rsdata/Crc16.h"
#include "support/TestSupport.h"

namespace {

// The bytes within each tag all differ, so a tag stored in another byte order would not compare
// equal.
const RSDataTag kTagA = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const RSDataTag kTagB = {0xb0, 0xb1, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7,
                         0xb8, 0xb9, 0xba, 0xbb, 0xbc, 0xbd, 0xbe, 0xbf};

// Gives 0 when nothing is thrown. The call's own result is dropped, so a call that merely returns
// false also gives 0; exceptions of other types pass through to the test.
uint32_t ErrorOf(const std::function<void()>& call)
{
    try {
        call();
    } catch (const CRSException& e) {
        return e.GetErrorCode();
    }
    return 0;
}

// Bytes of a file put together from the layout, independently of the container.
struct HandFile {
    std::vector<uint8_t> bytes;
    void U32(uint32_t v)
    {
        // Lowest byte first whatever the host's order: 5800 is 0x16A8 and becomes A8 16 00 00.
        for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
    void Raw(const uint8_t* p, size_t n) { bytes.insert(bytes.end(), p, p + n); }
    // Must be the first thing added, because the checksum below works with offsets from the start
    // of the file. The fields take 16 + 4 * 4 + 100 = 132 bytes: checksum at 20, kind at 24, text
    // length at 28, text from 32. The text may have at most 100 bytes.
    void Header(uint32_t kind, const std::string& text)
    {
        Raw(kRSDataSignature.data(), 16);
        U32(5800);
        U32(0);  // checksum, filled below
        U32(kind);
        U32(static_cast<uint32_t>(text.size()));
        std::vector<uint8_t> t(100, 0);
        std::memcpy(t.data(), text.data(), text.size());
        Raw(t.data(), t.size());
        // CRC-16/UMTS computed bit by bit here, apart from the container's table.
        uint16_t crc = 0;
        // The checksum covers the whole header, with its own field still zero. It starts from 0,
        // takes the highest bit of each byte first and has no final XOR.
        for (size_t i = 0; i < 132; ++i) {
            crc ^= static_cast<uint16_t>(bytes[i] << 8);
            for (int b = 0; b < 8; ++b)
                crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x8005) : crc << 1;
        }
        StoreLE32(&bytes[20], crc);
    }
    // Adds a 36-byte block head (signature, tag, size) and the payload. Passing declared writes a
    // size that disagrees with the payload; UINT32_MAX is reserved to mean the true size, so it
    // cannot itself be declared.
    void Block(const RSDataTag& tag, const std::vector<uint8_t>& payload, uint32_t declared = UINT32_MAX)
    {
        Raw(kRSDataSignature.data(), 16);
        Raw(tag.data(), 16);
        U32(declared == UINT32_MAX ? static_cast<uint32_t>(payload.size()) : declared);
        Raw(payload.data(), payload.size());
    }
};

// The expected value is the published check value of this CRC for the nine digits. Empty input
// leaves the starting value 0, and the null pointer is not read.
TEST(Crc16Test, CheckValueOfCrc16Umts)
{
    const char* check = "123456789";
    EXPECT_EQ(Crc16(reinterpret_cast<const uint8_t*>(check), 9, kRSDataCrcPolynomial), 0xFEE8u);
    EXPECT_EQ(Crc16(nullptr, 0, kRSDataCrcPolynomial), 0u);
}

// The text is set after the header is written, so a match over the whole file also shows that the
// stored checksum covers that later text.
TEST(RSDataTest, HeaderBytesFollowTheLayout)
{
    kvtest::TempDir dir;
    const std::string path = dir.File("h.rsf");
    {
        CRSData out(kRSDataWrite);
        ASSERT_TRUE(out.Open(path.c_str(), 1));
        QVScanFileHeader header;
        header.kind = 1;
        header.version = 1;        // replaced by 5800
        header.checksum = 0xdead;  // replaced by the computed one
        ASSERT_TRUE(out.WriteHeader(&header));
        ASSERT_TRUE(out.SetText("saved scan"));
        ASSERT_TRUE(out.Close());
    }
    HandFile expected;
    expected.Header(1, "saved scan");
    EXPECT_EQ(kvtest::ReadFileBytes(path), expected.bytes);
}

TEST(RSDataTest, HandWrittenFileReadsBack)
{
    HandFile file;
    file.Header(3, "hello");
    file.Block(kTagB, {9, 9});
    file.Block(kTagA, {});
    file.Block(kTagA, {1, 2, 3, 4});  // a second block with the same tag is not found
    kvtest::TempDir dir;
    const std::string path = dir.File("hand.rsf");
    ASSERT_TRUE(kvtest::WriteFileBytes(path, file.bytes));

    CRSData in(kRSDataRead);
    ASSERT_TRUE(in.Open(path.c_str(), 0));
    EXPECT_TRUE(in.IsValidFile());
    QVScanFileHeader header;
    ASSERT_TRUE(in.ReadHeader(&header));
    EXPECT_EQ(in.GetKind(), 3u);
    // One byte of the four goes to the terminating zero, so "hello" is cut to "hel".
    char text[4];
    ASSERT_TRUE(in.GetText(text, sizeof text));
    EXPECT_STREQ(text, "hel");
    ASSERT_TRUE(in.BeginBlock(kTagA));
    EXPECT_EQ(in.GetBlockSize(), 0u);
    // This block lies before the one just opened, so the search must not depend on the current
    // position in the file.
    ASSERT_TRUE(in.BeginBlock(kTagB));
    uint8_t got[8] = {7, 7, 7, 7, 7, 7, 7, 7};
    EXPECT_TRUE(in.ReadBlockData(got, 8));  // 2 remain: 2 copied, the rest untouched
    EXPECT_EQ(got[0], 9);
    EXPECT_EQ(got[1], 9);
    EXPECT_EQ(got[2], 7);
    EXPECT_EQ(in.GetBlockRemaining(), 0u);
}

TEST(RSDataTest, BlocksRoundTripAndSizesAreRewritten)
{
    kvtest::TempDir dir;
    const std::string path = dir.File("b.rsf");
    std::vector<uint8_t> big(600 * 1024);
    // Since 7 is odd, the pattern runs through all 256 byte values before repeating, so data
    // shifted by a few bytes would not match.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
    {
        CRSData out(kRSDataWrite);
        ASSERT_TRUE(out.Open(path.c_str(), 1));
        QVScanFileHeader header;
        header.kind = 1;
        ASSERT_TRUE(out.WriteHeader(&header));
        ASSERT_TRUE(out.BeginBlock(kTagA));
        // The block's size is not known when it begins. A thousand pieces of 3 bytes must end up
        // as 3000 in the head written before them.
        for (int i = 0; i < 1000; ++i) ASSERT_TRUE(out.WriteBlockData("abc", 3));
        ASSERT_TRUE(out.BeginBlock(kTagB));  // ends block A
        ASSERT_TRUE(out.WriteBlockData(big.data(), 100));
        ASSERT_TRUE(out.WriteBlockData(big.data() + 100, static_cast<uint32_t>(big.size() - 100)));
        ASSERT_TRUE(out.EndBlock());
        EXPECT_TRUE(out.Flush());
    }
    const auto bytes = kvtest::ReadFileBytes(path);
    // Block A's head starts at 132, its size field is at 164 and its payload at 168. Block B's
    // head follows at 168 + 3000 = 3168, with its size field at 3200. The writer was never closed
    // explicitly, so leaving its scope must have completed the file.
    ASSERT_EQ(bytes.size(), 132 + 36 + 3000 + 36 + big.size());
    EXPECT_EQ(LoadLE32(&bytes[132 + 32]), 3000u);
    EXPECT_EQ(0, std::memcmp(&bytes[132 + 16], kTagA.data(), 16));
    EXPECT_EQ(LoadLE32(&bytes[132 + 36 + 3000 + 32]), big.size());

    CRSData in(kRSDataRead);
    ASSERT_TRUE(in.Open(path.c_str(), 0));
    ASSERT_TRUE(in.BeginBlock(kTagB));
    std::vector<uint8_t> back(big.size());
    ASSERT_TRUE(in.ReadBlockData(back.data(), 10));
    ASSERT_TRUE(in.ReadBlockData(back.data() + 10, static_cast<uint32_t>(back.size() - 10)));
    EXPECT_EQ(back, big);
    ASSERT_TRUE(in.BeginBlock(kTagA));
    char abc[3];
    ASSERT_TRUE(in.ReadBlockData(abc, 3));
    EXPECT_EQ(std::string(abc, 3), "abc");
}

TEST(RSDataTest, AnyChangedHeaderByteFailsTheCheck)
{
    HandFile file;
    file.Header(1, "ab");
    kvtest::TempDir dir;
    const std::string path = dir.File("x.rsf");
    // One byte from each part: signature, version, checksum, kind, text length, text, and the last
    // byte of the zero padding. Offset 131 shows that the unused tail of the text field is covered
    // too.
    for (size_t at : {size_t{0}, size_t{16}, size_t{21}, size_t{24}, size_t{28}, size_t{33}, size_t{131}}) {
        std::vector<uint8_t> bytes = file.bytes;
        // A single flipped bit, which a CRC always detects.
        bytes[at] ^= 0x40;
        ASSERT_TRUE(kvtest::WriteFileBytes(path, bytes));
        CRSData in(kRSDataRead);
        ASSERT_TRUE(in.Open(path.c_str(), 0));
        QVScanFileHeader header;
        EXPECT_FALSE(in.ReadHeader(&header)) << "byte " << at;
    }
}

TEST(RSDataTest, ErrorCodes)
{
    HandFile file;
    file.Header(1, "");
    file.Block(kTagA, {1, 2, 3, 4});
    kvtest::TempDir dir;
    const std::string path = dir.File("e.rsf");
    ASSERT_TRUE(kvtest::WriteFileBytes(path, file.bytes));
    CRSData in(kRSDataRead);
    ASSERT_TRUE(in.Open(path.c_str(), 0));
    // A failed search leaves no block open, which is why the next call reports that error.
    EXPECT_EQ(ErrorOf([&] { in.BeginBlock(kTagB); }), kRSErrorNoSuchBlock);
    EXPECT_EQ(ErrorOf([&] { in.GetBlockSize(); }), kRSErrorNoBlockOpen);
    // No block is open here either, yet the mode error is the one reported: the mode counts before
    // the block state.
    EXPECT_EQ(ErrorOf([&] { in.WriteBlockData("x", 1); }), kRSErrorWrongMode);
    EXPECT_EQ(ErrorOf([&] { in.SetKind(2); }), kRSErrorWrongMode);
    // Usable again after an exception.
    EXPECT_TRUE(in.BeginBlock(kTagA));
    EXPECT_EQ(in.GetBlockSize(), 4u);

    CRSData out(kRSDataWrite);
    ASSERT_TRUE(out.Open(dir.File("w.rsf").c_str(), 1));
    EXPECT_EQ(ErrorOf([&] { out.WriteBlockData("x", 1); }), kRSErrorNoBlockOpen);
    EXPECT_EQ(ErrorOf([&] {
                  uint8_t b;
                  out.ReadBlockData(&b, 1);
              }),
              kRSErrorWrongMode);
}

// Files a disk or a user may hand over: each ends in a clear answer, never a crash or a hang.
TEST(RSDataTest, HostileFiles)
{
    // An error of 0 means that nothing is thrown. The read error is looked at only where the block
    // can be opened.
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        bool headerValid;
        uint32_t beginError;  // of BeginBlock(kTagA)
        uint32_t readError;   // of reading 16 bytes from it
    };
    HandFile good;
    good.Header(1, "");
    HandFile past;  // a payload size that runs past the end of the file
    past.Header(1, "");
    // Opening succeeds in spite of the size; the error comes when 16 bytes are asked for and the
    // file holds 3. A request beyond the declared size is merely cut short, as
    // HandWrittenFileReadsBack shows, but data that is declared and absent throws.
    past.Block(kTagA, {1, 2, 3}, 0xFFFFFF00);
    HandFile skipped;  // a block before ours that claims more than the file holds
    skipped.Header(1, "");
    // Stepping over this block by its claimed size leads past the end of the file, so the real
    // block A behind it is not found.
    skipped.Block(kTagB, {1}, 0x7FFFFFFF);
    skipped.Block(kTagA, {1});
    HandFile foreign;  // a block whose signature is wrong is skipped by its size
    foreign.Header(1, "");
    foreign.Block(kTagB, {5, 5});
    // Offset 132 is the first byte after the header, hence the first signature byte of block B.
    // Its size of 2 still leads to block A.
    foreign.bytes[132] ^= 1;
    foreign.Block(kTagA, std::vector<uint8_t>(16, 1));
    HandFile badKind;
    badKind.Header(9, "");
    HandFile badText;
    badText.Header(1, "");
    StoreLE32(&badText.bytes[28], 1000);
    StoreLE32(&badText.bytes[20], 0);
    // Recomputed with its field zeroed, so the header passes the checksum and only the text length
    // of 1000, above the 100 bytes available, is wrong.
    StoreLE32(&badText.bytes[20], Crc16(badText.bytes.data(), 132, kRSDataCrcPolynomial));
    std::vector<uint8_t> truncatedHeader(good.bytes.begin(), good.bytes.begin() + 100);
    HandFile truncatedBlock;
    truncatedBlock.Header(1, "");
    truncatedBlock.Block(kTagA, std::vector<uint8_t>(16, 1));
    // The head still declares 16 bytes while 12 remain.
    truncatedBlock.bytes.resize(truncatedBlock.bytes.size() - 4);
    std::vector<uint8_t> wrongCrc = good.bytes;
    wrongCrc[20] ^= 1;

    // ReadHeader answers for the signature and checksum but not for the range of kind or text
    // length, so the last two rows count as valid there. Blocks are searched for even after
    // ReadHeader has returned false.
    const Case cases[] = {
        {"empty", {}, false, kRSErrorNoSuchBlock, 0},
        {"truncated header", truncatedHeader, false, kRSErrorNoSuchBlock, 0},
        {"wrong crc", wrongCrc, false, kRSErrorNoSuchBlock, 0},
        {"no blocks", good.bytes, true, kRSErrorNoSuchBlock, 0},
        {"payload past the end", past.bytes, true, 0, kRSErrorShortRead},
        {"earlier block past the end", skipped.bytes, true, kRSErrorNoSuchBlock, 0},
        {"foreign block skipped", foreign.bytes, true, 0, 0},
        {"truncated block", truncatedBlock.bytes, true, 0, kRSErrorShortRead},
        {"kind 9", badKind.bytes, true, kRSErrorNoSuchBlock, 0},
        {"text length 1000", badText.bytes, true, kRSErrorNoSuchBlock, 0},
    };
    kvtest::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.File("hostile.rsf");
        ASSERT_TRUE(kvtest::WriteFileBytes(path, c.bytes));
        CRSData in(kRSDataRead);
        ASSERT_TRUE(in.Open(path.c_str(), 0));
        QVScanFileHeader header;
        EXPECT_EQ(in.ReadHeader(&header), c.headerValid);
        EXPECT_EQ(ErrorOf([&] { in.BeginBlock(kTagA); }), c.beginError);
        if (c.beginError == 0) {
            uint8_t buffer[16];
            EXPECT_EQ(ErrorOf([&] { in.ReadBlockData(buffer, sizeof buffer); }), c.readError);
        }
    }
    // Header fields out of range throw from the getters.
    ASSERT_TRUE(kvtest::WriteFileBytes(dir.File("k.rsf"), badKind.bytes));
    CRSData kind(kRSDataRead);
    ASSERT_TRUE(kind.Open(dir.File("k.rsf").c_str(), 0));
    EXPECT_EQ(ErrorOf([&] { kind.GetKind(); }), kRSErrorBadHeaderField);
    // Stricter than ReadHeader, which accepts this same header.
    EXPECT_FALSE(kind.IsValidFile());
    ASSERT_TRUE(kvtest::WriteFileBytes(dir.File("t.rsf"), badText.bytes));
    CRSData text(kRSDataRead);
    ASSERT_TRUE(text.Open(dir.File("t.rsf").c_str(), 0));
    char buffer[8];
    EXPECT_EQ(ErrorOf([&] { text.GetText(buffer, sizeof buffer); }), kRSErrorBadHeaderField);
}

TEST(RSDataTest, OpenNeverFollowsALinkAndMakesPrivateFiles)
{
    kvtest::TempDir dir;
    const std::string target = dir.File("target");
    ASSERT_TRUE(kvtest::WriteFileText(target, "keep"));
    ASSERT_EQ(symlink(target.c_str(), dir.File("link").c_str()), 0);
    CRSData out(kRSDataWrite);
    // Had the link been followed, the new file could have replaced the target's contents; the last
    // check finds its 4 bytes still there.
    EXPECT_FALSE(out.Open(dir.File("link").c_str(), 1));
    EXPECT_FALSE(out.Open("", 1));
    // The same object opens normally after two refused paths.
    ASSERT_TRUE(out.Open(dir.File("new.rsf").c_str(), 1));
    struct stat st {};
    ASSERT_EQ(stat(dir.File("new.rsf").c_str(), &st), 0);
    // Only the owner may read or write the file.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(kvtest::ReadFileBytes(target).size(), 4u);
}

}  // namespace
