#include "enum/DeviceFamily.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace {

const std::string kClassBlock = "/sys/class/block/";
// Stacks deeper than this (a loop over a file on a loop over a file ...) are not followed further.
constexpr int kMaxDepth = 8;
// The longest one stat(2) of a path is waited for, and the longest all of them for one folder: a
// mount whose server hangs (a FUSE program stopped, a share whose server went) blocks the call in
// the kernel for minutes, and what cannot be told in time is taken as unknown.
constexpr auto kAnswerWait = std::chrono::seconds(5);
constexpr auto kLocateWait = std::chrono::seconds(15);

enum class StatOutcome { kDone, kFailed, kNoAnswer };

// stat(2) in a thread of its own, waited for until the deadline (kAnswerWait at most). A call that
// does not end in time is left behind: it ends, or stays blocked, without the caller.
StatOutcome StatWithin(const std::string& path, struct stat* st,
                       std::chrono::steady_clock::time_point deadline)
{
    struct Call {
        std::mutex mutex;
        std::condition_variable ended;
        bool done = false;
        int result = -1;
        int error = 0;
        struct stat st {};
    };
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return StatOutcome::kNoAnswer;
    auto call = std::make_shared<Call>();
    try {
        std::thread([call, path] {
            struct stat found {};
            const int result = ::stat(path.c_str(), &found);
            const int error = errno;
            std::lock_guard<std::mutex> lock(call->mutex);
            call->result = result;
            call->error = error;
            call->st = found;
            call->done = true;
            call->ended.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        // No thread to spare: asked here, unbounded, rather than not at all.
        if (::stat(path.c_str(), st) != 0) return StatOutcome::kFailed;
        return StatOutcome::kDone;
    }
    std::unique_lock<std::mutex> lock(call->mutex);
    const auto until = std::min(deadline, now + kAnswerWait);
    if (!call->ended.wait_until(lock, until, [&] { return call->done; })) return StatOutcome::kNoAnswer;
    if (call->result != 0) {
        errno = call->error;
        return StatOutcome::kFailed;
    }
    *st = call->st;
    return StatOutcome::kDone;
}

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

// The kernel name of a block device ("loop3", "sdb1"), from /sys/dev/block/MAJOR:MINOR.
std::string KernelNameOf(dev_t device)
{
    const std::string link =
        "/sys/dev/block/" + std::to_string(major(device)) + ":" + std::to_string(minor(device));
    char target[4096];
    const ssize_t got = ::readlink(link.c_str(), target, sizeof target - 1);
    if (got <= 0) return {};
    const std::string text(target, static_cast<size_t>(got));
    const std::string name = text.substr(text.rfind('/') + 1);
    return SafeKernelName(name) ? name : std::string();
}

// The disk a partition belongs to ("loop7" for "loop7p1"), or empty for a device that is no partition.
std::string DiskOfPartition(const std::string& kernelName)
{
    struct stat st {};
    if (::stat((kClassBlock + kernelName + "/partition").c_str(), &st) != 0) return {};
    char target[4096];
    const ssize_t got = ::readlink((kClassBlock + kernelName).c_str(), target, sizeof target - 1);
    if (got <= 0) return {};
    std::string text(target, static_cast<size_t>(got));
    const size_t last = text.rfind('/');
    if (last == std::string::npos || last == 0) return {};
    text.resize(last);
    const std::string name = text.substr(text.rfind('/') + 1);
    return SafeKernelName(name) ? name : std::string();
}

bool StartsWith(const std::string& text, const char* prefix)
{
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

bool IsFuse(const std::string& type)
{
    return type == "fuse" || type == "fuseblk" || StartsWith(type, "fuse.");
}

// File systems that keep their data in memory or are views of the kernel: nothing of a disk.
bool IsMemoryOrKernelView(const std::string& type)
{
    static const char* const kTypes[] = {
        "tmpfs",      "ramfs",    "devtmpfs",    "proc",   "sysfs",      "devpts", "cgroup", "cgroup2",
        "securityfs", "debugfs",  "tracefs",     "mqueue", "hugetlbfs",  "pstore", "bpf",    "configfs",
        "fusectl",    "efivarfs", "binfmt_misc", "autofs", "rpc_pipefs", "nsfs"};
    for (const char* known : kTypes)
        if (type == known) return true;
    return false;
}

// Shares of another machine (or of the host of a virtual machine) reached over a network.
bool IsNetworkShare(const std::string& type)
{
    static const char* const kTypes[] = {"nfs",  "nfs4", "cifs",      "smb3",     "smbfs", "9p",
                                         "ceph", "afs",  "glusterfs", "virtiofs", "ncpfs"};
    for (const char* known : kTypes)
        if (type == known) return true;
    return false;
}

// The server a share's source names: "host:/path" (NFS, sshfs "user@host:path"), "//host/share"
// (SMB); empty when it names none.
std::string ServerOf(const std::string& source)
{
    std::string host;
    if (StartsWith(source, "//")) {
        host = source.substr(
            2, source.find('/', 2) == std::string::npos ? std::string::npos : source.find('/', 2) - 2);
    } else if (!source.empty() && source[0] == '[') {
        const size_t close = source.find(']');
        if (close == std::string::npos) return {};
        return source.substr(1, close - 1);
    } else {
        const size_t colon = source.find(':');
        if (colon == std::string::npos || source[0] == '/') return {};
        host = source.substr(0, colon);
    }
    const size_t at = host.rfind('@');
    if (at != std::string::npos) host = host.substr(at + 1);
    return host;
}

// True when the server is this computer: its name, a loopback address or one of its own addresses.
bool IsThisComputer(const std::string& host)
{
    if (host.empty()) return false;
    if (host == "localhost" || StartsWith(host, "localhost.") || StartsWith(host, "127.") || host == "::1" ||
        host == "0.0.0.0" || host == "::")
        return true;
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) == 0 && name[0] &&
        (host == name || StartsWith(host, (std::string(name) + ".").c_str())))
        return true;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return false;
    bool own = false;
    for (ifaddrs* a = list; a && !own; a = a->ifa_next) {
        if (!a->ifa_addr) continue;
        char text[INET6_ADDRSTRLEN] = {};
        if (a->ifa_addr->sa_family == AF_INET) {
            ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
        } else if (a->ifa_addr->sa_family == AF_INET6) {
            ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr, text,
                        sizeof text);
        }
        own = text[0] && host == text;
    }
    ::freeifaddrs(list);
    return own;
}

// An overlay's folders from its options: upperdir, workdir and every lower (and data) folder.
std::vector<std::string> OverlayFolders(const std::string& options)
{
    std::vector<std::string> folders;
    size_t position = 0;
    while (position <= options.size()) {
        size_t end = options.find(',', position);
        if (end == std::string::npos) end = options.size();
        const std::string option = options.substr(position, end - position);
        position = end + 1;
        const size_t equals = option.find('=');
        if (equals == std::string::npos) continue;
        const std::string key = option.substr(0, equals);
        const std::string value = UnescapeMountField(option.substr(equals + 1));
        if (key == "upperdir" || key == "workdir" || key == "lowerdir+" || key == "datadir+") {
            folders.push_back(value);
        } else if (key == "lowerdir") {
            // Lower folders are joined by ':' ("\:" inside a name).
            std::string folder;
            for (size_t i = 0; i < value.size(); ++i) {
                if (value[i] == '\\' && i + 1 < value.size()) {
                    folder.push_back(value[++i]);
                } else if (value[i] == ':') {
                    if (!folder.empty()) folders.push_back(folder);
                    folder.clear();
                } else {
                    folder.push_back(value[i]);
                }
            }
            if (!folder.empty()) folders.push_back(folder);
        }
    }
    return folders;
}

std::vector<std::string> SplitArguments(const std::string& text)
{
    std::vector<std::string> arguments;
    size_t position = 0;
    while (position < text.size()) {
        size_t end = text.find('\0', position);
        if (end == std::string::npos) end = text.size();
        arguments.push_back(text.substr(position, end - position));
        position = end + 1;
    }
    return arguments;
}

// The kernel's own encoding of a device number (major << 20 | minor), as /dev/fuse's fdinfo gives
// the connection of a FUSE file system.
unsigned long KernelDeviceNumber(dev_t device)
{
    return (static_cast<unsigned long>(major(device)) << 20) | minor(device);
}

FamilyVerdict InFamily(std::string reason)
{
    return {FamilyPlace::kInFamily, std::move(reason)};
}

FamilyVerdict Unknown(std::string reason)
{
    return {FamilyPlace::kUnknown, std::move(reason)};
}

std::string DeviceText(dev_t device)
{
    return std::to_string(major(device)) + ":" + std::to_string(minor(device));
}

// The absolute, resolved path a scanned name stands for, or empty for a kernel device name. An
// image named relative to the working folder ("disk.img", "../disk.img") is the same file as its
// absolute path, and is recognised on every mount of it only by that path.
std::string ScannedPath(const std::string& name)
{
    if (name.empty()) return {};
    if (name[0] != '/') {
        struct stat st {};
        if (SafeKernelName(name) && ::stat((kClassBlock + name).c_str(), &st) == 0) return {};
    }
    char* resolved = ::realpath(name.c_str(), nullptr);
    if (!resolved) return name[0] == '/' ? name : std::string();
    std::string path = resolved;
    std::free(resolved);
    return path;
}

// An absolute path for a folder named relative to the working folder; the folders it names need
// not exist yet.
std::string AbsolutePath(const std::string& path)
{
    if (path.empty() || path[0] == '/') return path;
    char* here = ::getcwd(nullptr, 0);
    if (!here) return path;
    std::string absolute = here;
    std::free(here);
    if (absolute.back() != '/') absolute.push_back('/');
    return absolute + path;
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
    family.m_deadline = std::chrono::steady_clock::now() + kLocateWait;
    family.m_mounts = ReadMountInfo("/");
    for (const std::string& name : kernelNames) {
        // An image file scanned as a device: its own bytes, and loop devices or mounts over it. A
        // device node stands for its kernel device.
        std::string kernelName = name;
        struct stat image {};
        const std::string path = ScannedPath(name);
        if (!path.empty()) {
            if (::stat(path.c_str(), &image) != 0) continue;
            if (S_ISREG(image.st_mode)) {
                family.m_files.insert({image.st_dev, image.st_ino});
                continue;
            }
            if (!S_ISBLK(image.st_mode)) continue;
            kernelName = KernelNameOf(image.st_rdev);
            if (kernelName.empty()) {
                family.m_devices.insert(image.st_rdev);
                continue;
            }
        }
        family.AddDevice(kernelName);
        // A scanned loop device's bytes are its backing file's: other mounts of that file count too.
        const std::string backing = SafeKernelName(kernelName) ? BackingFile(kernelName) : std::string();
        struct stat st {};
        if (!backing.empty() && family.StatBounded(backing, &st) == 0 && S_ISREG(st.st_mode))
            family.m_files.insert({st.st_dev, st.st_ino});
    }
    if (family.Empty()) return family;

    // Stacked devices: the holders of every member (sysfs alone), until none is new. Loop devices
    // over a member or over a file stored on one are found from the folder's side (ExamineBlock):
    // only the devices under the folder are asked, never every loop device's backing file.
    const std::vector<std::string> all = ListFolder(kClassBlock);
    for (int round = 0; round < kMaxDepth; ++round) {
        const size_t before = family.m_devices.size();
        for (const std::string& name : all) {
            dev_t device = 0;
            if (!SafeKernelName(name) || !ParseDevText(ReadSmallFile(kClassBlock + name + "/dev"), &device) ||
                !family.Contains(device))
                continue;
            for (const std::string& holder : ListFolder(kClassBlock + name + "/holders"))
                family.AddDevice(holder);
        }
        if (family.m_devices.size() == before) break;
    }
    return family;
}

int DeviceFamily::StatBounded(const std::string& path, struct stat* st) const
{
    switch (StatWithin(path, st, m_deadline)) {
        case StatOutcome::kDone:
            return 0;
        case StatOutcome::kFailed:
            return -1;
        case StatOutcome::kNoAnswer:
            break;
    }
    return 1;
}

FamilyVerdict DeviceFamily::ExamineBlock(dev_t device, int depth) const
{
    if (depth > kMaxDepth) return Unknown("devices stacked too deep");
    if (Contains(device)) return InFamily("device " + DeviceText(device));
    const std::string name = KernelNameOf(device);
    if (name.empty()) return {};
    FamilyVerdict verdict;
    // A loop device's bytes are its backing file's (or backing device's).
    const std::string backing = BackingFile(name);
    if (!backing.empty()) {
        FamilyVerdict found = ExaminePath(backing, depth + 1, false);
        if (found.place == FamilyPlace::kInFamily)
            return InFamily("loop device " + name + " over " + backing + " (" + found.reason + ")");
        if (found.place == FamilyPlace::kUnknown) verdict = found;
    }
    // A partition's bytes are its disk's (a partition of a loop device over an image on the medium).
    const std::string disk = DiskOfPartition(name);
    dev_t under = 0;
    if (!disk.empty() && ParseDevText(ReadSmallFile(kClassBlock + disk + "/dev"), &under)) {
        FamilyVerdict found = ExamineBlock(under, depth + 1);
        if (found.place == FamilyPlace::kInFamily)
            return InFamily("partition " + name + " of " + found.reason);
        if (found.place == FamilyPlace::kUnknown && verdict.place == FamilyPlace::kElsewhere) verdict = found;
    }
    // A stacked device (device mapper, md) keeps its data on the devices under it.
    for (const std::string& slave : ListFolder(kClassBlock + name + "/slaves")) {
        if (!SafeKernelName(slave) || !ParseDevText(ReadSmallFile(kClassBlock + slave + "/dev"), &under))
            continue;
        FamilyVerdict found = ExamineBlock(under, depth + 1);
        if (found.place == FamilyPlace::kInFamily) return InFamily(name + " stacked on " + found.reason);
        if (found.place == FamilyPlace::kUnknown && verdict.place == FamilyPlace::kElsewhere) verdict = found;
    }
    return verdict;
}

FamilyVerdict DeviceFamily::Locate(const std::string& path) const
{
    if (path.empty()) return Unknown("no folder");
    m_deadline = std::chrono::steady_clock::now() + kLocateWait;
    // A folder still to be made is judged by the nearest one that exists.
    std::string existing = AbsolutePath(path);
    struct stat st {};
    int answer = 0;
    while ((answer = StatBounded(existing, &st)) != 0) {
        if (answer > 0) return Unknown(existing + " did not answer in time");
        // Only a missing folder is judged by its parent: one that cannot be examined (a FUSE mount
        // whose program has gone, no permission) may lie anywhere.
        if (errno != ENOENT) return Unknown(existing + " cannot be examined");
        while (existing.size() > 1 && existing.back() == '/') existing.pop_back();
        const size_t slash = existing.rfind('/');
        if (slash == std::string::npos) {
            existing = ".";
        } else {
            existing = slash == 0 ? "/" : existing.substr(0, slash);
        }
        if (existing == "/" || existing == ".") break;
    }
    if (StatBounded(existing, &st) != 0) return Unknown(existing + " cannot be examined");
    return Examine(st, 0, true);
}

bool DeviceFamily::HoldsPath(const std::string& path) const
{
    return Locate(path).place == FamilyPlace::kInFamily;
}

FamilyVerdict DeviceFamily::ExaminePath(const std::string& path, int depth, bool strict) const
{
    struct stat st {};
    const int answer = path.empty() ? -1 : StatBounded(path, &st);
    // A path that gives no answer may lie anywhere, strict or not.
    if (answer > 0) return Unknown(path + " did not answer in time");
    if (answer < 0) {
        if (strict) return Unknown(path + " cannot be examined");
        return {};
    }
    return Examine(st, depth, strict);
}

FamilyVerdict DeviceFamily::Examine(const struct stat& st, int depth, bool strict) const
{
    if (depth > kMaxDepth) return Unknown("file systems stacked too deep");
    if (S_ISBLK(st.st_mode)) {
        if (Contains(st.st_rdev)) return InFamily("block device " + DeviceText(st.st_rdev));
        return ExamineBlock(st.st_rdev, depth + 1);
    }
    if (S_ISREG(st.st_mode) && m_files.count({st.st_dev, st.st_ino}))
        return InFamily("the image file of the scanned device");
    if (Contains(st.st_dev)) return InFamily("device " + DeviceText(st.st_dev));
    // A real device number names its block device: one of the family only through the devices
    // under it (a loop device's file, a partition's disk, a mapped device's own).
    if (major(st.st_dev) != 0) return ExamineBlock(st.st_dev, depth + 1);
    // An anonymous number: the mount tells where the data comes from.
    const MountInfoEntry* mount = nullptr;
    for (const MountInfoEntry& entry : m_mounts) {
        if (entry.major == 0 && entry.minor == minor(st.st_dev)) {
            mount = &entry;
            break;
        }
    }
    if (!mount) {
        if (strict) return Unknown("no mount of device " + DeviceText(st.st_dev) + " is listed");
        return {};
    }
    if (IsFuse(mount->fsType)) return ExamineFuse(*mount, st.st_dev, depth);
    if (mount->fsType == "overlay") return ExamineOverlay(*mount, depth);
    if (IsMemoryOrKernelView(mount->fsType)) return {};
    if (IsNetworkShare(mount->fsType)) {
        if (IsThisComputer(ServerOf(mount->source)))
            return Unknown("a " + mount->fsType + " share served by this computer (" + mount->source + ")");
        return {};
    }
    // Kernel file systems with numbers of their own (btrfs) name their device as the source.
    if (!mount->source.empty() && mount->source[0] == '/')
        return ExaminePath(mount->source, depth + 1, strict);
    if (strict)
        return Unknown("a " + mount->fsType + " file system from \"" + mount->source + "\" at " +
                       mount->mountPoint);
    return {};
}

FamilyVerdict DeviceFamily::ExamineFuse(const MountInfoEntry& mount, dev_t device, int depth) const
{
    // What the source names (fuseblk's device, the device or image most programs are given).
    if (!mount.source.empty() && mount.source[0] == '/') {
        FamilyVerdict named = ExaminePath(mount.source, depth + 1, false);
        if (named.place == FamilyPlace::kInFamily) return named;
    }
    const std::string server = ServerOf(mount.source);
    if (IsThisComputer(server))
        return Unknown("a FUSE file system served over the network by this computer (" + mount.source + ")");

    // The program serving the file system, found by its /dev/fuse connection, or where the kernel
    // does not tell, by a mount point of the file system among its arguments.
    std::vector<const FuseProgram*> serving;
    for (const FuseProgram& program : FusePrograms()) {
        bool serves = false;
        if (program.connection) {
            serves = *program.connection == KernelDeviceNumber(device);
        } else {
            for (const std::string& argument : program.arguments) {
                for (const MountInfoEntry& entry : m_mounts) {
                    if (makedev(entry.major, entry.minor) != device || entry.mountPoint.empty()) continue;
                    serves = serves || argument == entry.mountPoint;
                }
            }
        }
        if (serves) serving.push_back(&program);
    }
    if (serving.empty()) {
        // fuseblk: the kernel itself opened the device the source names, and that is not ours.
        struct stat source {};
        if (mount.fsType == "fuseblk" && !mount.source.empty() && mount.source[0] == '/' &&
            StatBounded(mount.source, &source) == 0 && S_ISBLK(source.st_mode))
            return {};
        return Unknown("the program serving the FUSE file system at " + mount.mountPoint + " (" +
                       mount.source + ") cannot be found");
    }
    FamilyVerdict verdict;
    for (const FuseProgram* program : serving) {
        const std::string proc = "/proc/" + std::to_string(program->pid);
        std::vector<std::string> held;
        for (const std::string& fd : ListFolder(proc + "/fd")) held.push_back(proc + "/fd/" + fd);
        // Folders and files named among its arguments (a folder it mirrors may not stay open).
        // An image or device it was given by a relative name lies beside its working folder.
        std::vector<std::string> relative;
        for (const std::string& argument : program->arguments) {
            if (argument.empty() || argument[0] == '-') continue;
            if (argument[0] == '/') {
                held.push_back(argument);
            } else {
                relative.push_back(proc + "/cwd/" + argument);
            }
        }
        for (const std::string& path : relative) {
            struct stat st {};
            if (StatBounded(path, &st) == 0 && (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)))
                held.push_back(path);
        }
        for (const std::string& path : held) {
            struct stat st {};
            const int answer = StatBounded(path, &st);
            if (answer > 0) {
                if (verdict.place == FamilyPlace::kElsewhere)
                    verdict = Unknown("a file the FUSE program " + std::to_string(program->pid) +
                                      " serving " + mount.mountPoint + " holds did not answer in time");
                continue;
            }
            if (answer != 0) continue;
            if (!S_ISBLK(st.st_mode) && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) continue;
            if (st.st_dev == device) continue;  // its own mount point
            FamilyVerdict found = Examine(st, depth + 1, false);
            if (found.place == FamilyPlace::kInFamily)
                return InFamily("the FUSE program " + std::to_string(program->pid) + " serving " +
                                mount.mountPoint + " holds " + found.reason);
            if (found.place == FamilyPlace::kUnknown && verdict.place == FamilyPlace::kElsewhere)
                verdict = found;
        }
    }
    return verdict;
}

FamilyVerdict DeviceFamily::ExamineOverlay(const MountInfoEntry& mount, int depth) const
{
    const std::vector<std::string> folders = OverlayFolders(mount.superOptions);
    if (folders.empty()) return Unknown("the overlay at " + mount.mountPoint + " names no folders");
    FamilyVerdict verdict;
    for (const std::string& folder : folders) {
        FamilyVerdict found = ExaminePath(folder, depth + 1, true);
        if (found.place == FamilyPlace::kInFamily)
            return InFamily("the overlay at " + mount.mountPoint + " keeps " + folder + " on " +
                            found.reason);
        if (found.place == FamilyPlace::kUnknown && verdict.place == FamilyPlace::kElsewhere) verdict = found;
    }
    return verdict;
}

const std::vector<DeviceFamily::FuseProgram>& DeviceFamily::FusePrograms() const
{
    if (m_fusePrograms) return *m_fusePrograms;
    m_fusePrograms.emplace();
    struct stat fuse {};
    if (::stat("/dev/fuse", &fuse) != 0 || !S_ISCHR(fuse.st_mode)) return *m_fusePrograms;
    for (const std::string& pid : ListFolder("/proc")) {
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string proc = "/proc/" + pid;
        for (const std::string& fd : ListFolder(proc + "/fd")) {
            // What an open file is, read from its link without following it: only a device node
            // can be /dev/fuse, and a file on a mount whose server hangs would block a stat.
            char target[64];
            const ssize_t got = ::readlink((proc + "/fd/" + fd).c_str(), target, sizeof target - 1);
            if (got <= 0 || std::string(target, static_cast<size_t>(got)).rfind("/dev/", 0) != 0) continue;
            struct stat st {};
            if (::stat((proc + "/fd/" + fd).c_str(), &st) != 0 || !S_ISCHR(st.st_mode) ||
                st.st_rdev != fuse.st_rdev)
                continue;
            FuseProgram program;
            std::from_chars(pid.data(), pid.data() + pid.size(), program.pid);
            const std::string info = ReadSmallFile(proc + "/fdinfo/" + fd);
            const size_t at = info.find("fuse_connection:");
            if (at != std::string::npos) {
                size_t digits = info.find_first_of("0123456789", at);
                unsigned long connection = 0;
                if (digits != std::string::npos &&
                    std::from_chars(info.data() + digits, info.data() + info.size(), connection).ec ==
                        std::errc())
                    program.connection = connection;
            }
            program.arguments = SplitArguments(ReadSmallFile(proc + "/cmdline"));
            m_fusePrograms->push_back(std::move(program));
        }
    }
    return *m_fusePrograms;
}
