// Tree-builder throughput and memory with nodes as the FAT quick scan makes them (node, properties,
// one run): files in 10 000 folders, ids handed over in random order, 20 % of the files in folders
// that never arrive, the builder as a scan makes it (no pause after a root). As in a scan, each node
// is made in the order it is handed over; with KV_TREE_SCATTERED=1 the nodes are made in id order
// and handed over shuffled, so that every node the builder takes lies somewhere else in memory.
// The builder is told the node count up front (ExpectNodes), as a scan that knows its record count
// tells it; KV_TREE_NO_HINT=1 leaves that out.
// Each size runs in a child process of its own, so that its peak resident size is its own; the sizes
// take turns, five runs each. Prints the median and range of the times (and of the final pass,
// FlashBuild), the machine's load, the growth from the smaller to the larger run, and the peak
// memory per node (the nodes themselves, and what the builder adds), and checks the targets: growth
// at most 11x (linear, with room for noise), the larger size under 10 s, at most 200 bytes of node
// per file. Exit 0 when all are met, 3 when not.
//
//   [KV_TREE_SCATTERED=1] [KV_TREE_NO_HINT=1] bench-tree [small [large]]     (defaults 100000 and 1000000)

#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <random>
#include <vector>

#include "fat/CFATFileNode.h"
#include "fat/CFATFileProperties.h"
#include "nodes/CDataRunList.h"
#include "nodes/CDirectoryTreeBuilder.h"
#include "nodes/CFileNode.h"
#include "nodes/IDirectoryTree.h"
#include "nodes/IHandedNodeGuard.h"
#include "nodes/IRecoveryFilter.h"

namespace {

constexpr uint64_t kRootId = 5;
constexpr uint64_t kFolders = 10'000;

// A node as the FAT quick scan makes it: a CFATFileNode with its properties (name, size,
// attributes, times, ids) and, for a file, a run list of one run. The names are 14 and 15 bytes,
// held inside the node; a longer name adds a heap copy, and the count of heap bytes in RunOnce
// (every block with its malloc header, read from mallinfo2) would include it.
IFileNode* MakeFATNode(uint64_t id, uint64_t parentId, bool folder)
{
    auto* properties = new CFATFileProperties();
    char name[32];
    std::snprintf(name, sizeof name, folder ? "Folder_%07" PRIu64 : "DSC_%07" PRIu64 ".JPG", id % 10'000'000);
    properties->SetName(name);
    properties->SetSize(folder ? 0 : 1'500'000);
    properties->SetAttributes(folder ? kFileAttributeDirectory : 0x20);
    properties->SetCreateTime(0x5A21, 0x6000);
    properties->SetModifyTime(0x5A21, 0x6000);
    properties->SetAccessTime(0x5A21, 0);
    properties->SetNodeId(id);
    auto* node = new CFATFileNode();
    node->SetParentId(parentId);
    node->SetPosition(0);
    AttachFATProperties(node, properties);
    if (!folder) {
        IDataRunList* runs = CreateDataRunList();
        const DataRun run{static_cast<int64_t>(id % 4'000'000), 367};
        runs->AddRun(&run);
        node->SetDataRunList(runs);
    }
    return node;
}

class AllFilter final : public IRecoveryFilter {
public:
    bool IsEnabled() override { return true; }
    void SetEnabled(uint32_t) override {}
    bool Match(IFileNode* node) override { return node != nullptr; }
    void SetCategories(uint32_t) override {}
    uint32_t GetCategoryBit(IFileNode*) override { return 1; }
    void Release() override {}
};

// Counts what it gets and takes a lock for the links under handed-over nodes, as the bridge does.
class CountingSink final : public IDirectoryTree, public IHandedNodeGuard {
public:
    void AddFileNodes(IFileNode**, uint32_t count, uint32_t) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        nodes += count;
        batches += 1;
    }
    void AddFileSystemNode(IFilesystemNode*) override { roots += 1; }
    void UpdateHandedNodes(const std::function<void()>& update) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        update();
    }
    uint64_t nodes = 0;
    uint64_t batches = 0;
    uint64_t roots = 0;

private:
    std::mutex m_mutex;
};

long MaxRssKiB()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

struct Result {
    double seconds;
    double flashSeconds;  // of which the final pass (FlashBuild)
    double nodeBytes;     // per node, the nodes themselves
    double builderBytes;  // per node, peak resident growth while building
    uint64_t handed;
    uint64_t batches;
};

Result RunOnce(uint64_t total, bool scattered, bool hint)
{
    std::mt19937_64 random(12345 + total);
    struct Spec {
        uint64_t id;
        uint64_t parentId;
        bool folder;
    };
    std::vector<Spec> specs;
    specs.reserve(total);
    // Folders: the first hundred under the root, every other one under an earlier folder.
    for (uint64_t i = 1; i <= kFolders; ++i) {
        const uint64_t parent = i <= 100 ? kRootId : 100 + (random() % (i - 1)) + 1;
        specs.push_back(Spec{100 + i, parent, true});
    }
    for (uint64_t i = kFolders; i < total; ++i) {
        const bool orphan = random() % 5 == 0;
        const uint64_t parent = orphan ? 10'000'000 + random() % 100'000 : 101 + random() % kFolders;
        specs.push_back(Spec{1'000'000 + i, parent, false});
    }
    const size_t heapBefore = mallinfo2().uordblks;
    std::vector<IFileNode*> nodes;
    nodes.reserve(total);
    if (scattered) {
        // Made in id order and handed over shuffled: every node the builder takes is somewhere else
        // in memory.
        for (const Spec& spec : specs) nodes.push_back(MakeFATNode(spec.id, spec.parentId, spec.folder));
        std::shuffle(nodes.begin(), nodes.end(), random);
    } else {
        // As a scan makes them: each node made in the order it is handed over.
        std::shuffle(specs.begin(), specs.end(), random);
        for (const Spec& spec : specs) nodes.push_back(MakeFATNode(spec.id, spec.parentId, spec.folder));
    }
    const double nodeBytes = static_cast<double>(mallinfo2().uordblks - heapBefore) / total;

    AllFilter filter;
    CountingSink sink;
    const long rssBefore = MaxRssKiB();
    const auto start = std::chrono::steady_clock::now();
    // As a scan makes it: no pause after the root is announced.
    auto* builder = new CDirectoryTreeBuilder(false);
    builder->Init("bench", &sink, &filter);
    builder->AddRootNode(kSearcherFAT, kRootId);
    if (hint) builder->ExpectNodes(kSearcherFAT, total);
    for (IFileNode* node : nodes)
        if (!builder->AddNode(node, kSearcherFAT)) node->Release();
    const auto added = std::chrono::steady_clock::now();
    builder->FlashBuild(kSearcherFAT);
    const auto end = std::chrono::steady_clock::now();
    const double seconds = std::chrono::duration<double>(end - start).count();
    const double flashSeconds = std::chrono::duration<double>(end - added).count();
    const double builderBytes = static_cast<double>(MaxRssKiB() - rssBefore) * 1024.0 / total;
    builder->Release();
    return Result{seconds, flashSeconds, nodeBytes, builderBytes, sink.nodes, sink.batches};
}

// Runs one size in a child and passes its figures back through a pipe.
bool RunInChild(uint64_t total, bool scattered, bool hint, Result* result)
{
    int fds[2];
    if (pipe(fds) != 0) return false;
    const pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        close(fds[0]);
        const Result r = RunOnce(total, scattered, hint);
        const ssize_t written = write(fds[1], &r, sizeof r);
        _exit(written == sizeof r ? 0 : 1);
    }
    close(fds[1]);
    const ssize_t got = read(fds[0], result, sizeof *result);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return got == sizeof *result && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

int main(int argc, char** argv)
{
    const uint64_t small = argc > 1 ? strtoull(argv[1], nullptr, 10) : 100'000;
    const uint64_t large = argc > 2 ? strtoull(argv[2], nullptr, 10) : 1'000'000;
    const char* scatteredSetting = getenv("KV_TREE_SCATTERED");
    const bool scattered = scatteredSetting && scatteredSetting[0] == '1';
    const char* noHintSetting = getenv("KV_TREE_NO_HINT");
    const bool hint = !(noHintSetting && noHintSetting[0] == '1');
    constexpr int kRuns = 5;
    constexpr double kGrowth = 11.0;        // the larger size's time over the smaller's
    constexpr double kLargeSeconds = 10.0;  // the larger size
    constexpr double kNodeBytes = 200.0;    // a FAT file node with its properties and runs
    // The builder prints a few progress lines per tree; keep them out of the figures.
    if (!freopen("/dev/null", "w", stdout)) return 1;
    const uint64_t sizes[2] = {small, large};
    std::vector<double> seconds[2];
    std::vector<double> flashSeconds[2];
    Result last[2]{};
    double loadBefore[3] = {};
    getloadavg(loadBefore, 3);
    for (int repeat = 0; repeat < kRuns; ++repeat) {
        for (int i = 0; i < 2; ++i) {  // the sizes take turns, so the machine's load falls on both
            Result run{};
            if (!RunInChild(sizes[i], scattered, hint, &run)) {
                fprintf(stderr, "run of %" PRIu64 " nodes failed\n", sizes[i]);
                return 1;
            }
            seconds[i].push_back(run.seconds);
            flashSeconds[i].push_back(run.flashSeconds);
            last[i] = run;
        }
    }
    for (int i = 0; i < 2; ++i) {
        const double median = Median(seconds[i]);
        fprintf(
            stderr,
            "%8" PRIu64
            " nodes: median %.3f s (range %.3f-%.3f over %d runs; final pass %.3f s), %.0f nodes/s, %" PRIu64
            " handed over in %" PRIu64
            " batches, peak memory per node: %.0f bytes of node + %.0f bytes of "
            "builder\n",
            sizes[i], median, *std::min_element(seconds[i].begin(), seconds[i].end()),
            *std::max_element(seconds[i].begin(), seconds[i].end()), kRuns, Median(flashSeconds[i]),
            sizes[i] / median, last[i].handed, last[i].batches, last[i].nodeBytes, last[i].builderBytes);
    }
    std::vector<double> ratios;
    for (int r = 0; r < kRuns; ++r) ratios.push_back(seconds[1][r] / seconds[0][r]);
    const double ratio = Median(ratios);
    const double largeSeconds = Median(seconds[1]);
    const double nodeBytes = last[1].nodeBytes;
    const bool growthMet = ratio <= kGrowth, timeMet = largeSeconds < kLargeSeconds,
               memoryMet = nodeBytes <= kNodeBytes;
    double loadAfter[3] = {};
    getloadavg(loadAfter, 3);
    // Other programs' work falls on the timed runs: the load goes beside the figures.
    fprintf(stderr, "load %.2f %.2f %.2f before, %.2f %.2f %.2f after\n", loadBefore[0], loadBefore[1],
            loadBefore[2], loadAfter[0], loadAfter[1], loadAfter[2]);
    fprintf(stderr, "growth: median %.1fx the time for %.0fx the nodes (target at most %.0fx; %s)\n", ratio,
            static_cast<double>(large) / small, kGrowth, growthMet ? "met" : "NOT met");
    fprintf(stderr, "%" PRIu64 " nodes in %.2f s (target under %.0f s; %s)\n", large, largeSeconds,
            kLargeSeconds, timeMet ? "met" : "NOT met");
    fprintf(stderr, "node memory per file: %.0f bytes (target at most %.0f; %s)\n", nodeBytes, kNodeBytes,
            memoryMet ? "met" : "NOT met");
    return growthMet && timeMet && memoryMet ? 0 : 3;
}
