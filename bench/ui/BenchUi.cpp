// bench-ui: the result browser page offscreen over a result of 1 000 000 files (900 folders of 1000
// files and one folder of 100 000), the trees held as the bridge holds them. Times the first page,
// opening the big folder (and scrolling to its end), switching to the type tree, and checking and
// unchecking the root; target 0.5 s each. Prints the peak memory.
#include <QApplication>
#include <QElapsedTimer>
#include <QTableView>
#include <QTimer>

#include <sys/resource.h>

#include <cstdio>
#include <string>
#include <vector>

#include "controls/CustomTableView.h"
#include "results/QVDetailViewController.h"
#include "results/QVResultBridge.h"
#include "results/QVResultTreeModel.h"
#include "support/TestFileNode.h"

namespace {

// The labels passed to Report below spell out 100 000 and 1 000 000, so changing these counts
// means changing those texts too.
constexpr int kFolders = 900;
constexpr int kFilesPerFolder = 1000;
constexpr int kBigFolder = 100000;

// Stands in for the real bridge: it hands the page trees built beforehand in main and reports that
// no scan is running, so the timings hold no scan work.
class BenchBridge : public QVResultBridge {
public:
    OpEntryList pathRoots, typeRoots;
    std::vector<IFileNode*> files;
    // 0 hands out the path tree, 1 the type tree.
    int32_t view = 0;

    int32_t GetScanTreeNodeData(OpEntryList* roots, int32_t) override
    {
        if (!roots) return 0;
        // Path roots go only into an empty list, while type roots replace the list on each call.
        // The entries are shared pointers, so the page works on the same nodes that main keeps in
        // root and big.
        if (view == 0 && roots->empty()) *roots = pathRoots;
        if (view == 1) *roots = typeRoots;
        return 0;
    }
    void SetViewType(int32_t v) override { view = v; }
    int32_t IsScanRunning() override { return 0; }
    int32_t IsPause() override { return 0; }
    int32_t IsDeepScan() override { return 0; }
    void RefreshTypeTreeState(OpNodeData*) override {}
    void GetSelectedFilesAmount(int32_t* count, uint64_t* size) override
    {
        // As the bridge does: every shown file of the scan is looked at.
        *count = 0;
        // The count starts from zero here, but sizes are added to what the caller's variable
        // already holds. State 2 means fully checked; a partly checked node does not count.
        for (IFileNode* f : files) {
            if (f->IsShow() && f->GetCheckState() == 2) ++*count, *size += f->GetSize();
        }
    }
};

OpNodePtr Wrap(IFileNode* file, OpNodeData* parent, int32_t fileSystem = 0)
{
    OpNodePtr node = OpNodeData::Make(TreeNodeData{1, 0, fileSystem, file});
    node->SetExpandAble(1);
    if (parent) {
        node->SetParent(parent);
        parent->AddChildObject(node);
    }
    return node;
}

// A group has no file node behind it. Without a parent it is a category, with one it is an
// extension whose children are the files.
OpNodePtr Group(const std::string& name, OpNodeData* parent)
{
    OpNodePtr node = OpNodeData::Make(TreeNodeData{1, 0, parent ? 0 : 1, nullptr});
    node->SetType(kOpNodeTypeTree);
    node->SetFadeName(name);
    node->SetSubNode(std::make_shared<OpEntryList>());
    node->SetExpandAble(1);
    if (parent) {
        node->SetParent(parent);
        parent->AddChildObject(node);
    }
    return node;
}

// Pending events are handled before the clock is read, so repaints and queued work caused by a
// step count towards its time.
double Seconds(QElapsedTimer& timer)
{
    QApplication::processEvents();
    return static_cast<double>(timer.nsecsElapsed()) / 1e9;
}

void Report(const char* what, double seconds)
{
    std::printf("%-44s %8.3f s  %s\n", what, seconds, seconds <= 0.5 ? "ok" : "OVER 0.5 s");
}

}  // namespace

int main(int argc, char** argv)
{
    // Qt picks its platform plugin while QApplication is constructed, so this must come first.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    kvtest::NodeStore store;
    BenchBridge bridge;
    CFilesystemNode* disk = store.Root("Bench (FAT32)", 0);
    OpNodePtr root = Wrap(disk, nullptr, 1);
    bridge.pathRoots.push_back(root);
    OpNodePtr big;
    const char* extensions[] = {"jpg", "png", "mp3", "mov", "zip", "docx"};
    std::vector<OpNodePtr> categories, extNodes;
    for (int c = 0; c < 6; ++c) {
        categories.push_back(Group("Category " + std::to_string(c), nullptr));
        bridge.typeRoots.push_back(categories.back());
        extNodes.push_back(Group(extensions[c], categories.back().get()));
    }
    // The bound is inclusive: index 900 is the extra, big folder.
    for (int f = 0; f <= kFolders; ++f) {
        const bool isBig = f == kFolders;
        kvtest::TestNode* folder =
            store.Add(disk, isBig ? "Big folder" : "Folder " + std::to_string(f), true);
        OpNodePtr node = Wrap(folder, root.get());
        if (isBig) big = node;
        const int count = isBig ? kBigFolder : kFilesPerFolder;
        for (int i = 0; i < count; ++i) {
            // Adding the folder index shifts the sequence: file 0 is a jpg in folder 0 and a png
            // in folder 1.
            const int kind = (f + i) % 6;
            kvtest::TestNode* file =
                store.Add(folder, "file-" + std::to_string(i) + "." + extensions[kind], false, 1000 + i);
            // The ll suffix keeps the product in 64 bits: for the last file of the big folder it
            // is 999 990 000 000, far beyond an int.
            file->createTime = 133565472000000000ll + i * 10000000ll;
            bridge.files.push_back(file);
            // The cast makes the entry a plain file pointer, the form in which type groups hold
            // files, rather than a wrapped node.
            extNodes[kind]->AddChildObject(static_cast<IFileNode*>(file));
        }
    }
    std::printf("result: %zu files in %d folders\n", bridge.files.size(), kFolders + 1);

    // Declared after the store and the bridge, so it is destroyed before them.
    QVDetailViewController page(&bridge);
    page.resize(1280, 800);
    page.show();
    page.setScanState(ScanState::kFinished);
    QApplication::processEvents();

    QElapsedTimer timer;
    timer.start();
    bridge.GetScanTreeNodeData(page.rootsForMode(TreeMode::kPath), 0);
    page.reloadOutlines();
    page.ExpandRootItem();
    page.SelectRootItem();
    Report("first page (tree, root chosen, painted)", Seconds(timer));

    timer.restart();
    page.chooseNode(big.get());
    Report("open the folder of 100 000 files", Seconds(timer));
    timer.restart();
    page.outlet<CustomTableView>("tableView")->scrollToBottom();
    Report("scroll to its last row", Seconds(timer));
    if (page.fileRefs().size() != kBigFolder)
        std::printf("unexpected: %lld rows\n", static_cast<long long>(page.fileRefs().size()));

    timer.restart();
    page.typeButtonClick();
    Report("switch to the type tree", Seconds(timer));
    // The next two steps click the root of the path tree, so that tree is shown again first.
    page.pathButtonClick();

    timer.restart();
    page.clickButtonAction(root.get());
    Report("check the root (1 000 000 files)", Seconds(timer));
    std::printf("  checked: %d files\n", page.selectedFileCount());
    timer.restart();
    page.clickButtonAction(root.get());
    Report("uncheck the root", Seconds(timer));

    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // Linux gives ru_maxrss in KiB; the peak includes building the test result.
    std::printf("peak memory: %.1f MiB\n", static_cast<double>(usage.ru_maxrss) / 1024.0);
    return 0;
}
