#pragma once
// The device lists (see IEnumDeviceEx.h for the calling protocol and ownership).

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "enum/IEnumDevice.h"
#include "enum/IEnumDeviceEx.h"

class CEnumDeviceEx : public IEnumDeviceEx {
public:
    // root: passed to the enumeration (CEnumDevice); "/" on a real system.
    explicit CEnumDeviceEx(std::string root = "/");
    ~CEnumDeviceEx() override;

    CEnumDeviceEx(const CEnumDeviceEx&) = delete;
    CEnumDeviceEx& operator=(const CEnumDeviceEx&) = delete;

    ResultCode Init() override;
    ResultCode Uninit() override;
    ResultCode GetDisks(IStorageDevice** devices, int32_t* count) override;
    ResultCode GetPartitions(IStorageDevice* disk, IStorageDevice** devices, int32_t* count) override;
    ResultCode GetVolumes(IStorageDevice* disk, IStorageDevice** devices, int32_t* count) override;
    std::shared_ptr<IStorageDevice> Retain(IStorageDevice* device) override;

private:
    using DevicePtr = std::shared_ptr<IStorageDevice>;
    using DeviceVector = std::vector<DevicePtr>;

    ResultCode UninitLocked();
    const DeviceVector* FindList(const std::map<IStorageDevice*, DeviceVector>& lists, IStorageDevice* disk,
                                 ResultCode* result) const;

    std::mutex m_lock;
    std::string m_root;
    uint32_t m_initialised = 0;
    std::unique_ptr<IEnumDevice> m_enumerator;
    DeviceVector m_disks;
    // Per disk: its kernel volumes followed by the window volumes made for the
    // partitions that no kernel volume matches.
    std::map<IStorageDevice*, DeviceVector> m_volumes;
    std::map<IStorageDevice*, DeviceVector> m_partitions;
};

// True when a partition and a volume stand for the same stretch of the disk:
// equal sector sizes, equal first sectors (from their records), and sector
// counts that are equal or differ by at most 10 MiB.
bool IsSameStorageDevice(IStorageDevice* partition, IStorageDevice* volume);
// True when sector 0 of both devices reads alike, byte for byte.
bool IsSameFirstSector(IStorageDevice* a, IStorageDevice* b);

// Builds the window volume (StorageDeviceType 2) for a partition that no kernel
// volume matches: a window over the partition's disk with the partition's first
// sector and count, opened, with a VolumeDeviceRecord copied from the
// partition's record (no BSD name, not mounted; the display name is the label,
// else "<file system> volume", else "Partition <number>"). On success
// *window receives the new device, which the caller owns and which reads
// through the disk (the disk must outlive it). Reason 5 when the device is not a
// partition, 7 without its record, 2 when the window, record or holder cannot be
// made; an open failure gives the window's last error.
ResultCode CreatePartitionVolumeDevice(IStorageDevice* partition, std::unique_ptr<IStorageDevice>* window);

// Appends to `windows` one window volume per partition (in partition order) that
// matches none of the volumes. On failure the windows made so far stay there.
ResultCode MergePartitionsIntoVolumes(const std::vector<IStorageDevice*>& volumes,
                                      const std::vector<IStorageDevice*>& partitions,
                                      StorageDeviceList& windows);
