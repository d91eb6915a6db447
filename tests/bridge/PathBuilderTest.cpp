// The recovered-file path builder: numbered file-system folders per run, the node's path below it,
// clash suffixes, folders and hidden nodes, and hostile names.
#include <gtest/gtest.h>

#include <memory>

#include "nodes/CFilesystemNode.h"
#include "ops/QVCPPPublic.h"
#include "ops/QVUIPublic.h"
#include "recovery/CRecoveryTarget.h"
#include "support/TestFileNode.h"
#include "support/TestSupport.h"

using namespace kvtest;

// The number after a name in the tree is the file-system type, and it picks the folder: 31 gives
// HFS+, 32 Fat and 35 NTFS.
TEST(PathBuilder, NumberedFoldersPerRunAndTypeThenTheNodesPath)
{
    kvtest::TempDir dir;
    NodeStore nodes;
    CFilesystemNode* mac = nodes.Root("Mac", 31);
    TestNode* photo = nodes.Add(nodes.Add(mac, "Photos", true), "a.jpg", false, 1);
    CFilesystemNode* card = nodes.Root("Card", 32);
    TestNode* fatFile = nodes.Add(nodes.Add(card, "DCIM", true), "IMG.JPG", false, 1);
    CFilesystemNode* disk = nodes.Root("Disk", 35);
    TestNode* ntfsFile = nodes.Add(disk, "x.tar.gz", false, 1);
    EXPECT_EQ(QVUIPublic::GetPathByFileNode(photo), "/Mac/Photos/a.jpg");
    EXPECT_EQ(SharedCPPPublic().GetFileSystemType(photo), 31u);

    const std::string d = dir.path() + "/";
    // Holds the folder number for each type of one run. Handing the same map to each call keeps
    // the files of a run together.
    RecoveredNameCounters run1;
    // The order matters, as a repeated node must find its earlier name taken. The suffix goes
    // before the last dot only: x.tar.gz becomes x.tar_0001.gz.
    struct Step {
        TestNode* node;
        std::string path;
    } first[] = {
        {photo, "HFS+_0001/Mac/Photos/a.jpg"},      {photo, "HFS+_0001/Mac/Photos/a_0001.jpg"},
        {photo, "HFS+_0001/Mac/Photos/a_0002.jpg"}, {fatFile, "Fat_0001/Card/DCIM/IMG.JPG"},
        {ntfsFile, "NTFS_0001/Disk/x.tar.gz"},      {ntfsFile, "NTFS_0001/Disk/x.tar_0001.gz"},
    };
    // Each target is destroyed at the end of its round, and the name still counts as taken in the
    // next one.
    for (const Step& s : first) {
        std::unique_ptr<CRecoveryTarget> target = SharedCPPPublic().MakeRecoveredFilePath(s.node, d, run1);
        ASSERT_NE(target, nullptr) << s.path;
        EXPECT_EQ(target->GetPath(), dir.path() + "/" + s.path);
    }
    // The map counts folders, not files: three photos were made, and type 31 still stands at 1.
    EXPECT_EQ(run1, (RecoveredNameCounters{{31, 1}, {32, 1}, {35, 1}}));
    // A second run into the same folder takes the next free numbers.
    RecoveredNameCounters run2;
    // With an empty map the builder looks for a number not used in the destination, so it passes
    // over HFS+_0001. Inside the new folder the photo has its plain name again.
    std::unique_ptr<CRecoveryTarget> again = SharedCPPPublic().MakeRecoveredFilePath(photo, d, run2);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->GetPath(), dir.path() + "/HFS+_0002/Mac/Photos/a.jpg");
    again = SharedCPPPublic().MakeRecoveredFilePath(ntfsFile, d, run2);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->GetPath(), dir.path() + "/NTFS_0002/Disk/x.tar.gz");
}

// The carved files of one scan, by extension (34) and by group (36), share one numbered folder, as
// they share one listing.
TEST(PathBuilder, CarvedTreesShareOneFolder)
{
    // Type 34 and type 36 are two trees with the same label; they must meet in one folder although
    // their type numbers differ.
    kvtest::TempDir dir;
    NodeStore nodes;
    TestNode* byType = nodes.Add(nodes.Add(nodes.Root("img", 34), "jpg", true), "FILE000.JPG", false, 1);
    CFilesystemNode* label = nodes.Root("img", 36);
    TestNode* byGroup =
        nodes.Add(nodes.Add(nodes.Add(label, "Camera", true), "CANON", true), "a000.JPG", false, 1);
    RecoveredNameCounters counters;
    const std::string d = dir.path() + "/";
    // The tree by group goes first and opens RAW_0001, then the tree by extension must join it
    // instead of opening RAW_0002.
    for (const auto& [node, path] :
         {std::pair<TestNode*, std::string>{byGroup, "RAW_0001/img/Camera/CANON/a000.JPG"},
          {byType, "RAW_0001/img/jpg/FILE000.JPG"}}) {
        std::unique_ptr<CRecoveryTarget> target = SharedCPPPublic().MakeRecoveredFilePath(node, d, counters);
        ASSERT_NE(target, nullptr);
        EXPECT_EQ(target->GetPath(), d + path);
    }
    // Searching backwards from position 0 matches only at the start, so this is a prefix test. It
    // would also show an empty second folder that no returned path mentions.
    for (const std::string& entry : ListTree(dir.path())) EXPECT_EQ(entry.rfind("RAW_0001/", 0), 0u) << entry;
}

TEST(PathBuilder, FoldersHiddenNodesAndStrayNodesGiveNoFile)
{
    kvtest::TempDir dir;
    NodeStore nodes;
    CFilesystemNode* card = nodes.Root("Card", 32);
    TestNode* folder = nodes.Add(card, "DCIM", true);
    TestNode* hidden = nodes.Add(folder, "hidden.jpg", false, 1);
    nodes.Add(folder, "shown.jpg", false, 1);
    // Only this file is hidden; its folder and the file beside it stay shown, so the refusal below
    // is due to the node itself.
    hidden->SetShow(0);
    TestNode* stray = nodes.Add(nullptr, "stray.jpg", false, 1);  // in no tree
    RecoveredNameCounters counters;
    // No slash at the end here, unlike in the tests above: the builder takes the destination
    // either way.
    const std::string d = dir.path();
    EXPECT_EQ(SharedCPPPublic().MakeRecoveredFilePath(hidden, d, counters), nullptr);
    EXPECT_EQ(SharedCPPPublic().MakeRecoveredFilePath(stray, d, counters), nullptr);
    EXPECT_EQ(SharedCPPPublic().MakeRecoveredFilePath(nullptr, d, counters), nullptr);
    // Must come before the folder is tried, since that call does create directories.
    EXPECT_TRUE(ListTree(d).empty()) << "nothing is made for them";
    // A folder gives no target to write to, but its directories are made, so that an empty folder
    // is recovered too. The result null therefore does not always mean that nothing happened.
    EXPECT_EQ(SharedCPPPublic().MakeRecoveredFilePath(folder, d, counters), nullptr);
    EXPECT_EQ(ListTree(d), (std::set<std::string>{"Fat_0001/", "Fat_0001/Card/", "Fat_0001/Card/DCIM/"}));
}

// A FAT file below as many folders as the path limit takes is recovered at its whole path; one below
// more gets a shortened path: the card's folder, a folder that says how many were left out, then
// the innermost folders and the file.
TEST(PathBuilder, APathDeeperThanTheLimitIsShortenedBelowTheDestination)
{
    // These nodes are made outside the node store, so they state their file-system type
    // themselves.
    class FatNode : public TestNode {
    public:
        using TestNode::TestNode;
        uint32_t GetSearcherType() override { return 32; }
    };
    constexpr int kLimit = QVCPPPublic::kMaxTreeDepth, kKept = QVCPPPublic::kKeptDeepFolders;
    // One below the limit is the deepest tree with a whole path; the limit itself is the first to
    // be shortened, and the last value leaves out 100 folders more.
    for (const int folders : {kLimit - 1, kLimit, kLimit + 100}) {
        SCOPED_TRACE(folders);
        kvtest::TempDir dir;
        NodeStore nodes;
        std::vector<std::unique_ptr<FatNode>> owned;
        CFileNode* parent = nodes.Root("Card", 32);
        // Runs one step past the folders: with 3 folders it makes d0, d1 and d2, and the last
        // node, d3, is the file. After the loop parent points to that file.
        for (int depth = 0; depth <= folders; ++depth) {
            owned.push_back(std::make_unique<FatNode>("d" + std::to_string(depth), depth < folders));
            // The parent gets a plain pointer; the vector owns the node and must outlive the path
            // building.
            parent->AddChild(owned.back().get());
            parent = owned.back().get();
        }
        RecoveredNameCounters counters;
        std::unique_ptr<CRecoveryTarget> target =
            SharedCPPPublic().MakeRecoveredFilePath(parent, dir.path(), counters);
        ASSERT_NE(target, nullptr);
        std::string path = dir.path() + "/Fat_0001/Card";
        // Number of outer folders dropped. If 4 were kept of 10, this would be 6: d0 to d5 give
        // way to one folder named for the 6 left out, then come d6 to d9 and the file d10.
        const int first = folders < kLimit ? 0 : folders - kKept;
        if (first > 0) path += "/(" + std::to_string(first) + " folders left out)";
        for (int depth = first; depth < folders; ++depth) path += "/d" + std::to_string(depth);
        EXPECT_EQ(target->GetPath(), path + "/d" + std::to_string(folders));
    }
}

TEST(PathBuilder, HostileNamesStayBelowTheDestination)
{
    kvtest::TempDir dir;
    // Only a path so far; the builder has to make this folder itself.
    const std::string d = dir.File("dest");
    NodeStore nodes;
    CFilesystemNode* root = nodes.Root("../../..", 32);  // a label is read from the disk too
    TestNode* dots = nodes.Add(root, "..", true);
    TestNode* slash = nodes.Add(dots, "../etc/cron.d", true);
    TestNode* file = nodes.Add(slash, std::string("evil\x1b[31m\n.sh"), false, 1);
    TestNode* empty = nodes.Add(root, "", false, 1);
    // 304 bytes, more than the 255 a file name may have on common Linux file systems. The cut
    // keeps the extension: 251 letters and .jpg make 255.
    TestNode* longName = nodes.Add(root, std::string(300, 'n') + ".jpg", false, 1);
    RecoveredNameCounters counters;
    std::set<std::string> made;
    // The empty name becomes "_", which the folder made for ".." holds already.
    for (TestNode* node : {file, empty, longName, longName}) {
        // The long name is asked for twice to force a clash. The suffix must fit in the same 255
        // bytes, so five more letters go: 246, then _0001, then .jpg.
        std::unique_ptr<CRecoveryTarget> target = SharedCPPPublic().MakeRecoveredFilePath(node, d, counters);
        ASSERT_NE(target, nullptr);
        // Drops the destination, so the expected paths start with the slash after it.
        made.insert(target->GetPath().substr(d.size()));
    }
    const std::string cut = std::string(251, 'n') + ".jpg";
    const std::string cutSuffixed = std::string(246, 'n') + "_0001.jpg";
    // Slashes and control characters each become an underscore, and a name that is just two dots
    // becomes one underscore. Dots beside other characters stay, as .._etc_cron.d is a single
    // plain name.
    EXPECT_EQ(made, (std::set<std::string>{"/Fat_0001/.._.._../_/.._etc_cron.d/evil_[31m_.sh",
                                           "/Fat_0001/.._.._../__0001", "/Fat_0001/.._.._../" + cut,
                                           "/Fat_0001/.._.._../" + cutSuffixed}));
    EXPECT_EQ(ListTree(dir.path()).count("dest/"), 1u);
    // Lists from the folder above the destination, so an entry that climbed one level up would be
    // seen here.
    for (const std::string& entry : ListTree(dir.path())) EXPECT_EQ(entry.rfind("dest/", 0), 0u) << entry;
}
