#pragma once
// The block devices that hold a scanned medium's data, and whether a folder lies on one of them.
// Recovered files must never land on the medium they come from, whichever way it is mounted: a
// kernel file system, FUSE (whose device number may be anonymous), a loop device over the disk or a
// partition of it, or a loop device / FUSE mount of an image file stored on it.

#include <sys/types.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "enum/MountInfo.h"

class DeviceFamily {
public:
    // The named devices (kernel names, "sdb", "loop3"; an absolute path names an image file), their
    // partitions, devices stacked on them (sysfs holders: device mapper, md), and loop devices whose backing
    // file is one of them or lies on one of them, repeated until nothing more is added. Reads sysfs and
    // mountinfo of the running system once.
    static DeviceFamily Of(const std::vector<std::string>& kernelNames);

    bool Empty() const { return m_devices.empty() && m_files.empty(); }
    bool Contains(dev_t device) const { return m_devices.count(device) != 0; }

    // True when the path is one of the devices' nodes, or its file system comes from one of them:
    // its device number, or the source of its mount (any type) is one of the devices or a file that
    // lies on one of them (or the backing file of a scanned loop device).
    bool HoldsPath(const std::string& path) const;

private:
    bool HoldsPath(const std::string& path, int depth) const;
    void AddDevice(const std::string& kernelName);

    std::set<dev_t> m_devices;
    std::set<std::pair<dev_t, ino_t>> m_files;  // image files whose bytes are a scanned device's bytes
    std::vector<MountInfoEntry> m_mounts;
};
