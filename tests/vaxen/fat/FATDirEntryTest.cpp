// Directory entries: validity rules, 8.3 and long names, DOS times, properties.
#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "base/DosTime.h"
#include "fat/CFATDirEntry.h"
#include "fat/CFATFileNode.h"
#include "fat/CFATFileProperties.h"
#include "nodes/CDataRunList.h"
#include "support/TestSupport.h"
#include "vaxen/fat/FATEntryBytes.h"

using namespace kvtest;

namespace {

// Packs hour into bits 11 to 15, minute into 5 to 10 and halved seconds into 0 to 4. Nothing is
// range-checked, so tests can build bad words: Time(1, 60, 0) gives 0x0F80, still hour 1 but
// minute 60.
constexpr uint16_t Time(int h, int m, int s)
{
    return static_cast<uint16_t>((h << 11) | (m << 5) | (s / 2));
}
// Year since 1980 goes into bits 9 to 15, month into 5 to 8, day into 0 to 4. Month 13 and day 0
// pass unchanged; Date(2020, 13, 1) is 0x51A1.
constexpr uint16_t Date(int y, int mo, int d)
{
    return static_cast<uint16_t>(((y - 1980) << 9) | (mo << 5) | d);
}

}  // namespace

TEST(FATDirEntry, ValidityRules)
{
    struct Case {
        const char* what;
        ShortEntry entry;
        // Passed straight to IsValid. The two "empty file with a cluster" rows hold the same bytes
        // and differ only in this flag, which turns the refusal into acceptance.
        bool skipClusterCheck;
        bool valid;
        int patchOffset = -1;  // one byte patched after building
        uint8_t patchValue = 0;
    };
    // Fields left out of a row take their defaults, so a short row has a zero time and date, which
    // are valid. Most refused rows spoil a single thing, and several sit next to an accepted twin:
    // 0x1A against 0x19, or the same folder with size 0 and size 5.
    const Case cases[] = {
        {"plain file", {"FILE    TXT", 0x20, 5, 10, Time(15, 30, 0), Date(2020, 6, 1)}, false, true},
        {"long-name piece needs nothing else",
         {"\x41garbage\x01\x02\x03", 0x0F, 7, 0, 0xFFFF, 0xFFFF},
         false,
         true},
        {"attributes above 0x3F", {"FILE    TXT", 0x7F, 5, 10}, false, false},
        {"device bit", {"FILE    TXT", 0x40, 5, 10}, false, false},
        {"empty file with a cluster", {"FILE    TXT", 0x20, 7, 0}, false, false},
        {"empty file with a cluster, check skipped", {"FILE    TXT", 0x20, 7, 0}, true, true},
        {"file with size but no cluster", {"FILE    TXT", 0x20, 0, 9}, false, false},
        {"folder of size 0 with a high cluster word", {"DIR        ", 0x10, 0x30005, 0}, false, true},
        {"folder with size and a high cluster word", {"DIR        ", 0x10, 0x30005, 5}, false, false},
        {"hour 24", {"FILE    TXT", 0x20, 5, 10, 0xC000, 0}, false, false},
        {"second 60", {"FILE    TXT", 0x20, 5, 10, Time(1, 1, 60), 0}, false, false},
        {"minute 60", {"FILE    TXT", 0x20, 5, 10, Time(1, 60, 0), 0}, false, false},
        {"month 13", {"FILE    TXT", 0x20, 5, 10, 0, Date(2020, 13, 1)}, false, false},
        {"day 0", {"FILE    TXT", 0x20, 5, 10, 0, Date(2020, 5, 0)}, false, false},
        {"zero date and time", {"FILE    TXT", 0x20, 5, 10, 0, 0}, false, true},
        {"label starting with a blank", {" MY DISK   ", 0x08, 0, 0}, false, true},
        {"name starting with a blank", {" FILE   TXT", 0x20, 5, 10}, false, false},
        {"question mark in the name", {"FI?E    TXT", 0x20, 5, 10}, false, false},
        {"free entry", {std::string(11, '\0'), 0, 0, 0}, false, false},
        {"byte 0x1A accepted", {"FILE    TXT", 0x20, 5, 10}, false, true, 2, 0x1A},
        {"byte 0x19 refused", {"FILE    TXT", 0x20, 5, 10}, false, false, 2, 0x19},
        {"byte after a high byte is not examined", {"A\x81/B    TXT", 0x20, 5, 10}, false, true},
        {"deleted entry", {"\xE5ILE    TXT", 0x20, 5, 10}, false, true},
    };
    for (const Case& c : cases) {
        auto bytes = MakeShortEntry(c.entry);
        // Patching comes after building so that a control byte can be put inside a name that is
        // otherwise good; offset 2 is its third character.
        if (c.patchOffset >= 0) bytes[c.patchOffset] = c.patchValue;
        CFATDirEntry entry(bytes.data());
        EXPECT_EQ(entry.IsValid(c.skipClusterCheck), c.valid) << c.what;
    }
}

TEST(FATDirEntry, ShortNamesAndFields)
{
    struct Case {
        const char* raw;
        bool noDot;
        const char* expected;
    };
    // An 0xE5 first byte and bytes from 0x80 up come out as underscores. Padding blanks are
    // dropped from both parts, but the blank inside "MY DISK" stays. With noDot the two parts are
    // joined directly, as a volume label needs.
    const Case cases[] = {
        {"\xE5OTE    TXT", false, "_OTE.TXT"}, {"README     ", false, "README"},
        {"MY DISK    ", true, "MY DISK"},      {"MYDISK  ABC", true, "MYDISKABC"},
        {"FOO     C  ", false, "FOO.C"},       {"A\x81\x82     \x90XT", false, "A__._XT"},
    };
    for (const Case& c : cases) {
        auto bytes = MakeShortEntry({c.raw, 0x20, 0, 0});
        EXPECT_EQ(CFATDirEntry(bytes.data()).FormatShortName(c.noDot), c.expected) << c.raw;
    }

    // The case bits of byte 12: lower-case base, extension, both; a label ignores them.
    const struct {
        uint8_t bits;
        bool noDot;
        const char* expected;
    } caseCases[] = {{0x08, false, "readme.TXT"},
                     {0x10, false, "README.txt"},
                     {0x18, false, "readme.txt"},
                     {0x18, true, "READMETXT"}};
    for (const auto& c : caseCases) {
        auto bytes = MakeShortEntry({"README  TXT", 0x20, 0, 0});
        bytes[12] = c.bits;
        EXPECT_EQ(CFATDirEntry(bytes.data()).FormatShortName(c.noDot), c.expected) << int(c.bits);
    }

    // The cluster number is split: its high half lies at bytes 20 and 21, its low half at 26 and
    // 27, both little-endian. All 32 bits are expected back, with no masking of the top four.
    auto bytes = MakeShortEntry({"DIR        ", 0x10, 0x12345678, 0});
    CFATDirEntry entry(bytes.data());
    EXPECT_EQ(entry.GetStartCluster(), 0x12345678u);
    // The entry works on the caller's buffer, not on a copy: storing 0x00ABCDEF puts 0x00AB at
    // byte 20 and 0xCDEF at byte 26, so the vector itself shows 0xAB and 0xEF. The buffer must
    // therefore outlive the entry.
    entry.SetStartCluster(0x00ABCDEF);
    EXPECT_EQ(entry.GetStartCluster(), 0x00ABCDEFu);
    EXPECT_EQ(bytes[20], 0xAB);
    EXPECT_EQ(bytes[26], 0xEF);

    auto dot = MakeShortEntry({".", 0x10, 5, 0});
    auto dotdot = MakeShortEntry({"..", 0x10, 0, 0});
    // Same name as the dot folder but without the directory attribute: the name alone must not
    // make a dot entry.
    auto dotFile = MakeShortEntry({".", 0x20, 5, 1});
    EXPECT_TRUE(CFATDirEntry(dot.data()).IsDotEntry());
    EXPECT_TRUE(CFATDirEntry(dotdot.data()).IsDotDotEntry());
    EXPECT_FALSE(CFATDirEntry(dotdot.data()).IsDotEntry());
    EXPECT_FALSE(CFATDirEntry(dotFile.data()).IsDotEntry());

    EXPECT_FALSE(IsValidLongName(nullptr));
    EXPECT_FALSE(IsValidLongName(""));
    EXPECT_FALSE(IsValidLongName("a<b"));
    EXPECT_TRUE(IsValidLongName("r\xC3\xA9sum\xC3\xA9 (1).txt"));
}

TEST(FATDirEntry, LongNameAssembly)
{
    // Shared by the cases below, so size 1234 and attribute 0x20 must come from here whichever
    // name wins. The built pieces leave their checksum, byte 13, at 0 while this short name sums
    // to 0xD4, so the expected long names are taken without a checksum match.
    const ShortEntry shortEntry{"LONGFI~1TXT", 0x20, 9, 1234, Time(10, 0, 0), Date(2022, 1, 2)};
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        const char* expected;  // null: no properties
    };
    std::vector<Case> cases;
    {
        // 23 characters make two pieces, 13 and 10 units long. On disk the tail comes first with
        // sequence 0x42, then 0x01, then the short entry, so assembly has to put each earlier
        // piece in front.
        std::vector<uint8_t> b = MakeLongName(u"LongFileNameExample.txt");
        Append(&b, MakeShortEntry(shortEntry));
        cases.push_back({"two pieces", b, "LongFileNameExample.txt"});
    }
    {
        // A stray middle piece, then a whole short name: the stray piece is dropped.
        std::vector<uint8_t> b = MakeLongNamePiece(0x02, u"ORPHANORPHAN1");
        // The stray piece has sequence 0x02 without the 0x40 mark. This name's only piece is 0x41,
        // and that mark starts a new name, so nothing of the orphan may remain.
        Append(&b, MakeLongName(u"abc.txt"));
        Append(&b, MakeShortEntry(shortEntry));
        cases.push_back({"stray piece before a new name", b, "abc.txt"});
    }
    {
        std::vector<uint8_t> b = MakeLongName(u"what?.txt");
        Append(&b, MakeShortEntry(shortEntry));
        cases.push_back({"invalid long name falls back to the 8.3 name", b, "LONGFI~1.TXT"});
    }
    {
        // A character outside the BMP whose surrogate pair is split between pieces.
        std::u16string name = u"abcdefghijkl";
        // Twelve letters and this high surrogate fill the 13 units of one piece, and the low
        // surrogate opens the next. Converting piece by piece would break the pair; the units must
        // be joined before they become the four UTF-8 bytes of U+1F600.
        name += u'\xD83D';
        name += u'\xDE00';
        name += u"x.txt";
        std::vector<uint8_t> b = MakeLongName(name);
        Append(&b, MakeShortEntry(shortEntry));
        cases.push_back({"surrogate pair across pieces", b, "abcdefghijkl\xF0\x9F\x98\x80x.txt"});
    }
    {
        std::vector<uint8_t> b = MakeLongName(u"caf\u00e9 \u65e5\u672c.txt");
        Append(&b, MakeShortEntry(shortEntry));
        cases.push_back({"non-ASCII", b, "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC.txt"});
    }
    {
        // 2080 units are 160 full pieces. The result must be no properties at all, neither a cut
        // name nor the 8.3 name, although a good short entry follows.
        std::vector<uint8_t> b = MakeLongName(std::u16string(2080, u'a'));
        Append(&b, MakeShortEntry(shortEntry));
        cases.push_back({"a name longer than 2046 bytes", b, nullptr});
    }
    cases.push_back({"no short entry", MakeLongName(u"dangling.txt"), nullptr});
    for (Case& c : cases) {
        // The caller owns the returned object, and null is a normal answer, so that case is
        // checked and left before anything is dereferenced.
        std::unique_ptr<CFATFileProperties> properties(
            BuildPropertiesFromEntries(c.bytes.data(), c.bytes.size()));
        if (!c.expected) {
            EXPECT_EQ(properties, nullptr) << c.what;
            continue;
        }
        ASSERT_NE(properties, nullptr) << c.what;
        EXPECT_STREQ(properties->GetName(), c.expected) << c.what;
        EXPECT_EQ(properties->GetSize(), 1234u) << c.what;
        EXPECT_EQ(properties->GetAttributes(), 0x20) << c.what;
        EXPECT_FALSE(properties->IsDeleted()) << c.what;
    }

    std::vector<uint8_t> deleted = MakeLongName(u"gone.txt");
    // Deletion overwrites the first byte of every entry, which in a long-name piece is the
    // sequence number with its end mark. The name must be assembled without them, and it also
    // restores the first letter that the short name has lost.
    for (size_t i = 0; i < deleted.size(); i += 32) deleted[i] = 0xE5;
    Append(&deleted, MakeShortEntry({"\xE5ONE    TXT", 0x20, 9, 5}));
    std::unique_ptr<CFATFileProperties> properties(
        BuildPropertiesFromEntries(deleted.data(), deleted.size()));
    ASSERT_NE(properties, nullptr);
    EXPECT_STREQ(properties->GetName(), "gone.txt");
    EXPECT_TRUE(properties->IsDeleted());
}

TEST(FATDirEntry, DosTimesAreLocalTime)
{
    // The 100-nanosecond ticks from 1601, where file times start, to 1970, where Unix times start.
    const uint64_t kEpochDelta = 116444736000000000ULL;
    {
        ScopedTimeZone utc("UTC");
        EXPECT_EQ(DosTimeToFileTime(Date(2021, 3, 4), Time(15, 30, 10)),
                  1614871810ULL * 10000000 + kEpochDelta);
        // A zero date is not special: day 0 of month 0 of 1980 is 30 November 1979.
        EXPECT_EQ(DosTimeToFileTime(0, 0), 312768000ULL * 10000000 + kEpochDelta);
    }
    {
        // POSIX zone strings count west as positive, so -2 lies east. Local 15:30:10 is 13:30:10
        // UTC, hence the 7200 seconds taken off.
        ScopedTimeZone east("XST-2");  // two hours east of UTC
        EXPECT_EQ(DosTimeToFileTime(Date(2021, 3, 4), Time(15, 30, 10)),
                  (1614871810ULL - 7200) * 10000000 + kEpochDelta);
    }
}

// The conversion must give exactly what a plain mktime of the fields gives, in zones with clock changes
// at 02:00, at midnight and by half an hour, on and around those days, for out-of-range fields too.
TEST(FATDirEntry, DosTimesMatchTheLibraryConversionAcrossClockChanges)
{
    // Unpacks the words without any range check and leaves mktime to carry the excess: month 0
    // becomes tm_mon -1, December of the year before. tm_isdst is -1 so that the library decides
    // whether summer time applies.
    const auto reference = [](uint16_t date, uint16_t time) -> uint64_t {
        std::tm parts{};
        parts.tm_sec = (time & 31) * 2;
        parts.tm_min = (time >> 5) & 63;
        parts.tm_hour = time >> 11;
        parts.tm_mday = date & 31;
        parts.tm_mon = ((date >> 5) & 15) - 1;
        parts.tm_year = (date >> 9) + 80;
        parts.tm_isdst = -1;
        const time_t seconds = std::mktime(&parts);
        // -1 is mktime's error value. As a real time it would be the last second of 1969, which no
        // date word reaches, since the earliest falls in November 1979.
        if (seconds == static_cast<time_t>(-1)) return 0;
        return static_cast<uint64_t>(static_cast<int64_t>(seconds) * 10000000 + 116444736000000000LL);
    };
    // Every quarter hour of the span a time word reaches, plus the odd corners of each field.
    std::vector<uint16_t> times;
    // Hours 24 to 31 and minute 60 are included on purpose: 32 hours by 5 minute values give 160
    // words, and the list below adds eight more.
    for (int h = 0; h < 32; ++h)
        for (int m = 0; m < 64; m += 15) times.push_back(static_cast<uint16_t>((h << 11) | (m << 5)));
    for (uint16_t t : {Time(1, 59, 58), Time(2, 0, 0), Time(2, 30, 0), Time(2, 59, 58), Time(3, 0, 0),
                       Time(23, 59, 58), Time(0, 63, 62), uint16_t{0xFFFF}})
        times.push_back(t);

    for (const char* zone : {"UTC", "XST-2", "America/New_York", "Europe/Berlin", "America/Santiago",
                             "Australia/Lord_Howe", "America/Havana", "Asia/Kolkata"}) {
        ScopedTimeZone scoped(zone);
        // Every date word of 2021 and 2022 (months 0..15, days 0..31, the invalid ones included), then the
        // zero date and the last year a date word names.
        std::vector<uint16_t> dates;
        for (int year = 2021; year <= 2022; ++year)
            for (int month = 0; month < 16; ++month)
                for (int day = 0; day < 32; ++day) dates.push_back(Date(year, month, day));
        for (uint16_t d : {uint16_t{0}, Date(1980, 1, 1), Date(2107, 12, 31), uint16_t{0xFFFF}})
            dates.push_back(d);
        int mismatches = 0;
        // The increment stands behind the &&, so it counts only real differences. The first five
        // are printed, the rest just counted, because a zone makes over 170,000 comparisons.
        for (uint16_t date : dates)
            for (uint16_t time : times)
                if (DosTimeToFileTime(date, time) != reference(date, time) && ++mismatches <= 5)
                    ADD_FAILURE() << zone << " date 0x" << std::hex << date << " time 0x" << time;
        EXPECT_EQ(mismatches, 0) << zone;
    }
}

TEST(FATFileNode, ForwardsToPropertiesAndClones)
{
    ScopedTimeZone utc("UTC");
    // This literal has 12 characters and the builder cuts it to 11. That does not matter here, as
    // the name under test is the one given to MakeFATProperties.
    auto bytes = MakeShortEntry({"..HIDDEN TXT", 0x20, 9, 700, Time(1, 2, 4), Date(2001, 2, 3)});
    bytes.resize(32);
    CFATDirEntry entry(bytes.data());
    CFATFileProperties* properties = MakeFATProperties(". .hidden.txt", entry);
    properties->SetNodeId(9);

    CFATFileNode node;
    EXPECT_EQ(node.GetFileProperties(), nullptr);
    // Parent id and position are set on the node before the properties arrive and must survive
    // attaching, whereas the node's own id comes from the properties.
    node.SetParentId(3);
    node.SetPosition(4242);
    AttachFATProperties(&node, properties);  // moves them into the node and frees the object
    // The old pointer is dead after the attach, so it is fetched again from the node; the checks
    // below would otherwise read freed memory.
    properties = node.GetFATProperties();
    ASSERT_NE(properties, nullptr);
    EXPECT_EQ(node.GetId(), 9u);
    EXPECT_EQ(node.GetParentId(), 3u);
    EXPECT_EQ(node.GetPosition(), 4242);
    EXPECT_EQ(node.GetCheckState(), 0);
    EXPECT_EQ(node.IsShow(), 1);
    EXPECT_EQ(node.GetSearcherType(), 32u);
    EXPECT_EQ(node.GetSize(), 700u);
    EXPECT_EQ(node.GetModifyTime(), DosTimeToFileTime(Date(2001, 2, 3), Time(1, 2, 4)));
    // A directory entry stores no time of day for the last access, only a date, so midnight is
    // expected.
    EXPECT_EQ(node.GetAccessTime(), DosTimeToFileTime(Date(2001, 2, 3), 0));
    EXPECT_EQ(node.IsDirectory(), 0u);
    EXPECT_EQ(node.IsDeleted(), 0u);
    EXPECT_EQ(node.GetFileProperties(), properties);
    EXPECT_EQ(properties->GetNodeId(), 9u);
    EXPECT_EQ(properties->GetDataRunList(), nullptr);

    auto* runs = new CDataRunList();
    const DataRun run{7, 3};
    runs->AddRun(&run);
    node.SetDataRunList(runs);

    // Strips the leading run of dots and blanks, here ". .", and leaves the dot before the
    // extension alone.
    node.NormalizeName();
    EXPECT_STREQ(node.GetName(), "hidden.txt");
    node.SetDeleted();
    EXPECT_EQ(node.IsDeleted(), 1u);

    IFileNode* clone = node.Clone();
    ASSERT_NE(clone, nullptr);
    auto* fatClone = dynamic_cast<CFATFileNode*>(clone);
    ASSERT_NE(fatClone, nullptr);
    EXPECT_STREQ(clone->GetName(), "hidden.txt");
    EXPECT_EQ(clone->GetId(), 9u);
    EXPECT_EQ(clone->IsDeleted(), 1u);
    ASSERT_NE(fatClone->GetDataRunList(), nullptr);
    // The clone must hold its own run list with equal contents; sharing the pointer would tie the
    // two nodes' lifetimes together.
    EXPECT_NE(fatClone->GetDataRunList(), runs);
    EXPECT_EQ(fatClone->GetDataRunList()->GetFirstRun()->length, 3u);
    node.SetName("renamed");
    EXPECT_STREQ(clone->GetName(), "hidden.txt");
    clone->Release();

    // Merging two folders: the name, flags, times and size come over, the ids stay.
    CFATFileProperties other;
    other.SetName("other");
    other.SetFlags(0);
    other.SetSize(5);
    other.SetNodeId(77);
    properties->CopyFrom(&other);
    EXPECT_STREQ(node.GetName(), "other");
    EXPECT_EQ(node.IsDeleted(), 0u);
    EXPECT_EQ(properties->GetNodeId(), 9u);
    EXPECT_EQ(properties->GetSize(), 5u);
}

// Names up to 15 bytes lie in the properties, longer ones on the heap: renames across that line,
// a name set from a piece of itself, and clones of both must each keep their own copy.
TEST(FATFileNode, NamesInPlaceAndOnTheHeapStayIndependent)
{
    const std::string inPlace(CFATFileProperties::kInlineNameBytes, 'i');
    const std::string onHeap(CFATFileProperties::kInlineNameBytes + 1, 'h');
    const std::string longName(300, 'n');
    auto* properties = new CFATFileProperties();
    properties->SetName(longName.c_str());
    properties->SetSize(7);
    // Needs more than 32 bits: an id cut to 32 bits anywhere on the way would come back as 1.
    properties->SetNodeId(0x100000001ULL);

    CFATFileNode node;
    AttachFATProperties(&node, properties);
    EXPECT_EQ(node.GetName(), longName);
    EXPECT_EQ(node.GetFATProperties()->GetPropertyType(), longName.size());
    EXPECT_EQ(node.GetId(), 0x100000001ULL);

    // The order crosses the limit both ways, then goes from one heap name to a shorter one. It
    // ends on the 16-byte heap name that the next step starts from.
    for (const std::string* name : {&inPlace, &onHeap, &inPlace, &longName, &onHeap}) {
        node.SetName(name->c_str());
        EXPECT_EQ(node.GetName(), *name);
        EXPECT_EQ(node.GetFATProperties()->GetPropertyType(), name->size());
    }
    // From the middle of the name held now, on the heap and in place.
    node.SetName(node.GetName() + 1);
    EXPECT_EQ(node.GetName(), onHeap.substr(1));
    node.SetName("abcdef");
    node.SetName(node.GetName() + 2);
    EXPECT_STREQ(node.GetName(), "cdef");
    node.SetName("  .. spaced out name that is long");
    node.NormalizeName();
    EXPECT_STREQ(node.GetName(), "spaced out name that is long");

    // Nodes are given back through Release, hence the custom deleter; the cloned properties below
    // are simply deleted.
    std::unique_ptr<IFileNode, void (*)(IFileNode*)> clone(node.Clone(), [](IFileNode* n) { n->Release(); });
    ASSERT_NE(clone, nullptr);
    std::unique_ptr<IFileProperties> copy(node.GetFATProperties()->Clone());
    ASSERT_NE(copy, nullptr);
    // Both are char pointers, so this compares addresses: equal text in separate storage. Renaming
    // the node afterwards shows that neither copy depended on its buffer.
    EXPECT_NE(clone->GetName(), node.GetName());
    EXPECT_NE(copy->GetName(), node.GetName());
    node.SetName(longName.c_str());
    EXPECT_STREQ(clone->GetName(), "spaced out name that is long");
    EXPECT_STREQ(copy->GetName(), "spaced out name that is long");
    EXPECT_EQ(clone->GetSize(), 7u);
    EXPECT_EQ(static_cast<CFATFileProperties*>(copy.get())->GetNodeId(), 0x100000001ULL);

    // Merging folders: CopyFrom takes the other's name whichever way each side holds it.
    node.GetFATProperties()->CopyFrom(copy.get());
    EXPECT_STREQ(node.GetName(), "spaced out name that is long");
    copy->SetName(nullptr);
    EXPECT_EQ(copy->GetName(), nullptr);
    EXPECT_EQ(copy->GetPropertyType(), 0u);
    // A null name is copied like any other value: the node ends up without a name and does not
    // keep its old one.
    node.GetFATProperties()->CopyFrom(copy.get());
    EXPECT_EQ(node.GetName(), nullptr);

    // Re-attaching replaces what the node held.
    auto* second = new CFATFileProperties();
    second->SetName("DSC_0001.JPG");
    second->SetNodeId(12);
    AttachFATProperties(&node, second);
    EXPECT_STREQ(node.GetName(), "DSC_0001.JPG");
    EXPECT_EQ(node.GetId(), 12u);
}

// A node whose properties were never attached answers none and ignores renames and deletion.
TEST(FATFileNode, NodeWithoutPropertiesStaysEmpty)
{
    CFATFileNode node;
    node.SetName("x");
    node.SetDeleted();
    EXPECT_EQ(node.GetFileProperties(), nullptr);
    EXPECT_EQ(node.GetName(), nullptr);
    EXPECT_EQ(node.IsDeleted(), 0u);
    // Cloning an empty node still yields a node, equally without properties, which has to be
    // released.
    IFileNode* clone = node.Clone();
    ASSERT_NE(clone, nullptr);
    EXPECT_EQ(static_cast<CFATFileNode*>(clone)->GetFileProperties(), nullptr);
    clone->Release();
}
