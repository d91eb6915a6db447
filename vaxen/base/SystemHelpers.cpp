/*
 * Gathers process start-up and exit chores, a crash handler that prints the call stack, and file
 * helpers built directly on POSIX calls. The copy dispatches on the kind of the source: links are
 * recreated, folders are walked recursively, regular files go through CopyData, and other kinds
 * are refused. In each case ApplyMetadata runs last, because filling a file or folder changes its
 * times. The crash signals are listed once and shared by the installer and the handler.
 */
#include "base/SystemHelpers.h"

#include "base/EngineLog.h"

#include <dirent.h>
#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int kCrashSignals[] = {SIGILL, SIGABRT, SIGBUS, SIGSEGV};

// Lifting the soft limit to the hard one needs no privilege. A failure is ignored and leaves the
// limit as it was.
void RaiseLimit(int resource)
{
    struct rlimit limit;
    if (getrlimit(resource, &limit) != 0) return;
    limit.rlim_cur = limit.rlim_max;
    setrlimit(resource, &limit);
}

void CrashHandler(int signalNumber)
{
    // Defaults come back first, so that a second fault while the stack is being printed ends the
    // process instead of entering this handler again.
    for (int s : kCrashSignals) signal(s, SIG_DFL);
    void* frames[128];
    int count = backtrace(frames, 128);
    // Writes straight to the descriptor without calling malloc, as the heap may be what is
    // damaged.
    backtrace_symbols_fd(frames, count, STDOUT_FILENO);
    raise(signalNumber);
}

bool CopyData(int in, int out)
{
    std::vector<char> buffer(1 << 20);
    for (;;) {
        ssize_t got = read(in, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        if (got == 0) return true;
        // write may take less than it was given: if 600000 of 1048576 bytes go out, the next turn
        // sends the remaining 448576.
        for (ssize_t done = 0; done < got;) {
            ssize_t put = write(out, buffer.data() + done, static_cast<size_t>(got - done));
            if (put < 0 && errno == EINTR) continue;
            if (put <= 0) return false;
            done += put;
        }
    }
}

bool ApplyMetadata(const char* to, const struct stat& st, bool isLink)
{
    int flags = AT_SYMLINK_NOFOLLOW;
    // Owner before mode, because a change of owner can clear the set-user-ID and set-group-ID bits
    // that the mode then restores.
    if (geteuid() == 0) fchownat(AT_FDCWD, to, st.st_uid, st.st_gid, flags);  // best effort
    // With flags 0 this call would follow a link and change its target, so links skip it.
    if (!isLink && fchmodat(AT_FDCWD, to, st.st_mode & 07777, 0) != 0) return false;
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    return utimensat(AT_FDCWD, to, times, flags) == 0;
}

}  // namespace

void LogProcessStarted()
{
    RaiseLimit(RLIMIT_CORE);
    RaiseLimit(RLIMIT_STACK);
    WriteLog("process[%s:%d] started\n", program_invocation_short_name, static_cast<int>(getpid()));
}

void LogProcessExited()
{
    WriteLog("process[%d] existed\n", static_cast<int>(getpid()));
}

void InstallCrashHandler()
{
    for (int s : kCrashSignals) signal(s, CrashHandler);
}

std::string HomeFolderOfRealUser()
{
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_dir)
        return {};
    // pw_dir points into buffer; the returned string copies it before the buffer goes away.
    return found->pw_dir;
}

uint64_t GetFileSizeOf(const char* path)
{
    struct stat st;
    if (!path || stat(path, &st) != 0 || st.st_size < 0) return 0;
    return static_cast<uint64_t>(st.st_size);
}

bool CopyFileWithMetadata(const char* from, const char* to)
{
    if (!from || !to) return false;
    struct stat st;
    if (lstat(from, &st) != 0) return false;

    if (S_ISLNK(st.st_mode)) {
        // Some file systems report size 0 for a link, hence the 4096. The extra byte holds the
        // zero that readlink does not write.
        std::vector<char> target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 4096) + 1);
        ssize_t length = readlink(from, target.data(), target.size() - 1);
        if (length < 0) return false;
        target[static_cast<size_t>(length)] = 0;
        if (symlink(target.data(), to) != 0) return false;
        return ApplyMetadata(to, st, true);
    }
    if (S_ISDIR(st.st_mode)) {
        // Private and writable while it is filled; a read-only source mode set now could block
        // creating the children.
        if (mkdir(to, 0700) != 0) return false;
        DIR* dir = opendir(from);
        if (!dir) return false;
        bool ok = true;
        while (struct dirent* entry = readdir(dir)) {
            if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
            std::string childFrom = std::string(from) + "/" + entry->d_name;
            std::string childTo = std::string(to) + "/" + entry->d_name;
            if (!CopyFileWithMetadata(childFrom.c_str(), childTo.c_str())) ok = false;
        }
        closedir(dir);
        // ApplyMetadata stands before ok so that it runs even when a child failed.
        return ApplyMetadata(to, st, false) && ok;
    }
    if (!S_ISREG(st.st_mode)) return false;

    int in = open(from, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0) return false;
    int out = open(to, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
        close(in);
        return false;
    }
    bool ok = CopyData(in, out);
    // A delayed write error may only show up at close, so it counts as a failed copy.
    if (close(out) != 0) ok = false;
    close(in);
    return ok && ApplyMetadata(to, st, false);
}
