#pragma once
// The process-wide view of the engine's device lists for the pages: the whole disks numbered 0, 1, 2
// ... in the enumerator's order, each disk's volumes in the enumerator's order (hidden ones kept, so
// a volume's index never depends on what is shown), and the records the disk page shows. Boot-support
// partitions (GPT EFI System and Apple Boot) and Apple-map bookkeeping entries are not listed.
//
// No lock of its own: Init runs on a background thread while the pages wait for its notification, and
// so does a refresh (QVUIController::RefreshDeviceInfo marks the lists as building first, on the
// main thread); readers never query the lists while they are not ready.

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

class IEnumDeviceEx;
class IStorageDevice;
struct VolumeDeviceRecord;

// What names a device across rebuilds of the lists (a media event rebuilds them all, with new
// objects): the whole disk's kernel name (or image path), device number and size, and for a volume its
// place on that disk. Names shown to people (models) are not part of it: two sticks of one model
// differ here.
struct DeviceIdentity {
    std::string diskName;
    uint32_t diskNumber = 0;
    uint64_t diskSectors = 0;
    bool isVolume = false;
    int32_t partitionId = -1;
    uint64_t firstSector = 0;
    uint64_t sectorCount = 0;
    std::string volumeKernelName;
    bool operator==(const DeviceIdentity&) const = default;
};

// One disk or volume as the pages receive it. The texts point into the engine's device records and
// are valid until the next Refresh.
struct DiskVolumeData {
    const char* name = nullptr;
    const char* bsdName = nullptr;  // kernel name of a disk, or the image path of an image device
    int64_t capacity = 0;
    int64_t used = 0;
    int32_t diskIndex = -1;
    int32_t volumeIndex = -1;
    int32_t fileSystem = -1;  // FileSystemType of a volume; -1 for a disk
    int32_t isDmg = 0;
    int32_t isUsb = 0;
    int32_t beCanOpen = 1;
    // A disk that did not answer the listing's look at it: listed by its name and size, without volumes.
    bool notAnswering = false;
    // Which device this is, across rebuilds of the lists (hasIdentity false when it could not be told).
    DeviceIdentity identity;
    bool hasIdentity = false;
    std::vector<DiskVolumeData> children;
};

enum QVDeviceDataState : int32_t {
    kDeviceDataNotBuilt = 0,
    kDeviceDataBuilding = 1,  // also after a failed enumeration
    kDeviceDataReady = 2,
};

class QVUIDeviceData {
public:
    // The lists of enumerator (the process's own when null).
    explicit QVUIDeviceData(IEnumDeviceEx* enumerator = nullptr);
    virtual ~QVUIDeviceData();
    QVUIDeviceData(const QVUIDeviceData&) = delete;
    QVUIDeviceData& operator=(const QVUIDeviceData&) = delete;

    // State 1, enumerate; state 2 when the enumeration succeeded, else it stays 1.
    void Init();
    // Only when ready: releases the enumerator's lists and empties both maps; the state stays 2.
    void Refresh();
    // Releases the enumerator's lists and empties both maps whatever the state (a refresh marked the
    // lists as building before its thread started); the state is left as it is.
    void ReleaseLists();
    int32_t GetState() const { return m_state.load(); }
    // State 1 from now (a build is about to start on another thread).
    void MarkBuilding() { m_state = kDeviceDataBuilding; }
    void LoadDisks(int32_t force);
    void LoadVolumes(int32_t force);

    // One record per disk whose record can be filled, each with its listed volumes.
    void GetDeviceList(std::vector<DiskVolumeData>& out);
    int GetDiskInfo(IStorageDevice* device, DiskVolumeData& record);
    int GetVolumeInfo(IStorageDevice* volume, DiskVolumeData& record);
    void GetDiskVolumeInfos(IStorageDevice* disk, std::vector<DiskVolumeData>& out);

    IStorageDevice* GetDevice(int32_t diskIndex, int32_t volumeIndex);
    IStorageDevice* GetDiskByIndex(int32_t index);
    IStorageDevice* GetVolumeByIndex(IStorageDevice* disk, int32_t index);
    int GetDeviceIndex(IStorageDevice* device, int32_t* diskIndex, int32_t* volumeIndex);
    int32_t GetDiskIndex(IStorageDevice* device);
    IStorageDevice* GetParentDisk(IStorageDevice* volume);
    int32_t GetVolumeIndex(IStorageDevice* disk, IStorageDevice* volume);
    int IsDisk(IStorageDevice* device);
    void GetVolumes(IStorageDevice* disk, std::vector<IStorageDevice*>& out);
    VolumeDeviceRecord* GetVolumeRecord(IStorageDevice* device);
    int IsVisibleVolume(IStorageDevice* volume);
    static int IsVisiblePartition(const VolumeDeviceRecord* record);
    // The identity of a disk or volume of these lists; false for a device they do not hold.
    bool GetDeviceIdentity(IStorageDevice* device, DeviceIdentity* identity);
    // The disk or volume of these lists with that identity, or null.
    IStorageDevice* FindDevice(const DeviceIdentity& identity);
    // The listed volumes of a disk that IsVisibleVolume admits, in order (what a whole-disk quick
    // scan walks).
    std::vector<IStorageDevice*> GetVisibleVolumes(IStorageDevice* disk);

private:
    IEnumDeviceEx* m_enumerator = nullptr;
    std::map<int32_t, IStorageDevice*> m_disks;
    std::map<IStorageDevice*, std::vector<IStorageDevice*>> m_volumes;
    std::atomic<int32_t> m_state{kDeviceDataNotBuilt};
};

// The process-wide instance over the engine's enumerator.
QVUIDeviceData& SharedUIDeviceData();
