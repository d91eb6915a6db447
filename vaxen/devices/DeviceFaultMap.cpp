// The fault map's registry: one SharedFaults per disk, one DeviceFaults per node read (a whole disk or a
// partition of it), found again by any descriptor of the same node; and the questions the rest of
// the program asks of it (HoldDeviceFaults, KnownUnreadableSectors, KnownNotReadSectors...).

#include "devices/DeviceFaultMap.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <limits>
#include <string>

#include "devices/DeviceIo.h"

namespace deviceio_detail {

// Whether a read of any device has failed with a medium error in this process.
std::atomic<bool> g_anyDeviceFailed{false};

FaultRegistry& Registry()
{
    static FaultRegistry& registry = *new FaultRegistry;
    return registry;
}

// Whether the block device numbered node is a partition; then *disk is its whole disk's number and
// *startBytes where it starts on it (the kernel's own account in sysfs).
bool PartitionOf(dev_t node, dev_t* disk, uint64_t* startBytes)
{
    const std::string dir =
        "/sys/dev/block/" + std::to_string(major(node)) + ":" + std::to_string(minor(node));
    auto readLine = [](const std::string& path) {
        std::string text;
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return text;
        char buffer[64];
        const ssize_t got = read(fd, buffer, sizeof buffer - 1);
        close(fd);
        if (got > 0) text.assign(buffer, static_cast<size_t>(got));
        return text;
    };
    if (readLine(dir + "/partition").empty()) return false;
    unsigned long long start = 0;
    unsigned int diskMajor = 0, diskMinor = 0;
    if (std::sscanf(readLine(dir + "/start").c_str(), "%llu", &start) != 1 ||
        std::sscanf(readLine(dir + "/../dev").c_str(), "%u:%u", &diskMajor, &diskMinor) != 2)
        return false;
    // sysfs counts a partition's start in 512-byte sectors, whatever the disk's.
    if (start > std::numeric_limits<uint64_t>::max() / 512) return false;
    *disk = makedev(diskMajor, diskMinor);
    *startBytes = start * 512;
    return *disk != node;
}

// The device's entry; created (and registered) when create, else null without one. A descriptor
// fstat refuses has none.
std::shared_ptr<DeviceFaults> FaultsOf(int fd, bool create)
{
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0) return nullptr;
    const bool block = S_ISBLK(st.st_mode);
    const std::pair<uint64_t, uint64_t> key =
        block ? std::pair<uint64_t, uint64_t>{~uint64_t{0}, static_cast<uint64_t>(st.st_rdev)}
              : std::pair<uint64_t, uint64_t>{static_cast<uint64_t>(st.st_dev),
                                              static_cast<uint64_t>(st.st_ino)};
    FaultRegistry& registry = Registry();
    std::lock_guard<std::mutex> guard(registry.lock);
    auto found = registry.devices.find(key);
    if (found != registry.devices.end()) {
        if (std::shared_ptr<DeviceFaults> alive = found->second.lock()) return alive;
        registry.devices.erase(found);
    }
    if (!create) return nullptr;
    uint32_t unit = 512;
    int sectorSize = 0;
    if (block && ioctl(fd, BLKSSZGET, &sectorSize) == 0 && sectorSize > 0)
        unit = static_cast<uint32_t>(sectorSize);
    std::pair<uint64_t, uint64_t> diskKey = key;
    uint64_t base = 0;
    if (block) {
        dev_t disk = 0;
        if (PartitionOf(st.st_rdev, &disk, &base) && base % unit == 0)
            diskKey = {~uint64_t{0}, static_cast<uint64_t>(disk)};
        else
            base = 0;
    }
    std::shared_ptr<SharedFaults> shared = registry.disks[diskKey].lock();
    if (!shared) {
        shared = std::make_shared<SharedFaults>();
        registry.disks[diskKey] = shared;
    }
    auto faults = std::make_shared<DeviceFaults>(std::move(shared));
    faults->blockDevice = block;
    faults->unit = unit;
    faults->base = base;
    uint64_t deviceBytes = 0;
    if (block && ioctl(fd, BLKGETSIZE64, &deviceBytes) == 0) faults->deviceBytes = deviceBytes;
    registry.devices[key] = faults;
    return faults;
}

// The entry a read of fd goes by: the one held for its device; for a block device without one,
// a fresh one for this read alone (its sectors are still asked one by one when a read fails).
std::shared_ptr<DeviceFaults> FaultsForRead(int fd)
{
    std::shared_ptr<DeviceFaults> faults = FaultsOf(fd, false);
    if (faults) return faults;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISBLK(st.st_mode)) return nullptr;
    return FaultsOf(fd, true);
}

}  // namespace deviceio_detail

using namespace deviceio_detail;

std::shared_ptr<DeviceFaults> HoldDeviceFaults(int fd)
{
    return FaultsOf(fd, true);
}

bool KnownUnreadableSectors(int fd, CBadSectorMap* out, uint32_t* unitBytes)
{
    return KnownUnreadableSectors(FaultsOf(fd, false).get(), out, unitBytes);
}

bool KnownUnreadableSectors(DeviceFaults* faults, CBadSectorMap* out, uint32_t* unitBytes)
{
    if (!out || !faults) return false;
    *out = faults->Bad();
    for (const auto& [from, to] : faults->Bad(true).Runs()) out->Add(from, to - from + 1);
    if (unitBytes) *unitBytes = faults->unit;
    return true;
}

void ForgetNotReadSectors()
{
    std::vector<std::shared_ptr<DeviceFaults>> alive;
    {
        FaultRegistry& registry = Registry();
        std::lock_guard<std::mutex> guard(registry.lock);
        for (auto& [key, faults] : registry.devices)
            if (std::shared_ptr<DeviceFaults> held = faults.lock()) alive.push_back(std::move(held));
    }
    for (const auto& faults : alive) faults->shared->ForgetSkipped();
}

bool KnownNotReadSectors(int fd, CBadSectorMap* out)
{
    std::shared_ptr<DeviceFaults> faults = FaultsOf(fd, false);
    if (!out || !faults) return false;
    *out = faults->Bad(true);
    return true;
}

bool HasDeviceFailed(int fd)
{
    if (!g_anyDeviceFailed.load()) return false;
    std::shared_ptr<DeviceFaults> faults = FaultsOf(fd, false);
    return faults && faults->failed.load();
}
