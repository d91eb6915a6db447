#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nodes/CDirectoryTreeBuilder.h"
#include "nodes/CFilesystemNode.h"
#include "nodes/IFileProperties.h"
#include "support/TestFileNode.h"
#include "support/TreeTestSupport.h"

namespace {

using kvtest::GuardedSink;
using kvtest::RecordingSink;
using kvtest::RenderTree;
using kvtest::SwitchFilter;
using kvtest::TestFileNode;
using kvtest::WalkTree;

constexpr uint64_t kRootId = 2;

struct NodeSpec {
    uint64_t id;
    uint64_t parent;
    const char* name;
    bool folder = false;
    uint64_t size = 1;
    bool deleted = false;
    uint16_t partition = 0xFFFF;
    FILETIME created = 0;
};

TestFileNode* MakeNode(const NodeSpec& spec)
{
    auto* node = new TestFileNode(spec.id, spec.parent, spec.name, spec.folder, spec.size);
    if (spec.deleted) node->SetDeleted();
    node->SetPartitionIndex(spec.partition);
    node->createTime = spec.created;
    return node;
}

// One builder with one tree, a filter and a guarded sink; the nodes refused by AddNode are released
// at once, as a searcher does.
class TreeFixture {
public:
    explicit TreeFixture(uint32_t type = kSearcherFAT, bool restoring = false)
        : builder(std::make_unique<CDirectoryTreeBuilder>(restoring)), m_type(type)
    {
        EXPECT_TRUE(builder->Init("dev", &sink, &filter));
        builder->AddRootNode(type, kRootId);
    }

    bool Add(const NodeSpec& spec) { return Add(MakeNode(spec)); }
    bool Add(TestFileNode* node)
    {
        const char* name = node->GetName();
        const std::string copy = name ? name : "<null>";
        if (builder->AddNode(node, m_type)) return true;
        refused.push_back(copy);
        node->Release();
        return false;
    }

    IFileNode* Root() { return builder->GetRoot(m_type); }

    // The tree's invariants, and that exactly the nodes below the root were handed over.
    void ExpectConsistent()
    {
        std::vector<std::string> errors = sink.errors;
        sink.CheckUnchanged("at the end");
        errors.insert(errors.end(), sink.errors.begin() + static_cast<long>(errors.size()),
                      sink.errors.end());
        const std::vector<IFileNode*> below = WalkTree(Root(), errors);
        EXPECT_EQ(std::unordered_set<IFileNode*>(below.begin(), below.end()), sink.handed);
        EXPECT_TRUE(errors.empty()) << errors.front();
    }

    SwitchFilter filter;
    GuardedSink sink;
    std::unique_ptr<CDirectoryTreeBuilder> builder;
    std::vector<std::string> refused;

private:
    uint32_t m_type;
};

struct TreeCase {
    const char* title;
    uint32_t type;
    bool presentFiles;
    std::vector<NodeSpec> nodes;
    std::string expected;
    std::vector<std::string> refused;
};

void PrintTo(const TreeCase& c, std::ostream* os)
{
    *os << c.title;
}

class TreeCases : public ::testing::TestWithParam<TreeCase> {};

TEST_P(TreeCases, BuildsTheExpectedTree)
{
    const TreeCase& c = GetParam();
    SetTrashHomeFolder("/Users/alice");
    TreeFixture f(c.type);
    f.filter.presentFiles = c.presentFiles;
    f.filter.refusedNames = {"skip.bad"};
    for (const NodeSpec& spec : c.nodes) f.Add(spec);
    f.builder->FlashBuild(c.type);

    EXPECT_EQ(RenderTree(f.Root()), c.expected);
    EXPECT_EQ(f.refused, c.refused);
    f.ExpectConsistent();
}

// The builder only reads the trash home: whoever sets it first wins over a later default.
TEST(TreeBuilderTest, TrashHomeSetByTheApplicationOutlastsTheDefault)
{
    SetTrashHomeFolder("/Users/alice");
    EXPECT_FALSE(SetDefaultTrashHomeFolder("/root"));
    EXPECT_EQ(GetTrashHomeFolder(), "/Users/alice");
}

const TreeCase kTreeCases[] = {
    {"FolderAfterItsFiles",
     kSearcherFAT,
     true,
     {{10, 5, "f.txt"}, {11, 6, "g.txt"}, {6, 5, "sub", true}, {5, kRootId, "docs", true}},
     "dev(FAT/FAT32){docs{f.txt,sub{g.txt}}}",
     {}},
    {"OrphansGoToOneLostFolder",
     kSearcherFAT,
     true,
     {{10, 99, "a.txt", false, 5},
      {11, 98, "empty-deleted", false, 0, true},  // size 0: not adopted, released
      {12, kRootId, "no-files", true},            // a folder without files never shows
      {13, 97, "sub", true},
      {14, 13, "in.txt"}},
     "dev(FAT/FAT32){Other lost files{a.txt,sub{in.txt}}}",
     {}},
    {"Duplicates",
     kSearcherFAT,
     true,
     {{5, kRootId, "docs", true},
      {5, kRootId, "docs", true},  // same folder again
      {10, 5, "a.txt", false, 3, false, 0},
      {10, 5, "a.txt", false, 3, false, 1},  // another partition: kept
      {10, 5, "a.txt", false, 3, false, 0},  // same partition: refused
      {11, 5, "b.txt", false, 3, false, 0},
      {11, 5, "b.txt", false, 0, false, 1},   // kept: another partition
      {11, 5, "b.txt", false, 0, false, 0}},  // duplicate of size 0: refused
     "dev(FAT/FAT32){docs{a.txt,a.txt,b.txt,b.txt}}",
     {"docs", "a.txt", "b.txt"}},
    {"CycleOfParentIdsEnds",
     kSearcherNTFS,
     true,
     {{10, 11, "A", true}, {11, 10, "B", true}, {20, 10, "f"}, {30, 30, "self"}},
     "dev(NTFS){Other lost files{B{A{f}}}}",
     {"self"}},
    {"DotNamesKeptAndFilter",
     kSearcherFAT,
     true,
     {{8, kRootId, ".bashrc"},
      {9, kRootId, ".config", true},
      {10, kRootId, "config", true},
      {30, 9, "settings.ini"},
      {31, 10, "settings.ini"},
      {32, 9, "skip.bad"}},
     "dev(FAT/FAT32){.bashrc,.config{settings.ini},config{settings.ini}}",
     {"skip.bad"}},
    {"DotNamesKeptOnAMacVolumeBookkeepingLeftOut",
     kSearcherHFSPlus,
     true,
     {{8, kRootId, ".DS_Store"},
      {9, kRootId, ". cfg", true},
      {30, 9, "x"},
      {31, 9, ".DS_Store"},
      {10, kRootId, ".ssh", true},
      {32, 10, "id_rsa"},
      {33, kRootId, ".zshrc"},
      {11, kRootId, ".fseventsd", true},
      {34, 11, "00000000171494cb"},
      {12, kRootId, ".Spotlight-V100", true},
      {13, 12, "Store-V2", true},
      {35, 13, "store.db"},
      {14, kRootId, "Project", true},
      {15, 14, ".git", true},
      {36, 15, "HEAD"},
      {16, 14, ".fseventsd", true},
      {37, 16, "kept"}},
     "dev(HFS+){. cfg{x},.ssh{id_rsa},.zshrc,Project{.fseventsd{kept},.git{HEAD}}}",
     {".DS_Store", ".DS_Store", ".fseventsd", "00000000171494cb", ".Spotlight-V100", "Store-V2", "store.db"}},
    {"PresentFilesKeptOutWhileSwitchIsOff",
     kSearcherFAT,
     false,
     {{10, 5, "present.txt"},
      {11, 5, "deleted.txt", false, 1, true},
      {12, 6, "in-deleted-folder.txt"},
      {5, kRootId, "docs", true},
      {6, kRootId, "old", true, 0, true},
      {7, 6, "older", true},
      {13, 7, "deep.txt"},
      {14, 99, "lost-present.txt"}},
     "dev(FAT/FAT32){docs{deleted.txt*},old*{in-deleted-folder.txt*,older*{deep.txt*}}}",
     {}},
    {"TrashFolders",
     kSearcherHFSPlus,
     true,
     {{18, kRootId, "HFS+ Private Data", true},
      {40, kRootId, ".Trashes", true},
      {41, 40, "501", true},
      {42, 41, "doc.txt"},
      {50, kRootId, "Users", true},
      {51, 50, "alice", true},
      {52, 51, ".Trash", true},  // the home trash, known when it arrives
      {53, 52, "old.txt"},
      {61, 60, ".Trash", true},  // another user's trash stays an ordinary folder
      {62, 61, "keep.txt"},
      {60, kRootId, "Projects", true}},
     "dev(HFS+){.Trashes*{501*{doc.txt*}},Projects{.Trash{keep.txt}},Users{alice{.Trash*{old.txt*}}}}",
     {"HFS+ Private Data"}},
    {"HomeTrashArrivingBeforeItsFolders",
     kSearcherHFSPlus,
     true,
     {{18, kRootId, "HFS+ Private Data", true},
      {53, 52, "old.txt"},
      {52, 51, ".Trash", true},
      {51, 50, "alice", true},
      {50, kRootId, "Users", true}},
     "dev(HFS+){Users{alice{.Trash*{old.txt*}}}}",
     {"HFS+ Private Data"}},
    {"HFSPrivateDataFolderStaysOut",
     kSearcherHFSPlus,
     true,
     {{19, 18, "dir_19", true},
      {29, 19, "link-target"},
      {18, kRootId, "HFS+ Private Data", true},
      {20, 18, "dir_20", true},
      {30, kRootId, "a", false, 5, false, 0xFFFF, 100},
      {30, kRootId, "a", false, 5, false, 0xFFFF, 100},  // same name, creation time and size
      {31, kRootId, "b", false, 5, false, 0xFFFF, 100},
      {31, kRootId, "b", false, 6, false, 0xFFFF, 100}},  // another size: kept
     "dev(HFS+){Other lost files{link-target},a,b,b}",
     {"HFS+ Private Data", "dir_20", "a"}},
    {"TrashPathOverACycleEnds",
     kSearcherFAT,
     true,
     {{70, 71, "Users", true}, {71, 70, "alice", true}, {72, 71, ".Trash", true}, {73, 72, "f"}},
     "dev(FAT/FAT32){Other lost files{Users{alice{.Trash{f}}}}}",
     {}},
    {"APFSShowsFoldersWithoutFiles",
     kSearcherAPFS,
     true,
     {{5, kRootId, "empty", true}, {6, 5, "inner", true}, {7, 99, "lost-empty", true}},
     "dev(APFS){empty{inner}}",
     {}},
};

INSTANTIATE_TEST_SUITE_P(Tree, TreeCases, ::testing::ValuesIn(kTreeCases),
                         [](const auto& info) { return std::string(info.param.title); });

TEST(TreeBuilder, InitAndRoots)
{
    SwitchFilter filter;
    RecordingSink sink;
    CDirectoryTreeBuilder builder(false);
    auto* early = new TestFileNode(10, kRootId, "early");
    EXPECT_FALSE(builder.AddNode(early, kSearcherFAT)) << "no filter yet";
    early->Release();
    EXPECT_FALSE(builder.Init("dev", nullptr, &filter));
    EXPECT_FALSE(builder.Init("dev", &sink, nullptr));
    ASSERT_TRUE(builder.Init("", &sink, &filter));

    EXPECT_TRUE(builder.AddRootNode(kSearcherExFat, 2));
    IFileNode* root = builder.GetRoot(kSearcherExFat);
    EXPECT_TRUE(builder.AddRootNode(kSearcherExFat, 7));  // the second call only moves the root id
    EXPECT_EQ(builder.GetRoot(kSearcherExFat), root);
    EXPECT_STREQ(root->GetName(), "Disk(ExFat)");
    EXPECT_STREQ(root->GetDeviceName(), "Disk");

    auto* file = new TestFileNode(10, 7, "under-new-root-id");
    ASSERT_TRUE(builder.AddNode(file, kSearcherExFat));
    auto* other = new TestFileNode(11, 2, "under-old-root-id", false, 1);
    ASSERT_TRUE(builder.AddNode(other, kSearcherExFat));
    auto* noTree = new TestFileNode(12, 2, "no-tree");
    EXPECT_FALSE(builder.AddNode(noTree, kSearcherNTFS));
    noTree->Release();
    builder.FlashBuild(kSearcherNTFS);  // no such tree: nothing happens
    builder.FlashBuild(kSearcherExFat);
    EXPECT_EQ(RenderTree(root), "Disk(ExFat){Other lost files{under-old-root-id},under-new-root-id}");
    ASSERT_EQ(sink.roots.size(), 1u);
    EXPECT_EQ(sink.roots[0], root);
    // The lost-files batch is flagged, and the lost-files folder leads it.
    ASSERT_FALSE(sink.batches.empty());
    EXPECT_EQ(sink.lastBatchFlags.back(), 1u);
    EXPECT_STREQ(sink.batches.back().front()->GetName(), "Other lost files");
    EXPECT_TRUE(sink.errors.empty()) << sink.errors.front();
}

// Linking while the scan goes on: batches of more than 1023 nodes start a pass. Files that arrive
// after their folder was handed over join it under the sink's guard, so the application never sees a
// handed-over node change outside it; with a sink that offers no guard the links are made anyway.
TEST(TreeBuilder, LinksDuringTheScanUnderTheGuard)
{
    TreeFixture f;
    f.Add({5, kRootId, "docs", true});
    for (uint64_t i = 0; i < 1100; ++i) f.Add({100 + i, 5, "a.txt"});
    ASSERT_FALSE(f.sink.batches.empty()) << "a pass ran before FlashBuild";
    const size_t before = f.sink.handed.size();
    EXPECT_GT(before, 1000u);
    for (uint64_t i = 0; i < 1100; ++i) f.Add({5000 + i, 5, "b.txt"});
    f.Add({6, 99, "late", true});
    f.Add({7000, 6, "in-late.txt"});
    f.Add({99, kRootId, "parent-of-late", true});  // a waiting chain becomes linkable
    for (uint64_t i = 0; i < 1100; ++i) f.Add({8000 + i, 5, "c.txt"});
    EXPECT_GT(f.sink.guardedUpdates, 1);
    EXPECT_EQ(f.builder->GetHandedOverCount(kSearcherFAT), f.sink.handed.size());
    f.builder->FlashBuild(kSearcherFAT);
    f.ExpectConsistent();
    EXPECT_EQ(f.sink.handed.size(), 3300u + 4u);
    EXPECT_EQ(f.builder->GetAddedCount(kSearcherFAT), 3300u + 4u);

    SwitchFilter filter;
    RecordingSink plain;
    CDirectoryTreeBuilder builder(false);
    ASSERT_TRUE(builder.Init("dev", &plain, &filter));
    builder.AddRootNode(kSearcherFAT, kRootId);
    ASSERT_TRUE(builder.AddNode(MakeNode({5, kRootId, "docs", true}), kSearcherFAT));
    for (uint64_t i = 0; i < 1030; ++i)
        ASSERT_TRUE(builder.AddNode(MakeNode({100 + i, 5, "x"}), kSearcherFAT));
    ASSERT_TRUE(builder.AddNode(MakeNode({9, 5, "late.txt"}), kSearcherFAT));
    builder.FlashBuild(kSearcherFAT);
    std::vector<std::string> errors;
    EXPECT_EQ(WalkTree(builder.GetRoot(kSearcherFAT), errors).size(), 1032u);
    EXPECT_TRUE(errors.empty());
}

// A scan that tells the builder its record count up front gets the tree it gets without: files in
// folders that come before and after them, chains that wait, orphans, copies found twice. A count
// far beyond what any disk holds is only a hint too.
TEST(TreeBuilder, ExpectedNodeCountChangesNothingButTheTables)
{
    std::vector<NodeSpec> specs;
    for (uint64_t folder = 0; folder < 300; ++folder)
        specs.push_back({1000 + folder, folder < 10 ? kRootId : 1000 + folder / 3, "dir", true});
    for (uint64_t file = 0; file < 6000; ++file) {
        const uint64_t parent = file % 7 == 0 ? 90000 + file % 50 : 1000 + file % 300;
        specs.push_back({100000 + file, parent, file % 2 ? "a.txt" : "b.jpg", false, 1 + file % 3});
    }
    for (uint64_t file = 0; file < 6000; file += 11)
        specs.push_back({100000 + file, 1000 + file % 300, "b.jpg"});
    std::mt19937_64 random(5);
    std::shuffle(specs.begin(), specs.end(), random);

    std::string expected;
    size_t expectedHanded = 0;
    for (uint64_t hint : {uint64_t{0}, uint64_t{6300}, uint64_t{100}, uint64_t{40000}, UINT64_MAX}) {
        TreeFixture f;
        if (hint) f.builder->ExpectNodes(kSearcherFAT, hint);
        f.builder->ExpectNodes(kSearcherNTFS, hint);  // no tree of that type: nothing
        for (const NodeSpec& spec : specs) f.Add(spec);
        f.builder->FlashBuild(kSearcherFAT);
        f.ExpectConsistent();
        const std::string tree = RenderTree(f.Root());
        if (hint == 0) {
            expected = tree;
            expectedHanded = f.sink.handed.size();
            EXPECT_GT(expectedHanded, 6000u);
            EXPECT_NE(tree.find("Other lost files{"), std::string::npos);
            continue;
        }
        EXPECT_EQ(tree, expected) << "count " << hint;
        EXPECT_EQ(f.sink.handed.size(), expectedHanded) << "count " << hint;
    }
}

// A copy found twice: the newer node keeps its place; the older one is refused. When the kept node
// has the later modification time and the application does not hold it yet, it takes the other copy's
// runs and size; once handed over it is never changed.
TEST(TreeBuilder, DuplicateTakesOverDataOnlyBeforeHandOver)
{
    auto withRuns = [](NodeSpec spec, FILETIME modified, int64_t start) {
        TestFileNode* node = MakeNode(spec);
        node->modifyTime = modified;
        IDataRunList* runs = CreateDataRunList();
        const DataRun run{start, 1};
        runs->AddRun(&run);
        node->SetDataRunList(runs);
        return node;
    };
    TreeFixture f(kSearcherHFSPlus);
    f.Add({18, kRootId, "HFS+ Private Data", true});
    TestFileNode* kept = withRuns({30, kRootId, "a", false, 5, false, 0xFFFF, 100}, 200, 1);
    ASSERT_TRUE(f.Add(kept));
    TestFileNode* older = withRuns({30, kRootId, "a", false, 5, false, 0xFFFF, 100}, 100, 9);
    auto firstStart = [](TestFileNode* node) {
        IDataRunList* runs = node->GetDataRunList();
        const DataRun* run = runs ? runs->GetFirstRun() : nullptr;
        return run ? run->start : -100;
    };
    EXPECT_FALSE(f.builder->AddNode(older, kSearcherHFSPlus));
    EXPECT_EQ(firstStart(kept), 9);  // the older copy's runs
    EXPECT_EQ(older->GetDataRunList(), nullptr);
    older->Release();

    // Enough nodes for a linking pass: the kept copy reaches the application.
    for (uint64_t i = 0; i < 1100; ++i) f.Add({100 + i, kRootId, "filler"});
    ASSERT_TRUE(f.sink.handed.count(kept));
    TestFileNode* late = withRuns({30, kRootId, "a", false, 5, false, 0xFFFF, 100}, 50, 3);
    EXPECT_FALSE(f.builder->AddNode(late, kSearcherHFSPlus));
    EXPECT_EQ(firstStart(kept), 9);
    EXPECT_NE(late->GetDataRunList(), nullptr);
    late->Release();
    f.builder->FlashBuild(kSearcherHFSPlus);
    f.ExpectConsistent();
}

// Records CopyFrom calls; the FAT properties take the other folder's name that way.
class CopyRecorder : public IFileProperties {
public:
    uint16_t GetPropertyType() override { return 0; }
    void SetName(const char*) override {}
    const char* GetName() override { return nullptr; }
    uint64_t GetSize() override { return 0; }
    uint16_t GetAttributes() override { return kFileAttributeDirectory; }
    std::string GetExtension() override { return {}; }
    FILETIME GetCreateTime() override { return 0; }
    FILETIME GetModifyTime() override { return 0; }
    FILETIME GetAccessTime() override { return 0; }
    uint8_t GetFlags() override { return 0; }
    void SetFlags(uint8_t) override {}
    IDataRunList* GetDataRunList() override { return nullptr; }
    IFileProperties* Clone() override { return nullptr; }
    IFileProperties* CopyFrom(IFileProperties* other) override
    {
        copiedFrom.push_back(other);
        return this;
    }
    std::vector<IFileProperties*> copiedFrom;
};

// Two FAT folders with one id and parent but different names: those already indexed take the
// properties of a newer one, but not once the application holds them; all stay in the tree.
TEST(TreeBuilder, FatFolderTakesNewerPropertiesOnlyBeforeHandOver)
{
    TreeFixture f(kSearcherFAT);
    CopyRecorder first, newer, older, late;
    TestFileNode* kept = MakeNode({5, kRootId, "DOCS", true, 0, false, 0xFFFF, 100});
    kept->properties = &first;
    ASSERT_TRUE(f.Add(kept));
    TestFileNode* olderNode = MakeNode({5, kRootId, "OLD", true, 0, false, 0xFFFF, 50});
    olderNode->properties = &older;
    ASSERT_TRUE(f.Add(olderNode));
    EXPECT_TRUE(first.copiedFrom.empty()) << "an older folder changes nothing";
    TestFileNode* newerNode = MakeNode({5, kRootId, "Documents", true, 0, false, 0xFFFF, 200});
    newerNode->properties = &newer;
    ASSERT_TRUE(f.Add(newerNode));
    EXPECT_EQ(first.copiedFrom, std::vector<IFileProperties*>{&newer});
    EXPECT_EQ(older.copiedFrom, std::vector<IFileProperties*>{&newer});

    f.Add({10, 5, "a.txt"});
    for (uint64_t i = 0; i < 1100; ++i) f.Add({100 + i, 5, "filler"});
    ASSERT_TRUE(f.sink.handed.count(kept));
    TestFileNode* lateNode = MakeNode({5, kRootId, "Later", true, 0, false, 0xFFFF, 300});
    lateNode->properties = &late;
    ASSERT_TRUE(f.Add(lateNode));
    EXPECT_EQ(first.copiedFrom.size(), 1u) << "a handed-over folder is never changed";
    EXPECT_EQ(older.copiedFrom.size(), 2u);
    f.builder->FlashBuild(kSearcherFAT);
    f.ExpectConsistent();
}

// A node that counts how often its name, its parent id and its kind are read, by all nodes of a test
// together.
class ReadCountingNode : public TestFileNode {
public:
    ReadCountingNode(const NodeSpec& spec, uint64_t& reads)
        : TestFileNode(spec.id, spec.parent, spec.name, spec.folder, spec.size), m_reads(reads)
    {
        SetPartitionIndex(spec.partition);
        createTime = spec.created;
    }
    const char* GetName() override
    {
        m_reads += 1;
        return TestFileNode::GetName();
    }
    uint64_t GetParentId() override
    {
        m_reads += 1;
        return TestFileNode::GetParentId();
    }
    uint32_t IsDirectory() override
    {
        m_reads += 1;
        return TestFileNode::IsDirectory();
    }

private:
    uint64_t& m_reads;
};

struct SameIdCase {
    const char* title;
    uint32_t type;
    NodeSpec (*make)(uint64_t i, std::string& name);  // the i-th node; all share one id
};

void PrintTo(const SameIdCase& c, std::ostream* os)
{
    *os << c.title;
}

class SameIdCases : public ::testing::TestWithParam<SameIdCase> {};

// A damaged or hostile disk gives one id to very many nodes that are no copies of one another (other
// names, parents, partitions, sizes). Each new node is compared with the few nodes it may copy, not
// with all of its id, and a child of that id finds its parent among them at once: the names, parent
// ids and kinds read per node stay a small number, where walking every node of the id reads them
// thousands of times. Copies of any of them, early or late, are still
// refused.
TEST_P(SameIdCases, EachNodeIsComparedWithFewOfItsId)
{
    constexpr uint64_t kNodes = 3000;
    const SameIdCase& c = GetParam();
    TreeFixture f(c.type);
    if (c.type == kSearcherHFSPlus) f.Add({18, kRootId, "HFS+ Private Data", true});
    uint64_t reads = 0;
    std::string name;
    for (uint64_t i = 0; i < kNodes; ++i)
        ASSERT_TRUE(f.Add(new ReadCountingNode(c.make(i, name), reads))) << i;
    EXPECT_LT(reads, 40 * kNodes) << "reads per node: " << reads / kNodes;
    for (uint64_t i : {uint64_t{0}, uint64_t{1}, uint64_t{7}, kNodes / 2, kNodes - 1})
        EXPECT_FALSE(f.Add(new ReadCountingNode(c.make(i, name), reads))) << "a copy of node " << i;
    f.builder->FlashBuild(c.type);
    f.ExpectConsistent();
}

INSTANTIATE_TEST_SUITE_P(
    Tree, SameIdCases,
    ::testing::Values(SameIdCase{"NtfsFilesOfOtherNames", kSearcherNTFS,
                                 [](uint64_t i, std::string& name) {
                                     name = "record" + std::to_string(i) + ".bin";
                                     return NodeSpec{30, kRootId, name.c_str()};
                                 }},
                      SameIdCase{"NtfsFilesUnderOtherParents", kSearcherNTFS,
                                 [](uint64_t i, std::string&) {
                                     return NodeSpec{30, 1000 + i, "same.txt"};
                                 }},
                      SameIdCase{"NtfsFilesOfOtherPartitions", kSearcherNTFS,
                                 [](uint64_t i, std::string&) {
                                     return NodeSpec{
                                         30, kRootId, "same.txt", false, 1, false, static_cast<uint16_t>(i)};
                                 }},
                      SameIdCase{"ExFatFoldersOfOtherNames", kSearcherExFat,
                                 [](uint64_t i, std::string& name) {
                                     name = "DIR" + std::to_string(i);
                                     return NodeSpec{30, kRootId, name.c_str(), true};
                                 }},
                      SameIdCase{"HfsFilesOfOtherSizes", kSearcherHFSPlus,
                                 [](uint64_t i, std::string&) {
                                     return NodeSpec{30, kRootId, "same", false, 1 + i, false, 0, 5};
                                 }},
                      // Empty folders (never linked) wait under many folders of their parent id, and climb
                      // again whenever one more of these comes.
                      SameIdCase{"FoldersUnderManyFoldersOfTheirParentId", kSearcherNTFS,
                                 [](uint64_t i, std::string& name) {
                                     name = "D" + std::to_string(i / 2);
                                     if (i % 2 == 0) return NodeSpec{30, kRootId, name.c_str(), true};
                                     return NodeSpec{100000 + i, 30, name.c_str(), true};
                                 }},
                      SameIdCase{"FatFoldersUnderOtherParents", kSearcherFAT,
                                 [](uint64_t i, std::string&) {
                                     return NodeSpec{30, 1000 + i, "SAME", true};
                                 }}),
    [](const ::testing::TestParamInfo<SameIdCase>& info) { return std::string(info.param.title); });

// Among many FAT folders of one id, a newer folder of another name gives its properties to those
// under the same parent only, as with a few.
TEST(TreeBuilder, FatFolderAmongManyOfItsIdChangesOnlyThoseOfItsParent)
{
    TreeFixture f(kSearcherFAT);
    std::vector<CopyRecorder> recorders(40);
    for (uint64_t i = 0; i < recorders.size(); ++i) {
        TestFileNode* node =
            MakeNode({5, 1000 + i % 20, i < 20 ? "DOCS" : "MISC", true, 0, false, 0xFFFF, 100});
        node->properties = &recorders[i];
        ASSERT_TRUE(f.Add(node));
    }
    std::vector<size_t> before;
    for (const CopyRecorder& recorder : recorders) before.push_back(recorder.copiedFrom.size());
    CopyRecorder newer;
    TestFileNode* newerNode = MakeNode({5, 1003, "Documents", true, 0, false, 0xFFFF, 200});
    newerNode->properties = &newer;
    ASSERT_TRUE(f.Add(newerNode));
    for (uint64_t i = 0; i < recorders.size(); ++i)
        EXPECT_EQ(recorders[i].copiedFrom.size() - before[i], i % 20 == 3 ? 1u : 0u) << i;
    EXPECT_FALSE(f.Add({5, 1003, "DOCS", true})) << "a copy of the first folder under that parent";
}

// Reading a saved scan back: duplicates are kept and nodes that never reached the sink are kept until
// the builder goes (a leak checker sees any that are never freed).
TEST(TreeBuilder, RestoringKeepsDuplicatesAndUnhandedNodes)
{
    TreeFixture f(kSearcherFAT, true);
    EXPECT_TRUE(f.Add({5, kRootId, "docs", true}));
    EXPECT_TRUE(f.Add({5, kRootId, "docs", true}));
    EXPECT_TRUE(f.Add({10, 5, "a.txt"}));
    EXPECT_TRUE(f.Add({11, kRootId, "empty", true}));
    f.builder->FlashBuild(kSearcherFAT);
    EXPECT_EQ(RenderTree(f.Root()), "dev(FAT/FAT32){docs{a.txt}}");
    // A second FlashBuild adds a lost-files folder only for what is new.
    f.builder->FlashBuild(kSearcherFAT);
    EXPECT_TRUE(f.Add({12, 77, "new-orphan"}));
    f.builder->FlashBuild(kSearcherFAT);
    EXPECT_EQ(RenderTree(f.Root()), "dev(FAT/FAT32){Other lost files{new-orphan},docs{a.txt}}");
    f.ExpectConsistent();
}

// A scan's tree keeps what it handed over once its indexes are gone: nodes that come after FlashBuild
// still find the root, a second FlashBuild hands over only what is new, and every node is freed once
// with the builder (a leak checker sees any that are freed twice or never).
TEST(TreeBuilder, ScanTreeTakesNodesAfterItWasBuilt)
{
    TreeFixture f(kSearcherFAT);
    EXPECT_TRUE(f.Add({5, kRootId, "docs", true}));
    EXPECT_TRUE(f.Add({10, 5, "a.txt"}));
    EXPECT_TRUE(f.Add({11, 77, "orphan"}));
    EXPECT_TRUE(f.Add({12, kRootId, "left-out", true}));  // a folder without files never shows
    f.builder->FlashBuild(kSearcherFAT);
    EXPECT_EQ(RenderTree(f.Root()), "dev(FAT/FAT32){Other lost files{orphan},docs{a.txt}}");
    EXPECT_TRUE(f.Add({20, kRootId, "late.txt"}));
    EXPECT_TRUE(f.Add({21, 5, "late-in-docs.txt"}));
    f.builder->FlashBuild(kSearcherFAT);
    EXPECT_EQ(
        RenderTree(f.Root()),
        "dev(FAT/FAT32){Other lost files{late-in-docs.txt},Other lost files{orphan},docs{a.txt},late.txt}");
    f.ExpectConsistent();
}

// A chain of 100 000 folders with one file at the bottom is linked, handed over and released on a
// thread with the scan worker's 2 MiB stack.
TEST(TreeBuilder, DeepChainOnASmallStack)
{
    struct Run {
        size_t handed = 0;
        std::vector<std::string> errors;
    } run;
    auto body = [](void* arg) -> void* {
        auto* result = static_cast<Run*>(arg);
        constexpr uint64_t kDepth = 100'000;
        TreeFixture f(kSearcherNTFS);
        for (uint64_t i = 0; i < kDepth; ++i) f.Add({100 + i, i == 0 ? kRootId : 99 + i, "d", true});
        f.Add({50, 99 + kDepth, "bottom.txt"});
        f.builder->FlashBuild(kSearcherNTFS);
        result->handed = f.sink.handed.size();
        WalkTree(f.Root(), result->errors);
        f.Root()->GetFirstChild()->SetCheckState(kCheckStateChecked);
        return nullptr;
    };
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 2 << 20);
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &attr, body, &run), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    EXPECT_EQ(run.handed, 100'001u);
    EXPECT_TRUE(run.errors.empty());
}

}  // namespace
