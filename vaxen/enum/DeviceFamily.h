#pragma once
// The block devices that hold a scanned medium's data, and whether a folder lies on one of them.
// Recovered files must never land on the medium they come from, whichever way it is mounted: a
// kernel file system, FUSE (whose device number is anonymous and whose source may name nothing), a
// loop device over the disk or a partition of it, a loop device / FUSE mount of an image file stored
// on it, a bind mount or an overlay over any of these.

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "enum/MountInfo.h"

// Where a path's data lives, seen from one family of devices.
enum class FamilyPlace {
    kElsewhere,  // on a device shown to be another one
    kInFamily,   // on one of the devices (or an image file whose bytes are theirs)
    kUnknown,    // the device behind it cannot be told
};

struct FamilyVerdict {
    FamilyPlace place = FamilyPlace::kElsewhere;
    std::string reason;  // for kInFamily and kUnknown: what decided, for messages and the log
};

class DeviceFamily {
public:
    // The named devices (kernel names, "sdb", "loop3"; a path names a device node or an image file,
    // a relative one from the working folder, resolved before it is compared), their partitions,
    // devices stacked on them (sysfs holders: device mapper, md); loop devices whose backing file
    // is one of them or lies on one of them are found by Locate among the devices under the folder.
    // Reads sysfs and mountinfo of the running system once.
    static DeviceFamily Of(const std::vector<std::string>& kernelNames);

    bool Empty() const { return m_devices.empty() && m_files.empty(); }
    bool Contains(dev_t device) const { return m_devices.count(device) != 0; }

    // Where the file system holding path (links followed; a path that does not exist yet is judged by
    // its nearest existing parent) takes its data from: its device number, or for file systems with an
    // anonymous number the mount's source, the block devices and files its FUSE program holds open,
    // an overlay's folders, a network share's server. A mount none of these names is kUnknown.
    FamilyVerdict Locate(const std::string& path) const;

    // Locate(path) is kInFamily.
    bool HoldsPath(const std::string& path) const;

private:
    // An open file of a FUSE program: whose connection it is, or (kernels that do not tell) the
    // program's arguments.
    struct FuseProgram {
        int pid = 0;
        std::optional<unsigned long> connection;
        std::vector<std::string> arguments;
    };

    FamilyVerdict Examine(const struct stat& st, int depth, bool strict) const;
    // A block device by number: one of the family, or a loop device, partition or stacked device
    // whose data lies on one (followed down, never up: only what can hold the folder is asked).
    FamilyVerdict ExamineBlock(dev_t device, int depth) const;
    // stat(2) waited for until m_deadline: 0 done, -1 failed (errno), 1 no answer in time.
    int StatBounded(const std::string& path, struct stat* st) const;
    FamilyVerdict ExamineFuse(const MountInfoEntry& mount, dev_t device, int depth) const;
    FamilyVerdict ExamineOverlay(const MountInfoEntry& mount, int depth) const;
    FamilyVerdict ExaminePath(const std::string& path, int depth, bool strict) const;
    const std::vector<FuseProgram>& FusePrograms() const;
    void AddDevice(const std::string& kernelName);

    std::set<dev_t> m_devices;
    std::set<std::pair<dev_t, ino_t>> m_files;  // image files whose bytes are a scanned device's bytes
    std::vector<MountInfoEntry> m_mounts;
    mutable std::optional<std::vector<FuseProgram>> m_fusePrograms;  // read from /proc when first needed
    // Every stat of one Of or Locate ends by then: a hung mount makes what it holds unknown.
    mutable std::chrono::steady_clock::time_point m_deadline;
};
