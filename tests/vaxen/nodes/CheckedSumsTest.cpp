// Check states and checked sums while trees grow and change: every folder's counts against a recount
// over its children, and the files the tree shows as checked against the files a recovery copies
// (every shown file whose own state is checked, as the bridge's selection walk takes them).

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "nodes/CDirectoryTreeBuilder.h"
#include "support/TestFileNode.h"
#include "support/TreeTestSupport.h"

using kvtest::TestFileNode;

namespace {

// Recounts every node below top from its children and reports what disagrees.
std::vector<std::string> Recount(CFileNode* top)
{
    std::vector<std::string> errors;
    std::vector<CFileNode*> todo{top};
    while (!todo.empty()) {
        CFileNode* node = todo.back();
        todo.pop_back();
        uint32_t shown = 0;
        uint32_t sum = 0;
        for (CFileNode* c = node->GetFirstChildNode(); c; c = c->GetNextSiblingNode()) {
            if (c->GetParentNode() != node) errors.push_back("parent link of " + std::to_string(c->GetId()));
            if (c->IsShow()) {
                shown += 1;
                sum += static_cast<uint32_t>(c->GetCheckState());
            }
            todo.push_back(c);
        }
        const std::string id = std::to_string(node->GetId());
        if (node->GetShownChildren() != shown) errors.push_back("shown count of " + id);
        if (node->GetCheckedSum() != sum) errors.push_back("checked sum of " + id);
        if (shown > 0) {
            const int32_t want = sum == 0 ? 0 : (sum == 2 * shown ? 2 : 1);
            if (node->GetCheckState() != want) errors.push_back("state of " + id);
            if (!node->IsShow()) errors.push_back("folder with a shown child hidden: " + id);
        }
        if (node->GetCheckState() < 0 || node->GetCheckState() > 2) errors.push_back("state range of " + id);
    }
    return errors;
}

// What recovery copies: every file below top that is shown and checked.
std::set<CFileNode*> RecoverySelection(CFileNode* top)
{
    std::set<CFileNode*> out;
    std::vector<CFileNode*> todo{top};
    while (!todo.empty()) {
        CFileNode* node = todo.back();
        todo.pop_back();
        if (!node->IsDirectory() && node->IsShow() && node->GetCheckState() == kCheckStateChecked)
            out.insert(node);
        for (CFileNode* c = node->GetFirstChildNode(); c; c = c->GetNextSiblingNode()) todo.push_back(c);
    }
    return out;
}

// What the path tree shows as checked: a checked folder stands for every shown file below it, an
// unchecked one for none; a partly checked one is opened.
std::set<CFileNode*> ShownSelection(CFileNode* top)
{
    std::set<CFileNode*> out;
    std::vector<std::pair<CFileNode*, bool>> todo{{top, false}};  // node, under a checked folder
    while (!todo.empty()) {
        auto [node, all] = todo.back();
        todo.pop_back();
        if (!node->IsShow()) continue;
        const int32_t state = node->GetCheckState();
        if (!node->IsDirectory()) {
            if (all || state == kCheckStateChecked) out.insert(node);
            continue;
        }
        if (!all && state == kCheckStateUnchecked) continue;
        for (CFileNode* c = node->GetFirstChildNode(); c; c = c->GetNextSiblingNode())
            todo.emplace_back(c, all || state == kCheckStateChecked);
    }
    return out;
}

std::set<std::string> Ids(const std::set<CFileNode*>& nodes)
{
    std::set<std::string> out;
    for (CFileNode* n : nodes) out.insert(std::to_string(n->GetId()));
    return out;
}

void ExpectTrue(CFileNode* root)
{
    EXPECT_EQ(Recount(root), std::vector<std::string>{});
    EXPECT_EQ(Ids(ShownSelection(root)), Ids(RecoverySelection(root)));
}

// A small tree by name: "r" is the root folder; folders and files are made on first use.
struct Tree {
    std::map<std::string, std::unique_ptr<TestFileNode>> nodes;
    uint64_t nextId = 1;

    TestFileNode* Make(const std::string& name, bool folder)
    {
        auto& slot = nodes[name];
        if (!slot) slot = std::make_unique<TestFileNode>(nextId++, 0, name.c_str(), folder, folder ? 0 : 10);
        return slot.get();
    }
    TestFileNode* D(const std::string& name) { return Make(name, true); }
    TestFileNode* F(const std::string& name) { return Make(name, false); }
    TestFileNode* operator[](const std::string& name) { return nodes.at(name).get(); }
    // Links children under a folder, in order.
    void Link(const std::string& parent, std::initializer_list<TestFileNode*> children)
    {
        for (TestFileNode* c : children) ASSERT_TRUE((*this)[parent]->AddChild(c));
    }
};

struct ShapeCase {
    const char* name;
    std::function<void(Tree&)> run;
    // Expected check state and shown flag by node name after run.
    std::map<std::string, std::pair<int32_t, int32_t>> want;
};

const ShapeCase kShapes[] = {
    {"checked folder gains an unchecked file: partly checked up to the root",
     [](Tree& t) {
         t.D("r");
         t.D("d");
         t.Link("d", {t.F("a"), t.F("b")});
         t.Link("r", {t["d"]});
         t["r"]->SetCheckState(2);
         t.Link("d", {t.F("c")});
     },
     {{"r", {1, 1}}, {"d", {1, 1}}, {"a", {2, 1}}, {"b", {2, 1}}, {"c", {0, 1}}}},
    {"checked empty folder gains a file: worked out from the file",
     [](Tree& t) {
         t.D("r");
         t.D("d");
         t.Link("r", {t["d"], t.F("x")});
         t["d"]->SetCheckState(2);
         t.Link("d", {t.F("a")});
     },
     {{"r", {0, 1}}, {"d", {0, 1}}, {"a", {0, 1}}, {"x", {0, 1}}}},
    {"a checked subtree linked into a partly checked folder",
     [](Tree& t) {
         t.D("r");
         t.Link("r", {t.F("a"), t.F("b")});
         t["a"]->SetCheckState(2);
         t.D("s");
         t.D("sub");
         t.Link("sub", {t.F("y")});
         t.Link("s", {t["sub"], t.F("x")});
         t["s"]->SetCheckState(2);
         t.Link("r", {t["s"]});
         t["b"]->SetCheckState(2);
     },
     {{"r", {2, 1}}, {"s", {2, 1}}, {"sub", {2, 1}}, {"x", {2, 1}}, {"y", {2, 1}}}},
    {"a hidden file linked is not counted, and counts once shown",
     [](Tree& t) {
         t.D("r");
         t.Link("r", {t.F("a")});
         t["r"]->SetCheckState(2);
         t.F("h")->SetShow(0);
         t.Link("r", {t["h"]});
         t["h"]->SetShow(1);
     },
     {{"r", {1, 1}}, {"a", {2, 1}}, {"h", {0, 1}}}},
    {"hide and show under a partly checked folder",
     [](Tree& t) {
         t.D("r");
         t.D("d");
         t.Link("d", {t.F("a"), t.F("b")});
         t.Link("r", {t["d"], t.F("c")});
         t["a"]->SetCheckState(2);
         t["c"]->SetCheckState(2);
         t["b"]->SetShow(0);  // d: only a shown, and checked
     },
     {{"r", {2, 1}}, {"d", {2, 1}}, {"a", {2, 1}}, {"b", {0, 0}}, {"c", {2, 1}}}},
    {"hiding the checked file leaves the folder unchecked; showing it again restores it",
     [](Tree& t) {
         t.D("r");
         t.D("d");
         t.Link("d", {t.F("a"), t.F("b")});
         t.Link("r", {t["d"]});
         t["a"]->SetCheckState(2);
         t["a"]->SetShow(0);
         EXPECT_EQ(t["d"]->GetCheckState(), 0);
         EXPECT_EQ(t["r"]->GetCheckState(), 0);
         t["a"]->SetShow(1);
     },
     {{"r", {1, 1}}, {"d", {1, 1}}, {"a", {2, 1}}, {"b", {0, 1}}}},
    {"a folder hidden with its last file leaves its parent's sum; shown again it comes back",
     [](Tree& t) {
         t.D("r");
         t.D("d");
         t.Link("d", {t.F("a")});
         t.Link("r", {t["d"], t.F("c")});
         t["a"]->SetCheckState(2);
         t["a"]->SetShow(0);
         EXPECT_EQ(t["d"]->IsShow(), 0);
         EXPECT_EQ(t["r"]->GetCheckState(), 0);
         EXPECT_EQ(t["r"]->GetCheckedSum(), 0u);
         t["c"]->SetShow(0);  // r hides too
         EXPECT_EQ(t["r"]->IsShow(), 0);
         t["a"]->SetShow(1);
     },
     {{"r", {2, 1}}, {"d", {2, 1}}, {"a", {2, 1}}, {"c", {0, 0}}}},
    {"uncheck-all clears hidden subtrees too",
     [](Tree& t) {
         t.D("r");
         t.D("d");
         t.Link("d", {t.F("a"), t.F("b")});
         t.Link("r", {t["d"], t.F("c")});
         t["r"]->SetCheckState(2);
         t["a"]->SetShow(0);
         t["b"]->SetShow(0);  // d hides
         t["r"]->SetCheckState(0);
         t["a"]->SetShow(1);
         t["b"]->SetShow(1);
     },
     {{"r", {0, 1}}, {"d", {0, 1}}, {"a", {0, 1}}, {"b", {0, 1}}, {"c", {0, 1}}}},
    {"uncheck-all on a root that a search left hidden",
     [](Tree& t) {
         t.D("r");
         t.Link("r", {t.F("a"), t.F("b")});
         t["r"]->SetCheckState(2);
         t["a"]->SetShow(0);
         t["b"]->SetShow(0);
         EXPECT_EQ(t["r"]->IsShow(), 0);
         t["r"]->SetCheckState(0);
         t["a"]->SetShow(1);
         t["b"]->SetShow(1);
     },
     {{"r", {0, 1}}, {"a", {0, 1}}, {"b", {0, 1}}}},
    {"checking reaches only shown files; a hidden one shown later makes the folder partly checked",
     [](Tree& t) {
         t.D("r");
         t.Link("r", {t.F("a"), t.F("h")});
         t["h"]->SetShow(0);
         t["r"]->SetCheckState(2);
         EXPECT_EQ(t["h"]->GetCheckState(), 0);
         EXPECT_EQ(t["r"]->GetCheckState(), 2);
         t["h"]->SetShow(1);
     },
     {{"r", {1, 1}}, {"a", {2, 1}}, {"h", {0, 1}}}},
    {"a hidden file cannot be checked, but can be unchecked",
     [](Tree& t) {
         t.D("r");
         t.Link("r", {t.F("a"), t.F("b")});
         t["a"]->SetCheckState(2);
         t["a"]->SetShow(0);
         t["b"]->SetShow(0);
         t["b"]->SetCheckState(2);
         t["a"]->SetCheckState(0);
         t["a"]->SetShow(1);
         t["b"]->SetShow(1);
     },
     {{"r", {0, 1}}, {"a", {0, 1}}, {"b", {0, 1}}}},
    {"unlinking a checked file recomputes up to the root",
     [](Tree& t) {
         t.D("r");
         t.D("d");
         t.Link("d", {t.F("a"), t.F("b")});
         t.Link("r", {t["d"]});
         t["a"]->SetCheckState(2);
         ASSERT_TRUE(t["d"]->RemoveChild(t["a"]));
     },
     {{"r", {0, 1}}, {"d", {0, 1}}, {"a", {2, 1}}}},
    {"partly checked is worked out on a folder, kept on a file",
     [](Tree& t) {
         t.D("r");
         t.Link("r", {t.F("a"), t.F("b")});
         t["a"]->SetCheckState(2);
         t["b"]->SetCheckState(2);
         t["r"]->SetCheckState(1);
         t["a"]->SetCheckState(1);
     },
     {{"r", {1, 1}}, {"a", {1, 1}}, {"b", {2, 1}}}},
};

}  // namespace

TEST(CheckedSums, TreeShapes)
{
    for (const ShapeCase& c : kShapes) {
        SCOPED_TRACE(c.name);
        Tree t;
        c.run(t);
        for (const auto& [name, want] : c.want) {
            EXPECT_EQ(t[name]->GetCheckState(), want.first) << name;
            EXPECT_EQ(t[name]->IsShow(), want.second) << name;
        }
        // Every tree, also one a node was cut out of.
        for (auto& [name, node] : t.nodes)
            if (!node->GetParentNode()) ExpectTrue(node.get());
    }
}

// Random growth, cuts, hiding, showing, checks and uncheck-alls on one tree; after every operation
// each folder agrees with a recount and the tree shows as checked exactly what recovery copies.
TEST(CheckedSums, RandomOperationsAgreeWithARecount)
{
    std::mt19937 rng(20261214);
    std::vector<std::unique_ptr<TestFileNode>> nodes;
    nodes.push_back(std::make_unique<TestFileNode>(0, 0, "root", true));
    CFileNode* root = nodes[0].get();
    std::vector<TestFileNode*> folders{nodes[0].get()};
    std::vector<TestFileNode*> detached;  // cut-out subtrees waiting to be linked again
    auto pick = [&](auto& list) -> auto&
    {
        return list[rng() % list.size()];
    };
    auto underRoot = [&](CFileNode* n) { return n == root || n->IsDescendantOf(root); };

    for (int op = 0; op < 4000; ++op) {
        const uint32_t kind = rng() % 100;
        if (kind < 25 || nodes.size() < 20) {
            // A new node, or a cut-out subtree, linked under a folder of the tree.
            TestFileNode* parent = pick(folders);
            if (!underRoot(parent)) continue;
            TestFileNode* child = nullptr;
            if (!detached.empty() && rng() % 3 == 0) {
                child = detached.back();
                detached.pop_back();
            } else {
                const bool folder = rng() % 4 == 0;
                nodes.push_back(std::make_unique<TestFileNode>(nodes.size(), 0, "n", folder, 10));
                child = nodes.back().get();
                if (folder) folders.push_back(child);
                if (!folder && rng() % 4 == 0) child->SetCheckState(2);
                if (!folder && rng() % 6 == 0) child->SetShow(0);
            }
            ASSERT_TRUE(parent->AddChild(child));
        } else if (kind < 50) {
            // Search and filters show and hide files.
            TestFileNode* n = pick(nodes).get();
            if (!n->IsDirectory()) n->SetShow(static_cast<int32_t>(rng() % 2));
        } else if (kind < 85) {
            // The pages set 0 and 2 on anything.
            pick(nodes)->SetCheckState((rng() % 2) * 2);
        } else if (kind < 92) {
            TestFileNode* n = pick(nodes).get();
            if (CFileNode* parent = n->GetParentNode(); parent && detached.size() < 8) {
                ASSERT_TRUE(parent->RemoveChild(n));
                detached.push_back(n);
            }
        } else if (kind < 96) {
            pick(nodes)->SetCheckState(1);
        } else {
            // Uncheck-all: nothing below the root keeps a mark, shown or not.
            root->SetCheckState(0);
            for (auto& n : nodes) {
                if (underRoot(n.get())) {
                    ASSERT_EQ(n->GetCheckState(), 0) << "node " << n->GetId();
                }
            }
        }
        const std::vector<std::string> errors = Recount(root);
        ASSERT_EQ(errors, std::vector<std::string>{}) << "after operation " << op;
        ASSERT_EQ(Ids(ShownSelection(root)), Ids(RecoverySelection(root))) << "after operation " << op;
        for (TestFileNode* d : detached) ASSERT_EQ(Recount(d), std::vector<std::string>{});
    }
}

// The uncheck walk over a wide and deep tree (more chains than the walk keeps going at once) reaches
// every node, and checking afterwards reaches every shown one.
TEST(CheckedSums, WalkReachesEveryNodeOfALargeTree)
{
    std::vector<std::unique_ptr<TestFileNode>> nodes;
    nodes.push_back(std::make_unique<TestFileNode>(0, 0, "root", true));
    std::mt19937 rng(5);
    std::vector<TestFileNode*> folders{nodes[0].get()};
    // Bottom-up is not needed for correctness here; children are linked as they come.
    for (uint64_t id = 1; id < 20000; ++id) {
        const bool folder = id < 50 || rng() % 5 == 0;
        nodes.push_back(std::make_unique<TestFileNode>(id, 0, "n", folder, 1));
        TestFileNode* parent = folders[id < 50 ? id - 1 : rng() % folders.size()];  // a deep spine too
        ASSERT_TRUE(parent->AddChild(nodes.back().get()));
        if (folder) folders.push_back(nodes.back().get());
    }
    for (auto& n : nodes)
        if (!n->IsDirectory() && rng() % 7 == 0) n->SetShow(0);
    CFileNode* root = nodes[0].get();
    root->SetCheckState(2);
    for (auto& n : nodes) {
        if (n->IsShow()) {
            ASSERT_EQ(n->GetCheckState(), 2) << n->GetId();
        }
    }
    ExpectTrue(root);
    for (auto& n : nodes)
        if (!n->IsShow()) n->SetShow(1);
    EXPECT_EQ(root->GetCheckState(), 1);
    root->SetCheckState(0);
    for (auto& n : nodes) ASSERT_EQ(n->GetCheckState(), 0) << n->GetId();
    ExpectTrue(root);
}

// A scan that goes on after the user checked its tree: the builder links new files and folders under
// the checked root, which then says partly checked, as recovery copies.
TEST(CheckedSums, TreeBuilderLinksUnderACheckedFolder)
{
    kvtest::SwitchFilter filter;
    kvtest::RecordingSink sink;  // its checks of unchanged nodes do not apply: the user checks here
    CDirectoryTreeBuilder builder(false);
    ASSERT_TRUE(builder.Init("dev", &sink, &filter));
    constexpr uint64_t kRoot = 2;
    builder.AddRootNode(kSearcherFAT, kRoot);
    auto add = [&](uint64_t id, uint64_t parent, const char* name, bool folder) {
        auto* node = new TestFileNode(id, parent, name, folder, 10);
        if (!builder.AddNode(node, kSearcherFAT)) node->Release();
    };
    add(10, kRoot, "DOCS", true);
    add(11, 10, "a.txt", false);
    add(12, kRoot, "b.txt", false);
    builder.FlashBuild(kSearcherFAT);
    auto* root = CFileNode::FromNode(builder.GetRoot(kSearcherFAT));
    ASSERT_NE(root, nullptr);
    root->SetCheckState(2);
    ExpectTrue(root);

    add(13, kRoot, "c.txt", false);  // into the checked root
    add(20, kRoot, "NEW", true);     // a new folder with a file
    add(21, 20, "d.txt", false);
    builder.FlashBuild(kSearcherFAT);
    ExpectTrue(root);
    EXPECT_EQ(root->GetCheckState(), 1);
    CFileNode* docs = nullptr;
    for (CFileNode* c = root->GetFirstChildNode(); c; c = c->GetNextSiblingNode())
        if (c->GetId() == 10) docs = c;
    ASSERT_NE(docs, nullptr);
    EXPECT_EQ(kvtest::RenderTree(root), "dev(FAT/FAT32){DOCS{a.txt},NEW{d.txt},b.txt,c.txt}");
    EXPECT_EQ(root->GetShownChildren(), 4u);
    EXPECT_EQ(root->GetCheckedSum(), 4u);
    EXPECT_EQ(docs->GetCheckState(), 2);
    EXPECT_EQ(Ids(RecoverySelection(root)), (std::set<std::string>{"11", "12"}));

    root->SetCheckState(0);
    EXPECT_EQ(Ids(RecoverySelection(root)), std::set<std::string>{});
    ExpectTrue(root);
}
