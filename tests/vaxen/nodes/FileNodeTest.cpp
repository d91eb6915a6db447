// The node model: flag word, check and show propagation, linking, names and tree roots.

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdint>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "nodes/CDataRunList.h"
#include "nodes/CFilesystemNode.h"
#include "support/TestFileNode.h"

using kvtest::TestFileNode;

namespace {

TestFileNode* Folder(uint64_t id)
{
    return new TestFileNode(id, 0, "dir", true);
}
TestFileNode* File(uint64_t id)
{
    return new TestFileNode(id, 0, "file.txt", false, 10);
}

// Checks the invariants of every folder below root: shown-children and checked sums agree with the
// children, and the folder's state follows its sum.
void ExpectConsistent(CFileNode* root)
{
    std::vector<CFileNode*> todo{root};
    while (!todo.empty()) {
        CFileNode* node = todo.back();
        todo.pop_back();
        if (!node->GetFirstChildNode()) continue;
        uint32_t sum = 0;
        for (CFileNode* c = node->GetFirstChildNode(); c; c = c->GetNextSiblingNode()) {
            EXPECT_EQ(c->GetParentNode(), node);
            if (c->IsShow()) sum += static_cast<uint32_t>(c->GetCheckState());
            todo.push_back(c);
        }
        if (node->IsShow() == 0) continue;
        EXPECT_EQ(node->GetCheckedSum(), sum) << "node " << node->GetId();
        const int32_t want = sum == 0 ? 0 : (sum == 2 * node->GetShownChildren() ? 2 : 1);
        EXPECT_EQ(node->GetCheckState(), want) << "node " << node->GetId();
    }
}

}  // namespace

TEST(FileNode, FreshNodeAndFlagWord)
{
    TestFileNode node(CFileNode::kNoId, CFileNode::kNoId, "a");
    EXPECT_EQ(node.GetId(), ~uint64_t{0});
    EXPECT_EQ(node.GetParentId(), ~uint64_t{0});
    EXPECT_EQ(node.IsShow(), 1);
    EXPECT_EQ(node.GetCheckState(), 0);
    EXPECT_EQ(node.GetPartitionIndex(), 0xFFFF);
    EXPECT_EQ(node.GetSearcherType(), kSearcherNone);
    EXPECT_EQ(node.GetDeviceName(), nullptr);
    EXPECT_EQ(node.CreateFileReader(nullptr), nullptr);
    EXPECT_EQ(node.GetNodeFlags(), static_cast<uint64_t>(-240));
    EXPECT_EQ(node.GetPosition(), -1);

    node.SetPosition(5);
    EXPECT_EQ(node.GetCheckState(), 0);
    EXPECT_EQ(node.IsShow(), 1);
    EXPECT_EQ(node.GetPartitionIndex(), 0xFFFF);
    EXPECT_EQ(node.GetNodeFlags() >> 24, 5u);
    node.SetPartitionIndex(3);
    node.SetPosition(int64_t{1} << 38);
    EXPECT_EQ(node.GetPartitionIndex(), 3);
    EXPECT_EQ(node.GetPosition(), int64_t{1} << 38);
    EXPECT_EQ(node.IsShow(), 1);
}

// G -> F -> {a, b}: each step checks or unchecks one node and gives the states of a, b, F, G after it.
TEST(FileNode, CheckStatePropagatesUpAndDown)
{
    TestFileNode* g = Folder(1);
    TestFileNode* f = Folder(2);
    TestFileNode* a = File(3);
    TestFileNode* b = File(4);
    ASSERT_TRUE(f->AddChild(a));
    ASSERT_TRUE(f->AddChild(b));
    ASSERT_TRUE(g->AddChild(f));
    std::unique_ptr<CFileNode> owners[] = {std::unique_ptr<CFileNode>(g), std::unique_ptr<CFileNode>(f),
                                           std::unique_ptr<CFileNode>(a), std::unique_ptr<CFileNode>(b)};

    struct Step {
        CFileNode* node;
        uint32_t state;
        int32_t a, b, f, g;
    };
    const Step steps[] = {
        {a, 2, 2, 0, 1, 1},                      // one of two children checked: folder and its parent partly
        {b, 2, 2, 2, 2, 2},                      // both: checked all the way up
        {a, 0, 0, 2, 1, 1}, {b, 0, 0, 0, 0, 0},  // both unchecked
        {g, 2, 2, 2, 2, 2},                      // pushed down to every descendant
        {f, 0, 0, 0, 0, 0}, {f, 1, 0, 0, 0, 0},  // a folder's partly checked is worked out, not set
        {g, 0, 0, 0, 0, 0}, {a, 3, 0, 0, 0, 0},  // states of 3 or more are ignored
    };
    for (const Step& s : steps) {
        s.node->SetCheckState(s.state);
        EXPECT_EQ(a->GetCheckState(), s.a);
        EXPECT_EQ(b->GetCheckState(), s.b);
        EXPECT_EQ(f->GetCheckState(), s.f);
        EXPECT_EQ(g->GetCheckState(), s.g);
    }

    // A hidden node ignores the call, and pushing down skips it with its subtree.
    b->SetShow(0);
    b->SetCheckState(2);
    EXPECT_EQ(b->GetCheckState(), 0);
    g->SetCheckState(2);
    EXPECT_EQ(a->GetCheckState(), 2);
    EXPECT_EQ(b->GetCheckState(), 0);
    EXPECT_EQ(f->GetCheckState(), 2);  // one shown child, checked
}

TEST(FileNode, HidingTheLastShownChildHidesItsFolders)
{
    auto* root = Folder(1);
    auto* mid = Folder(2);
    auto* other = File(3);
    auto* leaf = File(4);
    ASSERT_TRUE(mid->AddChild(leaf));
    ASSERT_TRUE(root->AddChild(mid));
    ASSERT_TRUE(root->AddChild(other));
    std::unique_ptr<CFileNode> owners[] = {std::unique_ptr<CFileNode>(root), std::unique_ptr<CFileNode>(mid),
                                           std::unique_ptr<CFileNode>(other),
                                           std::unique_ptr<CFileNode>(leaf)};

    leaf->SetShow(0);
    EXPECT_EQ(mid->IsShow(), 0);
    EXPECT_EQ(mid->GetShownChildren(), 0u);
    EXPECT_EQ(root->GetShownChildren(), 1u);
    EXPECT_EQ(root->IsShow(), 1);
    other->SetShow(0);
    EXPECT_EQ(root->IsShow(), 0);

    leaf->SetShow(1);  // showing again restores the chain
    EXPECT_EQ(mid->IsShow(), 1);
    EXPECT_EQ(root->GetShownChildren(), 1u);
    EXPECT_EQ(root->IsShow(), 1);
    leaf->SetShow(1);  // no change, no count
    EXPECT_EQ(mid->GetShownChildren(), 1u);
}

TEST(FileNode, AddChildKeepsOneChainPerNode)
{
    std::vector<std::unique_ptr<CFileNode>> owners;
    auto make = [&](uint64_t id, bool folder) {
        owners.emplace_back(folder ? Folder(id) : File(id));
        return owners.back().get();
    };
    CFileNode* top = make(1, true);
    CFileNode* mid = make(2, true);
    CFileNode* a = make(3, false);
    CFileNode* b = make(4, false);
    CFileNode* c = make(5, false);
    ASSERT_TRUE(mid->AddChild(a));
    ASSERT_TRUE(mid->AddChild(b));
    ASSERT_TRUE(mid->AddChild(c));
    ASSERT_TRUE(top->AddChild(mid));
    // Children are prepended: the chain lists c, b, a.
    EXPECT_EQ(mid->GetFirstChild(), c);
    EXPECT_EQ(c->GetNextSibling(), b);
    EXPECT_EQ(b->GetNextSibling(), a);
    EXPECT_EQ(a->GetNextSibling(), nullptr);
    EXPECT_EQ(mid->GetShownChildren(), 3u);

    EXPECT_FALSE(mid->AddChild(nullptr));
    EXPECT_FALSE(mid->AddChild(mid));  // itself
    EXPECT_FALSE(mid->AddChild(top));  // its ancestor
    EXPECT_FALSE(a->AddChild(top));
    EXPECT_FALSE(top->AddChild(a));  // already in mid's chain
    CFileNode* other = make(6, true);
    EXPECT_FALSE(other->AddChild(b));  // would cut b out of mid's chain
    EXPECT_EQ(mid->GetFirstChild(), c);
    EXPECT_EQ(c->GetNextSibling(), b);
    EXPECT_EQ(b->GetNextSibling(), a);
    EXPECT_EQ(b->GetParent(), mid);
    EXPECT_EQ(top->GetFirstChild(), mid);
    EXPECT_EQ(top->GetParent(), nullptr);
    EXPECT_EQ(mid->GetShownChildren(), 3u);

    EXPECT_TRUE(a->IsDescendantOf(top));
    EXPECT_FALSE(top->IsDescendantOf(a));
    EXPECT_TRUE(mid->RemoveChild(b));
    EXPECT_EQ(c->GetNextSibling(), a);
    EXPECT_EQ(mid->GetShownChildren(), 2u);
    EXPECT_TRUE(other->AddChild(b));  // free again

    // A sibling goes right after the node; a linked node or an ancestor is refused.
    CFileNode* s = make(7, false);
    EXPECT_TRUE(c->AddSibling(s));
    EXPECT_EQ(c->GetNextSibling(), s);
    EXPECT_EQ(s->GetNextSibling(), a);
    EXPECT_FALSE(c->AddSibling(top));
    EXPECT_FALSE(c->AddSibling(a));
}

// Random trees with some hidden files; random checks keep every folder's sums and state right.
TEST(FileNode, RandomCheckSequencesKeepFolderSums)
{
    std::mt19937 rng(7);
    for (int round = 0; round < 20; ++round) {
        std::vector<std::unique_ptr<TestFileNode>> nodes;
        nodes.emplace_back(Folder(0));
        std::vector<TestFileNode*> folders{nodes[0].get()};
        std::vector<std::pair<TestFileNode*, TestFileNode*>> links;  // parent, child
        for (uint64_t id = 1; id < 60; ++id) {
            const bool folder = rng() % 3 == 0;
            nodes.emplace_back(folder ? Folder(id) : File(id));
            links.emplace_back(folders[rng() % folders.size()], nodes.back().get());
            if (folder) folders.push_back(nodes.back().get());
        }
        // Link bottom-up, as the tree builder does.
        for (auto it = links.rbegin(); it != links.rend(); ++it) ASSERT_TRUE(it->first->AddChild(it->second));
        for (auto& n : nodes)
            if (!n->IsDirectory() && rng() % 5 == 0) n->SetShow(0);
        // Folders get only 0 or 2 (pushed down); leaves any state.
        for (int op = 0; op < 200; ++op) {
            TestFileNode* n = nodes[rng() % nodes.size()].get();
            const bool leaf = n->GetFirstChild() == nullptr;
            const uint32_t state = leaf ? rng() % 3 : (rng() % 2) * 2;
            n->SetCheckState(state);
        }
        ExpectConsistent(nodes[0].get());
    }
}

namespace {

struct DeepChainResult {
    bool ok = false;
    int32_t rootAfterCheck = -1;
    int32_t leafAfterCheck = -1;
    int32_t rootAfterUncheck = -1;
    int32_t rootShowAfterHide = -1;
};

void* RunDeepChain(void* arg)
{
    auto* result = static_cast<DeepChainResult*>(arg);
    constexpr int kDepth = 100000;
    std::vector<TestFileNode*> chain(kDepth);
    for (int i = kDepth - 1; i >= 0; --i) {
        chain[i] = i == kDepth - 1 ? File(i) : Folder(i);
        if (i + 1 < kDepth && !chain[i]->AddChild(chain[i + 1])) return nullptr;
    }
    chain[0]->SetCheckState(2);
    result->rootAfterCheck = chain[0]->GetCheckState();
    result->leafAfterCheck = chain[kDepth - 1]->GetCheckState();
    chain[kDepth - 1]->SetCheckState(0);
    result->rootAfterUncheck = chain[0]->GetCheckState();
    chain[kDepth - 1]->SetShow(0);
    result->rootShowAfterHide = chain[0]->IsShow();
    result->ok = !chain[kDepth - 1]->AddChild(chain[0]);  // the root is the leaf's ancestor
    for (TestFileNode* n : chain) n->Release();
    return nullptr;
}

}  // namespace

// A crafted tree 100 000 levels deep on the scan worker's 2 MiB stack.
TEST(FileNode, DeepChainOnASmallStack)
{
    DeepChainResult result;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 2 << 20);
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &attr, RunDeepChain, &result), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.rootAfterCheck, 2);
    EXPECT_EQ(result.leafAfterCheck, 2);
    EXPECT_EQ(result.rootAfterUncheck, 0);
    EXPECT_EQ(result.rootShowAfterHide, 0);
}

TEST(FileNode, TrimLeadingDotsAndSpaces)
{
    const std::pair<const char*, const char*> cases[] = {
        {". .hidden", "hidden"}, {"...", ""}, {"", ""}, {" . ", ""}, {"a.b", "a.b"}, {".. x .y", "x .y"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(TrimLeadingDotsAndSpaces(in), want) << '"' << in << '"';
}

TEST(FileNode, FilesystemNodeIsAFolderThatStaysUndeleted)
{
    CFilesystemNode root("disk(FAT/FAT32)", "disk", kSearcherFAT, 2);
    EXPECT_STREQ(root.GetName(), "disk(FAT/FAT32)");
    EXPECT_STREQ(root.GetDeviceName(), "disk");
    EXPECT_EQ(root.GetSearcherType(), kSearcherFAT);
    EXPECT_EQ(root.GetId(), 2u);
    EXPECT_EQ(root.GetSize(), 0u);
    EXPECT_EQ(root.GetCreateTime(), 0u);
    EXPECT_EQ(root.GetModifyTime(), 0u);
    EXPECT_EQ(root.GetAccessTime(), 0u);
    EXPECT_EQ(root.IsDirectory(), 1u);
    root.SetDeleted();
    EXPECT_EQ(root.IsDeleted(), 0u);

    root.SetPosition(9);
    IFileNode* copy = root.Clone();
    EXPECT_STREQ(copy->GetName(), "disk(FAT/FAT32)");
    EXPECT_STREQ(copy->GetDeviceName(), "disk");
    EXPECT_EQ(copy->GetSearcherType(), kSearcherFAT);
    EXPECT_EQ(copy->GetId(), 2u);
    EXPECT_EQ(static_cast<CFileNode*>(copy)->GetNodeFlags(), CFileNode::kInitialNodeFlags);
    copy->Release();

    // Any node's topmost ancestor answers as a root.
    CFilesystemNode* top = new CFilesystemNode(nullptr, nullptr, kSearcherNTFS, 5);
    TestFileNode* child = File(6);
    ASSERT_TRUE(top->AddChild(child));
    IFilesystemNode* seen = child->GetParent() ? static_cast<IFilesystemNode*>(child->GetParent()) : nullptr;
    ASSERT_NE(seen, nullptr);
    EXPECT_EQ(seen->GetSearcherType(), kSearcherNTFS);
    EXPECT_STREQ(seen->GetName(), "");
    child->Release();
    top->Release();
}

namespace {

std::vector<std::pair<int64_t, uint64_t>> RunsOf(IDataRunList* runs)
{
    std::vector<std::pair<int64_t, uint64_t>> out;
    if (!runs) return out;
    for (const DataRun* run = runs->GetFirstRun(); run; run = runs->GetNextRun())
        out.emplace_back(run->start, run->length);
    return out;
}

}  // namespace

// A node's runs read with EachRun, as readers under a tree's read lock read them, come without the
// list's cursor: a walk with the cursor half done goes on where it was.
TEST(FileNode, EachRunLeavesTheCursorAlone)
{
    using Runs = std::vector<std::pair<int64_t, uint64_t>>;
    const Runs cases[] = {{}, {{7, 3}}, {{7, 3}, {-1, 2}, {30, 5}}};
    for (const Runs& want : cases) {
        SCOPED_TRACE(want.size());
        auto node = std::make_unique<TestFileNode>(1, 0, "file.txt", false, 10);
        auto* list = new CDataRunList();
        for (auto [start, length] : want) {
            const DataRun run{start, length};
            list->AddRun(&run);
        }
        node->SetDataRunList(list);
        IDataRunList* held = node->GetDataRunList();  // inside the node for one run
        const DataRun* first = held->GetFirstRun();
        Runs seen;
        for (const DataRun run : EachRun(held)) seen.emplace_back(run.start, run.length);
        EXPECT_EQ(seen, want);
        EXPECT_EQ(held->GetRunCount(), want.size());
        EXPECT_EQ(first != nullptr, !want.empty());
        EXPECT_EQ(held->IsEnd(), want.empty());
        const DataRun* second = held->GetNextRun();
        ASSERT_EQ(second != nullptr, want.size() > 1);
        if (second) {
            EXPECT_EQ(std::make_pair(second->start, second->length), want[1]);
        }
    }
    EXPECT_EQ(EachRun(nullptr).begin(), EachRun(nullptr).end());
}

// A plain list of one run is kept inside the node (no list on the heap per file); every
// other list is held as given. Either way the node answers the same runs, hands a list
// of its own back from TakeDataRunList, and releases what it holds.
TEST(FileNode, KeepsASingleRunInsideTheNode)
{
    using Runs = std::vector<std::pair<int64_t, uint64_t>>;
    const Runs cases[] = {{}, {{7, 3}}, {{-1, 4}}, {{7, 3}, {20, 1}}, {{7, 3}, {-1, 2}, {30, 5}}};
    for (const Runs& want : cases) {
        SCOPED_TRACE(want.size());
        auto node = std::make_unique<TestFileNode>(1, 0, "file.txt", false, 10);
        auto* list = new CDataRunList();
        for (auto [start, length] : want) {
            const DataRun run{start, length};
            list->AddRun(&run);
        }
        node->SetDataRunList(list);
        IDataRunList* held = node->GetDataRunList();
        ASSERT_NE(held, nullptr);
        EXPECT_EQ(held == list, want.size() != 1);  // a single run no longer lives in the given list
        EXPECT_TRUE(held->IsEnd());
        EXPECT_EQ(RunsOf(held), want);
        EXPECT_EQ(held->GetListType(), kDataRunListPlain);
        EXPECT_EQ(held->IsResident(), 0u);
        IDataRunList* clone = held->Clone();
        EXPECT_TRUE(clone->IsEnd());
        EXPECT_EQ(RunsOf(clone), want);
        clone->Release();

        IDataRunList* taken = node->TakeDataRunList();
        EXPECT_EQ(node->GetDataRunList(), nullptr);
        ASSERT_NE(taken, nullptr);
        EXPECT_EQ(RunsOf(taken), want);
        // Handing it back, and replacing it, releases nothing twice (ASan checks).
        node->SetDataRunList(taken);
        EXPECT_EQ(RunsOf(node->GetDataRunList()), want);
        node->SetDataRunList(node->GetDataRunList());
        EXPECT_EQ(RunsOf(node->GetDataRunList()), want);
        node->SetDataRunList(CreateDataRunList());
        EXPECT_EQ(RunsOf(node->GetDataRunList()), Runs{});
        node->SetDataRunList(nullptr);
        EXPECT_EQ(node->GetDataRunList(), nullptr);
        auto* again = new CDataRunList();
        for (auto [start, length] : want) {
            const DataRun run{start, length};
            again->AddRun(&run);
        }
        node->SetDataRunList(again);  // released with the node
    }
}

namespace {

// A list of an NTFS kind as the NTFS code makes them: its runs, its type and, when resident, the
// offset of the value inside its record answered through GetResidentData.
class TypedRunList : public CDataRunList {
public:
    TypedRunList(uint32_t type, uint16_t residentOffset) : m_type(type), m_offset(residentOffset)
    {
        m_resident = type == kDataRunListNTFSResident ? 1 : 0;
    }
    IDataRunList* Clone() override
    {
        auto* copy = new TypedRunList(m_type, m_offset);
        CopyRunsTo(copy);
        return copy;
    }
    uint32_t GetListType() override { return m_type; }
    const uint8_t* GetResidentData() override
    {
        return reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(m_offset));
    }
    void Append(int64_t start, uint64_t length)
    {
        const DataRun run{start, length};
        m_runs.push_back(run);
    }

private:
    uint32_t m_type;
    uint16_t m_offset;
};

}  // namespace

// The NTFS kinds of one run are kept inside the node too (most files of an NTFS volume), with their
// type, resident flag and resident offset: the node, its clones and the list it hands back answer
// all of them as the given list did. Longer lists are held as given.
TEST(FileNode, KeepsAOneRunListOfAnNTFSKindWithItsKind)
{
    struct Case {
        uint32_t type;
        uint16_t offset;
        std::vector<std::pair<int64_t, uint64_t>> runs;
    };
    const Case cases[] = {
        {kDataRunListNTFSResident, 0x98, {{4096, 1}}},
        {kDataRunListNTFSNonResident, 0, {{123456, 7}}},
        {kDataRunListNTFSNonResident, 0, {{-1, 16}}},
        {kDataRunListNTFSNonResident, 0, {{10, 2}, {-1, 3}, {40, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type * 100 + c.runs.size());
        auto* list = new TypedRunList(c.type, c.offset);
        for (auto [start, length] : c.runs) list->Append(start, length);
        auto node = std::make_unique<TestFileNode>(1, 0, "file.txt", false, 10);
        node->SetDataRunList(list);
        IDataRunList* held = node->GetDataRunList();
        ASSERT_NE(held, nullptr);
        EXPECT_EQ(held == list, c.runs.size() != 1);
        auto expectKind = [&](IDataRunList* runs) {
            ASSERT_NE(runs, nullptr);
            EXPECT_EQ(runs->GetListType(), c.type);
            EXPECT_EQ(runs->IsResident(), c.type == kDataRunListNTFSResident ? 1u : 0u);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(runs->GetResidentData()), c.offset);
            EXPECT_EQ(RunsOf(runs), c.runs);
        };
        expectKind(held);
        IDataRunList* clone = held->Clone();
        EXPECT_TRUE(clone->IsEnd());
        expectKind(clone);
        clone->Release();

        // Handed on as the tree builder does when one node takes over another's data.
        auto other = std::make_unique<TestFileNode>(2, 0, "file.txt", false, 10);
        other->SetDataRunList(node->TakeDataRunList());
        EXPECT_EQ(node->GetDataRunList(), nullptr);
        expectKind(other->GetDataRunList());
        IDataRunList* taken = other->TakeDataRunList();
        expectKind(taken);
        taken->Release();
    }
}
