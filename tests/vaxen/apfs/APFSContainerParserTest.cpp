// The APFS container reader and its file node: the sample against fsapfsinfo (names, sizes,
// folders) and against the HFS+ sample holding the same files (bytes through the runs), an empty
// mkapfs container, the node's rules and hostile blocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "apfs/APFSFileNode.h"
#include "apfs/CAPFSContainerParser.h"
#include "base/ByteOrder.h"
#include "nodes/IDataRunList.h"
#include "support/MemoryDevice.h"
#include "support/TestSupport.h"

namespace {

// Serves the parser's block reads from an image held in memory and records the nodes the parser
// hands back. The pointers in handed are not owned here: the nodes belong to the parser, so they
// are valid only while that parser lives. Tests declare the host before the parser, which keeps
// its address.
class ImageHost : public APFSParserHost {
public:
    explicit ImageHost(std::vector<uint8_t> bytes) : m_bytes(std::move(bytes)) {}
    bool IsContinue() override { return true; }
    void OnNode(APFSFileNode* node) override { handed.push_back(node); }
    bool ReadBlock(CAPFSContainerParser* parser, uint64_t block, uint32_t bytes, uint8_t* buffer) override
    {
        // Without a parser the block size is taken as 4096, so block 2 starts at byte 8192.
        const uint64_t at = block * (parser ? parser->GetBlockSize() : 4096);
        // The first test ensures the subtraction in the second cannot wrap below zero. With an
        // empty image even block 0 is refused, which the tests with an empty host rely on.
        if (at > m_bytes.size() || bytes > m_bytes.size() - at) return false;
        std::copy(m_bytes.begin() + at, m_bytes.begin() + at + bytes, buffer);
        return true;
    }
    const std::vector<uint8_t>& Bytes() const { return m_bytes; }
    std::vector<APFSFileNode*> handed;

private:
    std::vector<uint8_t> m_bytes;
};

struct Entry {
    std::string name;
    uint64_t size = 0;
};

// fsapfsinfo -E all: identifier -> name and size.
std::map<uint64_t, Entry> FsapfsEntries(const std::string& image)
{
    // The tool prints one field per line, so the last identifier seen decides which entry a name
    // or size belongs to. Fields printed before the first identifier would land under id 0.
    std::map<uint64_t, Entry> entries;
    std::istringstream lines(kvtest::RunOrFail({"fsapfsinfo", "-E", "all", image}));
    std::string line;
    uint64_t id = 0;
    while (std::getline(lines, line)) {
        // The value starts after the first ": ", so a name that itself holds ": " stays whole.
        const size_t colon = line.find(": ");
        if (colon == std::string::npos) continue;
        const std::string field = line.substr(0, line.find_first_of("\t:", 1));
        const std::string value = line.substr(colon + 2);
        if (line.find("\tIdentifier") == 0) id = std::stoull(value);
        if (line.find("\tName") == 0) entries[id].name = value;
        if (line.find("\tSize") == 0) entries[id].size = std::stoull(value);
    }
    return entries;
}

// Joins the bytes the node's runs cover, in run order, and cuts them to the file's size. A node
// without a run list, or with a run past the end of the image, gives an empty result, so a
// comparison with a non-empty file fails.
std::vector<uint8_t> ReadRuns(APFSFileNode* node, const std::vector<uint8_t>& image)
{
    std::vector<uint8_t> out;
    IDataRunList* runs = node->GetDataRunList();
    if (!runs) return out;
    for (const DataRun* r = runs->GetFirstRun(); r; r = runs->GetNextRun()) {
        // Run starts and lengths count 512-byte sectors: start 8 and length 8 mean bytes 4096 to
        // 8191.
        const uint64_t at = static_cast<uint64_t>(r->start) * 512;
        const uint64_t n = r->length * 512;
        if (at + n > image.size()) return {};
        out.insert(out.end(), image.begin() + at, image.begin() + at + n);
    }
    // Runs may cover more than the file: 4096 bytes read for a 100-byte file are cut to 100.
    // Taking the smaller size also keeps resize from padding a short run list with zeros, which
    // would hide missing data.
    out.resize(std::min<uint64_t>(out.size(), node->GetSize()));
    return out;
}

}  // namespace

TEST(APFSContainerParserTest, SampleMatchesFsapfsinfo)
{
    KV_REQUIRE_TOOL("fsapfsinfo");
    const std::string image = kvtest::Sample("apfs.raw");
    ImageHost host(kvtest::ReadFileBytes(image));
    CAPFSContainerParser parser(&host, 0, 0);
    ASSERT_EQ(parser.ParseContainer(), ParseResult::kValid);
    parser.FlushPending(0);
    // The label is the volume's name with "_0" added, as for the empty container below.
    EXPECT_EQ(parser.GetVolumeLabel(), "apfs_test_0");
    std::map<uint64_t, APFSFileNode*> byKey;
    // The key must equal the identifier fsapfsinfo prints, as the two listings are joined on it.
    for (const auto& node : parser.Nodes()) byKey[node->Key()] = node.get();
    const auto entries = FsapfsEntries(image);
    ASSERT_GE(entries.size(), 10u);
    for (const auto& [id, entry] : entries) {
        if (id < 16) continue;  // the root and the private folders
        ASSERT_TRUE(byKey.count(id)) << entry.name;
        APFSFileNode* node = byKey[id];
        // Every name as the volume holds it, a leading dot kept.
        EXPECT_EQ(node->Name(), entry.name) << id;
        if (!node->IsDirectory()) {
            EXPECT_EQ(node->GetSize(), entry.size) << entry.name;
        }
        EXPECT_FALSE(node->IsDeleted()) << entry.name;
        EXPECT_NE(node->GetCreateTime(), 0u) << entry.name;
    }
    // Contents through the runs equal the same files of the HFS+ sample.
    const std::map<std::string, std::string> hfsInodes = {{"a_file", "19"}, {"passwords.txt", "20"}};
    for (const auto& [name, inode] : hfsInodes) {
        const std::string expected = kvtest::RunOrFail({"icat", kvtest::Sample("hfsplus.raw"), inode});
        // Without this flag a file missing from the parser's nodes would be compared with nothing
        // and pass.
        bool found = false;
        for (const auto& node : parser.Nodes()) {
            if (node->Name() != name || node->IsDirectory()) continue;
            const auto bytes = ReadRuns(node.get(), host.Bytes());
            EXPECT_EQ(std::string(bytes.begin(), bytes.end()), expected) << name;
            found = true;
        }
        EXPECT_TRUE(found) << name;
    }
    // Files are linked below their folders.
    for (const auto& node : parser.Nodes()) {
        if (node->Name() != "a_file") continue;
        ASSERT_TRUE(node->ParentNode());
        EXPECT_EQ(node->ParentNode()->Name(), "a_directory");
    }
}

// The sample's "a_directory/a_resourcefork" renamed in its directory record and its inode (same
// length) to an AppleDouble companion's name: beside its data file ("another_file", in the same
// folder) it is excluded, matched as the volume matches names (the sample's volume is
// case-insensitive; the flag cleared, it matches exactly); without its data file it is handed over
// like every other file.
TEST(APFSContainerParserTest, AppleDoubleCompanionLeftOutOnlyBesideItsDataFile)
{
    // Each name has 14 characters, as many as "a_resourcefork", because the copy below writes
    // exactly that many bytes over the old name. The last two cases have no data file beside them:
    // "nothere_file" does not exist, and "a_directory1" only resembles the name of the folder.
    const struct {
        const char* name;
        bool caseSensitive;
        bool excluded;
    } cases[] = {
        {"._another_file", false, true}, {"._ANOTHER_FILE", false, true},  {"._ANOTHER_FILE", true, false},
        {"._another_file", true, true},  {"._nothere_file", false, false}, {"._a_directory1", false, false},
    };
    const std::vector<uint8_t> sample = kvtest::ReadFileBytes(kvtest::Sample("apfs.raw"));
    const std::string old = "a_resourcefork";
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.caseSensitive ? " case-sensitive" : " case-insensitive"));
        std::vector<uint8_t> bytes = sample;
        int renamed = 0;
        for (auto at = std::search(bytes.begin(), bytes.end(), old.begin(), old.end()); at != bytes.end();
             at = std::search(at + 1, bytes.end(), old.begin(), old.end())) {
            // The block's stored checksum is not recomputed, here or for the flag below, so these
            // cases need a parser that still reads a block whose checksum no longer fits.
            std::copy(c.name, c.name + old.size(), at);
            ++renamed;
        }
        // One hit in the directory record and one in the inode. Any other count means the sample
        // has changed and the cases no longer test a consistent rename.
        ASSERT_EQ(renamed, 2);
        if (c.caseSensitive) {
            // Every volume superblock ("APSB" at byte 32 of its block): case-insensitive flag cleared.
            for (size_t block = 0; block + 4096 <= bytes.size(); block += 4096) {
                // Only bit 0 is cleared and the other feature bits are written back as they were:
                // 9 would become 8.
                if (std::memcmp(&bytes[block + 32], "APSB", 4) == 0)
                    StoreLE64(&bytes[block + 56], LoadLE64(&bytes[block + 56]) & ~uint64_t{1});
            }
        }
        ImageHost host(bytes);
        CAPFSContainerParser parser(&host, 0, 0);
        ASSERT_EQ(parser.ParseContainer(), ParseResult::kValid);
        parser.FlushPending(0);
        const APFSFileNode* companion = nullptr;
        std::set<std::string> others;
        for (const auto& node : parser.Nodes()) {
            if (node->Name() == c.name) companion = node.get();
            // An excluded node stays in the parser's list with its flag set; it is only kept from
            // the host. That is why the flag and the handed nodes are checked separately.
            if (!(node->Flags() & APFSFileNode::kExcluded)) others.insert(node->Name());
        }
        ASSERT_TRUE(companion);
        ASSERT_TRUE(companion->ParentNode());
        EXPECT_EQ(companion->ParentNode()->Name(), "a_directory");
        EXPECT_EQ((companion->Flags() & APFSFileNode::kExcluded) != 0, c.excluded);
        // A node that is not excluded must be handed over exactly once, so a second delivery fails
        // as well.
        EXPECT_EQ(std::count(host.handed.begin(), host.handed.end(), companion), c.excluded ? 0 : 1);
        for (const char* name : {"a_file", "another_file", "passwords.txt", "a_directory"})
            EXPECT_TRUE(others.count(name)) << name;
    }
}

TEST(APFSContainerParserTest, EmptyMkapfsContainer)
{
    KV_REQUIRE_TOOL("mkapfs");
    KV_REQUIRE_TOOL("fsapfsinfo");
    kvtest::TempDir dir;
    const std::string image = dir.File("c.img");
    ASSERT_TRUE(kvtest::MakeSparseFile(image, 600ull << 20));
    kvtest::RunOrFail({"mkapfs", "-L", "EMPTYVOL", image});
    // Checks with another tool that the label was written, so a wrong label further down points at
    // the reader.
    EXPECT_NE(kvtest::RunOrFail({"fsapfsinfo", image}).find("EMPTYVOL"), std::string::npos);
    // Only the blocks the container uses are read into memory.
    kvtest::MemoryDevice device(image, 512);
    // Replaces the in-memory image, left empty in the base class, with reads from the device.
    // Blocks become 512-byte sectors: with 4096-byte blocks, block 3 starts at sector 24.
    struct DeviceHost : ImageHost {
        explicit DeviceHost(kvtest::MemoryDevice* d) : ImageHost({}), device(d) {}
        bool ReadBlock(CAPFSContainerParser* parser, uint64_t block, uint32_t bytes, uint8_t* buffer) override
        {
            const uint64_t sectorsPerBlock = (parser ? parser->GetBlockSize() : 4096) / 512;
            return device->ReadSectors(buffer, static_cast<int64_t>(block * sectorsPerBlock), bytes / 512);
        }
        kvtest::MemoryDevice* device;
    } host(&device);
    CAPFSContainerParser parser(&host, 0, 0);
    ASSERT_EQ(parser.ParseContainer(), ParseResult::kValid);
    EXPECT_EQ(parser.GetVolumeLabel(), "EMPTYVOL_0");
    // 600 MiB in blocks of 4096 bytes is 153600 blocks.
    EXPECT_EQ(parser.GetBlockCount(), (600ull << 20) / 4096);
}

TEST(APFSContainerParserTest, RefusedContainers)
{
    std::vector<uint8_t> block(4096, 0);
    StoreLE64(block.data() + 8, 1);  // o_oid
    StoreLE32(block.data() + 24, 1);
    StoreLE32(block.data() + 36, 2048);
    // The host keeps its own copy of the block, so the size stored afterwards needs a new host to
    // be seen.
    ImageHost small(block);
    EXPECT_EQ(CAPFSContainerParser(&small, 0, 0).ParseContainer(), ParseResult::kNotThisStructure);
    StoreLE32(block.data() + 36, 1u << 20);  // larger than any block the reader holds
    ImageHost huge(block);
    EXPECT_EQ(CAPFSContainerParser(&huge, 0, 0).ParseContainer(), ParseResult::kNotThisStructure);
    // A block that cannot be read is an error, kept apart from a block that was read and is not a
    // container.
    ImageHost empty({});
    EXPECT_EQ(CAPFSContainerParser(&empty, 0, 0).ParseContainer(), ParseResult::kError);
}

TEST(APFSContainerParserTest, HostileTreeNodeStaysInsideItsBlock)
{
    // A file-system tree leaf whose table points keys and values past the block, and an inode whose
    // extended fields claim more than the value holds.
    std::vector<uint8_t> node(4096, 0);
    StoreLE64(node.data() + 8, 5);
    StoreLE32(node.data() + 24, 3);
    StoreLE32(node.data() + 28, 14);
    StoreLE16(node.data() + 32, 2);   // leaf
    StoreLE32(node.data() + 36, 3);   // three records
    StoreLE16(node.data() + 42, 24);  // table of 3 entries
    // Each entry is key offset, key length, value offset, value length. Keys count from the end of
    // the table, byte 56 + 24 = 80; values count back from the block's end. The first key would
    // start at 80 + 4090 = 4170, past 4096, and its value runs 10 bytes over the end. The second
    // value would start 5000 bytes back, before the block. The third record lies inside: key at
    // 96, value from 3896 to the end.
    const uint16_t entries[3][4] = {{4090, 16, 10, 20}, {0, 8, 5000, 100}, {16, 8, 200, 200}};
    for (int i = 0; i < 3; ++i) {
        for (int k = 0; k < 4; ++k) StoreLE16(node.data() + 56 + 8 * i + 2 * k, entries[i][k]);
    }
    // The top four bits of the key hold the record type, 3 for an inode, and the rest the object
    // id, 40.
    StoreLE64(node.data() + 56 + 24 + 16, (uint64_t{3} << 60) | 40);  // an inode key
    uint8_t* value = node.data() + 4096 - 200;
    // The fields' 4-byte headers start at byte 96 of the value, leaving 104 of its 200 bytes. A
    // thousand headers would need 4000, and the first field claims 65535 bytes of data.
    StoreLE16(value + 92, 1000);  // extended fields
    StoreLE16(value + 96, 0x0204);
    StoreLE16(value + 98, 0xFFFF);
    ImageHost host({});
    CAPFSContainerParser parser(&host, 0, 0);
    // Both ways into a tree node get the same block, without a container parsed first. No node may
    // come out, not even from the third record, whose key and value lie inside the block.
    parser.ParseFsTreeNode(7, node.data());
    parser.ScanFsTreeBlock(56, 7, node.data());
    EXPECT_TRUE(parser.Nodes().empty());
}

TEST(APFSFileNodeTest, NamesAndFolders)
{
    // The lengths count the terminating zero: ".hidden" has 7 characters and a length of 8.
    const struct {
        const char* bytes;
        size_t length;
        const char* shown;
        bool accepted;
    } cases[] = {
        {".hidden", 8, ".hidden", true}, {".DS_Store", 10, "", false}, {".ds_store", 10, "", false},
        {"plain", 6, "plain", true},     {".", 2, ".", true},          {".ssh", 5, ".ssh", true},
    };
    for (const auto& c : cases) {
        const auto* b = reinterpret_cast<const uint8_t*>(c.bytes);
        EXPECT_EQ(MakeAPFSName(b, c.length), c.shown) << c.bytes;
        EXPECT_EQ(IsAcceptedAPFSName(b, c.length), c.accepted) << c.bytes;
    }
    for (const char* trash : {".Trashes", "Trashes"}) {
        APFSFileNode node;
        // The name alone must make the node a deleted folder; neither its kind nor a deleted state
        // is set beforehand.
        node.SetName(reinterpret_cast<const uint8_t*>(trash), std::strlen(trash) + 1);
        EXPECT_TRUE(node.IsDirectory() && node.IsDeleted()) << trash;
    }
}

TEST(APFSFileNodeTest, ExtentsTimesAndParents)
{
    APFSFileNode node;
    node.SetSize(100000);
    // The result tells whether the extents now cover the file's size. 128 sectors are 65536 bytes,
    // short of 100000; the next 68 start at that offset and bring the total to 100352.
    EXPECT_FALSE(node.AddExtent(1000, 128, 512, 0));
    EXPECT_TRUE(node.AddExtent(5000, 68, 512, 65536));  // 196 sectors cover 100 000 bytes
    ASSERT_TRUE(node.GetDataRunList());
    int runs = 0;
    // The list keeps the position of the walk itself, so each call must return the same list with
    // its position unchanged.
    for (const DataRun* r = node.GetDataRunList()->GetFirstRun(); r; r = node.GetDataRunList()->GetNextRun())
        ++runs;
    EXPECT_EQ(runs, 2);
    APFSFileNode older;
    older.SetSize(1 << 20);
    older.AddExtent(100, 8, 512, 0);
    older.AddExtent(200, 8, 512, 4096);
    // File offset 0 is already mapped to sector 100, so the new extent replaces the whole map,
    // including the one at offset 4096 that it does not overlap.
    older.AddExtent(900, 8, 512, 0);  // another version: the map starts afresh
    EXPECT_EQ(older.Extents().size(), 1u);
    EXPECT_EQ(older.Extents().at(0).firstSector, 900u);

    // Nanoseconds since 1970 become 100-nanosecond units since 1601. The expected value holds
    // whole seconds only: the 123456789 nanoseconds are dropped.
    EXPECT_EQ(APFSFileNode::ToFileTime(1500000000123456789ULL),
              116444736000000000ULL + 1500000000ULL * 10000000ULL);
    APFSFileNode child;
    child.SetPartitionIndex(3);
    child.SetParentId(1);
    // The partition index fills the upper 32 bits, so equal ids on different volumes stay apart.
    // Parent id 1 is stored as 2, the id of the root folder in APFS.
    EXPECT_EQ(child.GetParentId(), (uint64_t{3} << 32) | 2);

    APFSFileNode parent, a, b;
    parent.SetKind(true);
    a.SetKind(true);
    b.SetKind(true);
    a.SetName(reinterpret_cast<const uint8_t*>("dir"), 4);
    b.SetName(reinterpret_cast<const uint8_t*>("dir"), 4);
    APFSFileNode::LinkChild(&parent, &a);
    // The twin is not chained as a sibling: the parent's only child stays the first folder, and
    // the second carries the flag instead.
    APFSFileNode::LinkChild(&parent, &b);  // a folder of the same name becomes a twin
    EXPECT_EQ(parent.FirstChildNode(), &a);
    EXPECT_EQ(a.NextSiblingNode(), nullptr);
    EXPECT_TRUE(b.Flags() & APFSFileNode::kTwin);
}
