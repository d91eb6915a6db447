#pragma once
// Device enumeration over the kernel's view of the machine:
//   disks      - /sys/class/block entries that are not partitions, leaving out RAM
//                disks, zram, optical drives, empty devices (an unattached loop
//                device) and anything under 8 MiB; loop devices stand for
//                attached images and are kept;
//   partitions - the engine's own partition-table reader over the disk;
//   volumes    - the kernel's partitions of the disk, or the disk itself when it
//                carries no partition table and the kernel shows no partition;
//   names      - the engine's file-system recognisers (label and kind), mount
//                state and path from /proc/self/mountinfo (by major:minor), bus
//                type from the resolved sysfs device path.
// Nothing depends on udev. Every device is opened read-only from "<root>dev/<kernel
// name>"; the root is "/" on a real system and a fake tree in tests.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "devices/FileSystemType.h"
#include "enum/IEnumDevice.h"
#include "enum/SysfsBlock.h"

class IStorageDevice;

class CEnumDevice : public IEnumDevice {
public:
    // root: folder holding sys/, proc/ and dev/, ending in "/".
    explicit CEnumDevice(std::string root = "/");

    void EnumDisks(StorageDeviceList& disks) override;
    ResultCode EnumPartitions(IStorageDevice* disk, StorageDeviceList& partitions) override;
    void EnumVolumes(IStorageDevice* disk, StorageDeviceList& volumes) override;

    // The whole disks EnumDisks lists, in sysfs order, before any of them is opened.
    std::vector<SysfsBlockDevice> ListableDisks() const;
    // One of them as EnumDisks makes it: opened, its partition scheme read. Null when it cannot be
    // listed.
    std::unique_ptr<IStorageDevice> EnumDisk(const SysfsBlockDevice& medium);
    // One of them as sysfs alone describes it (name, size, bus), neither opened nor read: how a disk
    // that does not answer is listed. Null when it cannot be listed.
    std::unique_ptr<IStorageDevice> DescribeDisk(const SysfsBlockDevice& medium) const;

    const std::string& Root() const { return m_root; }

private:
    std::string m_root;
};

// The "less than" of every device sort: false when either is null or their
// StorageDeviceType differs; disks compare their records' BSD names byte-wise,
// partitions their partition index and volumes their partition id (signed, so a
// whole medium, -1, comes first); anything else, or a device without its record,
// is not less. Used with a stable sort.
bool CompareStorageDevices(IStorageDevice* a, IStorageDevice* b);

// The device node of a kernel name: "<root>dev/<name>". There is no separate raw
// node on Linux, so the block flag changes nothing. False when the name is empty,
// holds a '/' or is "." or "..", or the result does not fit the buffer.
bool MakeRawDevicePath(const char* name, char* path, size_t pathSize, bool blockNode = false,
                       const std::string& root = "/");

// Accessors of a disk's record. Null disk or no DiskDeviceRecord: null, 512, 0, false.
const char* GetDiskBsdName(IStorageDevice* disk);
uint32_t GetDiskSectorSize(IStorageDevice* disk);
uint32_t GetDiskPartitionScheme(IStorageDevice* disk);
bool IsGptDisk(IStorageDevice* disk);
bool IsAppleMapDisk(IStorageDevice* disk);

// The name shown for a volume without a label: "<file system> volume" ("FAT32 volume", "exFAT
// volume"); empty for a kind no recogniser claimed.
std::string UnlabelledVolumeName(FileSystemType kind);

// Reverses the byte order of a 32-bit value in place.
void ReverseBytes32(uint32_t* value);
