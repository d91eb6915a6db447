// Result trees paged to the pages' models at scale: a synthetic scan of N nodes (default 1 000 000:
// 10 000 folders, one of them holding 100 000 files, the rest spread over the others) built through
// the real tree builder and filed by the scan operation; then the path view's first page (the tree of
// folders and the root's file list) and the file list of the 100 000-file folder, as the pages ask
// for them, and the type view.
//
//   bench-bridge [NODES]
// Targets: first page <= 0.2 s; the folder of 100 000 files <= 0.5 s.

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <string>

#include "controller/QVUIController.h"
#include "nodes/CDirectoryTreeBuilder.h"
#include "nodes/IRecoveryFilter.h"
#include "ops/QVUIScan.h"
#include "ops/RestoreFileNode.h"

using SaveRestoreResult::RestoreFileNode;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint64_t kRootId = 2;
constexpr uint64_t kFolders = 10'000;
constexpr uint64_t kBigFolderFiles = 100'000;
const char* const kExtensions[] = {"jpg", "png", "mp3", "mov", "zip", "pdf"};

double Seconds(Clock::time_point from)
{
    return std::chrono::duration<double>(Clock::now() - from).count();
}

RestoreFileNode* MakeNode(uint64_t i)
{
    auto* node = new RestoreFileNode();
    const bool folder = i < kFolders;
    const uint64_t id = 100 + i;
    // Files kFolders .. kFolders + 100 000 go to folder 0, the rest round the other folders.
    const uint64_t parent = folder                           ? kRootId
                            : i < kFolders + kBigFolderFiles ? 100
                                                             : 100 + 1 + (i % (kFolders - 1));
    node->SetIds(id, parent);
    char name[64];
    if (folder)
        std::snprintf(name, sizeof name, "DIR_%05" PRIu64, i);
    else
        std::snprintf(name, sizeof name, "IMG_%07" PRIu64 ".%s", i, kExtensions[i % 6]);
    node->SetSavedName(name);
    const FILETIME t = 132000000000000000ull + i * 10000000ull;
    node->SetFields(folder ? 0 : 4096 + i % 100000, folder ? 0x10 : 0x20, t, t, t, folder, 0);
    node->SetShow(1);
    node->SetPartitionIndex(0);
    node->SetPosition(static_cast<int64_t>(i));
    return node;
}

}  // namespace

int main(int argc, char** argv)
{
    const uint64_t total = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'000'000;
    if (total <= kFolders + kBigFolderFiles) {
        std::fprintf(stderr, "usage: bench-bridge [NODES above %" PRIu64 "]\n", kFolders + kBigFolderFiles);
        return 2;
    }
    if (!getenv("TZ")) setenv("TZ", ":/etc/localtime", 1);
    std::fflush(stdout);
    // The builder traces a line per tree on standard output; keep the figures apart.
    FILE* report = fdopen(dup(STDOUT_FILENO), "w");
    if (!freopen("/dev/null", "w", stdout)) return 1;

    IRecoveryFilter* filter = GetRecoveryFilter();
    filter->SetEnabled(2);
    QVUIScan& scan = SharedUIScan();
    scan.ResetScanData();
    auto start = Clock::now();
    auto* builder = new CDirectoryTreeBuilder(false);
    builder->Init("Bench", &scan, filter);
    builder->AddRootNode(kSearcherFAT, kRootId);
    for (uint64_t i = 0; i < total; ++i) {
        RestoreFileNode* node = MakeNode(i);
        if (!builder->AddNode(node, kSearcherFAT)) node->Release();
    }
    builder->FlashBuild(kSearcherFAT);
    std::fprintf(report, "build:        %" PRIu64 " nodes in %.2f s\n", total, Seconds(start));

    // First page: the path view's tree and the file list of the root the page selects first.
    QVUIController::SetViewType(0);
    OpEntryList roots;
    // Unchecking every node first (the clear flag) would walk all nodes; nothing was checked yet, so the
    // bridge skips it (shown apart).
    start = Clock::now();
    QVUIController::UnselectedAllNodes();
    std::fprintf(report, "uncheck all:  %.3f s\n", Seconds(start));
    start = Clock::now();
    QVUIController::GetScanTreeNodeData(&roots, 0);
    FileRefList files;
    OpNodeData* root = roots.empty() ? nullptr : std::get<OpNodePtr>(roots[0]).get();
    QVUIController::GetFileNodeToArray(&files, root);
    const double firstPage = Seconds(start);
    std::fprintf(report, "first page:   %.3f s (%zu folders below the root)  target <= 0.2 s\n", firstPage,
                 root && root->Children() ? root->Children()->size() : size_t{0});

    // The folder of 100 000 files, selected by the page.
    OpNodeData* big = nullptr;
    if (root && root->Children()) {
        for (const OpEntry& e : *root->Children()) {
            OpNodeData* n = std::get<OpNodePtr>(e).get();
            if (n->Name() == "DIR_00000") big = n;
        }
    }
    start = Clock::now();
    QVUIController::GetFileNodeToArray(&files, big);
    const double bigFolder = Seconds(start);
    std::fprintf(report, "100k folder:  %.3f s (%lld files)  target <= 0.5 s\n", bigFolder,
                 static_cast<long long>(files.size()));

    // A refresh of the path view without anything new, as on every scan notification.
    start = Clock::now();
    QVUIController::GetScanTreeNodeData(&roots, 0);
    std::fprintf(report, "refresh:      %.3f s\n", Seconds(start));

    // Once the user has checked something, the clear flag walks every node to uncheck it.
    if (big) big->SetNodeState(2);
    start = Clock::now();
    QVUIController::GetScanTreeNodeData(&roots, 1);
    std::fprintf(report, "clear marks:  %.3f s (refresh with the clear flag after a folder was checked)\n",
                 Seconds(start));
    std::fclose(report);
    return 0;
}
