#include "enum/DeviceFamily.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

namespace {

const std::string kClassBlock = "/sys/class/block/";
// Stacks deeper than this (a loop over a file on a loop over a file ...) are not followed further.
constexpr int kMaxDepth = 8;

std::string ReadSmallFile(const std::string& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    char buffer[4096];
    ssize_t got;
    do {
        got = ::read(fd, buffer, sizeof buffer);
    } while (got < 0 && errno == EINTR);
    ::close(fd);
    if (got <= 0) return {};
    std::string text(buffer, static_cast<size_t>(got));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\0')) text.pop_back();
    return text;
}

bool ParseDevText(const std::string& text, dev_t* device)
{
    const size_t colon = text.find(':');
    if (colon == std::string::npos) return false;
    unsigned major = 0;
    unsigned minor = 0;
    auto a = std::from_chars(text.data(), text.data() + colon, major);
    auto b = std::from_chars(text.data() + colon + 1, text.data() + text.size(), minor);
    if (a.ec != std::errc() || a.ptr != text.data() + colon || b.ec != std::errc() ||
        b.ptr != text.data() + text.size())
        return false;
    *device = makedev(major, minor);
    return true;
}

bool SafeKernelName(const std::string& name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

std::vector<std::string> ListFolder(const std::string& path)
{
    std::vector<std::string> names;
    DIR* dir = ::opendir(path.c_str());
    if (!dir) return names;
    while (dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(std::move(name));
    }
    ::closedir(dir);
    return names;
}

// The kernel keeps " (deleted)" after the path of a backing file that was removed.
std::string BackingFile(const std::string& kernelName)
{
    std::string path = ReadSmallFile(kClassBlock + kernelName + "/loop/backing_file");
    const std::string deleted = " (deleted)";
    if (path.size() > deleted.size() &&
        path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
        return {};
    return path;
}

}  // namespace

void DeviceFamily::AddDevice(const std::string& kernelName)
{
    if (!SafeKernelName(kernelName)) return;
    dev_t device = 0;
    if (!ParseDevText(ReadSmallFile(kClassBlock + kernelName + "/dev"), &device)) return;
    m_devices.insert(device);
    // Partitions are the sub-folders of the disk that carry a "partition" file.
    for (const std::string& child : ListFolder(kClassBlock + kernelName)) {
        if (!SafeKernelName(child)) continue;
        struct stat st {};
        const std::string folder = kClassBlock + kernelName + "/" + child;
        if (::stat((folder + "/partition").c_str(), &st) != 0) continue;
        if (ParseDevText(ReadSmallFile(folder + "/dev"), &device)) m_devices.insert(device);
    }
}

DeviceFamily DeviceFamily::Of(const std::vector<std::string>& kernelNames)
{
    DeviceFamily family;
    family.m_mounts = ReadMountInfo("/");
    for (const std::string& name : kernelNames) {
        // An image file scanned as a device: its own bytes, and loop devices or mounts over it.
        struct stat image {};
        if (!name.empty() && name[0] == '/') {
            if (::stat(name.c_str(), &image) == 0 && S_ISREG(image.st_mode))
                family.m_files.insert({image.st_dev, image.st_ino});
            continue;
        }
        family.AddDevice(name);
        // A scanned loop device's bytes are its backing file's: other mounts of that file count too.
        const std::string backing = SafeKernelName(name) ? BackingFile(name) : std::string();
        struct stat st {};
        if (!backing.empty() && ::stat(backing.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            family.m_files.insert({st.st_dev, st.st_ino});
    }
    if (family.Empty()) return family;

    const std::vector<std::string> all = ListFolder(kClassBlock);
    for (int round = 0; round < kMaxDepth; ++round) {
        const size_t before = family.m_devices.size() + family.m_files.size();
        // Stacked devices: the holders of every member, by device number.
        for (const std::string& name : all) {
            dev_t device = 0;
            if (!SafeKernelName(name) || !ParseDevText(ReadSmallFile(kClassBlock + name + "/dev"), &device) ||
                !family.Contains(device))
                continue;
            for (const std::string& holder : ListFolder(kClassBlock + name + "/holders"))
                family.AddDevice(holder);
        }
        // Loop devices over a member, or over a file stored on one.
        for (const std::string& name : all) {
            if (!SafeKernelName(name)) continue;
            const std::string backing = BackingFile(name);
            if (backing.empty()) continue;
            if (family.HoldsPath(backing, 1)) {
                family.AddDevice(name);
                struct stat st {};
                if (::stat(backing.c_str(), &st) == 0 && S_ISREG(st.st_mode))
                    family.m_files.insert({st.st_dev, st.st_ino});
            }
        }
        if (family.m_devices.size() + family.m_files.size() == before) break;
    }
    return family;
}

bool DeviceFamily::HoldsPath(const std::string& path) const
{
    return HoldsPath(path, 0);
}

bool DeviceFamily::HoldsPath(const std::string& path, int depth) const
{
    if (depth > kMaxDepth || path.empty()) return false;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    if (S_ISBLK(st.st_mode) && Contains(st.st_rdev)) return true;
    if (S_ISREG(st.st_mode) && m_files.count({st.st_dev, st.st_ino})) return true;
    if (Contains(st.st_dev)) return true;
    // FUSE and some kernel file systems report a device number of their own: their mount's source
    // names the device (or image file) the data comes from.
    for (const MountInfoEntry& mount : m_mounts) {
        if (makedev(mount.major, mount.minor) != st.st_dev) continue;
        if (mount.source.empty() || mount.source[0] != '/' || mount.source == path) continue;
        if (HoldsPath(mount.source, depth + 1)) return true;
    }
    return false;
}
