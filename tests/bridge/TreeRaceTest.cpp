// The pages read result trees while the scan still grows them: a tree builder fed on one thread
// (files landing late in folders the pages already show), the pages' tree calls, check marks and a
// search on others. Under ThreadSanitizer (scripts/tsan-bridge) this must give no race report; in
// every build the trees the pages end with must hold everything the scan found.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "controller/QVUIController.h"
#include "nodes/CDirectoryTreeBuilder.h"
#include "nodes/CFilesystemNode.h"
#include "nodes/IDataRunList.h"
#include "nodes/IFileNode.h"
#include "ops/QVResultTreeLock.h"
#include "ops/QVUIScan.h"
#include "ops/ScanResultFile.h"
#include "rsdata/CRSData.h"
#include "support/TestFileNode.h"
#include "support/TestSupport.h"
#include "support/TreeTestSupport.h"
#include "trees/QVTimeMgr.h"
#include "trees/QVTypeMgr.h"

namespace {

using namespace std::chrono_literals;

constexpr uint64_t kRootId = 2;
constexpr int kFolders = 40;
constexpr int kSubfolders = 3;
constexpr int kRounds = 12;
constexpr int kFilesPerRound = 24;

OpNodeData* Node(const OpEntry& entry)
{
    const OpNodePtr* node = std::get_if<OpNodePtr>(&entry);
    return node ? node->get() : nullptr;
}

// Every path-view node below the list, depth first.
void CollectNodes(const OpEntryList& list, std::vector<OpNodeData*>& out)
{
    for (const OpEntry& entry : list) {
        OpNodeData* node = Node(entry);
        if (!node) continue;
        out.push_back(node);
        if (auto children = node->Children()) CollectNodes(*children, out);
    }
}

// A FILETIME in the given year (mid-June, noon UTC).
FILETIME YearTime(int year)
{
    const uint64_t days = static_cast<uint64_t>(year - 1970) * 365 + 165;
    return (days * 86400 + 43200 + 11644473600ull) * 10000000ull;
}

// What the scan's worker does: folders first, then files arriving round by round, so most land in
// folders already handed to the pages (links made through the scan's IHandedNodeGuard), and
// subfolders that appear late.
void FeedBuilder(CDirectoryTreeBuilder& builder, std::atomic<int>& filesAdded)
{
    uint64_t nextId = 1000000;
    std::vector<uint64_t> folderIds;
    for (int f = 0; f < kFolders; ++f) {
        const uint64_t id = 100 + static_cast<uint64_t>(f);
        folderIds.push_back(id);
        const std::string name = "dir" + std::to_string(f);
        builder.AddNode(new kvtest::TestFileNode(id, kRootId, name.c_str(), true), kSearcherFAT);
    }
    for (int round = 0; round < kRounds; ++round) {
        if (round == kRounds / 2) {
            for (int f = 0; f < kFolders; ++f) {
                for (int s = 0; s < kSubfolders; ++s) {
                    const uint64_t id = 10000 + static_cast<uint64_t>(f * kSubfolders + s);
                    folderIds.push_back(id);
                    const std::string name = "sub" + std::to_string(s);
                    builder.AddNode(
                        new kvtest::TestFileNode(id, folderIds[static_cast<size_t>(f)], name.c_str(), true),
                        kSearcherFAT);
                }
            }
        }
        for (uint64_t parent : folderIds) {
            for (int i = 0; i < kFilesPerRound / 4; ++i) {
                const std::string name =
                    "f" + std::to_string(round) + "_" + std::to_string(i) + (i % 2 ? ".jpg" : ".txt");
                auto* file = new kvtest::TestFileNode(nextId++, parent, name.c_str(), false, 1000 + i);
                file->SetDeleted();
                file->createTime = YearTime(2000 + (i % 3));
                file->modifyTime = file->createTime;
                if (builder.AddNode(file, kSearcherFAT))
                    filesAdded.fetch_add(1, std::memory_order_relaxed);
                else
                    file->Release();
            }
        }
        std::this_thread::yield();
    }
    builder.FlashBuild(kSearcherFAT);
}

// The path view's refresh looks only at children put in front since its last walk, and again at
// folders it passed over as hidden: late folders and folders shown again still get their nodes, in
// the engine's order, each once.
TEST(TreeRaceTest, PathRefreshFindsLateAndReshownFolders)
{
    std::vector<std::unique_ptr<kvtest::TestFileNode>> nodes;
    auto make = [&](const char* name, bool folder) {
        nodes.push_back(std::make_unique<kvtest::TestFileNode>(nodes.size() + 10, 0, name, folder));
        return nodes.back().get();
    };
    CFilesystemNode root("Card", "Card", kSearcherFAT, kRootId);
    kvtest::TestFileNode* a = make("A", true);
    kvtest::TestFileNode* b = make("B", true);
    kvtest::TestFileNode* f = make("f.txt", false);
    kvtest::TestFileNode* inB = make("g.txt", false);
    ASSERT_TRUE(b->AddChild(inB));
    for (auto* node : {a, b, f}) ASSERT_TRUE(root.AddChild(node));
    inB->SetShow(0);  // B's only child hidden: B is hidden too
    ASSERT_EQ(b->IsShow(), 0);

    OpEntryList roots{OpNodeData::Make(TreeNodeData{1, 0, 1, &root})};
    Node(roots[0])->SetExpandAble(1);
    auto names = [](OpNodeData* node) {
        std::vector<std::string> out;
        if (auto children = node->Children()) {
            for (const OpEntry& entry : *children) out.push_back(Node(entry)->Name());
        }
        return out;
    };
    QVUIController::AddPathNodeToArray(&roots);
    EXPECT_EQ(names(Node(roots[0])), std::vector<std::string>{"A"});

    // Linked later: C in front of the root's chain, D below A.
    kvtest::TestFileNode* c = make("C", true);
    kvtest::TestFileNode* d = make("D", true);
    ASSERT_TRUE(root.AddChild(c));
    ASSERT_TRUE(a->AddChild(d));
    QVUIController::AddPathNodeToArray(&roots);
    EXPECT_EQ(names(Node(roots[0])), (std::vector<std::string>{"A", "C"}));
    OpNodeData* nodeA = Node((*Node(roots[0])->Children())[0]);
    EXPECT_EQ(names(nodeA), std::vector<std::string>{"D"});

    // B is shown again by its file; a refresh without change leaves everything as it is.
    inB->SetShow(1);
    QVUIController::AddPathNodeToArray(&roots);
    QVUIController::AddPathNodeToArray(&roots);
    EXPECT_EQ(names(Node(roots[0])), (std::vector<std::string>{"A", "C", "B"}));
    EXPECT_EQ(names(nodeA), std::vector<std::string>{"D"});
}

TEST(TreeRaceTest, PagesWalkTreesWhileTheScanLinksAndTheSearchMarks)
{
    QVUIScan& scan = SharedUIScan();
    scan.ResetScanData();
    QVTypeMgr::Share().Clear();
    QVTimeMgr::Share().Clear();
    kvtest::SwitchFilter filter;
    auto builder = std::make_unique<CDirectoryTreeBuilder>(false);
    ASSERT_TRUE(builder->Init("Card", &scan, &filter));
    builder->AddRootNode(kSearcherFAT, kRootId);

    std::atomic<int> filesAdded{0};
    std::atomic<bool> scanning{true};
    std::thread worker([&] {
        FeedBuilder(*builder, filesAdded);
        scanning = false;
    });
    // The search marks every found file on a thread of its own while the scan goes on.
    // Keys that hide and show files in turn; at the end no key, so every file is shown again.
    std::thread search([&] {
        for (int n = 0; scanning; ++n) {
            scan.SetSearchKey(n % 2 ? "_1" : "f");
            scan.SearchFiles();
            std::this_thread::sleep_for(1ms);
        }
        scan.SetSearchKey("");
        scan.SearchFiles();
    });

    // The pages: every view refreshed, file lists, counts and check marks, as the handlers of the
    // scan's notifications do.
    OpEntryList pathRoots, typeRoots, dateRoots;
    int refreshes = 0;
    int refreshesDuringScan = 0;
    while (scanning || refreshes < 3) {
        if (scanning) ++refreshesDuringScan;
        QVUIController::SetViewType(kOpNodeWrapper);
        QVUIController::GetScanTreeNodeData(&pathRoots, 0);
        std::vector<OpNodeData*> folders;
        CollectNodes(pathRoots, folders);
        FileRefList files;
        for (OpNodeData* folder : folders) {
            QVUIController::GetFileNodeToArray(&files, folder);
            folder->IsHasFolderChildren();
            folder->State();
        }
        if (!folders.empty()) folders[refreshes % folders.size()]->SetNodeState(refreshes % 2 ? 2 : 0);

        QVUIController::SetViewType(kOpNodeTypeTree);
        QVUIController::GetScanTreeNodeData(&typeRoots, 0);
        for (const OpEntry& entry : typeRoots) QVUIController::GetNodeChildrenCnt(Node(entry));
        QVUIController::RefreshTypeTreeState(nullptr);

        QVUIController::SetViewType(kOpNodeCreatedTree);
        QVUIController::GetScanTreeNodeData(&dateRoots, refreshes % 5 == 4 ? 1 : 0);
        QVUIController::RefreshTimeTreeState(&dateRoots);

        uint64_t size = 0;
        QVUIController::GetSelectedFilesAndSize(&size);
        if (refreshes % 7 == 6) QVUIController::UnselectedAllNodes();
        ++refreshes;
    }
    const int refreshesWhileScanning = refreshesDuringScan;
    worker.join();
    search.join();
    std::printf("refreshes while the scan ran: %d\n", refreshesWhileScanning);

    // Every found file is in the tree, shown again, in the path view's file lists.
    QVUIController::SetViewType(kOpNodeWrapper);
    QVUIController::GetScanTreeNodeData(&pathRoots, 1);
    std::vector<OpNodeData*> folders;
    CollectNodes(pathRoots, folders);
    EXPECT_EQ(folders.size(), 1u + kFolders + kFolders * kSubfolders);
    std::set<qint64> listed;
    FileRefList files;
    for (OpNodeData* folder : folders) {
        QVUIController::GetFileNodeToArray(&files, folder);
        listed.insert(files.begin(), files.end());
    }
    EXPECT_EQ(listed.size(), static_cast<size_t>(filesAdded.load()));
    EXPECT_EQ(scan.GetFoundFileCount(), static_cast<uint64_t>(filesAdded.load()));
    std::vector<std::string> errors;
    kvtest::WalkTree(builder->GetRoot(kSearcherFAT), errors);
    for (const std::string& error : errors) EXPECT_NE(error, "shown count differs from children");

    // The trees go before the builder that owns their nodes.
    scan.ResetScanData();
    QVTypeMgr::Share().Clear();
    QVTimeMgr::Share().Clear();
}

// Passes everything on to the scan and checks, at every batch, that the root of each node is already
// among the scan's roots (the pages find it) and that its folder came before it.
class FiledRootCheck : public IDirectoryTree, public IHandedNodeGuard {
public:
    explicit FiledRootCheck(QVUIScan& scan) : m_scan(scan) {}
    void AddFileSystemNode(IFilesystemNode* root) override
    {
        announced.push_back(root);
        m_scan.AddFileSystemNode(root);
    }
    void AddFileNodes(IFileNode** nodes, uint32_t count, uint32_t lastBatch) override
    {
        const std::vector<IFilesystemNode*> filed = m_scan.GetFileSystemNodes();
        const std::set<IFileNode*> roots(filed.begin(), filed.end());
        for (uint32_t i = 0; i < count; ++i) {
            IFileNode* top = nodes[i];
            while (top->GetParent()) top = top->GetParent();
            if (!roots.count(top)) errors.push_back("a node arrived before its root was filed");
            IFileNode* parent = nodes[i]->GetParent();
            if (!parent || (!roots.count(parent) && !m_handed.count(parent)))
                errors.push_back("a node arrived before its folder");
            m_handed.insert(nodes[i]);
            if (!nodes[i]->IsDirectory()) ++files;
        }
        m_scan.AddFileNodes(nodes, count, lastBatch);
    }
    void UpdateHandedNodes(const std::function<void()>& update) override { m_scan.UpdateHandedNodes(update); }

    std::vector<IFilesystemNode*> announced;
    std::vector<std::string> errors;
    uint64_t files = 0;

private:
    QVUIScan& m_scan;
    std::set<IFileNode*> m_handed;
};

// A scan of four volumes on a loaded machine, with a builder as scans make it (no pause after a root):
// every processor is busy and the pages hold the tree lock through long walks, so filing each root
// waits. Each root is filed before the first of its nodes arrives, and every node arrives after its
// folder.
TEST(TreeRaceTest, RootsFiledBeforeTheirNodesUnderLoad)
{
    QVUIScan& scan = SharedUIScan();
    scan.ResetScanData();
    QVTypeMgr::Share().Clear();
    QVTimeMgr::Share().Clear();
    kvtest::SwitchFilter filter;
    FiledRootCheck sink(scan);
    auto builder = std::make_unique<CDirectoryTreeBuilder>(false);
    ASSERT_TRUE(builder->Init("Disk", &sink, &filter));
    const uint32_t types[] = {kSearcherFAT, kSearcherExFat, kSearcherNTFS, kSearcherAPFS};

    std::atomic<bool> scanning{true};
    std::vector<std::thread> load;
    for (unsigned i = 0; i < std::max(2u, std::thread::hardware_concurrency()); ++i) {
        load.emplace_back([&] {
            volatile uint64_t spin = 0;
            while (scanning.load(std::memory_order_relaxed)) spin = spin + 1;
        });
    }
    // The pages: long walks of every tree under the shared lock.
    std::thread pages([&] {
        while (scanning) {
            QVResultTreeLock::ReadGuard trees;
            volatile uint64_t seen = 0;
            for (int pass = 0; pass < 20; ++pass) {
                for (IFilesystemNode* root : scan.GetFileSystemNodes()) {
                    std::vector<IFileNode*> work{root};
                    while (!work.empty()) {
                        IFileNode* node = work.back();
                        work.pop_back();
                        seen = seen + 1;
                        for (IFileNode* c = node->GetFirstChild(); c; c = c->GetNextSibling())
                            work.push_back(c);
                    }
                }
            }
        }
    });

    uint64_t accepted = 0;
    uint64_t nextId = 1000;
    for (uint32_t type : types) {
        builder->AddRootNode(type, kRootId);
        // Files first, their folders after them, then more files in folders already handed over.
        std::vector<kvtest::TestFileNode*> nodes;
        for (int f = 0; f < 12; ++f) {
            const uint64_t folder = 100 + static_cast<uint64_t>(f);
            for (int i = 0; i < 40; ++i)
                nodes.push_back(
                    new kvtest::TestFileNode(nextId++, folder, ("f" + std::to_string(i)).c_str(), false, 10));
            nodes.push_back(
                new kvtest::TestFileNode(folder, kRootId, ("d" + std::to_string(f)).c_str(), true));
        }
        for (int i = 0; i < 600; ++i)
            nodes.push_back(new kvtest::TestFileNode(nextId++, 100 + static_cast<uint64_t>(i % 12),
                                                     ("g" + std::to_string(i)).c_str(), false, 10));
        for (kvtest::TestFileNode* node : nodes) {
            if (builder->AddNode(node, type))
                accepted += node->IsDirectory() ? 0 : 1;
            else
                node->Release();
        }
        builder->FlashBuild(type);
    }
    scanning = false;
    for (std::thread& t : load) t.join();
    pages.join();

    EXPECT_EQ(sink.errors, std::vector<std::string>{});
    EXPECT_EQ(accepted, 4u * (12 * 40 + 600));
    EXPECT_EQ(sink.files, accepted);
    EXPECT_EQ(scan.GetFoundFileCount(), accepted);
    EXPECT_EQ(scan.GetFileSystemNodes(), sink.announced);
    EXPECT_EQ(sink.announced.size(), 4u);

    scan.ResetScanData();
    QVTypeMgr::Share().Clear();
    QVTimeMgr::Share().Clear();
}

// Two savers of one scan at once (or a saver and a page that reads a file's runs): each reads the
// node's runs under the read lock only, so reading them moves nothing another reader reads. Under
// ThreadSanitizer a shared cursor would be reported; in every build each saved record holds every run.
TEST(TreeRaceTest, RunsReadByTwoSaversAtOnceUnderTheReadLock)
{
    kvtest::TestFileNode node(7, kRootId, "a.bin", false, 5 * 4096);
    IDataRunList* list = CreateDataRunList();
    for (const DataRun run : {DataRun{10, 2}, DataRun{20, 1}, DataRun{-1, 1}, DataRun{40, 1}})
        list->AddRun(&run);
    node.SetDataRunList(list);
    kvtest::TempDir dir;
    std::vector<uint64_t> sizes(2);
    std::vector<std::thread> savers;
    for (size_t t = 0; t < sizes.size(); ++t) {
        savers.emplace_back([&, t] {
            CRSData out(kRSDataWrite);
            if (!out.Open(dir.File("save" + std::to_string(t)).c_str(), 1)) return;
            out.BeginBlock(kNodeTreeSectionTag);
            for (int i = 0; i < 2000; ++i) {
                QVResultTreeLock::ReadGuard trees;
                if (!WriteNodeRecord(&node, &out)) return;
            }
            out.EndBlock();
            out.Close();
            sizes[t] = kvtest::ReadFileBytes(dir.File("save" + std::to_string(t))).size();
        });
    }
    for (std::thread& saver : savers) saver.join();
    // The same bytes for every record: both files are the same size, and neither is empty.
    EXPECT_GT(sizes[0], 2000u * 4 * sizeof(DataRun));
    EXPECT_EQ(sizes[0], sizes[1]);
}

}  // namespace
