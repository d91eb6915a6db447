#pragma once
// The device lists (see IEnumDeviceEx.h for the calling protocol and ownership).

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "enum/IEnumDevice.h"
#include "enum/IEnumDeviceEx.h"

// How long a listing waits for its looks at the disks, which run side by side, to get on (the disk
// opened and its table read, its volumes read, its partitions read): a disk whose look has not got on
// for that long is listed as not answering (its name and size) and the listing goes on without it;
// its look ends in the background, and the disk is not asked again while it lasts.
constexpr std::chrono::milliseconds kDiskAnswerWait{2000};

class CEnumDevice;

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
    bool IsAnswering(IStorageDevice* disk) override;
    void SetLateAnswerCallback(std::function<void()> callback) override;

    // How long Init waits for the disks' answers (kDiskAnswerWait by default).
    void SetAnswerWaitForTesting(std::chrono::milliseconds wait) { m_answerWait = wait; }

    // One disk's look (opened, its table and volumes read), on a thread of its own.
    struct DiskProbe;
    // Whom a disk that answers late is told to (SetLateAnswerCallback).
    struct LateAnswers;

private:
    using DevicePtr = std::shared_ptr<IStorageDevice>;
    using DeviceVector = std::vector<DevicePtr>;
    using DiskKey = std::pair<uint32_t, uint32_t>;  // major, minor

    // Adds a disk and what its look found to the lists.
    void AdoptDisk(DiskProbe& probe);

    ResultCode UninitLocked();
    const DeviceVector* FindList(const std::map<IStorageDevice*, DeviceVector>& lists, IStorageDevice* disk,
                                 ResultCode* result) const;

    std::mutex m_lock;
    std::string m_root;
    uint32_t m_initialised = 0;
    std::unique_ptr<CEnumDevice> m_enumerator;
    DeviceVector m_disks;
    // Per disk: its kernel volumes followed by the window volumes made for the
    // partitions that no kernel volume matches.
    std::map<IStorageDevice*, DeviceVector> m_volumes;
    std::map<IStorageDevice*, DeviceVector> m_partitions;
    // Disks listed as not answering.
    std::set<IStorageDevice*> m_notAnswering;
    // Looks that did not end by the time their listing went on: their disks are not asked again
    // while they last.
    std::map<DiskKey, std::shared_ptr<DiskProbe>> m_probes;
    std::shared_ptr<LateAnswers> m_late;
    std::chrono::milliseconds m_answerWait;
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
