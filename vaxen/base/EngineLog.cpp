#include "base/EngineLog.h"

#include "base/AppPaths.h"

#include "base/Locks.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

namespace {

constexpr size_t kLineSize = 2048;
constexpr size_t kTextLimit = 2000;  // caller's text, terminating zero included
constexpr const char* kLogFileName = "kestrova.log";
constexpr const char* kRootLogFolder = "/var/log/kestrova";
constexpr const char* kOldLogFileName = "kestrova.log.1";
// The log never grows past this: a longer one becomes the one old copy kept, and a new log starts.
constexpr off_t kLogFileLimit = 4 << 20;
// Lines of one kind (the same text but for its numbers) written before the rest are only counted,
// one summary line for every kSummaryEvery of them; a kind unseen for kQuietSeconds starts over.
constexpr uint64_t kKeptLinesPerKind = 100;
constexpr uint64_t kSummaryEvery = 1000;
constexpr time_t kQuietSeconds = 600;
constexpr size_t kMaxLineKinds = 1024;
constexpr size_t kSummaryTextLimit = 200;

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
    // Set once this process has moved a full log aside: the old copy then holds this run's first
    // lines, and a log that fills again starts over in place instead of replacing them.
    bool rotated = false;
    uint64_t linesInFile = 0;  // lines this process wrote to the current file
    bool writeFailureSaid = false;
};

// Lines of one kind: the same text but for its numbers.
struct LineKind {
    uint64_t key = 0;  // 0: a free place
    uint64_t written = 0;
    uint64_t leftOut = 0;       // since the last summary line
    uint64_t leftOutTotal = 0;  // since the kind was last quiet
    time_t last = 0;
    char latest[kSummaryTextLimit + 1] = {};  // the latest line left out, without its time and line end
};

// Guarded by the log mutex. A table made once and never grown: a line never allocates memory (a
// fuzzer counts every allocation that outlives a run as a possible leak).
struct LineKinds {
    LineKind kinds[kMaxLineKinds];
    bool flushAtExit = false;
    void Clear()
    {
        for (LineKind& kind : kinds) kind = LineKind{};
    }
};

LineKinds& Kinds()
{
    static LineKinds& kinds = *new LineKinds;
    return kinds;
}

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
    LogFolderState& state = FolderState();
    std::string path = folder + "/" + kLogFileName;
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;  // only the file copy of the line is lost
    struct stat st;
    if (fstat(fd, &st) == 0 && st.st_size + static_cast<off_t>(length) > kLogFileLimit) {
        close(fd);
        char note[200] = {};
        if (!state.rotated) {
            // The folder is ours alone (IsSafeFolder), so the rename cannot be turned aside.
            const std::string old = folder + "/" + kOldLogFileName;
            if (rename(path.c_str(), old.c_str()) != 0) return;
            fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            state.rotated = true;
        } else {
            // The old copy holds the first lines of this run, where a failure shows how it began:
            // it stays, and this log starts over, saying what it left out.
            fd = open(path.c_str(), O_WRONLY | O_APPEND | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
            snprintf(note, sizeof note,
                     "(the log reached its limit again: %llu lines of this run after the first ones, "
                     "which %s keeps, were left out)\n",
                     static_cast<unsigned long long>(state.linesInFile), kOldLogFileName);
        }
        if (fd < 0) return;
        state.linesInFile = 0;
        if (note[0] != 0 && write(fd, note, strlen(note)) > 0) ++state.linesInFile;
    }
    ssize_t written = write(fd, line, length);
    if (written > 0) {
        ++state.linesInFile;
    } else if (!state.writeFailureSaid) {
        // Standard output belongs to the program that runs the engine; one word on standard error.
        state.writeFailureSaid = true;
        fprintf(stderr, "%s failed with %s\n", "WriteLog", strerror(errno));
    }
    close(fd);
}

// The kind of a line: its text with every number (a run of hexadecimal digits holding a decimal
// one) taken as the same, hashed (FNV-1a).
uint64_t KindOf(const char* text, size_t length)
{
    uint64_t hash = 14695981039346656037ull;
    auto mix = [&hash](unsigned char c) {
        hash ^= c;
        hash *= 1099511628211ull;
    };
    for (size_t i = 0; i < length;) {
        size_t end = i;
        bool digit = false;
        while (end < length && isxdigit(static_cast<unsigned char>(text[end]))) {
            digit = digit || isdigit(static_cast<unsigned char>(text[end]));
            ++end;
        }
        if (end > i && digit) {
            mix('#');
            i = end;
        } else if (end > i) {
            for (; i < end; ++i) mix(static_cast<unsigned char>(text[i]));
        } else {
            mix(static_cast<unsigned char>(text[i++]));
        }
    }
    return hash;
}

// Writes the line saying how many lines like the kind's latest were left out since the last one.
void WriteSummary(LineKind* kind)
{
    if (kind->leftOut == 0) return;
    char line[kLineSize] = {};
    SystemTimeRecord now{};
    GetLocalSystemTime(&now);
    const int length = snprintf(
        line, sizeof line, "%02d:%02d:%02d (%llu more lines like this one left out, %llu in all) %s\n",
        now.hour, now.minute, now.second, static_cast<unsigned long long>(kind->leftOut),
        static_cast<unsigned long long>(kind->leftOutTotal), kind->latest);
    kind->leftOut = 0;
    if (length > 0) AppendToFile(line, std::min<size_t>(static_cast<size_t>(length), sizeof line - 1));
}

void WriteAllSummaries()
{
    for (LineKind& kind : Kinds().kinds)
        if (kind.key != 0) WriteSummary(&kind);
}

void FlushSummariesAtExit()
{
    LogMutexGuard guard(&TheLogMutex());
    WriteAllSummaries();
}

// Whether the line goes to the file: the first lines of each kind do; past them a kind's lines are
// counted, and a summary line with the latest of them written every so often and at the end of
// the process. A kind quiet for a while starts over.
bool KeepLine(const char* text, size_t length)
{
    LineKinds& all = Kinds();
    const uint64_t key = KindOf(text, length) | 1;  // never 0, the mark of a free place
    LineKind* found = nullptr;
    for (size_t probe = 0; probe < kMaxLineKinds && !found; ++probe) {
        LineKind& place = all.kinds[(key + probe) % kMaxLineKinds];
        if (place.key == key || place.key == 0) found = &place;
    }
    if (!found) return true;  // past the kinds followed: every line kept
    found->key = key;
    LineKind& kind = *found;
    const time_t now = time(nullptr);
    if (kind.written != 0 && now - kind.last > kQuietSeconds) {
        WriteSummary(&kind);
        kind = LineKind{};
        kind.key = key;
    }
    kind.last = now;
    if (kind.written < kKeptLinesPerKind) {
        ++kind.written;
        return true;
    }
    ++kind.leftOut;
    ++kind.leftOutTotal;
    size_t end = length;
    while (end > 0 && (text[end - 1] == '\r' || text[end - 1] == '\n')) --end;
    end = std::min(end, kSummaryTextLimit);
    std::memcpy(kind.latest, text, end);
    kind.latest[end] = 0;
    if (!all.flushAtExit) {
        all.flushAtExit = true;
        std::atexit(FlushSummariesAtExit);
    }
    if (kind.leftOut >= kSummaryEvery) WriteSummary(&kind);
    return false;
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
    if (KeepLine(line + prefix, length - static_cast<size_t>(prefix))) AppendToFile(line, length);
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
    WriteAllSummaries();
    LogFolderState& state = FolderState();
    state.overrideFolder = folder;
    state.resolved = false;
    state.folder.clear();
    state.rotated = false;
    state.linesInFile = 0;
    Kinds().Clear();
}

std::string GetEngineLogPath()
{
    LogMutexGuard guard(&TheLogMutex());
    const std::string& folder = LogFolder();
    return folder.empty() ? std::string() : folder + "/" + kLogFileName;
}
