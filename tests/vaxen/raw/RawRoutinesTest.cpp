// The carver's shared routines, the window reader of the walks, the zero-fill tracker and the
// analyser registry's lookups.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "raw/CRawAnalyserRegistry.h"
#include "raw/CSectorWindowReader.h"
#include "raw/CZeroEndRawFileInfo.h"
#include "raw/RawCarvingRoutines.h"
#include "raw/RawFileTypeCatalogue.h"
#include "raw/RawScanContext.h"
#include "raw/jpeg/JpegAnalyzer.h"
#include "raw/markup/FileUnicodeHTMAnalyser.h"
#include "raw/markup/HTMLAnalyser.h"
#include "raw/mp3/MP3Analyzer.h"
#include "support/MemoryDevice.h"

namespace {

// Characters that cannot stand in a file name, control characters and a leading dot each become an
// underscore, while spaces at the end are dropped. Only the first dot is replaced: ".." gives
// "_.", which no longer names the parent folder. Text of spaces alone ends up empty, so a caller
// has to expect an empty name.
TEST(RawNameRules, SanitisedNamesAreSafeAndStable)
{
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"Track: 01/02  ", "Track_ 01_02"},
        {"   ", ""},
        {"..", "_."},
        {".", "_"},
        {".hidden", "_hidden"},
        {"a/b", "a_b"},
        {"a\\b:c?d\"e<f>g|h*i", "a_b_c_d_e_f_g_h_i"},
        {std::string("x\x01y\ry\nz\x7F", 8), "x_y_y_z_"},
        {"Canon EOS 5D", "Canon EOS 5D"},
    };
    for (const Case& c : cases) {
        const std::string once = SanitizeTagText(c.in);
        EXPECT_EQ(once, c.out) << c.in;
        // Cleaning a cleaned name must change nothing, so text that passes through the routine
        // twice keeps its name.
        EXPECT_EQ(SanitizeTagText(once), once) << c.in;
        EXPECT_EQ(once.find('/'), std::string::npos);
    }
}

// The limit of CutUtf8 counts bytes, not characters. The first text has 4 bytes, the last two
// forming one letter, so a limit of 3 falls back to 2; a limit beyond the end leaves the text
// whole.
TEST(RawNameRules, PlainTagTextAndUtf8Cut)
{
    EXPECT_TRUE(IsPlainTagText(""));
    EXPECT_TRUE(IsPlainTagText("NIKON D-70, x.y@z_1"));
    EXPECT_FALSE(IsPlainTagText("A+B"));
    EXPECT_FALSE(IsPlainTagText("a/b"));
    EXPECT_EQ(CutUtf8("ab\xC3\xBC", 3), "ab");  // never half a character
    EXPECT_EQ(CutUtf8("abc", 5), "abc");
}

TEST(RawRoutines, ZeroTailSignatureAndGzip)
{
    // The result is the offset just behind the last non-zero byte, which is also the length of the
    // data. Zeros between data do not end it: 0, 7, 0, 9, 0 gives 4. A buffer of zeros gives 0.
    struct Tail {
        std::vector<uint8_t> bytes;
        int32_t expected;
    } tails[] = {{{1, 0, 0, 0}, 1}, {{1, 1, 0, 0}, 2}, {{0, 0, 0, 0}, 0}, {{5}, 1}, {{0, 7, 0, 9, 0}, 4}};
    for (const Tail& t : tails)
        EXPECT_EQ(FindZeroTail(t.bytes.data(), static_cast<int32_t>(t.bytes.size())), t.expected);

    std::vector<uint8_t> buffer(128, 0);
    const uint8_t iend[4] = {0x49, 0x45, 0x4E, 0x44};
    std::copy(iend, iend + 4, buffer.begin() + 96);
    // The result is the offset behind the signature, 96 + 4 = 100, and 0 stands for not found. The
    // second argument is the highest offset at which a match may begin, so 96 still finds it and
    // 95 does not.
    EXPECT_EQ(FindSignatureBackward(buffer.data(), 120, 0, iend, 4), 100u);
    EXPECT_EQ(FindSignatureBackward(buffer.data(), 96, 0, iend, 4), 100u);
    EXPECT_EQ(FindSignatureBackward(buffer.data(), 95, 0, iend, 4), 0u);
    // A start below the lower bound leaves nothing to search.
    EXPECT_EQ(FindSignatureBackward(buffer.data(), 10, 20, iend, 4), 0u);
    // A signature that begins with a zero byte is reported as not found, even though the buffer is
    // zero at these offsets.
    const uint8_t zeroFirst[2] = {0, 0};
    EXPECT_EQ(FindSignatureBackward(buffer.data(), 50, 0, zeroFirst, 2), 0u);

    // Byte 9 names the operating system that wrote the stream. 3 is Unix; the gzip format defines
    // 0 to 13 and 255, so 14 is refused although the magic and method bytes fit.
    uint8_t gz[10] = {0x1F, 0x8B, 0x08, 0, 0, 0, 0, 0, 0, 3};
    EXPECT_TRUE(IsGzipHeader(gz, 10));
    gz[9] = 255;  // "unknown" system, as Python's gzip writes
    EXPECT_TRUE(IsGzipHeader(gz, 10));
    gz[9] = 14;
    EXPECT_FALSE(IsGzipHeader(gz, 10));
    EXPECT_FALSE(IsGzipHeader(gz, 9));
}

// The measure is not an exact count for longer tails: 40 zero bytes are reported as 32. A caller
// that needs the real end of the data must search on from there, as the zero-fill tracker does.
TEST(RawRoutines, ZeroTailMeasureOfASector)
{
    std::vector<uint8_t> sector(512, 0xAA);
    EXPECT_EQ(RawZeroTailBytes(sector.data(), sector.size()), 0u);
    std::fill(sector.end() - 8, sector.end(), 0);
    EXPECT_EQ(RawZeroTailBytes(sector.data(), sector.size()), 8u);
    std::fill(sector.end() - 40, sector.end(), 0);
    EXPECT_EQ(RawZeroTailBytes(sector.data(), sector.size()), 32u);
}

// Zero-fill tracker: whole sectors go on, a zero tail ends the file at its data, the limit caps it.
TEST(ZeroEndTracker, EndsAtTheZeroFill)
{
    std::vector<uint8_t> sector(512, 0x41);
    RawScanContext context;
    // The arguments are the size limit and the unit. FeedSector returns 2 to go on and 1 when the
    // file has ended.
    CZeroEndRawFileInfo full(1 << 20, 1);
    EXPECT_EQ(full.FeedSector(sector, 0, &context), 2);
    EXPECT_EQ(full.size, 512);

    // The sector itself holds no zeros, so this shows that the tracker takes the tail length from
    // the context: 512 - 8 = 504 bytes are added to the first sector.
    context.zeroTail = 8;
    EXPECT_EQ(full.FeedSector(sector, 1, &context), 1);
    EXPECT_EQ(full.size, 512 + 504);

    // The data ends at 100, far before the 32 tail bytes the context reports, so the tracker has
    // to search further back. 100 is a multiple of 1, 2 and 4, which gives the same end for each
    // unit.
    std::vector<uint8_t> shortData(512, 0);
    std::fill(shortData.begin(), shortData.begin() + 100, 0x42);
    for (uint32_t unit : {1u, 2u, 4u}) {
        CZeroEndRawFileInfo t(1 << 20, unit);
        context.zeroTail = 32;
        EXPECT_EQ(t.FeedSector(shortData, 0, &context), 1);
        EXPECT_EQ(t.size, 100) << unit;
    }
    // The data would reach 504, but the limit of 300 wins and also ends the file.
    CZeroEndRawFileInfo capped(300, 1);
    context.zeroTail = 8;
    EXPECT_EQ(capped.FeedSector(sector, 0, &context), 1);
    EXPECT_EQ(capped.size, 300);
}

TEST(RawFileTypeNames, NamesOfIds)
{
    EXPECT_STREQ(GetRawFileTypeName(33), "HTM");
    EXPECT_STREQ(GetRawFileTypeName(35), "JPG");
    EXPECT_STREQ(GetRawFileTypeName(119), "pkg");
    // Ids 0 and 86 differ only in the case of their names, so a comparison of type names that
    // ignores case cannot tell them apart.
    EXPECT_STREQ(GetRawFileTypeName(0), "Raw");
    EXPECT_STREQ(GetRawFileTypeName(86), "RAW");
    // Ids run from 0 to the count less one, so the count itself is the first id without a name.
    EXPECT_EQ(GetRawFileTypeName(kRawFileTypeCount), nullptr);
}

// Every type has one row; a row's analysers, where they have a type of their own, are of
// that row's type; the category folders follow the FileType property list the bridge loads.
TEST(RawFileTypeCatalogue, RowsAgreeWithAnalysersAndCategoryLists)
{
    // An empty string means that no fault was found; otherwise the text names the fault.
    EXPECT_EQ(CheckRawFileTypeCatalogue(GetRawFileTypeCatalogue()), "");
    EXPECT_EQ(GetRawFileTypeCatalogue().size(), size_t{kRawFileTypeCount});
    for (const RawFileTypeEntry& row : GetRawFileTypeCatalogue()) {
        for (const RawAnalyserKey& key : row.keys) {
            // A key may bring its own factory, which takes precedence over the one of its row.
            // Each call makes a new analyser that the caller must delete.
            std::unique_ptr<IRawFileAnalyser> analyser((key.create ? key.create : row.create)());
            // The 3GP check is the QuickTime analyser's, with its type.
            const RawFileTypeId own = row.id == kRawType3GP ? kRawTypeMOV : row.id;
            // 0xFFFFFFFF is the answer of an analyser without a type of its own, so there is
            // nothing to compare with the row.
            if (analyser->GetOwnTypeId() != 0xFFFFFFFF) {
                EXPECT_EQ(analyser->GetOwnTypeId(), own) << row.name;
            }
        }
    }

    std::ifstream file(KV_SOURCE_DIR "/resources/FileType.plist");
    ASSERT_TRUE(file);
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::map<std::string, int32_t> categoryOf;
    const std::pair<const char*, int32_t> bits[] = {{"1", kRawCategoryPicture},
                                                    {"2", kRawCategoryAudio},
                                                    {"4", kRawCategoryVideo},
                                                    {"8", kRawCategoryArchive},
                                                    {"16", kRawCategoryDocument}};
    for (const auto& [bit, category] : bits) {
        const size_t at = text.find(std::string("<key>") + bit + "</key>");
        ASSERT_NE(at, std::string::npos) << bit;
        // The search for items stops at the end of this key's array; without that bound the
        // extensions of the later categories would be counted here too.
        const size_t end = text.find("</array>", at);
        const std::regex item("<string>([^<]*)</string>");
        const std::string list = text.substr(at, end - at);
        for (std::sregex_iterator it(list.begin(), list.end(), item), last; it != last; ++it) {
            std::string extension = (*it)[1];
            // The cast to unsigned char is needed because toupper is undefined for negative
            // values, which a plain char above 0x7F may have.
            for (char& c : extension) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            // emplace keeps the first entry, so an extension listed under two keys counts for the
            // earlier one in the order of bits.
            categoryOf.emplace(extension, category);
        }
    }
    for (const RawFileTypeEntry& row : GetRawFileTypeCatalogue()) {
        std::string name = row.name;
        for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        const auto listed = categoryOf.find(name);
        // A type that no list mentions must be in the category for others, so adding an extension
        // to the property list without changing its row fails here, and so does the reverse.
        EXPECT_EQ(row.category, listed == categoryOf.end() ? kRawCategoryOther : listed->second) << row.name;
    }
}

IRawFileAnalyser* MakeJpegAnalyser()
{
    return new BruteForce::JpegAnalyzer();
}

// A catalogue with a fault is refused with what is wrong: the registry would otherwise keep
// one analyser of a repeated 4-byte key and drop the other without a word.
TEST(RawFileTypeCatalogue, FaultsAreNamed)
{
    std::vector<RawFileTypeEntry> rows(GetRawFileTypeCatalogue().begin(), GetRawFileTypeCatalogue().end());
    // Each change is made to a fresh copy of the rows, so the faults do not add up and each
    // message stems from one change alone.
    auto check = [&](auto change) {
        std::vector<RawFileTypeEntry> copy = rows;
        change(copy);
        return CheckRawFileTypeCatalogue(copy);
    };
    // The id must be in the table, since the result of the search is dereferenced at once.
    auto rowOf = [](std::vector<RawFileTypeEntry>& table, RawFileTypeId id) -> RawFileTypeEntry& {
        return *std::find_if(table.begin(), table.end(), [&](const auto& row) { return row.id == id; });
    };
    // The lists are static so that the arrays behind them outlive any row that merely refers to
    // them.
    static const std::initializer_list<RawAnalyserKey> kJpegKey = {RawMagic4(0xFF, 0xD8, 0xFF, 0xE1)};
    static const std::initializer_list<RawAnalyserKey> kUnservedKey = {RawMagic2('h', 'e')};
    // The factory is set along with the key, so that the repeated key is the fault reported and
    // not a key without analyser. The bytes FF D8 FF E1 read as a little-endian number give
    // 0xE1FFD8FF.
    EXPECT_EQ(check([&](auto& table) {
                  rowOf(table, kRawTypeHEIC).create = &MakeJpegAnalyser;
                  rowOf(table, kRawTypeHEIC).keys = kJpegKey;
              }),
              "type 147 (HEIC): 4-byte key 0xE1FFD8FF already stands for JPG");
    // The name is new, so only the repeated id can be refused.
    EXPECT_EQ(check([&](auto& table) {
                  table.push_back({kRawTypeJPG, "JPEG", kRawCategoryPicture});
              }),
              "type 35 (JPEG): id given twice");
    EXPECT_EQ(check([&](auto& table) {
                  table.push_back({kRawFileTypeCount, "NEW", kRawCategoryOther});
              }),
              "type " + std::to_string(kRawFileTypeCount) + " (NEW): id outside the table");
    EXPECT_EQ(check([&](auto& table) { rowOf(table, kRawTypeHEIC).name = "JPG"; }),
              "type 147 (JPG): name given twice");
    // This row has no factory of its own and neither does the key, so nothing could serve it. The
    // two letters 68 65 appear in the message as 0x00006568.
    EXPECT_EQ(check([&](auto& table) { rowOf(table, kRawTypeHEIC).keys = kUnservedKey; }),
              "type 147 (HEIC): key 0x00006568 without analyser");
    static const std::initializer_list<RawAnalyserKey> kTwiceKeyless = {RawKeyless(), RawKeyless()};
    EXPECT_EQ(check([&](auto& table) { rowOf(table, kRawTypeINDD).keys = kTwiceKeyless; }),
              "type " + std::to_string(kRawTypeINDD) + " (INDD): the same keyless analyser twice");
    // The last row goes: one id fewer than the catalogue has.
    EXPECT_EQ(check([&](auto& table) { table.pop_back(); }),
              "ids missing: " + std::to_string(kRawFileTypeCount - 1) + " of " +
                  std::to_string(kRawFileTypeCount) + " given");
}

// The 2-byte key FF FE: the HTML analyser is offered the sector before the Unicode one; the JPEG
// keys stand in the 4-byte map; set 0 is rebuilt at each scan start while set 1 stays.
TEST(RawAnalyserRegistry, KeysOrderAndSets)
{
    CRawAnalyserRegistry& registry = CRawAnalyserRegistry::Instance();
    // One 4-byte entry per 4-byte key of the catalogue (no key repeats).
    size_t magic4Rows = 0;
    // The comparison adds 1 for a 4-byte key and 0 for any other kind of lookup.
    for (const RawFileTypeEntry& row : GetRawFileTypeCatalogue())
        for (const RawAnalyserKey& key : row.keys) magic4Rows += key.lookup == RawLookup::kMagic4;
    EXPECT_EQ(registry.GetMagic4Map(1).size(), magic4Rows);
    // Keys hold the file's first bytes in little-endian order: 0xE0FFD8FF stands for FF D8 FF E0.
    for (uint32_t key : {0xE0FFD8FFu, 0xE1FFD8FFu, 0xDBFFD8FFu, 0xEEFFD8FFu}) {
        ASSERT_TRUE(registry.GetMagic4Map(1).count(key));
        EXPECT_NE(dynamic_cast<BruteForce::JpegAnalyzer*>(registry.GetMagic4Map(1).at(key)), nullptr);
    }
    // The order of the entries under one key matters, as it is the order in which the analysers
    // are offered a sector; the checks below therefore go by position.
    auto range = registry.GetMagic2Map(1).equal_range(0xFEFF);
    std::vector<IRawFileAnalyser*> ffe;
    for (auto it = range.first; it != range.second; ++it) ffe.push_back(it->second);
    // An MPEG Layer I frame header may start FF FE too: the MP3 analyser is offered it first.
    ASSERT_EQ(ffe.size(), 3u);
    EXPECT_NE(dynamic_cast<BruteForce::MP3Analyzer*>(ffe[0]), nullptr);
    EXPECT_NE(dynamic_cast<RawSpeed::HTMLAnalyser*>(ffe[1]), nullptr);
    EXPECT_NE(dynamic_cast<FileUnicodeHTMAnalyser*>(ffe[2]), nullptr);
    EXPECT_EQ(registry.GetMagic2Map(1).count(0x4449), 1u);  // "ID"
    // FF FB is how the MPEG-1 Layer III frames begin that the MP3 tracker's tests build.
    EXPECT_EQ(registry.GetMagic2Map(1).count(0xFBFF), 1u);
    EXPECT_EQ(registry.GetMagic2Map(1).count(0x483C), 1u);  // "<H"

    // One analyser of set 1 is remembered before the resets, to show afterwards that the set still
    // holds the same object.
    const std::set<IRawFileAnalyser*> set1 = {registry.GetMagic4Map(1).begin()->second};
    registry.ResetScanSet();
    ASSERT_EQ(registry.GetMagic4Map(0).size(), magic4Rows);
    IRawFileAnalyser* first = registry.GetMagic4Map(0).begin()->second;
    // The sets must not share analysers, or rebuilding set 0 would reach into set 1.
    EXPECT_FALSE(set1.count(first));
    // The second reset replaces a set that is already filled. The pointer in first belongs to the
    // earlier set 0 and is not used again; the equal sizes below show that entries do not pile up.
    registry.ResetScanSet();
    EXPECT_EQ(*set1.begin(), registry.GetMagic4Map(1).begin()->second);
    EXPECT_EQ(registry.GetMagic2Map(0).size(), registry.GetMagic2Map(1).size());
}

TEST(HtmlAnalyser, HeaderChecks)
{
    // Tags match in either case, but the spacing is strict: a second space after DOCTYPE is
    // refused. After the mark FF FE the text is read as UTF-16, where an opening comment is
    // accepted as well. These strings contain zero bytes, so they need the explicit length of 14:
    // the mark and six characters of two bytes.
    struct Case {
        std::string bytes;
        bool html;
    } cases[] = {
        {"<HtMl><body>", true},
        {"<!doctype html>\n<p>", true},
        {"<!DOCTYPE  html>", false},
        {"<HEAD><title>", false},
        {std::string("\xFF\xFE<\0h\0T\0m\0L\0>\0", 14), true},
        {std::string("\xFF\xFE<\0!\0-\0-\0 \0 \0", 14), true},
        {std::string("\xFF\xFE<\0b\0o\0d\0y\0>\0", 14), false},
    };
    RawSpeed::HTMLAnalyser analyser;
    for (const Case& c : cases) {
        std::vector<uint8_t> sector(512, 0);
        std::copy(c.bytes.begin(), c.bytes.end(), sector.begin());
        CRawFileInfo scratch;
        EXPECT_EQ(analyser.MatchHeader(sector, &scratch), c.html ? 1 : 0) << c.bytes;
        if (c.html) {
            // 33 is the id of HTM, for the UTF-16 forms too.
            EXPECT_EQ(scratch.typeId, 33u);
        }
    }
}

// A window the device could read only up to a bad sector serves the sectors before it; the ones
// after it are unreadable too, not zeros, whichever of them is asked for first.
TEST(SectorWindowReader, SectorsPastABadOneInTheWindowAreUnreadable)
{
    std::vector<uint8_t> bytes(300 * 512);
    // Each sector is filled with its number plus 1, starting over after 200 sectors. No byte is
    // zero, so a zero-filled buffer could not pass for data, and sector 149 is known by the value
    // 150.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(1 + i / 512 % 200);
    kvtest::MemoryDevice device(bytes);
    device.FailSector(150);
    CSectorWindowReader reader;
    reader.Open(&device, 0);
    // The second window holds sectors 128 to 256.
    const uint8_t* before = reader.GetData(149 * 512);
    ASSERT_NE(before, nullptr);
    EXPECT_EQ(before[0], 150);
    EXPECT_EQ(reader.Available(149 * 512), 512u);
    // The readable run ends at the bad sector: from byte 10 of sector 140 to the end of sector 149
    // there are 10 * 512 - 10 = 5,110 bytes.
    EXPECT_EQ(reader.Available(140 * 512 + 10), 10 * 512u - 10);
    EXPECT_EQ(reader.GetData(150 * 512), nullptr);
    EXPECT_EQ(reader.GetData(151 * 512), nullptr);
    uint8_t sector[512];
    // Sector 200 is sound on the device but lies behind the bad one in the same window, so the
    // copy fails and does not deliver zeros.
    EXPECT_FALSE(reader.Copy(200 * 512, sector, sizeof sector));
    // The failed requests must not spoil the window: a sector before the bad one is still served
    // afterwards.
    EXPECT_TRUE(reader.Copy(130 * 512, sector, sizeof sector));
    EXPECT_EQ(sector[0], 131);
}

}  // namespace
