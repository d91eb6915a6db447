#pragma once
// One disk or volume of the disk page: a copy of a DiskVolumeData record that stays valid after the
// device lists are rebuilt, with the volumes of a disk as its children.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "devices/QVUIDeviceData.h"

class DiskVolumeNodeData;
using DiskVolumeNodePtr = std::shared_ptr<DiskVolumeNodeData>;

class DiskVolumeNodeData {
public:
    // initWithNodeData: the record's name, or the untitled text when it is empty; the numbers; for a
    // record with a kernel name the device path. The record's children are not looked at.
    explicit DiskVolumeNodeData(const DiskVolumeData& record);
    ~DiskVolumeNodeData();

    // The text shown for a device without a name (the application installs the localized one).
    static void SetUntitledName(std::string name);
    static std::string UntitledName();

    void SetSubNode(std::vector<DiskVolumeNodePtr> list);
    const std::vector<DiskVolumeNodePtr>& Children() const { return m_children; }
    const std::string& Name() const { return m_name; }
    const std::string& ParentName() const { return m_parentName; }
    void SetParentName(std::string name) { m_parentName = std::move(name); }
    // The kernel name of the disk that holds the volume ("sdb"): what a removal is matched by, as
    // names people see (models) are shared by many disks and by a disk's partitions.
    const std::string& ParentKernelName() const { return m_parentKernelName; }
    void SetParentKernelName(std::string name) { m_parentKernelName = std::move(name); }
    // The kernel name of a disk ("/dev/" taken off its path); "" for a volume or an image.
    std::string KernelName() const;
    // "/dev/" + the kernel name for a disk, the image's own path for an image; "" for a volume.
    const std::string& DiskPath() const { return m_diskPath; }
    int64_t Capacity() const { return m_capacity; }
    int64_t Used() const { return m_used; }
    int32_t DiskIndex() const { return m_diskIndex; }
    int32_t VolumeIndex() const { return m_volumeIndex; }
    int32_t FileSystem() const { return m_fileSystem; }
    int32_t IsDmg() const { return m_isDmg; }
    int32_t IsUsb() const { return m_isUsb; }
    int32_t BeCanOpen() const { return m_beCanOpen; }
    // A disk that did not answer when the lists were built (shown by its name and size only).
    bool NotAnswering() const { return m_notAnswering; }
    // Which device the record stands for, across rebuilds of the lists; null when it could not be told.
    const DeviceIdentity* Identity() const { return m_hasIdentity ? &m_identity : nullptr; }
    // True when both records stand for the same device (never for records without an identity).
    bool IsSameDevice(const DiskVolumeNodeData& other) const;
    // Frees every child, then forgets them.
    void Free();

private:
    std::string m_name;
    std::string m_parentName;
    std::string m_parentKernelName;
    std::string m_diskPath;
    int64_t m_capacity = 0;
    int64_t m_used = 0;
    int32_t m_diskIndex = -1;
    int32_t m_volumeIndex = -1;
    int32_t m_fileSystem = -1;
    int32_t m_isDmg = 0;
    int32_t m_isUsb = 0;
    std::vector<DiskVolumeNodePtr> m_children;
    int32_t m_beCanOpen = 1;
    bool m_notAnswering = false;
    DeviceIdentity m_identity;
    bool m_hasIdentity = false;
};
