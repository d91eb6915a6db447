/*
 * Works out at run time which folders the application reads from and where it saves scans. The
 * program and resource lookups start from the path of the running executable, and nothing found is
 * cached, so a later call looks again. Overrides set for tests sit in one state behind a mutex and
 * win over detection while they are not empty. The saved-scan folder is the only one created here,
 * and it is handed out only after its owner and type have been checked.
 */
#include "base/AppPaths.h"

#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <vector>

#ifndef KV_BUILD_TREE_DIR
#define KV_BUILD_TREE_DIR ""
#endif
#ifndef KV_SOURCE_RESOURCES_DIR
#define KV_SOURCE_RESOURCES_DIR ""
#endif
// The installed layout below the prefix: the application's own program folder and the resources.
#ifndef KV_INSTALL_LIBEXEC_SUBDIR
#define KV_INSTALL_LIBEXEC_SUBDIR "libexec/kestrova"
#endif
#ifndef KV_INSTALL_RESOURCES_SUBDIR
#define KV_INSTALL_RESOURCES_SUBDIR "share/kestrova"
#endif

namespace {

struct PathState {
    std::mutex mutex;
    std::string macosOverride;
    std::string resourcesOverride;
    std::string savedScanOverride;
};

PathState& State()
{
    // Allocated once and never deleted, so a call made during static destruction at exit still
    // finds a live mutex.
    static PathState& state = *new PathState;
    return state;
}

bool IsFolder(const std::string& path)
{
    struct stat st;
    return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string ExecutableFolder()
{
    char buffer[PATH_MAX];
    // readlink writes no terminating zero, so the string is built from the returned length.
    ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (length <= 0) return {};
    std::string path(buffer, static_cast<size_t>(length));
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {};
    // "/opt/bin/tool" gives "/opt/bin"; "/tool" gives "/", where a plain substr would give an
    // empty text that callers take for failure.
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string ParentFolder(const std::string& path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return "/";
    return path.substr(0, slash);
}

bool IsBelow(const std::string& path, const std::string& folder)
{
    if (folder.empty() || path.size() < folder.size()) return false;
    if (path.compare(0, folder.size(), folder) != 0) return false;
    // The match must end at a whole path component: for the folder "/a/build", "/a/build/bin" is
    // below it but "/a/build2" is not.
    return path.size() == folder.size() || path[folder.size()] == '/';
}

constexpr const char* kRootSavedScanFolder = "/var/lib/kestrova/SaveScan";

std::string UserSavedScanFolder()
{
    const char* xdg = getenv("XDG_DATA_HOME");
    // A relative value would make the folder depend on the working directory, so only an absolute
    // one counts.
    if (xdg && xdg[0] == '/') return std::string(xdg) + "/kestrova/SaveScan";
    const std::string home = GetCurrentUserHome();
    return home.empty() ? std::string() : home + "/.local/share/kestrova/SaveScan";
}

// Makes every missing folder of the path (0700); the last one must be a real folder of ours, and as
// root closed to everybody else.
bool MakeSafeFolder(const std::string& path)
{
    if (path.empty() || path[0] != '/') return false;
    // Stops at each '/' and at the end: "/a/b" makes "/a", then "/a/b". A folder that already
    // exists is accepted.
    for (size_t pos = 1; pos <= path.size(); ++pos) {
        if (pos != path.size() && path[pos] != '/') continue;
        if (mkdir(path.substr(0, pos).c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    struct stat st;
    // lstat does not follow a link, so a symbolic link in the last place is refused even when it
    // points to a folder. An existing folder keeps its old owner and mode, hence the checks after
    // mkdir.
    if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return false;
    return geteuid() != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

std::string GetSavedScanFolder()
{
    std::string folder;
    {
        PathState& state = State();
        std::lock_guard<std::mutex> lock(state.mutex);
        folder = state.savedScanOverride;
    }
    if (folder.empty()) folder = geteuid() == 0 ? std::string(kRootSavedScanFolder) : UserSavedScanFolder();
    // An override passes the same checks as the default folder.
    return MakeSafeFolder(folder) ? folder : std::string();
}

void SetSavedScanFolderForTesting(const std::string& folder)
{
    PathState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.savedScanOverride = folder;
}

std::string GetAppMacOSPath()
{
    {
        PathState& state = State();
        std::lock_guard<std::mutex> lock(state.mutex);
        if (!state.macosOverride.empty()) return state.macosOverride;
    }
    return ExecutableFolder();
}

std::string GetAppResourcesPath()
{
    {
        PathState& state = State();
        std::lock_guard<std::mutex> lock(state.mutex);
        if (!state.resourcesOverride.empty()) return state.resourcesOverride;
    }
    std::string exe = ExecutableFolder();
    if (exe.empty()) return {};
    // The application lies in <prefix>/libexec/kestrova, the launcher and tools in <prefix>/bin.
    const std::string libexec = std::string("/") + KV_INSTALL_LIBEXEC_SUBDIR;
    // With the default layout, "/usr/libexec/kestrova" loses its last 17 characters, leaving
    // "/usr", and becomes "/usr/share/kestrova". A failed IsFolder falls through to the next
    // candidate.
    if (exe.size() > libexec.size() &&
        exe.compare(exe.size() - libexec.size(), libexec.size(), libexec) == 0) {
        std::string installed =
            exe.substr(0, exe.size() - libexec.size()) + "/" + KV_INSTALL_RESOURCES_SUBDIR;
        if (IsFolder(installed)) return installed;
    }
    // Covers an executable in <prefix>/bin: "/usr/bin" has the parent "/usr".
    std::string installed = ParentFolder(exe) + "/" + KV_INSTALL_RESOURCES_SUBDIR;
    if (IsFolder(installed)) return installed;
    if (IsBelow(exe, KV_BUILD_TREE_DIR) && IsFolder(KV_SOURCE_RESOURCES_DIR)) return KV_SOURCE_RESOURCES_DIR;
    return {};
}

void SetAppPathsForTesting(const std::string& macosPath, const std::string& resourcesPath)
{
    PathState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.macosOverride = macosPath;
    state.resourcesOverride = resourcesPath;
}

std::string GetCurrentUserHome()
{
    const char* env = getenv("HOME");
    if (env && env[0] == '/') return env;
    struct passwd pw;
    struct passwd* found = nullptr;
    // Holds the strings that pw points to, so pw_dir must be copied into the returned string
    // before this buffer goes. An entry too large for it makes getpwuid_r fail and the result
    // empty.
    std::vector<char> buffer(16384);
    if (getpwuid_r(geteuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
        found->pw_dir[0] == '/')
        return found->pw_dir;
    return {};
}
