#include "base/AppPaths.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#ifndef KV_BUILD_TREE_DIR
#define KV_BUILD_TREE_DIR ""
#endif
#ifndef KV_SOURCE_RESOURCES_DIR
#define KV_SOURCE_RESOURCES_DIR ""
#endif

namespace {

struct PathState {
    std::mutex mutex;
    std::string macosOverride;
    std::string resourcesOverride;
};

PathState& State()
{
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
    ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (length <= 0) return {};
    std::string path(buffer, static_cast<size_t>(length));
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {};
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
    return path.size() == folder.size() || path[folder.size()] == '/';
}

}  // namespace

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
    std::string installed = ParentFolder(exe) + "/share/kestrova";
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
