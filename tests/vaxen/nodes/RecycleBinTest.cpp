/*
 * Checks how a recycled file gets its former name back, first piece by piece and then through a
 * whole tree. The pieces are recognising entry names and bin folders, parsing an info file into a
 * path, and turning the end of that path into a UTF-8 name. The parameterised test then puts an
 * info file on a small in-memory disk, adds nodes to a tree builder and compares the rendered
 * tree. There the partition and device have to be set before FlashBuild, which needs them to find
 * the info file's data.
 */
#include <chrono>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/ByteOrder.h"
#include "nodes/CDirectoryTreeBuilder.h"
#include "nodes/CSearchedPartitionInfo.h"
#include "nodes/FileSystemHooks.h"
#include "nodes/RecycleBinNames.h"
#include "support/MemoryDevice.h"
#include "support/TestFileNode.h"
#include "support/TreeTestSupport.h"

namespace {

using kvtest::GuardedSink;
using kvtest::MemoryDevice;
using kvtest::RenderTree;
using kvtest::SwitchFilter;
using kvtest::TestFileNode;
using kvtest::TestResidentRunList;

// An info file as Windows writes it: version 1 has a fixed 260-unit path field, version 2 a length.
std::vector<uint8_t> InfoFile(uint64_t version, const std::u16string& path)
{
    // The zero fill supplies the terminator. Version 1 takes 24 + 520 = 544 bytes whatever the
    // path, which has to fit in 260 units. Version 2 grows with it: ten units give 28 + 2 * 11 =
    // 50 bytes.
    std::vector<uint8_t> bytes(version == 1 ? 24 + 520 : 28 + 2 * (path.size() + 1), 0);
    StoreLE64(bytes.data(), version);
    StoreLE64(bytes.data() + 8, 4096);
    size_t at = 24;
    if (version == 2) {
        // The stored length counts the terminating zero as well.
        StoreLE32(bytes.data() + 24, static_cast<uint32_t>(path.size() + 1));
        at = 28;
    }
    for (char16_t unit : path) {
        StoreLE16(bytes.data() + at, unit);
        at += 2;
    }
    return bytes;
}

TEST(RecycleBinNames, EntryNamesAndBinFolders)
{
    struct Case {
        const char* name;
        char kind;
        bool expected;
    };
    // After the sign and the upper-case kind letter come exactly six characters, then a dot or the
    // end; five or seven are refused. "$Reparse" also has six after "$R" and is still refused, so
    // the length alone does not decide.
    const Case cases[] = {
        {"$IAB12CD.txt", 'I', true},  {"$RAB12CD.txt", 'R', true},   {"$RAB12CD", 'R', true},
        {"#IAB12CD.doc", 'I', true},  {"_IAB12CD.doc", 'I', true},   {"$I123456.tar.gz", 'I', true},
        {"#Ideas.txt", 'I', false},  // an ordinary user file
        {"$IAB12C.txt", 'I', false},  {"$IAB12CDE.txt", 'I', false}, {"$iAB12CD.txt", 'I', false},
        {"$Reparse", 'R', false},     {"$RmMetadata", 'R', false},   {"$Repair", 'R', false},
        {"$RAB12CD.txt", 'I', false}, {nullptr, 'I', false},         {"", 'R', false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(IsRecycledEntryName(c.name, c.kind), c.expected)
            << (c.name ? c.name : "null") << " " << c.kind;

    struct BinCase {
        const char* name;
        bool folder;
        bool expected;
    };
    const BinCase bins[] = {
        {"RECYCLED", true, true}, {"$RECYCLE.BIN", true, true}, {"$recycle.bin", true, true},
        {"Recycler", true, true}, {"$RECYCLE.BI0", true, true}, {"$RECYCLE.BIN", false, false},
        {"Recycle", true, false}, {nullptr, true, false},
    };
    for (const BinCase& c : bins) {
        TestFileNode node(5, 2, c.name, c.folder);
        EXPECT_EQ(IsRecycleBinName(&node), c.expected) << (c.name ? c.name : "null");
    }
    // Inside a recycle bin through linked ancestors only.
    TestFileNode bin(5, 2, "Recycled", true);
    TestFileNode sid(6, 5, "S-1-5", true);
    TestFileNode file(7, 6, "a.txt");
    ASSERT_TRUE(sid.AddChild(&file));
    // The folder sid already names 5, the bin's id, as its parent id, but that does not count
    // until AddChild links the two.
    EXPECT_FALSE(IsInRecycleBinFolder(&file));
    ASSERT_TRUE(bin.AddChild(&sid));
    EXPECT_TRUE(IsInRecycleBinFolder(&file));
    EXPECT_FALSE(IsInRecycleBinFolder(nullptr));
}

TEST(RecycleBinNames, InfoFileHeaders)
{
    std::u16string path;
    EXPECT_EQ(ParseRecycleInfo(InfoFile(1, u"C:\\a\\b.txt"), &path), ParseResult::kValid);
    EXPECT_EQ(path, u"C:\\a\\b.txt");
    EXPECT_EQ(ParseRecycleInfo(InfoFile(2, u"C:\\a\\b.txt"), &path), ParseResult::kValid);
    EXPECT_EQ(path, u"C:\\a\\b.txt");

    std::vector<uint8_t> cut = InfoFile(2, u"C:\\a\\b.txt");
    // The length still promises 11 units, or 22 bytes, but only 18 are left after offset 28.
    cut.resize(cut.size() - 4);
    EXPECT_EQ(ParseRecycleInfo(cut, &path), ParseResult::kError);
    // path still held the result of the call before, so a failed parse has to clear it.
    EXPECT_TRUE(path.empty());
    EXPECT_EQ(ParseRecycleInfo(std::vector<uint8_t>(4, 0), &path), ParseResult::kError);
    EXPECT_EQ(ParseRecycleInfo(InfoFile(3, u"C:\\x"), &path), ParseResult::kNotThisStructure);
    std::vector<uint8_t> huge = InfoFile(2, u"C:\\x");
    // The buffer holds just five units, so it is also too short for this length. The answer is
    // kNotThisStructure and not kError, which means the limit is checked before the missing bytes
    // are.
    StoreLE32(huge.data() + 24, kRecycleInfoMaxPathUnits + 1);
    EXPECT_EQ(ParseRecycleInfo(huge, &path), ParseResult::kNotThisStructure);
    StoreLE32(huge.data() + 24, 0);
    EXPECT_EQ(ParseRecycleInfo(huge, &path), ParseResult::kNotThisStructure);
}

TEST(RecycleBinNames, FormerNameFromPath)
{
    struct Case {
        std::u16string path;
        const char* expected;  // null: no name
    };
    const Case cases[] = {
        {u"C:\\Users\\bob\\山水.txt", "山水.txt"},
        // U+5C71 holds the byte of a backslash; units are compared, not bytes.
        {u"C:\\山\\x.txt", "x.txt"},
        {u"D:\\\U0001F600.txt", "\xF0\x9F\x98\x80.txt"},
        {std::u16string(u"C:\\a") + char16_t(0xD800) + u"b",
         "a\xEF\xBF\xBD"
         "b"},
        {u"\\\\server\\share\\a.txt", nullptr},
        {u"C:\\dir\\", nullptr},
        {u"C:\\a\\..", nullptr},
        {u"C:\\a\\b/c", nullptr},
        {std::u16string(u"C:\\a\\b") + char16_t(1), nullptr},
        {u"no backslash", nullptr},
    };
    for (const Case& c : cases) {
        // A path that gives no name must leave the caller's string alone, so it starts with a
        // value that can be recognised afterwards.
        std::string name = "unchanged";
        const bool found = FormerNameFromRecyclePath(c.path, &name);
        EXPECT_EQ(found, c.expected != nullptr) << (c.expected ? c.expected : "(none)");
        EXPECT_EQ(name, c.expected ? c.expected : "unchanged");
    }
}

// A recycle bin on a FAT-like tree whose clusters count from sector 100. Sector 110 (cluster 5)
// holds the info file; sector 10, where cluster 5 would lie if the partition's start were ignored,
// holds a decoy naming another file.
struct RenameCase {
    const char* title;
    std::vector<uint8_t> info;
    bool passPartition;
    bool resident;
    std::string expected;
};

// GoogleTest finds this by argument-dependent lookup and prints the title of a failing case
// instead of the bytes of the structure.
void PrintTo(const RenameCase& c, std::ostream* os)
{
    *os << c.title;
}

class RecycledNames : public ::testing::TestWithParam<RenameCase> {};

// The read hook is a lambda without captures, so the bytes it hands out have to reach it through a
// global.
std::vector<uint8_t> g_residentInfo;

TEST_P(RecycledNames, RestoresTheFormerName)
{
    const RenameCase& c = GetParam();
    constexpr uint64_t kStart = 100;
    constexpr uint32_t kSectorsPerCluster = 2;
    std::vector<uint8_t> disk(120 * 512, 0);
    const std::vector<uint8_t> decoy = InfoFile(2, u"C:\\wrong.txt");
    std::memcpy(disk.data() + 10 * 512, decoy.data(), decoy.size());
    // Copies at most one cluster, 2 * 512 bytes, which is also the length of the run given to the
    // info file. The target is sector 100 + 5 * 2 = 110.
    std::memcpy(disk.data() + 110 * 512, c.info.data(), std::min<size_t>(c.info.size(), 1024));
    MemoryDevice device(disk, 512);
    CSearchedPartitionInfo partition(512);
    partition.startSector = kStart;
    partition.sectorsPerCluster = kSectorsPerCluster;

    // The hooks are shared by the whole process, so the old ones are kept here and put back after
    // FlashBuild.
    const ResidentDataHooks saved = GetResidentDataHooks();
    ResidentDataHooks hooks;
    hooks.readResidentNTFSDataAt = [](uint64_t, IStorageDevice*, uint64_t* size, uint8_t* buffer,
                                      uint32_t capacity) {
        if (g_residentInfo.size() > capacity) return false;
        std::memcpy(buffer, g_residentInfo.data(), g_residentInfo.size());
        *size = g_residentInfo.size();
        return true;
    };
    SetResidentDataHooks(hooks);
    g_residentInfo = c.info;

    SwitchFilter filter;
    GuardedSink sink;
    CDirectoryTreeBuilder builder(false);
    ASSERT_TRUE(builder.Init("dev", &sink, &filter));
    builder.AddRootNode(kSearcherFAT, 2);

    // A negative cluster means no run list, as for the folders. A node that AddNode refuses still
    // belongs to the caller, who has to release it.
    auto add = [&](TestFileNode* node, int64_t cluster) {
        if (cluster >= 0) {
            IDataRunList* runs = c.resident ? new TestResidentRunList() : CreateDataRunList();
            const DataRun run{cluster, 1};
            runs->AddRun(&run);
            node->SetDataRunList(runs);
        }
        if (!builder.AddNode(node, kSearcherFAT)) node->Release();
    };
    // The entry arrives before its folders; the info file without a partner is never shown.
    add(new TestFileNode(30, 21, "$RAB12CD.txt", false, 10), 7);
    // Matches $RAB12CD.txt by lying in the same folder, 21, and by having the same text after the
    // kind letter.
    add(new TestFileNode(31, 21, "$IAB12CD.txt", false, c.info.size()), 5);
    add(new TestFileNode(32, 21, "$IZZZZZZ.txt", false, c.info.size()), 5);
    add(new TestFileNode(20, 2, "$RECYCLE.BIN", true), -1);
    add(new TestFileNode(21, 20, "S-1-5-21-1", true), -1);
    // Begins like an info file but is an ordinary user file outside the bin, so it has to stay in
    // the tree under its own name.
    add(new TestFileNode(40, 2, "#Ideas.txt", false, 3), 8);
    builder.SetUserData(c.passPartition ? &partition : nullptr, &device);
    builder.FlashBuild(kSearcherFAT);
    SetResidentDataHooks(saved);

    // Nothing here calls SetDeleted, so the stars in the expected text come from the builder,
    // which marks the bin and what lies below it as deleted.
    EXPECT_EQ(RenderTree(builder.GetRoot(kSearcherFAT)), c.expected);
    EXPECT_TRUE(sink.errors.empty()) << sink.errors.front();
}

// When the info file can't be used, because of its content, a path without a drive or a missing
// partition record, the entry keeps the name $RAB12CD.txt. The info file itself stays out of the
// tree in these cases too.
const RenameCase kRenameCases[] = {
    {"Version2WithCJKName", InfoFile(2, u"C:\\Users\\bob\\山水画.txt"), true, false,
     "dev(FAT/FAT32){#Ideas.txt,$RECYCLE.BIN*{S-1-5-21-1*{山水画.txt*}}}"},
    {"Version1", InfoFile(1, u"C:\\Users\\山\\report.doc"), true, false,
     "dev(FAT/FAT32){#Ideas.txt,$RECYCLE.BIN*{S-1-5-21-1*{report.doc*}}}"},
    {"ResidentInfoFile", InfoFile(2, u"C:\\notes.txt"), true, true,
     "dev(FAT/FAT32){#Ideas.txt,$RECYCLE.BIN*{S-1-5-21-1*{notes.txt*}}}"},
    {"NotAnInfoFile", std::vector<uint8_t>(600, 0x41), true, false,
     "dev(FAT/FAT32){#Ideas.txt,$RECYCLE.BIN*{S-1-5-21-1*{$RAB12CD.txt*}}}"},
    {"NoDrivePath", InfoFile(2, u"\\\\server\\share\\x.txt"), true, false,
     "dev(FAT/FAT32){#Ideas.txt,$RECYCLE.BIN*{S-1-5-21-1*{$RAB12CD.txt*}}}"},
    {"NoPartitionRecord", InfoFile(2, u"C:\\x.txt"), false, false,
     "dev(FAT/FAT32){#Ideas.txt,$RECYCLE.BIN*{S-1-5-21-1*{$RAB12CD.txt*}}}"},
};

// The titles become part of the test names, so they have to be unique and made of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(RecycleBin, RecycledNames, ::testing::ValuesIn(kRenameCases),
                         [](const auto& info) { return std::string(info.param.title); });

}  // namespace
