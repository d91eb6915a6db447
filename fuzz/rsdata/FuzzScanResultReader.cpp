// The scan-result reader over any bytes: the header checks, the block walk, the settings and device
// sections, and the rebuild of every saved tree (root descriptors, partition records, node records)
// through the real tree builder, and the check of the contents with a rebuild that passes over damaged
// trees. Every failure must end in a container exception or a clean result.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/EngineLog.h"
#include "nodes/CDirectoryTreeBuilder.h"
#include "nodes/IDirectoryTree.h"
#include "nodes/IProgress.h"
#include "nodes/IRecoveryFilter.h"
#include "ops/QVRestoreContext.h"
#include "ops/ScanResultCheck.h"
#include "ops/ScanResultFile.h"
#include "rsdata/CRSData.h"
#include "rsdata/CRSException.h"
#include "support/MemoryDevice.h"

namespace {

class Sink : public IDirectoryTree {
public:
    void AddFileNodes(IFileNode**, uint32_t, uint32_t) override {}
    void AddFileSystemNode(IFilesystemNode*) override {}
};

class Progress : public IProgress {
public:
    int UpdateProgress(const ProgressRecord*) override { return 0; }
    bool IsContinue() override { return true; }
    bool IsBuildResults() override { return true; }
};

// The input goes to a file in a private folder made once, in memory (/dev/shm) where there is one:
// on a disk's file system, rewriting the file for every input made each run wait for the disk, and
// the target spent two thirds of its time waiting. The engine log goes there too, and the engine's
// trace lines on standard output are dropped, so that each input costs little.
const std::string& InputPath()
{
    static std::string path = [] {
        char inMemory[] = "/dev/shm/kv-fuzz-rsdata-XXXXXX";
        char onDisk[] = "/tmp/kv-fuzz-rsdata-XXXXXX";
        const char* made = mkdtemp(inMemory);
        if (!made) made = mkdtemp(onDisk);
        const std::string base = made ? made : ".";
        static std::string folderToRemove = made ? base : std::string();
        std::atexit([] {
            if (folderToRemove.empty()) return;
            unlink((folderToRemove + "/input.rsf").c_str());
            unlink((folderToRemove + "/kestrova.log").c_str());
            rmdir(folderToRemove.c_str());
        });
        SetEngineLogFolder(base);
        if (!freopen("/dev/null", "w", stdout)) std::perror("freopen");
        return base + "/input.rsf";
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string& path = InputPath();
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return 0;
    const bool written = size == 0 || write(fd, data, size) == static_cast<ssize_t>(size);
    close(fd);
    if (!written) return 0;

    CRSData in(kRSDataRead);
    if (!in.Open(path.c_str(), 0)) return 0;
    SavedScanSettings settings;
    SavedDeviceDescription device;
    try {
        char text[64];
        in.IsValidFile();
        in.GetText(text, sizeof text);
        in.GetKind();
        ReadScanHeaderSections(&in, &settings, &device);
    } catch (const CRSException&) {
    }
    // A whole disk takes every saved root.
    kvtest::MemoryDevice disk(std::vector<uint8_t>(4096), 512, kStorageDeviceDisk);
    IRecoveryFilter* filter = GetRecoveryFilter();
    filter->SetEnabled(2);
    CDirectoryTreeBuilder builder(true);
    builder.SetAnnounceDelay(std::chrono::milliseconds(0));
    Sink sink;
    Progress progress;
    builder.Init("Disk", &sink, filter);
    QVRestoreContext context(&in);
    context.RestoreSavedScan(&builder, &progress, &disk);
    context.GetSavedPartitions(32);
    // The check of the contents, and a rebuild that passes over the trees it finds damaged.
    ScanFileCheck check = CheckScanFile(&in);
    if (check.present && check.intact) {
        CDirectoryTreeBuilder checked(true);
        checked.SetAnnounceDelay(std::chrono::milliseconds(0));
        checked.Init("Disk", &sink, filter);
        QVRestoreContext again(&in);
        again.SetFileCheck(std::move(check));
        again.RestoreSavedScan(&checked, &progress, &disk);
    }
    return 0;
}
