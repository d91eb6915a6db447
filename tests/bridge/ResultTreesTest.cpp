// The result trees: the type tree from a FileType list, the date trees, the tree node's check-state
// rules, and the name search, over files reported to the scan operation.
#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "nodes/CategoryExtensionLists.h"
#include "nodes/IFileNode.h"
#include "ops/QVCPPPublic.h"
#include "ops/QVUIPublic.h"
#include "ops/QVUIScan.h"
#include "ops/RestoreFileNode.h"
#include "support/TestFileNode.h"
#include "support/TestSupport.h"
#include "trees/OpNodeData.h"
#include "trees/QVTimeMgr.h"
#include "trees/QVTypeMgr.h"

using SaveRestoreResult::RestoreFileNode;

namespace {

// The keys are category bits in decimal. The list holds the odd cases on purpose: jpg in two
// letter cases, doc under both 4 and 16, no entry at all for 2 and 8, and a key, 99, that is no
// category.
const char* kFileTypeList = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict>
<key>1</key><array><string>jpg</string><string>png</string><string>JPG</string></array>
<key>4</key><array><string>mov</string><string>doc</string></array>
<key>16</key><array><string>doc</string><string>pdf</string></array>
<key>32</key><array><string>dat</string></array>
<key>99</key><array><string>zzz</string></array>
</dict></plist>)";

// FILETIME of a local date.
FILETIME LocalFileTime(int year, int month, int day)
{
    // mktime reads the fields as local time, with years counted from 1900 and months from 0, so
    // March 2019 is 119 and 2. Noon keeps an hour's clock change from moving the date, and
    // tm_isdst -1 lets the library decide on summer time. The sum then moves the start from 1970
    // to 1601 and counts in 100 ns units.
    struct tm t {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = 12;
    t.tm_isdst = -1;
    return (static_cast<uint64_t>(mktime(&t)) + 11644473600ull) * 10000000ull;
}

// The scan, the time manager and the category lists are shared by the whole process, so SetUp puts
// them in a known state before each test. TearDown runs before the members are destroyed, so the
// scan is reset while the file nodes it was given still exist.
class ResultTreesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string list = dir.File("FileType.plist");
        ASSERT_TRUE(kvtest::WriteFileText(list, kFileTypeList));
        types = std::make_unique<QVTypeMgr>();
        ASSERT_TRUE(types->LoadFileTypeList(list));
        // Bits 1, 2, 4, 8 and 16 get their lists from the plist (i = 4 gives 16). Key 32, the
        // other category, gets none here.
        for (uint32_t i = 0; i < 5; ++i) SetCategoryExtensionList(i, types->GetTypeString(1u << i));
        SharedUIScan().ResetScanData();
        QVTimeMgr::Share().Clear();
    }
    void TearDown() override
    {
        SharedUIScan().ResetScanData();
        for (uint32_t i = 0; i < 5; ++i) SetCategoryExtensionList(i, "");
    }

    // The returned pointer stays owned by the fixture and is valid until the test ends. A date of
    // 0 means the file has none. The node starts as shown, because a refresh leaves hidden files
    // out of the tree.
    RestoreFileNode* File(const char* name, uint64_t size, FILETIME created, FILETIME modified = 0)
    {
        auto* node = new RestoreFileNode();
        node->SetSavedName(name);
        node->SetFields(size, 0x20, created, modified, 0, 0, 0);
        node->SetShow(1);
        nodes.emplace_back(node);
        return node;
    }
    // A braced list evaluates its File calls from left to right, so files are reported in the
    // order they are written, and the expected titles depend on that.
    void Report(std::vector<IFileNode*> files)
    {
        SharedUIScan().AddFileNodes(files.data(), uint32_t(files.size()), 0);
    }

    // Lists the direct children in tree order, files marked with "file:" to tell them from groups.
    // A missing child list and an empty one both give an empty result, so a test that cares about
    // the difference must look at Children itself.
    static std::vector<std::string> Titles(const OpNodeData& node)
    {
        std::vector<std::string> out;
        if (!node.Children()) return out;
        for (const OpEntry& e : *node.Children()) {
            if (auto* n = std::get_if<OpNodePtr>(&e)) {
                out.push_back((*n)->Name());
            } else {
                out.push_back("file:" + OpNodeData::FileNodeName(std::get<IFileNode*>(e)));
            }
        }
        return out;
    }

    kvtest::TempDir dir;
    std::unique_ptr<QVTypeMgr> types;
    // Owns each node that File makes, in order of creation, so back() is the latest one.
    std::vector<std::unique_ptr<RestoreFileNode>> nodes;
};

TEST_F(ResultTreesTest, TypeTreePlacesFilesByExtension)
{
    EXPECT_EQ(types->GetTypeString(1), "jpg;png;JPG");
    EXPECT_EQ(types->CategoryOf("doc"), "16");  // listed under 4 and 16: the later wins
    EXPECT_EQ(types->CategoryOf("zzz"), "");    // keys other than the six are not read
    // Expected places: jpg and png files under bit 1, b.doc under 16, y.dat in a "dat" group under
    // other. With no extension or an unlisted one, a file hangs directly on the other root.
    Report({File("PHOTO.JPG", 10, 0), File("a.png", 20, 0), File("b.doc", 30, 0), File("noext", 40, 0),
            File("x.xyz", 50, 0), File("y.dat", 60, 0), File("c.jpg", 70, 0)});
    types->RefreshTypeTree();
    const std::vector<OpNodePtr> roots = types->GetRootNode();
    ASSERT_EQ(roots.size(), 6u);
    // The list's third entry, JPG, makes no group of its own: extensions are compared in lower
    // case.
    EXPECT_EQ(Titles(*roots[0]), (std::vector<std::string>{"jpg", "png"}));
    EXPECT_EQ(Titles(*types->GetSubNode("jpg")), (std::vector<std::string>{"file:PHOTO.JPG", "file:c.jpg"}));
    // Bit 4 lists mov, which no file has, and doc, which went to 16. An extension without files
    // gets no group.
    EXPECT_EQ(Titles(*roots[2]), std::vector<std::string>{});
    EXPECT_EQ(Titles(*roots[4]), std::vector<std::string>{"doc"});
    std::vector<std::string> other = Titles(*roots[5]);
    // Sorted because the test does not fix the order within the other root.
    std::sort(other.begin(), other.end());
    EXPECT_EQ(other, (std::vector<std::string>{"dat", "file:noext", "file:x.xyz"}));
    EXPECT_EQ(types->IsOtherNode(roots[5].get()), 1);
    // The categories' icon kinds, in the order of their bits (1, 2, 4, 8, 16, other): 2 to 7.
    for (size_t i = 0; i < roots.size(); ++i) EXPECT_EQ(roots[i]->NodeType(), static_cast<int32_t>(2 + i));
    EXPECT_EQ(types->GetSubNode("jpg")->NodeType(), 7);

    // Incremental: nothing new adds nothing; a new file is appended; a hidden one is never placed.
    types->RefreshTypeTree();
    EXPECT_EQ(Titles(*types->GetSubNode("jpg")).size(), 2u);
    RestoreFileNode* hidden = File("h.jpg", 1, 0);
    hidden->SetShow(0);
    Report({hidden, File("d.jpg", 80, 0)});  // not the last of its list: the cursor moves past it
    types->RefreshTypeTree();
    // Showing the file later is not enough: the cursor has passed it, so the next refresh still
    // leaves it out.
    hidden->SetShow(1);
    types->RefreshTypeTree();
    EXPECT_EQ(Titles(*types->GetSubNode("jpg")),
              (std::vector<std::string>{"file:PHOTO.JPG", "file:c.jpg", "file:d.jpg"}));
    // A search starts over and places the shown files again.
    types->SetSearch(0);
    types->RefreshTypeTree();
    // The two first files, d.jpg and now h.jpg, which is shown by the time the tree is built
    // again.
    EXPECT_EQ(Titles(*types->GetSubNode("jpg")).size(), 4u);
}

// States are 0 unchecked, 1 partly checked and 2 checked. The manager's SetNodeState works a
// group's state out from its files and carries it up to the root; the node's own SetNodeState sets
// a state, passes it down to the files and updates the parents.
TEST_F(ResultTreesTest, TypeTreeCheckStates)
{
    RestoreFileNode* a = File("a.jpg", 1, 0);
    RestoreFileNode* b = File("b.jpg", 1, 0);
    RestoreFileNode* c = File("c.jpg", 1, 0);
    RestoreFileNode* p = File("p.png", 1, 0);
    Report({a, b, c, p});
    types->RefreshTypeTree();
    OpNodePtr jpg = types->GetSubNode("jpg");
    OpNodePtr root = types->GetRootNode()[0];
    a->SetCheckState(2);
    b->SetCheckState(2);
    c->SetCheckState(1);
    // Changing a file's state does not reach the tree by itself, so the group has to be worked out
    // again. States 2, 2 and 1 make it 1.
    types->SetNodeState(jpg.get());
    EXPECT_EQ(jpg->State(), 1);
    EXPECT_EQ(root->State(), 1);
    c->SetCheckState(2);
    types->SetNodeState(jpg.get());
    EXPECT_EQ(jpg->State(), 2);
    EXPECT_EQ(root->State(), 1);  // png is still unchecked
    types->GetSubNode("png")->SetNodeState(2);
    EXPECT_EQ(p->GetCheckState(), 2);
    EXPECT_EQ(root->State(), 2);
    types->GetSubNode("png")->SetNodeState(0);
    // One group at 2 and one at 0 leave the root at 1.
    EXPECT_EQ(root->State(), 1);
    jpg->SetNodeState(0);
    EXPECT_EQ(root->State(), 0);
    EXPECT_EQ(a->GetCheckState(), 0);
}

TEST_F(ResultTreesTest, DateTreesByLocalYearAndMonth)
{
    // The view type is set before the refresh, and the root below is given the same type.
    SharedUIScan().SetViewType(kOpNodeCreatedTree);
    RestoreFileNode* m1 = File("m1.jpg", 1, LocalFileTime(2019, 3, 5), LocalFileTime(2020, 1, 1));
    RestoreFileNode* n = File("n.jpg", 2, LocalFileTime(2017, 11, 30));
    RestoreFileNode* j = File("j.jpg", 3, LocalFileTime(2019, 1, 31));
    // Has a modification date only, so it must be missing from the created tree and turn up in the
    // modified one.
    RestoreFileNode* none = File("none.jpg", 4, 0, LocalFileTime(2020, 2, 2));
    Report({m1, n, j, none});
    TreeNodeData data;
    auto root = OpNodeData::Make(data);
    root->SetType(kOpNodeCreatedTree);
    root->SetSubNode(std::make_shared<OpEntryList>());
    QVTimeMgr& times = QVTimeMgr::Share();
    times.RefreshTimeTree(root.get());
    // Reported as 2019, 2017, 2019, yet each year appears once and in ascending order. Months are
    // sorted too, with two digits.
    EXPECT_EQ(Titles(*root), (std::vector<std::string>{"2017", "2019"}));
    const OpNodePtr y2019 = std::get<OpNodePtr>((*root->Children())[1]);
    EXPECT_EQ(Titles(*y2019), (std::vector<std::string>{"01", "03"}));
    const OpNodePtr march = std::get<OpNodePtr>((*y2019->Children())[1]);
    EXPECT_EQ(Titles(*march), std::vector<std::string>{"file:m1.jpg"});
    EXPECT_EQ(root->NodeType(), 8);
    EXPECT_EQ(march->NodeType(), 9);
    uint32_t year = 0, month = 0;
    // A month group carries its year and month packed in its creation time field; MonthTimeValue
    // builds such a value.
    SharedCPPPublic().GetYearAndMonth(march->CreateTimeField(), &year, &month);
    EXPECT_EQ(year, 2019u);
    EXPECT_EQ(month, 3u);
    SharedCPPPublic().GetYearAndMonth(QVTimeMgr::MonthTimeValue(2024, 2), &year, &month);
    EXPECT_EQ(month, 2u);

    // A second refresh adds nothing; a new file of an existing month is appended.
    times.RefreshTimeTree(root.get());
    EXPECT_EQ(Titles(*march).size(), 1u);
    Report({File("m2.jpg", 5, LocalFileTime(2019, 3, 20))});
    times.RefreshTimeTree(root.get());
    EXPECT_EQ(Titles(*march), (std::vector<std::string>{"file:m1.jpg", "file:m2.jpg"}));

    // Check states: a partly checked month makes its year and root partly checked; a checked year
    // checks every file of its months.
    march->SetNodeState(1);
    EXPECT_EQ(y2019->State(), 1);
    EXPECT_EQ(root->State(), 1);
    // Partly checked is not passed down: the month's file keeps its 0.
    EXPECT_EQ(m1->GetCheckState(), 0);
    y2019->SetNodeState(2);
    EXPECT_EQ(m1->GetCheckState(), 2);
    EXPECT_EQ(j->GetCheckState(), 2);
    EXPECT_EQ(march->State(), 2);

    // The modified view; the accessed view stays empty.
    times.Clear();
    SharedUIScan().SetViewType(kOpNodeModifiedTree);
    auto modified = OpNodeData::Make(data);
    modified->SetType(kOpNodeModifiedTree);
    times.RefreshTimeTree(modified.get());
    // The root was given no child list, so the refresh makes one. Only m1 and none have a
    // modification date, both in 2020.
    EXPECT_EQ(Titles(*modified), std::vector<std::string>{"2020"});
    SharedUIScan().SetViewType(kOpNodeAccessedTree);
    auto accessed = OpNodeData::Make(data);
    times.RefreshTimeTree(accessed.get());
    // File sets no access date, so nothing is placed and no child list is even made. Titles could
    // not show that.
    EXPECT_EQ(accessed->Children(), nullptr);
    SharedUIScan().SetViewType(0);
}

TEST_F(ResultTreesTest, NodeQueriesAndSearch)
{
    RestoreFileNode* file = File("a.jpg", 1234, 0, LocalFileTime(2021, 6, 1));
    auto folder = std::make_unique<RestoreFileNode>();
    folder->SetSavedName("jpg");
    folder->SetFields(0, 0x10, 0, 0, 0, 1, 0);
    auto wrapper = OpNodeData::WithFileNode(file);
    EXPECT_EQ(wrapper->Name(), "a.jpg");
    EXPECT_EQ(wrapper->Size(), 1234u);
    EXPECT_EQ(wrapper->CreateTimeText(), "");  // no creation time
    EXPECT_NE(wrapper->ModifyTimeText(), "");
    EXPECT_EQ(wrapper->NodeType(), 1);
    // Free empties the wrapper only; the file node belongs to the fixture and is used again below.
    wrapper->Free();
    EXPECT_EQ(wrapper->Name(), "");
    TreeNodeData data;
    auto group = OpNodeData::Make(data);
    group->SetType(kOpNodeTypeTree);
    group->SetFadeName("x");
    EXPECT_EQ(group->IsDirect(), 1);
    EXPECT_EQ(group->Size(), 0u);
    EXPECT_EQ(group->Path(), "");
    // 3 is outside the states 0 to 2 and leaves the file as it was.
    OpNodeData::SetFileNodeWithState(file, 3);
    EXPECT_EQ(file->GetCheckState(), 0);

    EXPECT_EQ(QVUIPublic::IsStringInString("JPG", "a.jpg"), 1);
    // An empty key matches any text, which is how clearing the search brings files back; a null
    // text does not match "x".
    EXPECT_EQ(QVUIPublic::IsStringInString("", "a.jpg"), 1);
    EXPECT_EQ(QVUIPublic::IsStringInString("x", nullptr), 0);
    EXPECT_EQ(QVUIPublic::IsStringInFileNode("JPG", file), 1);
    EXPECT_EQ(QVUIPublic::IsStringInFileNode("JPG", folder.get()), 0);  // its own name is not tested
    // A title that names no category, such as an extension, gives 32; a category's own title gives
    // back its bit.
    EXPECT_EQ(SharedCPPPublic().GetTypeByTitle("jpg"), 32);
    EXPECT_EQ(SharedCPPPublic().GetTypeByTitle(SharedCPPPublic().GetTypeTitle(4).c_str()), 4);
    EXPECT_EQ(QVUIScan::GetLowerExtension(File("Ä.JPEG", 1, 0)), "jpeg");

    Report({file, File("b.png", 1, 0)});
    SharedUIScan().SetSearchKey("JPG");
    SharedUIScan().SearchFiles();
    EXPECT_EQ(file->IsShow(), 1);
    // back() is b.png, the last node made. Setting the key alone hides nothing; SearchFiles
    // applies it to the reported files.
    EXPECT_EQ(nodes.back()->IsShow(), 0);
    SharedUIScan().SetSearchKey("");
    SharedUIScan().SearchFiles();
    EXPECT_EQ(nodes.back()->IsShow(), 1);
}

}  // namespace

namespace {

// A folder chain far deeper than a stack holds frames for (a hostile disk can link one): freeing it
// and dropping it neither recurses per level nor leaves a file node behind.
TEST(OpNodeDataTest, DeepChainFreesAndDropsWithoutRecursion)
{
    // One node on the stack stands at each level. The wrappers hold only its address, which Free
    // sets to null.
    kvtest::TestFileNode file(1, 0, "deep", true);
    constexpr int kLevels = 300000;
    OpNodePtr root = OpNodeData::WithFileNode(&file);
    OpNodeData* deepest = root.get();
    OpNodePtr keepDeepest;
    for (int i = 0; i < kLevels; ++i) {
        OpNodePtr child = OpNodeData::WithFileNode(&file);
        // The parent's list shares ownership of the child, so the plain pointer in deepest stays
        // valid after child goes out of scope.
        deepest->SetSubNode(std::make_shared<OpEntryList>(OpEntryList{child}));
        deepest = child.get();
        // A second owner for the last level, so that it can still be looked at once Free has run
        // down the chain.
        if (i == kLevels - 1) keepDeepest = child;
    }
    root->Free();
    EXPECT_EQ(root->FileNode(), nullptr);
    EXPECT_EQ(keepDeepest->FileNode(), nullptr);
    // There is nothing to compare here: the test passes if dropping the chain returns without
    // running out of stack.
    root.reset();
    keepDeepest.reset();
}

}  // namespace
