// Scan results at scale: a synthetic scan of N nodes (default 1 000 000: 10 000 folders, the rest
// files of six kinds with two runs each, spread over 60 months) built through the real tree builder
// and filed by the scan operation, then: saving it to a scan-result file, restoring it through the
// real builder, building the type and the created-date trees, and a search by name. Prints each time,
// the file's size and speed, and the peak resident memory.
//
//   bench-results [NODES]
// Targets: save and restore each <= 2 s and >= 300 MB/s of file; each tree <= 1 s; a search <= 0.3 s.

#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "devices/CBufferStorageDevice.h"
#include "nodes/CDirectoryTreeBuilder.h"
#include "nodes/CFileNode.h"
#include "nodes/CSearchedPartitionInfo.h"
#include "nodes/IDataRunList.h"
#include "nodes/IRecoveryFilter.h"
#include "ops/QVRestoreContext.h"
#include "ops/QVUIScan.h"
#include "ops/RestoreFileNode.h"
#include "ops/ScanResultStore.h"
#include "rsdata/CRSData.h"
#include "trees/QVTimeMgr.h"
#include "trees/QVTypeMgr.h"

using SaveRestoreResult::RestoreFileNode;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint64_t kRootId = 2;
constexpr uint64_t kFolders = 10'000;
const char* const kExtensions[] = {"jpg", "png", "mp3", "mov", "zip", "pdf"};

double Seconds(Clock::time_point from)
{
    return std::chrono::duration<double>(Clock::now() - from).count();
}

long PeakKiB()
{
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

FILETIME MonthTime(uint64_t i)
{
    struct tm t {};
    t.tm_year = 118 + static_cast<int>((i / 12) % 5);
    t.tm_mon = static_cast<int>(i % 12);
    t.tm_mday = 10;
    t.tm_hour = 12;
    t.tm_isdst = -1;
    return (static_cast<uint64_t>(mktime(&t)) + 11644473600ull) * 10000000ull;
}

RestoreFileNode* MakeNode(uint64_t i, uint64_t files)
{
    auto* node = new RestoreFileNode();
    const bool folder = i < kFolders;
    const uint64_t id = 100 + i;
    const uint64_t parent = folder ? kRootId : 100 + (i % kFolders);
    node->SetIds(id, parent);
    char name[64];
    if (folder) {
        std::snprintf(name, sizeof name, "DIR_%05" PRIu64, i);
    } else {
        std::snprintf(name, sizeof name, "IMG_%07" PRIu64 ".%s", i, kExtensions[i % 6]);
    }
    node->SetSavedName(name);
    const FILETIME t = MonthTime(i);
    node->SetFields(folder ? 0 : 4096 + i % 100000, folder ? 0x10 : 0x20, t, t, t, folder, i % 7 == 0);
    node->SetShow(1);
    if (!folder) {
        IDataRunList* runs = CreateDataRunList();
        const DataRun a{static_cast<int64_t>(i * 4), 2}, b{static_cast<int64_t>(i * 4 + files * 8), 1};
        runs->AddRun(&a);
        runs->AddRun(&b);
        node->SetDataRunList(runs);
    }
    node->SetPartitionIndex(0);
    node->SetPosition(static_cast<int64_t>(i));
    return node;
}

void WriteFileTypeList(const std::string& path)
{
    std::ofstream out(path);
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
           "<key>1</key><array><string>jpg</string><string>png</string></array>"
           "<key>2</key><array><string>mp3</string></array><key>4</key><array><string>mov</string></array>"
           "<key>8</key><array><string>zip</string></array><key>16</key><array><string>pdf</string></array>"
           "</dict></plist>";
}

}  // namespace

int main(int argc, char** argv)
{
    const uint64_t total = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'000'000;
    if (total <= kFolders) {
        std::fprintf(stderr, "usage: bench-results [NODES above %" PRIu64 "]\n", kFolders);
        return 2;
    }
    // As the application does at start: without TZ the C library looks at /etc/localtime again for
    // every local-time conversion.
    if (!getenv("TZ")) setenv("TZ", ":/etc/localtime", 1);
    const char* tmp = getenv("TMPDIR");
    std::string folder = std::string(tmp && *tmp ? tmp : "/tmp") + "/kv-bench-results-XXXXXX";
    if (!mkdtemp(folder.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string path = folder + "/bench.rsf";
    std::fflush(stdout);
    // The builder and the scan trace a line per tree on standard output; keep the figures apart.
    FILE* report = fdopen(dup(STDOUT_FILENO), "w");
    freopen("/dev/null", "w", stdout);

    IRecoveryFilter* filter = GetRecoveryFilter();
    filter->SetEnabled(2);
    QVUIScan& scan = SharedUIScan();
    scan.ResetScanData();

    auto start = Clock::now();
    auto* builder = new CDirectoryTreeBuilder(false);
    builder->Init("Bench", &scan, filter);
    builder->AddRootNode(kSearcherFAT, kRootId);
    for (uint64_t i = 0; i < total; ++i) {
        RestoreFileNode* node = MakeNode(i, total);
        if (!builder->AddNode(node, kSearcherFAT)) node->Release();
    }
    builder->FlashBuild(kSearcherFAT);
    std::fprintf(report, "build:   %" PRIu64 " nodes through the tree builder in %.2f s\n", total,
                 Seconds(start));

    CSearchedPartitionInfo partition;
    partition.fileSystemType = kFileSystemFAT32;
    partition.sectorsPerCluster = 8;
    partition.sectorCount = total * 64;
    std::vector<SavedRootSource> roots;
    for (IFilesystemNode* root : scan.GetFileSystemNodes()) roots.push_back({root, {&partition}});
    start = Clock::now();
    const ScanResultError saved =
        SaveScanResultFile(path, {0, 0}, {total * 4096, 0, 0, 2, "Bench"}, roots, nullptr);
    const double saveSeconds = Seconds(start);
    struct stat st {};
    stat(path.c_str(), &st);
    const double megabytes = static_cast<double>(st.st_size) / 1e6;
    std::fprintf(report, "save:    %.2f s, %.1f MB, %.0f MB/s%s\n", saveSeconds, megabytes,
                 megabytes / saveSeconds, saved == kScanResultOk ? "" : " (FAILED)");

    start = Clock::now();
    auto* restored = new CDirectoryTreeBuilder(false);
    struct NullSink : IDirectoryTree {
        void AddFileNodes(IFileNode**, uint32_t, uint32_t) override {}
        void AddFileSystemNode(IFilesystemNode*) override {}
    } sink;
    restored->Init("Bench", &sink, filter);
    {
        CRSData in(kRSDataRead);
        in.Open(path.c_str(), 0);
        QVRestoreContext context(&in);
        context.SetDeviceNameOverride("Bench");
        // The saved root carries the builder's device name; no sector is read.
        CBufferStorageDevice device;
        context.RestoreSavedScan(restored, nullptr, &device);
    }
    const double restoreSeconds = Seconds(start);
    std::fprintf(report, "restore: %.2f s, %.0f MB/s\n", restoreSeconds, megabytes / restoreSeconds);

    const std::string list = folder + "/FileType.plist";
    WriteFileTypeList(list);
    QVTypeMgr types;
    types.LoadFileTypeList(list);
    start = Clock::now();
    types.RefreshTypeTree();
    std::fprintf(report, "type tree:  %.2f s\n", Seconds(start));

    scan.SetViewType(kOpNodeCreatedTree);
    TreeNodeData data;
    auto dateRoot = OpNodeData::Make(data);
    dateRoot->SetType(kOpNodeCreatedTree);
    start = Clock::now();
    QVTimeMgr::Share().RefreshTimeTree(dateRoot.get());
    std::fprintf(report, "date tree:  %.2f s\n", Seconds(start));

    scan.SetSearchKey("IMG_0123");
    start = Clock::now();
    scan.SearchFiles();
    std::fprintf(report, "search:     %.2f s\n", Seconds(start));
    std::fprintf(report, "peak memory: %.0f MiB\n", static_cast<double>(PeakKiB()) / 1024.0);
    std::fflush(report);

    unlink(path.c_str());
    unlink(list.c_str());
    rmdir(folder.c_str());
    _exit(0);  // the trees are freed with the process
}
