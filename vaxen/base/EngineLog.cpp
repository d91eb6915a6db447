#include "base/EngineLog.h"

#include "base/AppPaths.h"

#include "base/Locks.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr size_t kLineSize = 2048;
constexpr size_t kTextLimit = 2000;  // caller's text, terminating zero included
constexpr const char* kLogFileName = "kestrova.log";
constexpr const char* kRootLogFolder = "/var/log/kestrova";
constexpr const char* kOldLogFileName = "kestrova.log.1";
// The log never grows past this: a longer one becomes the one old copy kept, and a new log starts.
constexpr off_t kLogFileLimit = 4 << 20;

// Lives until the process ends: a thread may log while static objects are being destroyed.
LogMutex& TheLogMutex()
{
    static LogMutex& mutex = *new LogMutex;
    return mutex;
}

// Guarded by the log mutex.
struct LogFolderState {
    std::string overrideFolder;
    std::string folder;     // resolved folder, "" when none could be found
    bool resolved = false;  // folder has been looked up and prepared
};

LogFolderState& FolderState()
{
    static LogFolderState& state = *new LogFolderState;
    return state;
}

std::string UserStateFolder()
{
    const char* xdg = getenv("XDG_STATE_HOME");
    if (xdg && xdg[0] == '/') return std::string(xdg) + "/kestrova";
    const std::string home = GetCurrentUserHome();
    if (home.empty()) return {};
    return home + "/.local/state/kestrova";
}

// Makes every missing folder of the path with mode 0700.
bool MakeFolders(const std::string& path)
{
    if (path.empty() || path[0] != '/') return false;
    for (size_t pos = 1; pos <= path.size(); ++pos) {
        if (pos != path.size() && path[pos] != '/') continue;
        std::string part = path.substr(0, pos);
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    return true;
}

// The folder must be a real folder owned by us; as root it must also be closed to everybody else, so
// that no other user can swap the log file for a link or a file of their own.
bool IsSafeFolder(const std::string& path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    if (st.st_uid != geteuid()) return false;
    if (geteuid() == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
    return true;
}

const std::string& LogFolder()
{
    LogFolderState& state = FolderState();
    if (!state.resolved) {
        state.resolved = true;
        std::string folder = state.overrideFolder;
        if (folder.empty()) folder = geteuid() == 0 ? std::string(kRootLogFolder) : UserStateFolder();
        if (!folder.empty() && MakeFolders(folder) && IsSafeFolder(folder))
            state.folder = folder;
        else
            state.folder.clear();
    }
    return state.folder;
}

void AppendToFile(const char* line, size_t length)
{
    const std::string& folder = LogFolder();
    if (folder.empty()) return;
    std::string path = folder + "/" + kLogFileName;
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;  // only the file copy of the line is lost
    struct stat st;
    if (fstat(fd, &st) == 0 && st.st_size + static_cast<off_t>(length) > kLogFileLimit) {
        // The folder is ours alone (IsSafeFolder), so the rename cannot be turned aside.
        const std::string old = folder + "/" + kOldLogFileName;
        close(fd);
        if (rename(path.c_str(), old.c_str()) != 0) return;
        fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) return;
    }
    ssize_t written = write(fd, line, length);
    if (written <= 0) printf("%s failed with %s\n", "WriteLog", strerror(errno));
    close(fd);
}

}  // namespace

uint32_t WriteLog(const char* format, ...)
{
    char line[kLineSize] = {};
    SystemTimeRecord now{};
    GetLocalSystemTime(&now);
    int prefix = snprintf(line, sizeof line, "%02d:%02d:%02d ", now.hour, now.minute, now.second);
    if (prefix < 0) prefix = 0;

    int textLength = 0;
    if (format) {
        va_list args;
        va_start(args, format);
        textLength = vsnprintf(line + prefix, kTextLimit, format, args);
        va_end(args);
    }
    if (textLength < 0) textLength = 0;
    if (static_cast<size_t>(textLength) > kTextLimit - 1) textLength = kTextLimit - 1;
    size_t length = static_cast<size_t>(prefix) + static_cast<size_t>(textLength);
    // Line ends are kept only where the line ends; one inside the text (from a name on
    // a disk, say) would start a forged line of its own.
    size_t textEnd = length;
    while (textEnd > static_cast<size_t>(prefix) && (line[textEnd - 1] == '\r' || line[textEnd - 1] == '\n'))
        --textEnd;
    for (size_t i = static_cast<size_t>(prefix); i < length; ++i) {
        unsigned char c = static_cast<unsigned char>(line[i]);
        const bool lineEnd = (c == '\r' || c == '\n') && i >= textEnd;
        if ((c < 0x20 && c != '\t' && !lineEnd) || c == 0x7f) line[i] = '?';
    }

    LogMutexGuard guard(&TheLogMutex());
    AppendToFile(line, length);
    return static_cast<uint32_t>(length);
}

int32_t SecondsToSystemTime(time_t seconds, SystemTimeRecord* record)
{
    if (!record) return -1;
    struct tm parts;
    if (!localtime_r(&seconds, &parts)) return -1;
    record->year = static_cast<uint16_t>(parts.tm_year + 1900);
    record->month = static_cast<uint16_t>(parts.tm_mon + 1);
    record->dayOfWeek = static_cast<uint16_t>(parts.tm_wday);
    record->day = static_cast<uint16_t>(parts.tm_mday);
    record->hour = static_cast<uint16_t>(parts.tm_hour);
    record->minute = static_cast<uint16_t>(parts.tm_min);
    record->second = static_cast<uint16_t>(parts.tm_sec);
    record->millisecond = 0;
    return 0;
}

int32_t GetLocalSystemTime(SystemTimeRecord* record)
{
    if (!record) return -1;
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    if (SecondsToSystemTime(tv.tv_sec, record) != 0) return -1;
    record->millisecond = static_cast<uint16_t>(tv.tv_usec / 1000);
    return 0;
}

uint32_t GetMilliseconds()
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<uint32_t>(static_cast<uint64_t>(tv.tv_sec) * 1000u +
                                 static_cast<uint64_t>(tv.tv_usec) / 1000u);
}

void SetEngineLogFolder(const std::string& folder)
{
    LogMutexGuard guard(&TheLogMutex());
    LogFolderState& state = FolderState();
    state.overrideFolder = folder;
    state.resolved = false;
    state.folder.clear();
}

std::string GetEngineLogPath()
{
    LogMutexGuard guard(&TheLogMutex());
    const std::string& folder = LogFolder();
    return folder.empty() ? std::string() : folder + "/" + kLogFileName;
}
