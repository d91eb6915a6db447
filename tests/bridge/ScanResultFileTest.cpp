// The scan-result file: a small scan saved and compared with the layout byte for byte, read back
// through the real tree builder, and damaged files that end the restore cleanly.

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/AppPaths.h"
#include "base/ByteOrder.h"
#include "nodes/CDirectoryTreeBuilder.h"
#include "nodes/CFilesystemNode.h"
#include "nodes/CSearchedPartitionInfo.h"
#include "nodes/IDataRunList.h"
#include "nodes/IDirectoryTree.h"
#include "nodes/IProgress.h"
#include "nodes/IRecoveryFilter.h"
#include "ops/QVRestoreContext.h"
#include "ops/RestoreFileNode.h"
#include "ops/ScanResultFile.h"
#include "ops/ScanResultStore.h"
#include "ops/ScanResultThreads.h"
#include "rsdata/CRSData.h"
#include "rsdata/Crc16.h"
#include "support/MemoryDevice.h"
#include "support/RecordingDoubles.h"
#include "support/TestSupport.h"

using SaveRestoreResult::RestoreFileNode;

namespace {

// FILETIME counts steps of 100 ns, so the 10'000'000 that MakeNode adds puts the modify time one
// second after the create time. With two different values, a record that swapped them would fail
// the comparison.
constexpr FILETIME kTime2020 = 132223104000000000ull;  // 2020-01-01 00:00 UTC

// A node of the small scan below.
RestoreFileNode* MakeNode(uint64_t id, uint64_t parent, const char* name, bool folder, uint64_t size,
                          std::vector<DataRun> runs = {})
{
    // The node is a bare heap object that its creator must free; SmallScan does so through its
    // owned list.
    auto* node = new RestoreFileNode();
    node->SetIds(id, parent);
    // The attribute word is 0x10 for folders and 0x20 for files. Id 5 is the one file marked
    // deleted, which Describe later prints as x1.
    node->SetFields(size, folder ? 0x10 : 0x20, kTime2020, kTime2020 + 10'000'000, 0, folder,
                    !folder && id == 5);
    // A null name leaves the saved name unset, which the file stores as a name length of 0.
    if (name) node->SetSavedName(name);
    node->SetShow(1);
    // Without runs no list is created at all, so the record gets a run count of 0 and the reader
    // is expected to return a null list.
    if (!runs.empty()) {
        IDataRunList* list = CreateDataRunList();
        for (const DataRun& r : runs) list->AddRun(&r);
        node->SetDataRunList(list);
    }
    node->SetPartitionIndex(0);
    // A negative position shows that the 64-bit field keeps its sign on the way through the file.
    node->SetPosition(-5);
    return node;
}

// Root (id 2, "Card") > DCIM (3) > a.jpg (4, 3 runs); root > b.bin (5, deleted, no runs, no name).
struct SmallScan {
    CFilesystemNode root{"Card FAT", "Card", kSearcherFAT, 2};
    CSearchedPartitionInfo partition;
    std::vector<IFileNode*> owned;
    SmallScan()
    {
        // The nodes are built first and linked afterwards. The order of the AddChild calls on the
        // root matters, because the order of its children decides the order of the node records in
        // the file.
        IFileNode* dcim = MakeNode(3, 2, "DCIM", true, 0);
        IFileNode* a = MakeNode(4, 3, "a.jpg", false, 5000, {{10, 2}, {20, 1}, {-1, 1}});
        IFileNode* b = MakeNode(5, 2, nullptr, false, 7);
        dcim->AddChild(a);
        root.AddChild(b);
        root.AddChild(dcim);  // children come newest first: DCIM, then b.bin
        // Other tests rely on these places: owned[1] is a.jpg. Each node stands here once, so the
        // destructor deletes it once.
        owned = {dcim, a, b};
        partition.partitionIndex = 0;
        partition.fileSystemType = kFileSystemFAT32;
        // With sectors of 512 bytes a cluster is 8 * 512 = 4096 bytes. The sizes and cut runs
        // expected further down are worked out from this and from startSector.
        partition.sectorsPerCluster = 8;
        partition.startSector = 100;
        partition.volumeStartSector = 32;
        partition.sectorCount = 2048;
        partition.sortWeight = 1.5;
    }
    ~SmallScan()
    {
        // The root does not free its children; unlink and free them here.
        for (IFileNode* n : owned) delete static_cast<CFileNode*>(n);
    }
};

// The expected file, put together from the layout tables.
struct Layout {
    // Values are appended low byte first, whatever the byte order of the machine. Nothing here
    // goes through the writer under test, so a mistake in the writer cannot hide in the expected
    // bytes.
    std::vector<uint8_t> b;
    void U16(uint16_t v) { b.push_back(uint8_t(v)), b.push_back(uint8_t(v >> 8)); }
    void U32(uint32_t v)
    {
        for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
    }
    void U64(uint64_t v)
    {
        for (int i = 0; i < 8; ++i) b.push_back(uint8_t(v >> (8 * i)));
    }
    void Str(const std::string& s) { b.insert(b.end(), s.begin(), s.end()); }
    void Tag(const RSDataTag& t) { b.insert(b.end(), t.begin(), t.end()); }
    void Node(uint64_t id, uint64_t parent, uint64_t size, uint16_t attr, FILETIME c, FILETIME m,
              uint32_t dir, uint32_t del, std::vector<DataRun> runs, const std::string& name, uint16_t part,
              int64_t pos)
    {
        // The comma operator runs these calls from left to right, so the fields land in the order
        // written. The fields on this line take 24 + 2 + 24 + 8 = 58 bytes, which is where the
        // damage test finds the run count.
        U64(id), U64(parent), U64(size), U16(attr), U64(c), U64(m), U64(0), U32(dir), U32(del);
        U32(uint32_t(runs.size())), U32(0);
        // A run start of -1 becomes eight 0xFF bytes through the unsigned cast.
        for (auto& r : runs) U64(uint64_t(r.start)), U64(r.length);
        // The name has a length in front and no terminator. The 18 bytes after it have a fixed
        // size, so the shown word can be found by counting back from the end of a record.
        U32(uint32_t(name.size())), Str(name), U32(1), U16(part), U64(uint64_t(pos)), U32(0);
    }
};

std::vector<uint8_t> ExpectedFile()
{
    Layout f;
    f.Tag(kRSDataSignature), f.U32(5800), f.U32(0), f.U32(1), f.U32(0);
    // The header is padded with zeros to 132 bytes before the checksum is taken, because the
    // checksum covers the whole header, padding included.
    f.b.resize(132, 0);
    // Crc16 runs before the store, while the four bytes at offset 20 are still zero. A reader has
    // to treat the field as zero to get the same value.
    StoreLE32(&f.b[20], Crc16(f.b.data(), 132, 0x8005));
    // ScanSettingsSection
    f.Tag(kRSDataSignature), f.Tag(kScanSettingsSectionTag), f.U32(12);
    f.U32(8), f.U32(0), f.U32(0);
    // DeviceSection
    f.Tag(kRSDataSignature), f.Tag(kDeviceSectionTag), f.U32(24 + 4);
    f.U64(1048576), f.U32(0), f.U32(1), f.U32(2), f.U32(4), f.Str("Card");
    // NodeTreeSection, its size patched at the end
    f.Tag(kRSDataSignature), f.Tag(kNodeTreeSectionTag), f.U32(0);
    // Kept as an index, not as a pointer, because the vector may move its bytes while it grows.
    const size_t payload = f.b.size();
    // One root follows, and its entry opens with marker 1. Child nodes open with marker 0, and
    // 0xFFFFFFFF ends the list.
    f.U64(1), f.U32(1);
    f.Node(2, ~0ull, 0, 0, 0, 0, 1, 0, {}, "Card FAT", 0xFFFF, -1);
    // The searcher type, which must equal kSearcherFAT, and then the root name with its length in
    // front. This is the name that a restore compares with the device name it was given.
    f.U32(32), f.U32(4), f.Str("Card");
    // One partition image follows: the count, a kind word of 4, then the record of 104 bytes.
    f.U32(1), f.U32(4);
    std::vector<uint8_t> rec(104, 0);
    // The record is filled by offset, and gaps stay zero as the byte comparison demands. The 512
    // at offset 64 and the 1 at offset 80 are values that SmallScan does not set itself.
    StoreLE16(&rec[16], 0), StoreLE32(&rec[20], 2), StoreLE32(&rec[24], 8), StoreLE64(&rec[32], 100);
    StoreLE64(&rec[40], 32), StoreLE32(&rec[64], 512), StoreLE64(&rec[72], 2048), StoreLE64(&rec[80], 1);
    const double w = 1.5;
    uint64_t wb;
    // The sort weight is stored as the bit pattern of the double, so 1.5 goes in as
    // 0x3FF8000000000000 and comes back without rounding.
    std::memcpy(&wb, &w, 8);
    StoreLE64(&rec[88], wb);
    f.b.insert(f.b.end(), rec.begin(), rec.end());
    // Breadth first: the root's children (DCIM, b.bin), then DCIM's.
    f.U32(0), f.Node(3, 2, 0, 0x10, kTime2020, kTime2020 + 10'000'000, 1, 0, {}, "DCIM", 0, -5);
    f.U32(0), f.Node(5, 2, 7, 0x20, kTime2020, kTime2020 + 10'000'000, 0, 1, {}, "", 0, -5);
    f.U32(0), f.Node(4, 3, 5000, 0x20, kTime2020, kTime2020 + 10'000'000, 0, 0, {{10, 2}, {20, 1}, {-1, 1}},
                     "a.jpg", 0, -5);
    f.U32(0xFFFFFFFF);
    // The size word is the last four bytes before the payload, hence payload - 4. It counts the
    // payload with its end marker but not the section's own 36-byte header.
    StoreLE32(&f.b[payload - 4], uint32_t(f.b.size() - payload));
    return f.b;
}

void Save(const std::string& path, SmallScan& scan)
{
    // The helper returns void because ASSERT_TRUE needs that. A failed assertion leaves this
    // helper but not the calling test, which then carries on and fails on the file it reads.
    CRSData out(kRSDataWrite);
    ASSERT_TRUE(out.Open(path.c_str(), 1));
    SavedDeviceDescription device{1048576, 0, 1, 2, "Card"};
    ASSERT_TRUE(WriteScanHeaderSections(&out, SavedScanSettings{0, 0}, device));
    kvtest::RecordingProgress progress;
    // The tree section has to follow the header sections, as in ExpectedFile. The braces give one
    // root together with its list of partitions.
    ASSERT_TRUE(WriteNodeTreeSection(&out, {{&scan.root, {&scan.partition}}}, &progress));
    ASSERT_TRUE(out.Close());
}

// Lines "path size flags runs" of a tree, children in name order.
void Describe(IFileNode* node, const std::string& path, std::vector<std::string>& out)
{
    // Sorting by "name#id" makes the lines independent of the sibling order in the restored tree.
    // The id keeps nodes with equal or empty names apart; "#5" sorts before "DCIM#3" because '#'
    // comes before the letters.
    std::map<std::string, IFileNode*> children;
    for (IFileNode* c = node->GetFirstChild(); c; c = c->GetNextSibling()) {
        children[std::string(c->GetName() ? c->GetName() : "") + "#" + std::to_string(c->GetId())] = c;
    }
    for (auto& [key, c] : children) {
        std::string line = path + "/" + key + " " + std::to_string(c->GetSize()) + " d" +
                           std::to_string(c->IsDirectory()) + " x" + std::to_string(c->IsDeleted()) + " c" +
                           std::to_string(c->GetCreateTime()) + " m" + std::to_string(c->GetModifyTime());
        if (CFileNode::FromNode(c)->IsContentGuessed()) line += " guessed";
        if (IDataRunList* runs = CFileNode::FromNode(c)->GetDataRunList()) {
            for (const DataRun* r = runs->GetFirstRun(); r; r = runs->GetNextRun()) {
                line += " " + std::to_string(r->start) + ":" + std::to_string(r->length);
            }
        }
        // The line of a folder is added before the recursion, so a parent stands ahead of its
        // children. The root itself gets no line, which is why the small scan gives three.
        out.push_back(line);
        Describe(c, path + "/" + key, out);
    }
}

struct Restored {
    // Plain values copied out of a restore, so that tests can compare them after the reader,
    // device and tree are gone.
    ResultCode result = 0;
    uint32_t error = 0;
    std::vector<std::string> tree;
    std::vector<SavedPartitionImage> partitions;
};

Restored Restore(const std::string& path)
{
    Restored r;
    CRSData in(kRSDataRead);
    // A file that does not open gives zero codes with an empty tree, so callers have to check the
    // tree or the partitions as well as the codes.
    if (!in.Open(path.c_str(), 0)) return r;
    // The device has 2 MiB = 4096 sectors. The saved partition ends at sector 100 + 2048 = 2148
    // and so fits, while it would not fit into the 1 MiB capacity written in the device section.
    kvtest::MemoryDevice device(std::vector<uint8_t>(2u << 20));  // holds the saved partition
    QVRestoreContext context(&in);
    context.SetDeviceNameOverride("Card");
    IRecoveryFilter* filter = GetRecoveryFilter();
    filter->SetEnabled(2);
    CDirectoryTreeBuilder builder(false);
    kvtest::RecordingTree sink;
    builder.Init("Card", &sink, filter);
    kvtest::RecordingProgress progress;
    r.result = context.RestoreSavedScan(&builder, &progress, &device);
    r.error = context.GetLastError();
    // The tree is turned into text here, while the context, the builder and the sink that received
    // the roots are still alive.
    for (IFilesystemNode* root : sink.roots) Describe(root, root->GetName(), r.tree);
    r.partitions = context.GetSavedPartitions(kSearcherFAT);
    return r;
}

TEST(ScanResultFileTest, SmallScanMatchesTheLayoutByteForByte)
{
    kvtest::TempDir dir;
    SmallScan scan;
    const std::string path = dir.File("small.rsf");
    Save(path, scan);
    const std::vector<uint8_t> got = kvtest::ReadFileBytes(path);
    const std::vector<uint8_t> want = ExpectedFile();
    // The sizes are compared first, so the loop cannot read past the end of a file that came out
    // too short.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ(got[i], want[i]) << "first difference at offset " << i;
}

TEST(ScanResultFileTest, HandWrittenFileRestoresTheSameTree)
{
    kvtest::TempDir dir;
    const std::string path = dir.File("hand.rsf");
    // The file comes from the hand-made layout and not from the writer. Reader and writer are thus
    // tested apart, and an error they share cannot cancel out.
    ASSERT_TRUE(kvtest::WriteFileBytes(path, ExpectedFile()));
    Restored r = Restore(path);
    EXPECT_EQ(r.result, 0u);
    const std::vector<std::string> want = {
        "Card(FAT/FAT32)/#5 7 d0 x1 c132223104000000000 m132223104010000000",
        "Card(FAT/FAT32)/DCIM#3 0 d1 x0 c132223104000000000 m132223104010000000",
        "Card(FAT/FAT32)/DCIM#3/a.jpg#4 5000 d0 x0 c132223104000000000 m132223104010000000 10:2 20:1 -1:1",
    };
    EXPECT_EQ(r.tree, want);
    ASSERT_EQ(r.partitions.size(), 1u);
    CSearchedPartitionInfo back;
    ASSERT_EQ(back.ReadRecord(r.partitions[0]), ParseResult::kValid);
    EXPECT_EQ(back.startSector, 100u);
    EXPECT_EQ(back.sectorsPerCluster, 8u);
    EXPECT_EQ(back.sortWeight, 1.5);
}

// A file whose content was placed or ended by a guess is still marked so after a restore: the mark
// rides in bit 1 of the record's "shown" word, which readers otherwise ignore.
TEST(ScanResultFileTest, TheGuessedMarkSurvivesSaveAndRestore)
{
    kvtest::TempDir dir;
    SmallScan scan;
    CFileNode::FromNode(scan.owned[1])->SetContentGuessed(true);  // a.jpg
    const std::string path = dir.File("guessed.rsf");
    Save(path, scan);
    std::vector<uint8_t> want = ExpectedFile();
    // a.jpg's record is the last before the end marker: shown (4), partition (2), position (8), compressed
    // (4).
    const size_t shown = want.size() - 4 - 4 - 8 - 2 - 4;
    // This confirms that the computed offset really hits the shown word. If the record's tail
    // changed length, the store below would otherwise patch some other field.
    ASSERT_EQ(LoadLE32(&want[shown]), kSavedNodeShown);
    StoreLE32(&want[shown], kSavedNodeShown | kSavedNodeContentGuessed);
    // Comparing the whole file shows that the mark changes this one word and nothing else.
    EXPECT_EQ(kvtest::ReadFileBytes(path), want);
    const Restored r = Restore(path);
    EXPECT_EQ(r.result, 0u);
    ASSERT_EQ(r.tree.size(), 3u);
    EXPECT_EQ(r.tree[0].find("guessed"), std::string::npos) << r.tree[0];
    EXPECT_EQ(r.tree[1].find("guessed"), std::string::npos) << r.tree[1];
    EXPECT_NE(r.tree[2].find("a.jpg#4 5000 d0 x0 c132223104000000000 m132223104010000000 guessed 10:2"),
              std::string::npos)
        << r.tree[2];
}

TEST(ScanResultFileTest, RootsOfAnotherVolumeAreSkipped)
{
    kvtest::TempDir dir;
    std::vector<uint8_t> bytes = ExpectedFile();
    const std::string path = dir.File("other.rsf");
    ASSERT_TRUE(kvtest::WriteFileBytes(path, bytes));
    CRSData in(kRSDataRead);
    ASSERT_TRUE(in.Open(path.c_str(), 0));
    kvtest::MemoryDevice device(std::vector<uint8_t>(2u << 20));
    QVRestoreContext context(&in);
    // The saved root is named "Card", so a context for "Other" passes over it. Skipping is no
    // error: the result stays 0 while roots and partitions stay empty.
    context.SetDeviceNameOverride("Other");
    CDirectoryTreeBuilder builder(false);
    kvtest::RecordingTree sink;
    builder.Init("Other", &sink, GetRecoveryFilter());
    EXPECT_EQ(context.RestoreSavedScan(&builder, nullptr, &device), 0u);
    EXPECT_TRUE(sink.roots.empty());
    EXPECT_TRUE(context.GetSavedPartitions(kSearcherFAT).empty());
}

// Offsets inside ExpectedFile(): where the node tree's fields lie.
size_t NodeTreePayload()
{
    // The file header, then the settings section (36 + 12), the device section (36 + 28) and the
    // header of the node tree section: 280 bytes in all. These numbers must follow any change to
    // ExpectedFile.
    return 132 + 36 + 12 + 36 + 28 + 36;
}

TEST(ScanResultFileTest, DamagedFilesEndTheRestoreCleanly)
{
    const std::vector<uint8_t> good = ExpectedFile();
    const size_t tree = NodeTreePayload();
    // Each offset builds on the one before: the 64-bit root count and the entry marker put the
    // root record at 292, the root name length at 392, the partition count at 400 and the marker
    // of the first node at 512.
    const size_t rootRecord = tree + 8 + 4;
    const size_t rootName = rootRecord + 96 + 4;  // a record with an 8-byte name, then SearcherType
    const size_t partitionCount = rootName + 4 + 4;
    const size_t firstNode = partitionCount + 4 + 4 + 104;
    // The marker and the 58 fixed bytes lead to the run count at 574. DCIM has no runs, so its
    // name length follows 8 bytes later at 582.
    const size_t firstRunCount = firstNode + 4 + 58;
    const size_t firstNameLength = firstRunCount + 8;
    struct Case {
        const char* name;
        size_t offset;
        uint32_t value;    // written at offset; truncation when offset is past the value table
        size_t cutTo;      // 0: no cut
        size_t rootsKept;  // lines of tree restored
        bool damaged;
    };
    // An offset of 0 means that no value is written. The huge root count replaces the low half of
    // the 64-bit count; the one real root is still restored in full, and the search for the next
    // one then reports the damage.
    const Case cases[] = {
        {"intact", 0, 0, 0, 3, false},
        {"truncated in the first node", 0, 0, firstNode + 20, 0, true},
        {"truncated before the end marker", 0, 0, good.size() - 2, 3, true},
        {"root count huge", tree, 0xFFFFFFFF, 0, 3, true},
        {"entry marker 2", tree + 8, 2, 0, 0, true},
        {"root name length huge", rootName, 0xFFFFFFF0, 0, 0, true},
        {"partition count 513", partitionCount, 513, 0, 0, true},
        {"partition kind 5", partitionCount + 4, 5, 0, 0, true},
        {"run count huge", firstRunCount, 0xFFFFFFFF, 0, 0, true},
        {"name length huge", firstNameLength, 0x7FFFFFFF, 0, 0, true},
        {"node marker 7", firstNode, 7, 0, 0, true},
    };
    kvtest::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes = good;
        // Values are written before the cut, while the offset is sure to lie inside the buffer.
        if (c.offset) StoreLE32(&bytes[c.offset], c.value);
        if (c.cutTo) {
            bytes.resize(c.cutTo);
            // The block header still claims the whole section: the file simply ends.
        }
        const std::string path = dir.File("bad.rsf");
        ASSERT_TRUE(kvtest::WriteFileBytes(path, bytes));
        Restored r = Restore(path);
        // Error code and result have to agree: both report a failure for a damaged file and
        // neither does for the intact one.
        EXPECT_EQ(r.error != 0, c.damaged);
        EXPECT_EQ(IsFailure(r.result), c.damaged);
        EXPECT_EQ(r.tree.size(), c.rootsKept);
    }
}

// A saved scan that does not fit the device it names (a damaged file): a partition outside the
// device is refused, a run leaving it is cut, a size past both the runs and the device is cut to the
// runs; what fits is shown and the restore reports the file as damaged.
TEST(ScanResultFileTest, SavedValuesOutsideTheDeviceAreRefusedOrCut)
{
    struct Case {
        const char* name;
        uint64_t volumeStart;
        std::vector<DataRun> runs;
        uint64_t size;
        bool partitionKept;
        const char* fileLine;  // the end of a.jpg's line: size and runs
        bool damaged;
    };
    // The device ends at sector 4096, so (4096 - 100) / 8 leaves 499 whole clusters, and a run of
    // 1000 from cluster 400 keeps 99. A run that starts outside is dropped together with the runs
    // after it. The size of 2^50 falls to 3 clusters, 3 * 4096 = 12288; the run starting at -1
    // counts towards that and is not taken for one outside the device.
    const Case cases[] = {
        {"intact",
         32,
         {{10, 2}, {20, 1}, {-1, 1}},
         5000,
         true,
         "5000 d0 x0 c132223104000000000 m132223104010000000 10:2 20:1 -1:1",
         false},
        {"partition past the device", uint64_t{1} << 40, {{10, 2}}, 5000, false, nullptr, true},
        {"run past the device",
         32,
         {{10, 2}, {int64_t{1} << 40, 1}, {20, 1}},
         5000,
         true,
         "5000 d0 x0 c132223104000000000 m132223104010000000 10:2",
         true},
        {"run reaching past the device",
         32,
         {{10, 2}, {400, 1000}},
         9000,
         true,
         "9000 d0 x0 c132223104000000000 m132223104010000000 10:2 400:99",
         true},
        {"size past the runs and the device",
         32,
         {{10, 2}, {-1, 1}},
         uint64_t{1} << 50,
         true,
         "12288 d0 x0 c132223104000000000 m132223104010000000 10:2 -1:1",
         true},
    };
    kvtest::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SmallScan scan;
        scan.partition.volumeStartSector = c.volumeStart;
        auto* a = static_cast<RestoreFileNode*>(scan.owned[1]);
        // The new list replaces the three runs from SmallScan before saving, so the file holds the
        // bad values under a valid header and correct section sizes.
        IDataRunList* list = CreateDataRunList();
        for (const DataRun& r : c.runs) list->AddRun(&r);
        a->SetDataRunList(list);
        a->SetSavedSize(c.size);
        const std::string path = dir.File("fit.rsf");
        Save(path, scan);
        const Restored r = Restore(path);
        EXPECT_EQ(r.error, c.damaged ? uint32_t{kScanResultDamaged} : 0u);
        EXPECT_EQ(r.partitions.size(), c.partitionKept ? 1u : 0u);
        // Even when its partition is refused, the tree keeps all three nodes.
        ASSERT_EQ(r.tree.size(), 3u);  // what fits is shown
        if (c.fileLine) {
            std::string line;
            for (const std::string& l : r.tree)
                if (l.find("a.jpg") != std::string::npos) line = l;
            ASSERT_FALSE(line.empty());
            // Everything up to the first space is the path, which holds no space itself, so the
            // rest is the size, flags, times and runs.
            EXPECT_EQ(line.substr(line.find(' ') + 1), c.fileLine);
        }
    }
}

TEST(ScanResultFileTest, RunCountZeroAndEmptyNameComeBackWithoutListOrName)
{
    // b.bin (id 5) was saved with run count 0 and name length 0.
    kvtest::TempDir dir;
    ASSERT_TRUE(kvtest::WriteFileBytes(dir.File("f.rsf"), ExpectedFile()));
    CRSData in(kRSDataRead);
    ASSERT_TRUE(in.Open(dir.File("f.rsf").c_str(), 0));
    // The records are read one by one here, so the reads must follow the layout exactly. A wrong
    // count of skipped bytes would shift all fields after it.
    ASSERT_TRUE(in.BeginBlock(kNodeTreeSectionTag));
    uint8_t skip[8 + 4];
    ASSERT_TRUE(in.ReadBlockData(skip, sizeof skip));
    auto* root = ReadFileSystemRoot(&in);
    EXPECT_EQ(root->GetRootName(), "Card");
    EXPECT_EQ(root->GetSavedSearcherType(), uint32_t{kSearcherFAT});
    root->Release();
    // Skips the partition count, the kind and the 104-byte record, and also the marker of the
    // first node, because ReadNodeRecord starts behind the marker.
    uint8_t partitions[4 + 4 + 104 + 4];
    ASSERT_TRUE(in.ReadBlockData(partitions, sizeof partitions));
    RestoreFileNode* dcim = ReadNodeRecord(&in, nullptr);
    EXPECT_STREQ(dcim->GetName(), "DCIM");
    dcim->Release();
    // The marker of b.bin, which comes right after DCIM because the nodes are stored breadth
    // first.
    ASSERT_TRUE(in.ReadBlockData(skip, 4));
    RestoreFileNode* b = ReadNodeRecord(&in, nullptr);
    // An empty name comes back as an empty string and not as null: EXPECT_STREQ would fail on a
    // null pointer.
    EXPECT_STREQ(b->GetName(), "");
    EXPECT_EQ(b->GetDataRunList(), nullptr);
    EXPECT_EQ(b->IsShow(), 1);
    EXPECT_EQ(b->GetPosition(), -5);
    b->Release();
}

TEST(ScanResultFileTest, SavedDeviceIsFoundByIndicesThenByNameAndCapacity)
{
    // The three devices serve as distinct addresses. Their 512 bytes play no part, since the
    // capacities come from the descriptions beside them.
    kvtest::MemoryDevice a(std::vector<uint8_t>(512)), b(std::vector<uint8_t>(512)),
        c(std::vector<uint8_t>(512));
    const std::vector<SavedDeviceCandidate> present = {
        {&a, {1 << 20, 0, -1, 10, "Disk"}},
        {&b, {1 << 20, 0, 0, 2, "Card"}},
        {&c, {2 << 20, 1, 0, 2, "Card"}},
    };
    struct Case {
        const char* name;
        SavedDeviceDescription saved;
        IStorageDevice* want;
    };
    // In the first case indices 1 and 0 and the capacity match c, so its other name and type do
    // not matter. In the second the indices point to c but the capacity does not, and b is found
    // by name, capacity and type. In the last, type 7 against 2 is enough to refuse b.
    const Case cases[] = {
        {"indices and capacity", {2 << 20, 1, 0, 7, "x"}, &c},
        {"indices, another capacity: by name", {1 << 20, 1, 0, 2, "Card"}, &b},
        {"not present", {3 << 20, 2, 0, 2, "Card"}, nullptr},
        {"same name, other type", {1 << 20, 5, 0, 7, "Card"}, nullptr},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        EXPECT_EQ(FindSavedDeviceIn(present, t.saved), t.want);
    }
}

TEST(ScanResultFileTest, SavedScansGoToTheUsersDocumentsFolder)
{
    kvtest::TempDir dir;
    const std::string home = dir.File("home");
    // The empty entry creates the home folder itself and has to come first, since the others lie
    // inside it.
    for (const char* folder : {"", "/.config", "/Dokumente", "/Documents"})
        ASSERT_EQ(mkdir((home + folder).c_str(), 0700), 0);
    const uid_t me = geteuid();
    struct Case {
        const char* name;
        const char* userDirs;  // null: no file
        std::string want;
    };
    const Case cases[] = {
        {"named by user-dirs.dirs",
         "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n", home + "/Dokumente"},
        {"named but missing", "XDG_DOCUMENTS_DIR=\"$HOME/Missing\"\n", home + "/Documents"},
        {"leaving the home", "XDG_DOCUMENTS_DIR=\"$HOME/../../etc\"\n", home + "/Documents"},
        {"no file", nullptr, home + "/Documents"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the file of the previous case, so that the case without a file really has none.
        // In the first round there is nothing to remove, and the result is ignored.
        unlink((home + "/.config/user-dirs.dirs").c_str());
        if (c.userDirs) {
            ASSERT_TRUE(kvtest::WriteFileText(home + "/.config/user-dirs.dirs", c.userDirs));
        }
        EXPECT_EQ(DocumentsFolderOf(home, me), c.want);
    }
    // With Documents gone and no user-dirs.dirs left from the last case, the home folder is the
    // remaining choice.
    ASSERT_EQ(rmdir((home + "/Documents").c_str()), 0);
    EXPECT_EQ(DocumentsFolderOf(home, me), home);
    // A folder of another account is never taken.
    EXPECT_EQ(DocumentsFolderOf(home, me + 1), "");
    if (kvtest::IsRoot()) {
        // Running for the user pkexec names: that user's folders only.
        ASSERT_EQ(chown(home.c_str(), 65534, 65534), 0);
        EXPECT_EQ(DocumentsFolderOf(home, 65534), home);
    }
}

TEST(ScanResultFileTest, SavedScansGoToAPrivateFolderAndBelongToTheInvokingUser)
{
    // Root without a user to run for keeps its own private folder.
    KV_REQUIRE_ROOT();
    // These variables name the user a root process works for. One left over from the shell that
    // started the tests would change the folder and the owner.
    for (const char* name : {"PKEXEC_UID", "SUDO_UID", "SUDO_USER"}) unsetenv(name);
    kvtest::TempDir dir;
    SetSavedScanFolderForTesting(dir.File("lib/kestrova/SaveScan"));
    // The slashes of the device name turn into underscores, giving "Card_.._x_" as the start of
    // the file name, so the ".." cannot lead out of the folder.
    const std::string path = DefaultScanResultPath("Card/../x");
    // Done before the first ASSERT, which would leave the test early and keep the test folder set
    // for the tests that follow.
    SetSavedScanFolderForTesting("");
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(path.rfind(dir.File("lib/kestrova/SaveScan/Card_.._x_"), 0), 0u) << path;
    EXPECT_EQ(path.substr(path.size() - 4), ".rsf");
    struct stat st {};
    ASSERT_EQ(stat(dir.File("lib/kestrova/SaveScan").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    if (kvtest::IsRoot()) {
        // A folder others can write is never used by root.
        ASSERT_EQ(mkdir(dir.File("open").c_str(), 0777), 0);
        // mkdir applies the umask, which usually turns 0777 into 0755; chmod sets the write bits
        // for others that this check depends on.
        ASSERT_EQ(chmod(dir.File("open").c_str(), 0777), 0);
        SetSavedScanFolderForTesting(dir.File("open"));
        EXPECT_EQ(GetSavedScanFolder(), "");
        SetSavedScanFolderForTesting("");
        // Saved for the user pkexec names (nobody here).
        setenv("PKEXEC_UID", "65534", 1);
        SmallScan scan;
        EXPECT_EQ(SaveScanResultFile(dir.File("u.rsf"), {}, {}, {{&scan.root, {&scan.partition}}}, nullptr),
                  kScanResultOk);
        // Cleared before the assertions, so a failure cannot leave the variable set for later
        // tests.
        unsetenv("PKEXEC_UID");
        ASSERT_EQ(stat(dir.File("u.rsf").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 65534u);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        // Run through sudo, the same user is named by SUDO_UID and SUDO_USER.
        for (const char* variable : {"SUDO_UID", "SUDO_USER"}) {
            // SUDO_UID carries a number and SUDO_USER a name. The second round expects "nobody" to
            // be the account with uid 65534.
            setenv(variable, std::strcmp(variable, "SUDO_UID") == 0 ? "65534" : "nobody", 1);
            const std::string file = dir.File(std::string(variable) + ".rsf");
            EXPECT_EQ(SaveScanResultFile(file, {}, {}, {{&scan.root, {&scan.partition}}}, nullptr),
                      kScanResultOk);
            unsetenv(variable);
            ASSERT_EQ(stat(file.c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, 65534u) << variable;
        }
    }
}

TEST(ScanResultFileTest, UnderSudoScansAreSavedInTheInvokingUsersFolders)
{
    KV_REQUIRE_ROOT();
    // An account of this machine with a home folder of its own stands in for the user sudo names.
    const passwd* account = nullptr;
    setpwent();
    while (const passwd* entry = getpwent()) {
        struct stat st {};
        // The account must not be root and must own an existing absolute home folder other than
        // "/", since the test below compares path prefixes and "/" would match any path.
        if (entry->pw_uid != 0 && entry->pw_dir && entry->pw_dir[0] == '/' && stat(entry->pw_dir, &st) == 0 &&
            S_ISDIR(st.st_mode) && st.st_uid == entry->pw_uid && std::strcmp(entry->pw_dir, "/") != 0) {
            account = entry;
            break;
        }
    }
    if (account == nullptr) {
        endpwent();
        GTEST_SKIP() << "no account with a home folder of its own";
    }
    // Home and uid are copied before endpwent, because the entry points into storage that the
    // passwd functions own and may reuse.
    const std::string home = account->pw_dir;
    const std::string uid = std::to_string(account->pw_uid);
    endpwent();
    for (const char* name : {"PKEXEC_UID", "SUDO_UID", "SUDO_USER"}) unsetenv(name);
    // Taken with no user named, as the value the user's folder must differ from.
    const std::string rootFolder = DefaultSaveFolder();
    setenv("SUDO_UID", uid.c_str(), 1);
    const std::string folder = DefaultSaveFolder();
    unsetenv("SUDO_UID");
    // rfind with position 0 looks at the start of the string alone, so this checks that the folder
    // begins with the home path.
    EXPECT_EQ(folder.rfind(home, 0), 0u) << folder << " for the home " << home;
    EXPECT_NE(folder, rootFolder);
}

// Run as plain root (no user named), the Save and Open panels start in root's home, then in the
// folder last chosen in either; with a user named, in that user's folders whatever root chose.
TEST(ScanResultFileTest, AsPlainRootThePanelsStartInTheFolderLastUsed)
{
    KV_REQUIRE_ROOT();
    for (const char* name : {"PKEXEC_UID", "SUDO_UID", "SUDO_USER"}) unsetenv(name);
    const std::string home = GetCurrentUserHome();
    // Holds as long as no panel folder has been noted before, so a test that notes one must not
    // run ahead of this check.
    EXPECT_EQ(PanelStartFolder(), home);
    EXPECT_EQ(PanelStartFolder().rfind("/var/lib/kestrova", 0), std::string::npos);
    kvtest::TempDir dir;
    std::filesystem::create_directories(dir.File("saved here"));
    // Given a file path, its folder is what counts. The file card.rsf does not exist and need not.
    NotePanelFolderUsed(dir.File("saved here") + "/card.rsf");
    EXPECT_EQ(PanelStartFolder(), dir.File("saved here"));
    NotePanelFolderUsed(dir.path());  // a folder chosen as such
    EXPECT_EQ(PanelStartFolder(), dir.path());
    // With a user named the user's folders stay, and what is chosen then is not remembered as root's.
    setenv("SUDO_UID", "65534", 1);
    EXPECT_EQ(PanelStartFolder(), DefaultSaveFolder());
    NotePanelFolderUsed("/tmp/x.rsf");
    unsetenv("SUDO_UID");
    EXPECT_EQ(PanelStartFolder(), dir.path());
    // A folder gone since: root's home again.
    NotePanelFolderUsed(dir.File("gone") + "/x/y.rsf");
    EXPECT_EQ(PanelStartFolder(), home);
}

TEST(ScanResultFileTest, AFolderThatCannotBeWrittenEndsTheSaveWithItsCode)
{
    SmallScan scan;
    // The save has to return its code for a folder that does not exist, even with an empty
    // partition list and no progress object.
    EXPECT_EQ(SaveScanResultFile("/nonexistent-folder/x.rsf", {}, {}, {{&scan.root, {}}}, nullptr),
              kScanResultCannotOpen);
}

}  // namespace
