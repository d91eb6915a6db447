// The application's process utilities: the second-instance check, the exit, the usage-report hooks
// (which do nothing) and the optional outside library.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <QString>

#include "base/AppPaths.h"
#include "base/EngineLog.h"
#include "controller/QVUIController.h"
#include "devices/DeviceIo.h"
#include "ops/QVCPPPublic.h"

namespace {

constexpr const char* kSpyLibraryName = "libPalvane.so";
constexpr size_t kFolderTextBytes = 4096;
constexpr size_t kFolderTextLimit = 1024;

std::mutex g_spyMutex;
void* g_spyHandle = nullptr;
std::string g_spyFolder;  // tests; the program folder when empty

// True when st is owned by root and nobody else may write it.
bool RootOwnedNotOthersWritable(const struct stat& st)
{
    return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

int32_t QVUIController::IsAppRunning()
{
    return SharedCPPPublic().IsAnotherInstanceRunning() ? 1 : 0;
}

void QVUIController::CloseApp()
{
    // No exit-time destructors: the process-wide operations may still be used by a scan, poll or
    // read-ahead thread at this moment, and no thread is joined. A read of a device that stopped
    // answering may still wait in the kernel, and the device's last close waits for it: the instance
    // lock and every open file (the X server's connection among them, so the windows go) are let go
    // of first, so that nothing of the application stays in the way of a new start, and that last
    // close is left to a helper process (a read waiting where no signal reaches it, past the page
    // cache, still holds the process until it returns).
    WriteLog("Application: quits\n");
    fflush(nullptr);
    SharedCPPPublic().ReleaseInstanceLock();
    // Block devices last, by the exit itself: closing one waits in the kernel while that disk's
    // bookkeeping waits for a read that hangs (of this process or of another), and nothing else may
    // stay open behind it.
    if (DIR* folder = opendir("/proc/self/fd")) {
        const int own = dirfd(folder);
        std::vector<int> open;
        while (const dirent* entry = readdir(folder)) {
            char* end = nullptr;
            const long fd = std::strtol(entry->d_name, &end, 10);
            if (end != entry->d_name && *end == 0 && fd >= 3 && fd != own && fd <= INT32_MAX)
                open.push_back(static_cast<int>(fd));
        }
        closedir(folder);
        for (const int fd : open) {
            struct stat st {};
            if (fstat(fd, &st) == 0 && S_ISBLK(st.st_mode)) continue;
            close(fd);
        }
    } else {
        close_range(3, ~0u, 0);
    }
    // A device that still holds hung reads is left to a helper process: its last close, which waits
    // in the kernel for those reads, is then the helper's, and this process ends whole at once.
    LeaveHungDevicesToAHelper();
    _exit(0);
}

void QVUIController::SetSpyModuleFolderForTesting(const std::string& folder)
{
    std::lock_guard<std::mutex> lock(g_spyMutex);
    g_spyFolder = folder;
}

void* QVUIController::LoadSpyModule()
{
    std::lock_guard<std::mutex> lock(g_spyMutex);
    if (g_spyHandle) return g_spyHandle;
    const std::string folder = g_spyFolder.empty() ? GetAppMacOSPath() : g_spyFolder;
    // Only ever by absolute path from the installed folder, never a bare name for the loader to look
    // up; the folder and the file must be root's and writable by nobody else. The checked file is the
    // one loaded (through its open descriptor), so it cannot be swapped between check and load.
    if (folder.empty() || folder[0] != '/') return nullptr;
    const std::string path = folder + "/" + kSpyLibraryName;
    struct stat folderStat {};
    if (stat(folder.c_str(), &folderStat) != 0 || !S_ISDIR(folderStat.st_mode) ||
        !RootOwnedNotOthersWritable(folderStat)) {
        WriteLog("optional library: %s not loaded, its folder is missing or writable by others than root\n",
                 path.c_str());
        return nullptr;
    }
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        WriteLog("optional library: %s not loaded: %s\n", path.c_str(), std::strerror(errno));
        return nullptr;
    }
    struct stat fileStat {};
    void* handle = nullptr;
    const char* error = "not a root-owned file";
    if (fstat(fd, &fileStat) == 0 && S_ISREG(fileStat.st_mode) && RootOwnedNotOthersWritable(fileStat)) {
        const std::string byFd = "/proc/self/fd/" + std::to_string(fd);
        handle = dlopen(byFd.c_str(), RTLD_NOW);
        error = handle ? "" : dlerror();
    }
    close(fd);
    if (handle)
        WriteLog("optional library: %s loaded\n", path.c_str());
    else
        WriteLog("optional library: %s not loaded: %s\n", path.c_str(), error ? error : "");
    g_spyHandle = handle;
    return handle;
}

void QVUIController::SetUserParticipart(bool participate)
{
    const std::string folder = g_spyFolder.empty() ? GetAppMacOSPath() : g_spyFolder;
    if (folder.empty()) return;
    // The folder as UCS-4 in the machine's byte order, at most 1024 bytes of a zeroed 4096-byte
    // buffer, so it always ends in zeros.
    alignas(4) char buffer[kFolderTextBytes] = {};
    const QList<uint> text = QString::fromStdString(folder).toUcs4();
    const size_t bytes =
        std::min<size_t>(static_cast<size_t>(text.size()) * sizeof(uint32_t), kFolderTextLimit);
    std::memcpy(buffer, text.constData(), bytes);
    void* handle = LoadSpyModule();
    if (!handle) return;
    using InstallSpyFn = int (*)(int32_t, const void*);
    auto fn = reinterpret_cast<InstallSpyFn>(dlsym(handle, "InstallSpy"));
    if (fn) fn(participate ? 1 : 0, buffer);
}
