// Tree-builder throughput and memory: files in 10 000 folders, ids handed over in random order, 20 %
// of the files in folders that never arrive. Each size runs in a child process of its own, so that
// its peak resident size is its own. Prints nodes per second, the growth from the smaller to the
// larger run, and the peak memory per node (the nodes themselves, and what the builder adds). Each
// size runs three times; the fastest run counts, as the others measure the machine's other work.
//
//   bench-tree [small [large]]     (defaults 100000 and 1000000)

#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <random>
#include <vector>

#include "nodes/CDirectoryTreeBuilder.h"
#include "nodes/CFileNode.h"
#include "nodes/IDrirectoryTree.h"
#include "nodes/IHandedNodeGuard.h"
#include "nodes/IRecoveryFilter.h"

namespace {

constexpr uint64_t kRootId = 5;
constexpr uint64_t kFolders = 10'000;

class BenchNode final : public CFileNode {
public:
    BenchNode(uint64_t id, uint64_t parentId, bool folder) : m_folder(folder)
    {
        m_id = id;
        m_parentId = parentId;
    }
    const char* GetName() override { return m_folder ? "folder" : "photo.jpg"; }
    uint64_t GetSize() override { return 4096; }
    uint16_t GetAttributes() override { return m_folder ? kFileAttributeDirectory : 0x20; }
    FILETIME GetCreateTime() override { return 0; }
    FILETIME GetModifyTime() override { return 0; }
    FILETIME GetAccessTime() override { return 0; }
    uint32_t IsDirectory() override { return m_folder; }
    uint32_t IsDeleted() override { return m_deleted; }
    void SetDeleted() override { m_deleted = true; }
    void NormalizeName() override {}
    IFileNode* Clone() override { return new BenchNode(m_id, m_parentId, m_folder); }

private:
    bool m_folder;
    bool m_deleted = false;
};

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
class CountingSink final : public IDrirectoryTree, public IHandedNodeGuard {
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
    double nodeBytes;     // per node, the nodes themselves
    double builderBytes;  // per node, peak resident growth while building
    uint64_t handed;
    uint64_t batches;
};

Result RunOnce(uint64_t total)
{
    std::mt19937_64 random(12345 + total);
    const size_t heapBefore = mallinfo2().uordblks;
    std::vector<IFileNode*> nodes;
    nodes.reserve(total);
    // Folders: the first hundred under the root, every other one under an earlier folder.
    for (uint64_t i = 1; i <= kFolders; ++i) {
        const uint64_t parent = i <= 100 ? kRootId : 100 + (random() % (i - 1)) + 1;
        nodes.push_back(new BenchNode(100 + i, parent == kRootId ? kRootId : parent, true));
    }
    for (uint64_t i = kFolders; i < total; ++i) {
        const bool orphan = random() % 5 == 0;
        const uint64_t parent = orphan ? 10'000'000 + random() % 100'000 : 101 + random() % kFolders;
        nodes.push_back(new BenchNode(1'000'000 + i, parent, false));
    }
    std::shuffle(nodes.begin(), nodes.end(), random);
    const double nodeBytes = static_cast<double>(mallinfo2().uordblks - heapBefore) / total;

    AllFilter filter;
    CountingSink sink;
    const long rssBefore = MaxRssKiB();
    const auto start = std::chrono::steady_clock::now();
    auto* builder = new CDirectoryTreeBuilder(false);
    builder->SetAnnounceDelay(std::chrono::milliseconds(0));
    builder->Init("bench", &sink, &filter);
    builder->AddRootNode(kSearcherNTFS, kRootId);
    for (IFileNode* node : nodes)
        if (!builder->AddNode(node, kSearcherNTFS)) node->Release();
    builder->FlashBuild(kSearcherNTFS);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double builderBytes = static_cast<double>(MaxRssKiB() - rssBefore) * 1024.0 / total;
    builder->Release();
    return Result{seconds, nodeBytes, builderBytes, sink.nodes, sink.batches};
}

// Runs one size in a child and passes its figures back through a pipe.
bool RunInChild(uint64_t total, Result* result)
{
    int fds[2];
    if (pipe(fds) != 0) return false;
    const pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        close(fds[0]);
        const Result r = RunOnce(total);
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

int main(int argc, char** argv)
{
    const uint64_t small = argc > 1 ? strtoull(argv[1], nullptr, 10) : 100'000;
    const uint64_t large = argc > 2 ? strtoull(argv[2], nullptr, 10) : 1'000'000;
    // The builder prints a few progress lines per tree; keep them out of the figures.
    if (!freopen("/dev/null", "w", stdout)) return 1;
    Result results[2];
    const uint64_t sizes[2] = {small, large};
    for (int i = 0; i < 2; ++i) {
        for (int repeat = 0; repeat < 3; ++repeat) {
            Result run{};
            if (!RunInChild(sizes[i], &run)) {
                fprintf(stderr, "run of %" PRIu64 " nodes failed\n", sizes[i]);
                return 1;
            }
            if (repeat == 0 || run.seconds < results[i].seconds) results[i] = run;
        }
        fprintf(stderr,
                "%8" PRIu64 " nodes: %.3f s, %.0f nodes/s, %" PRIu64 " handed over in %" PRIu64
                " batches, peak memory per node: %.0f bytes of node + %.0f bytes of builder\n",
                sizes[i], results[i].seconds, sizes[i] / results[i].seconds, results[i].handed,
                results[i].batches, results[i].nodeBytes, results[i].builderBytes);
    }
    const double ratio = results[1].seconds / results[0].seconds;
    fprintf(stderr, "growth: %.1fx the time for %.0fx the nodes (target at most 15x; %s)\n", ratio,
            static_cast<double>(large) / small, ratio <= 15.0 ? "met" : "NOT met");
    return 0;
}
