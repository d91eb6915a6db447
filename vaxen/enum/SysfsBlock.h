#pragma once
// The kernel's view of the machine's block devices, read from sysfs under a root
// folder ("/" on a real system, a fake tree in tests). No udev property is used.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Disks smaller than this are not listed.
constexpr uint64_t kMinimumDiskBytes = 8ull * 1024 * 1024;

// One entry of /sys/class/block.
struct SysfsBlockDevice {
    std::string name;              // kernel name: "sda", "sda1", "nvme0n1p2", "loop3"
    std::string parentName;        // partitions: kernel name of the disk; empty for a disk
    bool isPartition = false;      // the entry has a "partition" file
    uint32_t partitionNumber = 0;  // "partition"
    uint32_t major = 0;            // "dev" = "major:minor"
    uint32_t minor = 0;
    uint64_t sectors512 = 0;          // "size", always in 512-byte units
    uint64_t start512 = 0;            // "start" of a partition, in 512-byte units
    uint32_t logicalBlockSize = 512;  // queue/logical_block_size (of the disk for a partition)
    bool readOnly = false;            // "ro"
    bool removable = false;           // "removable"
    int32_t scsiType = -1;            // device/type (5: CD/DVD drive); -1 when absent
    std::string devicePath;           // resolved sysfs path, below the root: "/sys/devices/..."
    std::string model;                // vendor and model, the loop's backing file, or empty

    // Size in bytes; 0 when it does not fit 64 bits.
    uint64_t SizeBytes() const;
};

// Every entry of <root>sys/class/block, sorted by kernel name. Entries whose
// "dev" or "size" cannot be read are left out.
std::vector<SysfsBlockDevice> ReadSysfsBlockDevices(const std::string& root = "/");

// Reads one entry by kernel name; false when it is absent or unreadable, or the
// name is not a plain file name.
bool ReadSysfsBlockDevice(const std::string& name, SysfsBlockDevice* device, const std::string& root = "/");

// True for a whole disk the enumeration lists: not a partition, not a RAM disk
// (ram*, zram*), not an optical drive (sr*, or SCSI type 5), not empty and at
// least kMinimumDiskBytes.
bool IsListableDisk(const SysfsBlockDevice& device);

// DiskBusType from the resolved sysfs device path: 4 USB (a "/usb" component on
// the way), 2 SATA ("/ata"), 3 SCSI (a SCSI host without either), 5 virtual
// interface (a loop device, which stands for an attached image), 0 otherwise
// (NVMe, virtio, MMC and the like).
uint32_t BusTypeFromDevicePath(std::string_view devicePath);

// The device number the records keep: major << 24 | minor, in 32 bits (as the
// records have always stored it). Compare a file's st_dev through this same
// function (with major() and minor() of it); majors above 255 lose their high
// bits, so two devices can share a number.
uint32_t MakeDeviceNumber(uint32_t major, uint32_t minor);
