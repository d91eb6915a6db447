// HFS+ records, B-tree nodes, name order and the decoders, from bytes built here.
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "HFSPlusLib/CHFSPlusBTNode.h"
#include "HFSPlusLib/CHFSPlusBTreeOptionBase.h"
#include "HFSPlusLib/CHFSPlusCompressFileReader.h"
#include "HFSPlusLib/CHFSPlusFileNode.h"
#include "HFSPlusLib/CHFSPlusProgress.h"
#include "HFSPlusLib/CHFSPlusVolume.h"
#include "HFSPlusLib/HFSPlusUtility.h"
#include "HFSPlusLib/LzvnDecode.h"
#include "HFSPlusTestBytes.h"
#include "nodes/IDataRunList.h"

using namespace hfstest;

namespace {

// One row of ValidationTable: the node's whole bytes, so their count is the node size under test,
// and the verdict expected for them.
struct NodeCase {
    const char* name;
    std::vector<uint8_t> bytes;
    bool valid;
};

// Takes its bytes by value, so each row of the table changes its own copy and the shared leaf
// stays whole. The value is written big-endian, as on disk.
std::vector<uint8_t> Patched(std::vector<uint8_t> bytes, size_t at, uint16_t value)
{
    PutBE16(bytes, at, value);
    return bytes;
}

}  // namespace

TEST(HFSPlusNodeTest, ValidationTable)
{
    // The record is 98 bytes: a 10-byte key (8 fixed, one 2-byte unit) and an 88-byte folder
    // record. With two of them the 512-byte leaf holds offset 14 at byte 510, 112 at 508 and the
    // free space offset 210 at 506; the Patched rows below overwrite those entries.
    const auto rec = Concat(CatalogKey(2, Units("a")), FolderRecord(16));
    // Both records have the same key and the leaf still counts as valid, so the check covers the
    // node's structure and not the order of its keys.
    const auto leaf = Node(512, -1, 1, {rec, rec});
    std::vector<uint8_t> kind3 = leaf;
    kind3[8] = 3;
    // Each refused row breaks one rule. Offset 14 at byte 508 repeats record 0's offset. Free
    // space at 508 falls inside the three-entry table, which starts at 506. A count of 300 would
    // need 301 entries, 602 bytes in a node of 512.
    const NodeCase cases[] = {
        {"leaf with two records", leaf, true},
        {"empty 512-byte leaf", Node(512, -1, 1, {}), true},
        {"32768-byte leaf", Node(32768, -1, 1, {rec}), true},
        {"index node of height 0", Node(512, 0, 0, {rec}), true},
        {"leaf of height 2", Node(512, -1, 2, {rec}), false},
        {"header node of height 1", Node(512, 1, 1, {}), false},
        {"unknown kind", kind3, false},
        {"record 0 not at 14", Patched(leaf, 510, 16), false},
        {"offsets not growing", Patched(leaf, 508, 14), false},
        {"free space inside the offset table", Patched(leaf, 506, 508), false},
        {"size not a multiple of 512", std::vector<uint8_t>(leaf.begin(), leaf.begin() + 500), false},
        {"record count beyond the node", Patched(leaf, 10, 300), false},
    };
    for (const NodeCase& c : cases) EXPECT_EQ(IsValidBTreeNode(c.bytes), c.valid) << c.name;
}

TEST(HFSPlusNodeTest, RecordsStayInsideTheNode)
{
    const auto a = Concat(CatalogKey(2, Units("a")), FolderRecord(16));
    auto bytes = Node(512, -1, 1, {a});
    CHFSPlusBTNode node(bytes.data(), 512, false);
    ASSERT_TRUE(node.HasDescriptor());
    EXPECT_EQ(node.GetRecord(0).size(), a.size());
    // Index 1 is one past the last record. The offset table does have an entry there, but it marks
    // the start of free space and must not be handed out as a record.
    EXPECT_TRUE(node.GetRecord(1).empty());
    EXPECT_EQ(ResultReasonOf(node.GetLastError()), kReasonBadArgument);
}

TEST(HFSPlusNodeTest, TreeKindGuess)
{
    // An attribute key with a one-unit name: the length 14 leaves out its own two bytes, the name
    // length is at 12 and the name at 14, 16 bytes in all.
    std::vector<uint8_t> attrKey(16, 0);
    PutBE16(attrKey, 0, 14);
    PutBE16(attrKey, 12, 1);
    PutBE16(attrKey, 14, 'x');
    // Both attribute records start with a 32-bit type, 0x20 for fork data and 0x10 for inline
    // data. The inline one gives its data size, 4, at offset 12, which fills its 20 bytes exactly.
    std::vector<uint8_t> forkData(88, 0), inlineData(20, 0);
    PutBE32(forkData, 0, 0x20);
    PutBE32(inlineData, 0, 0x10);
    PutBE32(inlineData, 12, 4);
    // An extents key is 12 bytes with a length field of 10, and its record is eight extents of 8
    // bytes each.
    std::vector<uint8_t> extentKey(12, 0), extentRecord(64, 0);
    PutBE16(extentKey, 0, 10);
    // The expected tree is the file ID of the special file: 3 extents, 4 catalog, 8 attributes. 0
    // means that the records do not settle it, as with inline attributes alone or an empty leaf.
    struct {
        const char* name;
        std::vector<std::vector<uint8_t>> records;
        uint32_t tree;
    } cases[] = {
        {"attribute fork data", {Concat(attrKey, forkData)}, 8},
        {"inline attributes only", {Concat(attrKey, inlineData)}, 0},
        {"catalog thread", {Concat(CatalogKey(1, Units("v")), ThreadRecord(3, 1, Units("v")))}, 4},
        {"catalog file", {Concat(CatalogKey(2, Units("f")), FileRecord(20, 5, 10, 1))}, 4},
        {"extent record", {Concat(extentKey, extentRecord)}, 3},
        {"no records", {}, 0},
    };
    for (auto& c : cases) {
        auto bytes = Node(512, -1, 1, c.records);
        CHFSPlusBTNode node(bytes.data(), 512, false);
        EXPECT_EQ(node.TestNodeBelongToFile(), c.tree) << c.name;
    }
}

TEST(HFSPlusRecordTest, CatalogKeyNames)
{
    // 255 units is the longest name HFS+ allows. The '/' put in it must come out of the parser as
    // ':', because '/' separates folders in paths.
    std::vector<uint16_t> longName(255, 'n');
    longName[3] = '/';
    HFSPlusCatalogKey key;
    ASSERT_EQ(ParseCatalogKey(CatalogKey(7, longName), &key), ParseResult::kValid);
    EXPECT_EQ(key.parentID, 7u);
    EXPECT_EQ(key.nameLength, 255);
    EXPECT_EQ(key.name[3], ':');
    EXPECT_EQ(key.name[254], 'n');

    // The whole key is 14 bytes, 2 for the length field and the 12 it announces; 13 are left.
    auto cut = CatalogKey(7, Units("abc"));
    cut.pop_back();  // the key length says more than the bytes hold
    EXPECT_EQ(ParseCatalogKey(cut, &key), ParseResult::kNotThisStructure);
    // Here the bytes agree with the key length, 12, but a name of 40 units would need a key length
    // of 86.
    auto longer = CatalogKey(7, Units("abc"));
    PutBE16(longer, 6, 40);  // name longer than its key
    EXPECT_EQ(ParseCatalogKey(longer, &key), ParseResult::kNotThisStructure);
    // Four bytes cannot hold even the 8 bytes of fixed fields, and this case gives kError instead
    // of kNotThisStructure.
    EXPECT_EQ(ParseCatalogKey(std::vector<uint8_t>(4), &key), ParseResult::kError);
}

TEST(HFSPlusRecordTest, CatalogDataSizes)
{
    HFSPlusCatalogRecord record;
    auto file = FileRecord(20, 5, 10, 1);
    EXPECT_EQ(ParseCatalogRecord(file, &record), ParseResult::kValid);
    EXPECT_EQ(record.Id(), 20u);
    file.resize(200);  // a file record cut short is never read past its end
    EXPECT_EQ(ParseCatalogRecord(file, &record), ParseResult::kNotThisStructure);
    // The record is 10 bytes and four 2-byte units, 18 in all. The size must match exactly: one
    // byte more and it is no longer taken for a thread.
    auto thread = ThreadRecord(4, 2, Units("name"));
    EXPECT_TRUE(IsCatalogThreadRecord(thread));
    thread.push_back(0);
    EXPECT_FALSE(IsCatalogThreadRecord(thread));
    // 88 bytes are enough for a folder record, so it is the type 9 that rules this one out.
    std::vector<uint8_t> unknown(88, 0);
    PutBE16(unknown, 0, 9);
    EXPECT_EQ(ParseCatalogRecord(unknown, &record), ParseResult::kNotThisStructure);
}

// A node holds its data fork's runs. Most files of a volume can be empty: their nodes hold no run
// list at all; a file with a size but no extents keeps an empty one, so its copy still opens (and
// comes out short) as before.
TEST(HFSPlusRecordTest, NodeRunsOfFullEmptyAndExtentlessFiles)
{
    // list tells whether the node has a run list at all, runs how many runs a walk of it gives;
    // the last case needs both, a list with no runs.
    struct Case {
        uint64_t size;
        uint32_t blocks;
        bool list;
        size_t runs;
    };
    const Case cases[] = {{5000, 2, true, 1}, {0, 0, false, 0}, {5000, 0, true, 0}};
    for (const Case& c : cases) {
        // The sums 5002, 0 and 5000 differ, so the trace tells which case failed.
        SCOPED_TRACE(c.size + c.blocks);
        HFSPlusCatalogKey key;
        HFSPlusCatalogRecord record;
        ASSERT_EQ(ParseCatalogKey(CatalogKey(2, Units("file.dat")), &key), ParseResult::kValid);
        ASSERT_EQ(ParseCatalogRecord(FileRecord(20, c.size, 10, c.blocks), &record), ParseResult::kValid);
        // The node gets no volume here, so its name, size and runs have to come from the key and
        // the record.
        CHFSPlusFileNode node(nullptr, &key, &record, false);
        EXPECT_STREQ(node.GetName(), "file.dat");
        EXPECT_EQ(node.GetSize(), c.size);
        IDataRunList* runs = node.GetDataRunList();
        // An assertion and not an expectation, since the walk below follows the pointer when the
        // case expects a list.
        ASSERT_EQ(runs != nullptr, c.list);
        if (!runs) continue;
        size_t count = 0;
        for (const DataRun* run = runs->GetFirstRun(); run; run = runs->GetNextRun()) {
            EXPECT_EQ(run->start, 10);
            EXPECT_EQ(run->length, c.blocks);
            ++count;
        }
        EXPECT_EQ(count, c.runs);
    }
}

TEST(HFSPlusRecordTest, VolumeHeaderTest)
{
    // The least a header needs to pass: signature, version 4, block size, total and free blocks,
    // and a catalog fork at 272 whose 32768 bytes fit its 8 blocks of 4096. The catalog's extents
    // stay zero and are not part of this check.
    std::vector<uint8_t> h(512, 0);
    PutBE16(h, 0, 0x482B);
    PutBE16(h, 2, 4);
    PutBE32(h, 40, 4096);
    PutBE32(h, 44, 1000);
    PutBE32(h, 48, 10);
    PutBE64(h, 272, 8 * 4096);
    PutBE32(h, 272 + 12, 8);
    // The word at 104 is the upper half of the 64-bit volume identifier.
    PutBE32(h, 104, 0x11223344);
    EXPECT_TRUE(IsValidHFSPlusVolumeHeader(h));
    HFSPlusVolumeHeader parsed;
    ASSERT_EQ(ParseVolumeHeader(h, &parsed), ParseResult::kValid);
    EXPECT_EQ(parsed.VolumeIdentifier() >> 32, 0x11223344u);  // Finder words keep disk order
    auto hx = h;
    PutBE16(hx, 0, 0x4858);
    EXPECT_TRUE(IsValidHFSPlusVolumeHeader(hx));
    auto badCatalog = h;
    // 32769 bytes is one more than the catalog's 8 blocks can hold.
    PutBE64(badCatalog, 272, 8 * 4096 + 1);
    EXPECT_FALSE(IsValidHFSPlusVolumeHeader(badCatalog));
    auto zeroBlock = h;  // would divide by zero later
    PutBE32(zeroBlock, 40, 0);
    // With blocks of 0 bytes the old catalog size would not fit either; setting it to 0 leaves the
    // block size as the reason for refusal.
    PutBE64(zeroBlock, 272, 0);
    EXPECT_FALSE(IsValidHFSPlusVolumeHeader(zeroBlock));
    auto freeTooMany = h;
    PutBE32(freeTooMany, 48, 1001);
    EXPECT_FALSE(IsValidHFSPlusVolumeHeader(freeTooMany));
    // The same good header, one byte short of the 512 it takes.
    EXPECT_FALSE(IsValidHFSPlusVolumeHeader(std::span<const uint8_t>(h.data(), 511)));
}

TEST(HFSPlusRecordTest, DatesAsFileTime)
{
    // Date 0 means that no date is set, so it gives 0 and not the first day of 1904.
    EXPECT_EQ(HFSDateToFileTime(0), 0u);
    // From 1601 to 1904 there are 110667 days, 9561628800 seconds. Adding 3600 and multiplying by
    // the 10000000 units of 100 ns in a second gives this value.
    EXPECT_EQ(HFSDateToFileTime(3600), 95616324000000000ULL);
}

TEST(HFSPlusCompareTest, NameOrder)
{
    // Both names get the same parent, so only the names and the compare type decide. They pass
    // through ParseCatalogKey first, so the order is tested on names as the parser leaves them.
    auto cmp = [](const std::string& a, const std::string& b, uint8_t type) {
        HFSPlusCatalogKey x, y;
        ParseCatalogKey(CatalogKey(2, Units(a)), &x);
        ParseCatalogKey(CatalogKey(2, Units(b)), &y);
        return CompareCatalogKeys(x, y, type);
    };
    // Compare type 0xCF folds case and 0xBC compares the units as they are, so the same pair is
    // equal under one and different under the other.
    EXPECT_EQ(cmp("Report.TXT", "report.txt", 0xCF), 0);
    EXPECT_NE(cmp("Report.TXT", "report.txt", 0xBC), 0);
    // ':' on disk stands for '/', which sorts between '.' and '0'.
    EXPECT_GT(cmp("a:", "a.", 0xCF), 0);
    // Compared by its own value, ':' (0x3A) would sort after '0' (0x30), and this line would fail.
    EXPECT_LT(cmp("a:", "a0", 0xCF), 0);
    EXPECT_LT(cmp("ab", "abc", 0xBC), 0);
    EXPECT_LT(cmp("", "a", 0xCF), 0);
    // Ignorable characters are skipped; U+0000 sorts after everything.
    const uint16_t withJoiner[] = {'a', 0x200D, 'b'}, plain[] = {'a', 'b'}, nul[] = {'a', 0},
                   high[] = {'a', 0xFF21};
    // Names of 3 and 2 units are equal here, so a difference in length alone must not be used to
    // tell names apart.
    EXPECT_EQ(CompareHFSPlusUnicodeName(withJoiner, 3, plain, 2), 0);
    EXPECT_GT(CompareHFSPlusUnicodeName(nul, 2, high, 2), 0);
    // Greek and Cyrillic capitals fold; precomposed letters do not (HFS+ stores names decomposed).
    const uint16_t sigma[] = {0x03A3}, sigmaLow[] = {0x03C3}, aGrave[] = {0x00C0}, aGraveLow[] = {0x00E0};
    EXPECT_EQ(CompareHFSPlusUnicodeName(sigma, 1, sigmaLow, 1), 0);
    EXPECT_NE(CompareHFSPlusUnicodeName(aGrave, 1, aGraveLow, 1), 0);
}

TEST(HFSPlusCompareTest, ExtentAndAttributeOrder)
{
    // The fields are key length, fork type, padding, file ID and start block. File 20 comes first
    // although its fork type is the larger.
    EXPECT_LT(CompareExtentKeys({10, 0xFF, 0, 20, 0}, {10, 0x00, 0, 30, 0}), 0);  // file ID first
    EXPECT_LT(CompareExtentKeys({10, 0x00, 0, 30, 5}, {10, 0xFF, 0, 30, 0}), 0);  // then fork type
    HFSPlusAttributeKey a, b;
    a.fileID = b.fileID = 5;
    a.nameLength = 1;
    a.name[0] = 'a';
    b.nameLength = 2;
    b.name[0] = 'a';
    b.name[1] = 'b';
    b.startBlock = 7;  // not compared
    EXPECT_LT(CompareAttributeKeys(a, b), 0);
}

TEST(HFSPlusProgressTest, SilentForwardsOnlyIsContinue)
{
    // A sink that counts the records it gets and always asks to stop, so that what is held back
    // and what is passed on can be told apart.
    struct Sink : IProgress {
        int UpdateProgress(const ProgressRecord*) override { return ++records; }
        bool IsContinue() override { return false; }
        bool IsBuildResults() override { return true; }
        int records = 0;
    } sink;
    {
        // The block ends the object's life before the count is read, so a record sent on
        // destruction would be counted too.
        CHFSPlusProgress silent(&sink, true);
        silent.Step();
        // Silence holds back the records but not the wish to stop; otherwise a silent search could
        // not be cancelled.
        EXPECT_FALSE(silent.IsContinue());
    }
    EXPECT_EQ(sink.records, 0);
    {
        CHFSPlusProgress loud(&sink, false);
        loud.Step();
    }
    EXPECT_EQ(sink.records, 2);  // one step, one end record
}

TEST(LzvnDecodeTest, Streams)
{
    std::vector<uint8_t> text(300);
    for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<uint8_t>('a' + i % 26);
    // The 300 bytes become two long literal runs, 271 bytes and then 29, so the decoder has to
    // carry on across opcodes.
    const auto literals = LzvnLiterals(text);
    std::vector<uint8_t> out(400);
    EXPECT_EQ(LzvnDecode(out.data(), out.size(), literals.data(), literals.size()), text.size());
    EXPECT_TRUE(std::equal(text.begin(), text.end(), out.begin()));

    // "abc", then a small-distance match of 9 bytes at distance 3 overlapping its own output.
    const std::vector<uint8_t> match = {0xE3, 'a', 'b', 'c', 0x30, 0x03, 0x06, 0, 0, 0, 0, 0, 0, 0};
    // 0x30 holds no literals, a match length of 6 + 3 = 9 and the upper distance bits 0; the next
    // byte gives distance 3. Three literals and nine copied bytes make 12. The copy must go byte
    // by byte, as only three bytes exist when it starts.
    ASSERT_EQ(LzvnDecode(out.data(), out.size(), match.data(), match.size()), 12u);
    EXPECT_EQ(std::string(out.begin(), out.begin() + 12), "abcabcabcabc");
    // The same with a previous-distance match (0x46: one literal, 3 bytes at distance 3) after it.
    const std::vector<uint8_t> previous = {0xE3, 'a', 'b', 'c', 0x30, 0x03, 0x46, 'z',
                                           0x06, 0,   0,   0,   0,    0,    0,    0};
    // After 'z' the output is 13 bytes long, and distance 3 points at "bcz": 12 + 1 + 3 = 16.
    ASSERT_EQ(LzvnDecode(out.data(), out.size(), previous.data(), previous.size()), 16u);
    EXPECT_EQ(std::string(out.begin(), out.begin() + 16), "abcabcabcabczbcz");
    // A full destination stops the decoding with its size.
    EXPECT_EQ(LzvnDecode(out.data(), 20, literals.data(), literals.size()), 20u);

    // Each of these gives 0 and not the count written so far: the last one yields four good
    // literals before its source runs out.
    const std::vector<uint8_t> bad[] = {
        {0x70, 0, 0, 0, 0, 0, 0, 0},                         // undefined opcode
        {0xE1, 'a', 0x30, 0x05, 0x06, 0, 0, 0, 0, 0, 0, 0},  // match before the start
        {0xEF, 'a', 'b', 'c', 0, 0, 0, 0},                   // literals past the source
        {0xE1, 'a', 0xE1, 'b', 0xE1, 'c', 0xE1, 'd'},        // no end-of-stream opcode
    };
    for (const auto& stream : bad)
        EXPECT_EQ(LzvnDecode(out.data(), out.size(), stream.data(), stream.size()), 0u);
    // The stream that filled 20 bytes above gives 0 for 15, so with a very small destination the
    // result looks the same as for a bad stream.
    EXPECT_EQ(LzvnDecode(out.data(), 15, literals.data(), literals.size()), 0u);
}

namespace {

std::vector<uint8_t> Zlib(const std::vector<uint8_t>& bytes)
{
    // compressBound gives the worst case; compress then replaces size with the length really
    // written, and the buffer is cut to it.
    uLongf size = compressBound(bytes.size());
    std::vector<uint8_t> out(size);
    compress(out.data(), &size, bytes.data(), bytes.size());
    out.resize(size);
    return out;
}

// The same seed gives the same bytes on every run. They are the letters 'a' to 'g', never 0, so
// zeros in decoded output can only be filling.
std::vector<uint8_t> Pattern(size_t n, uint32_t seed)
{
    std::vector<uint8_t> v(n);
    uint32_t x = seed;
    for (auto& b : v) {
        x = x * 1103515245 + 12345;
        b = static_cast<uint8_t>((x >> 16) % 7 + 'a');
    }
    return v;
}

// Cuts the data into pieces of 65536 bytes and packs each on its own, the last one shorter: 200000
// bytes give three full pieces and one of 3392. Empty data gives no chunks.
std::vector<std::vector<uint8_t>> Chunks(const std::vector<uint8_t>& data, bool lzvn)
{
    std::vector<std::vector<uint8_t>> chunks;
    for (size_t i = 0; i < data.size(); i += 65536) {
        std::vector<uint8_t> piece(data.begin() + i, data.begin() + std::min(data.size(), i + 65536));
        chunks.push_back(lzvn ? LzvnLiterals(piece) : Zlib(piece));
    }
    return chunks;
}

std::vector<uint8_t> ZlibFork(const std::vector<uint8_t>& data)
{
    return ZlibForkLayout(Chunks(data, false));
}

std::vector<uint8_t> LzvnFork(const std::vector<uint8_t>& data)
{
    return LzvnForkLayout(Chunks(data, true));
}

}  // namespace

TEST(DecmpfsTest, EveryKindDecodes)
{
    const auto small = Pattern(10000, 1);
    const auto large = Pattern(200000, 2);
    // In a zlib payload a first byte of 0xFF marks the rest as stored; the marker is not part of
    // the file's data.
    std::vector<uint8_t> raw = {0xFF};
    raw.insert(raw.end(), small.begin(), small.end());
    // 0x06 is also the end-of-stream opcode, so a reader that missed the marker would decode an
    // empty file.
    std::vector<uint8_t> rawLzvn = {0x06};
    rawLzvn.insert(rawLzvn.end(), small.begin(), small.end());
    // Types 3 and 7 carry their payload in the attribute and have an empty fork; the others have a
    // bare 16-byte header and keep their chunks in the fork.
    struct {
        const char* name;
        std::vector<uint8_t> attribute, fork, expect;
    } cases[] = {
        {"type 3 zlib", Decmpfs(3, small.size(), Zlib(small)), {}, small},
        {"type 3 stored", Decmpfs(3, small.size(), raw), {}, small},
        {"type 7 lzvn", Decmpfs(7, small.size(), LzvnLiterals(small)), {}, small},
        {"type 7 stored", Decmpfs(7, small.size(), rawLzvn), {}, small},
        {"type 4 zlib chunks", Decmpfs(4, large.size()), ZlibFork(large), large},
        {"type 12 read as type 4", Decmpfs(12, large.size()), ZlibFork(large), large},
        {"type 8 lzvn chunks", Decmpfs(8, large.size()), LzvnFork(large), large},
    };
    for (auto& c : cases) {
        std::vector<uint8_t> out;
        ASSERT_TRUE(CHFSPlusCompressFileReader::Decompress(c.attribute, c.fork, &out)) << c.name;
        EXPECT_TRUE(out == c.expect) << c.name;
    }
}

TEST(DecmpfsTest, HostileInputIsRefused)
{
    // 70000 bytes make two chunks, 65536 and 4464, so damage to one can be told from damage to the
    // other.
    const auto data = Pattern(70000, 3);
    auto badTable = LzvnFork(data);
    PutLE32(badTable, 8, 0xFFFFFF00);  // the second chunk ends past the fork
    auto unsortedTable = LzvnFork(data);
    PutLE32(unsortedTable, 4, 4);  // a chunk starting inside the table
    auto hugeCount = ZlibFork(data);
    // The count follows the 4-byte resource length at 256. At 8 bytes an entry this one asks for a
    // table of 2 GiB.
    PutLE32(hugeCount, 256 + 4, 0x10000000);
    std::vector<uint8_t> out;
    // A claim of 1 TiB is refused outright, while the milder excess further down, 20000 bytes
    // claimed for 10000, is filled up with zeros.
    EXPECT_FALSE(CHFSPlusCompressFileReader::Decompress(Decmpfs(3, uint64_t{1} << 40, Zlib(data)), {}, &out));
    EXPECT_FALSE(CHFSPlusCompressFileReader::Decompress(Decmpfs(4, data.size()), hugeCount, &out));
    EXPECT_FALSE(CHFSPlusCompressFileReader::Decompress(Decmpfs(4, data.size()), {1, 2, 3}, &out));
    EXPECT_FALSE(CHFSPlusCompressFileReader::Decompress({1, 2, 3}, {}, &out));
    // A damaged chunk leaves zeros, never stale memory, and the other chunk is still decoded; the
    // bytes it should have given are reported as damaged, so the copy is never plain success.
    using Ranges = CHFSPlusCompressFileReader::DamagedRanges;
    Ranges damaged;
    // The call succeeds in spite of the damage, so a caller has to look at the ranges as well as
    // the result.
    EXPECT_TRUE(CHFSPlusCompressFileReader::Decompress(Decmpfs(8, data.size()), badTable, &out, &damaged));
    ASSERT_EQ(out.size(), data.size());
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + 65536, out.begin()));
    EXPECT_TRUE(std::all_of(out.begin() + 65536, out.end(), [](uint8_t b) { return b == 0; }));
    // Ranges are offsets in the decoded file, with the end not included.
    EXPECT_EQ(damaged, (Ranges{{65536, data.size()}}));
    EXPECT_TRUE(
        CHFSPlusCompressFileReader::Decompress(Decmpfs(8, data.size()), unsortedTable, &out, &damaged));
    // The two damaged chunks touch, and they come back as one range.
    EXPECT_EQ(damaged, (Ranges{{0, data.size()}}));  // both chunks: the first ends before it starts
    // A stream shorter than its header says: what it produced, zeros after, marked.
    ASSERT_TRUE(CHFSPlusCompressFileReader::Decompress(Decmpfs(3, 20000, Zlib(Pattern(10000, 1))), {}, &out,
                                                       &damaged));
    EXPECT_EQ(out.size(), 20000u);
    EXPECT_EQ(out[15000], 0);
    EXPECT_EQ(damaged, (Ranges{{10000, 20000}}));
    // Chunks whose fork bytes could not be read are damaged whatever they decode to; whole ones are not.
    const std::vector<uint8_t> zlibFork = ZlibFork(data);
    // Entry offsets count from 256 + 4. The table is 4 + 2 * 8 = 20 bytes, so the first chunk
    // starts at 280.
    const uint64_t firstChunk = 256 + 4 + LoadLE32(zlibFork.data() + 256 + 8);  // resource data, then entry 0
    const Ranges unreadableFork{{firstChunk + 10, firstChunk + 11}};
    // The fork's bytes are intact and would decode, but one of them is listed as unreadable, which
    // is enough to mark the whole first chunk.
    ASSERT_TRUE(CHFSPlusCompressFileReader::Decompress(Decmpfs(4, data.size()), zlibFork, &out, &damaged,
                                                       &unreadableFork));
    EXPECT_EQ(damaged, (Ranges{{0, 65536}}));
    EXPECT_TRUE(std::equal(data.begin() + 65536, data.end(), out.begin() + 65536));
    // damaged still holds the range from the call before, so finding it empty afterwards shows
    // that each call starts the list anew.
    ASSERT_TRUE(CHFSPlusCompressFileReader::Decompress(Decmpfs(4, data.size()), zlibFork, &out, &damaged));
    EXPECT_TRUE(damaged.empty());
    EXPECT_TRUE(out == data);
}
