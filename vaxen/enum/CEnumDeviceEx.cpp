#include "enum/CEnumDeviceEx.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "base/EngineLog.h"
#include "devices/CPartitionVirtualVolumeDevice.h"
#include "devices/CRawDevice.h"
#include "devices/DeviceIo.h"
#include "devices/IStorageDeviceData.h"
#include "enum/CEnumDevice.h"

namespace {

// Partitions and volumes whose sizes differ by at most this much are the same.
constexpr uint64_t kSameDeviceSlackBytes = 0xA00000;  // 10 MiB
// Largest sector IsSameFirstSector reads.
constexpr uint32_t kMaxCompareSectorSize = 64 * 1024;
// How long a disk's look waits for one read of it: a disk that spins up answers within it (and is
// listed whole at the next listing); one that stopped answering is asked once, and its look ends.
constexpr std::chrono::milliseconds kListingReadWait{10000};

PartitionDeviceRecord* PartitionRecordOf(IStorageDevice* device)
{
    return DeviceRecordOf<IPartitionDeviceData>(device);
}

VolumeDeviceRecord* VolumeRecordOf(IStorageDevice* device)
{
    return DeviceRecordOf<IVolumeDeviceData>(device);
}

// The calling protocol shared by the three array operations.
ResultCode CopyOut(const std::vector<std::shared_ptr<IStorageDevice>>& list, IStorageDevice** devices,
                   int32_t* count, bool zeroCapacityCopiesNothing)
{
    if (count == nullptr) return KV_RESULT(kModuleEnum, kReasonBadArgument);
    const size_t size = list.size();
    if (devices == nullptr) {
        *count = static_cast<int32_t>(size);
        return kResultOk;
    }
    if (*count == 0 && (zeroCapacityCopiesNothing || size == 0)) return kResultOk;
    if (*count < 0 || static_cast<size_t>(*count) < size)
        return KV_RESULT(kModuleEnum, kReasonBufferTooSmall);
    for (size_t i = 0; i < size; ++i) devices[i] = list[i].get();
    *count = static_cast<int32_t>(size);
    return kResultOk;
}

}  // namespace

struct CEnumDeviceEx::LateAnswers {
    std::mutex lock;
    std::function<void()> callback;
    std::set<DiskKey> told;

    // The callback for a disk that answered late, once per disk; empty when already told.
    std::function<void()> TakeFor(const DiskKey& key)
    {
        std::lock_guard<std::mutex> guard(lock);
        if (!callback || !told.insert(key).second) return {};
        return callback;
    }
};

struct CEnumDeviceEx::DiskProbe {
    SysfsBlockDevice medium;
    std::string root;
    std::shared_ptr<LateAnswers> late;

    std::mutex lock;
    std::condition_variable ended;
    bool done = false;
    bool abandoned = false;  // the listing went on without this look
    // When the look last got on (the disk opened and its table read, its volumes, its partitions): a
    // disk that answers, slowly or in turn with a scan of it, is waited for while it gets on.
    std::chrono::steady_clock::time_point progress = std::chrono::steady_clock::now();
    bool gaveUp = false;  // a read of the disk was given up on
    // What the look found: the disk (null when it cannot be listed), its volumes as the kernel shows
    // them, the windows for partitions no volume matches, its partitions.
    std::unique_ptr<IStorageDevice> disk;
    StorageDeviceList partitions;
    StorageDeviceList volumes;
    StorageDeviceList windows;

    DiskKey Key() const { return {medium.major, medium.minor}; }

    void Run()
    {
        ScopedListingReads listing(kListingReadWait);
        const uint64_t stallsBefore = ThisThreadDeviceReads().stalls;
        CEnumDevice enumerator(root);
        // Declared so that they go in this order: windows and volumes, partitions, then their disk.
        std::unique_ptr<IStorageDevice> found = enumerator.EnumDisk(medium);
        StorageDeviceList foundPartitions;
        StorageDeviceList foundVolumes;
        StorageDeviceList foundWindows;
        if (found) {
            GotOn();
            enumerator.EnumVolumes(found.get(), foundVolumes);
            GotOn();
            // Keeps what it listed, whatever the result.
            enumerator.EnumPartitions(found.get(), foundPartitions);
            GotOn();
            std::vector<IStorageDevice*> volumeView;
            std::vector<IStorageDevice*> partitionView;
            for (const auto& volume : foundVolumes) volumeView.push_back(volume.get());
            for (const auto& partition : foundPartitions) partitionView.push_back(partition.get());
            if (const ResultCode merged = MergePartitionsIntoVolumes(volumeView, partitionView, foundWindows);
                IsFailure(merged)) {
                WriteLog("Device lists: the partitions of %s could not be matched with its volumes: %s\n",
                         medium.name.c_str(), DescribeResult(merged).c_str());
            }
            // Read for the lists, not held for them: a device opens again when a scan or a reader of its
            // files reads it, so the lists never keep a disk from being detached or ejected.
            for (const StorageDeviceList* list : {&foundVolumes, &foundWindows}) {
                for (const auto& volume : *list) {
                    if (auto* raw = dynamic_cast<CRawDevice*>(volume.get())) raw->CloseUntilRead();
                }
            }
            if (auto* raw = dynamic_cast<CRawDevice*>(found.get())) raw->CloseUntilRead();
        }
        const bool stalled = ThisThreadDeviceReads().stalls != stallsBefore;
        std::function<void()> tell;
        {
            std::lock_guard<std::mutex> guard(lock);
            done = true;
            gaveUp = stalled;
            if (!abandoned) {
                disk = std::move(found);
                partitions = std::move(foundPartitions);
                volumes = std::move(foundVolumes);
                windows = std::move(foundWindows);
            } else if (found && !stalled && late) {
                WriteLog("Device lists: %s answered after its listing\n", medium.name.c_str());
                tell = late->TakeFor(Key());
            }
        }
        ended.notify_all();
        // What a look the listing went without found goes here, on this thread.
        if (tell) tell();
    }

    void GotOn()
    {
        std::lock_guard<std::mutex> guard(lock);
        progress = std::chrono::steady_clock::now();
    }

    // Waits for the look while it gets on: until `wait` has passed since it last got on (and at the
    // latest until `last`); true when it ended (its findings can be taken), false when the listing
    // goes on without it.
    bool WaitWhileGettingOn(std::chrono::milliseconds wait, std::chrono::steady_clock::time_point last)
    {
        std::unique_lock<std::mutex> guard(lock);
        for (;;) {
            const auto until = std::min(progress + wait, last);
            if (ended.wait_until(guard, until, [this] { return done; })) return true;
            if (std::chrono::steady_clock::now() >= std::min(progress + wait, last)) break;
        }
        abandoned = true;
        return false;
    }

    bool Ended()
    {
        std::lock_guard<std::mutex> guard(lock);
        return done;
    }
};

CEnumDeviceEx::CEnumDeviceEx(std::string root)
    : m_root(std::move(root)), m_late(std::make_shared<LateAnswers>()), m_answerWait(kDiskAnswerWait)
{
}

CEnumDeviceEx::~CEnumDeviceEx()
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_initialised) UninitLocked();
}

void CEnumDeviceEx::SetLateAnswerCallback(std::function<void()> callback)
{
    std::lock_guard<std::mutex> guard(m_late->lock);
    m_late->callback = std::move(callback);
}

ResultCode CEnumDeviceEx::Init()
{
    std::lock_guard<std::mutex> guard(m_lock);
    // A build on top of a build first lets go of the previous lists; devices
    // that a scan retained stay alive with it.
    if (m_initialised) UninitLocked();
    m_enumerator = std::make_unique<CEnumDevice>(m_root);
    std::erase_if(m_probes, [](const auto& entry) { return entry.second->Ended(); });

    // Every disk is looked at on a thread of its own, all at once: a disk that does not answer (a
    // read, or its opening, waits in the kernel behind a read that hangs, of this process or of
    // another) holds up neither the others nor the listing, which lists it as not answering.
    struct Look {
        SysfsBlockDevice medium;
        std::shared_ptr<DiskProbe> probe;  // null: an earlier look at it has not ended
    };
    std::vector<Look> looks;
    for (SysfsBlockDevice& medium : m_enumerator->ListableDisks()) {
        const DiskKey key{medium.major, medium.minor};
        if (m_probes.count(key) != 0) {
            WriteLog("Device lists: %s has not answered an earlier look; listed as not answering\n",
                     medium.name.c_str());
            looks.push_back({std::move(medium), nullptr});
            continue;
        }
        auto probe = std::make_shared<DiskProbe>();
        probe->medium = medium;
        probe->root = m_root;
        probe->late = m_late;
        try {
            std::thread([probe] { probe->Run(); }).detach();
        } catch (const std::system_error&) {
            probe->Run();  // no thread to spare: looked at here
        }
        looks.push_back({std::move(medium), std::move(probe)});
    }

    const auto last = std::chrono::steady_clock::now() + std::max(m_answerWait, kListingReadWait);
    for (Look& look : looks) {
        if (look.probe && look.probe->WaitWhileGettingOn(m_answerWait, last) && !look.probe->gaveUp) {
            if (look.probe->disk) AdoptDisk(*look.probe);
            continue;
        }
        if (look.probe && !look.probe->Ended()) m_probes[look.probe->Key()] = look.probe;
        WriteLog("Device lists: %s did not answer in time; listed without its table and volumes\n",
                 look.medium.name.c_str());
        std::unique_ptr<IStorageDevice> described = m_enumerator->DescribeDisk(look.medium);
        if (!described) continue;
        DevicePtr disk(described.release());
        m_volumes[disk.get()];
        m_partitions[disk.get()];
        m_notAnswering.insert(disk.get());
        m_disks.push_back(std::move(disk));
    }
    if (m_disks.empty()) {
        m_initialised = 1;
        UninitLocked();
        return KV_RESULT(kModuleEnum, kReasonFailed);
    }
    std::stable_sort(m_disks.begin(), m_disks.end(), [](const DevicePtr& a, const DevicePtr& b) {
        return CompareStorageDevices(a.get(), b.get());
    });
    m_initialised = 1;
    return kResultOk;
}

void CEnumDeviceEx::AdoptDisk(DiskProbe& probe)
{
    DevicePtr disk(probe.disk.release());
    // Every device on the disk holds a reference to it, so the disk is freed
    // after the last of them, whoever lets go last.
    const auto adopt = [&disk](std::unique_ptr<IStorageDevice>& device) {
        return DevicePtr(device.release(), [disk](IStorageDevice* p) { delete p; });
    };
    DeviceVector& volumeList = m_volumes[disk.get()];
    for (auto& volume : probe.volumes) volumeList.push_back(adopt(volume));
    for (auto& window : probe.windows) volumeList.push_back(adopt(window));
    DeviceVector& partitionList = m_partitions[disk.get()];
    for (auto& partition : probe.partitions) partitionList.push_back(adopt(partition));
    m_disks.push_back(std::move(disk));
}

bool CEnumDeviceEx::IsAnswering(IStorageDevice* disk)
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_notAnswering.count(disk) == 0;
}

ResultCode CEnumDeviceEx::Uninit()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return UninitLocked();
}

ResultCode CEnumDeviceEx::UninitLocked()
{
    if (!m_initialised) return KV_RESULT(kModuleEnum, kReasonNotInitialised);
    // Volumes and partitions before their disks; a device retained elsewhere
    // outlives this, and its disk with it.
    m_volumes.clear();
    m_partitions.clear();
    m_notAnswering.clear();
    m_disks.clear();
    m_enumerator.reset();
    m_initialised = 0;
    return kResultOk;
}

const CEnumDeviceEx::DeviceVector* CEnumDeviceEx::FindList(
    const std::map<IStorageDevice*, DeviceVector>& lists, IStorageDevice* disk, ResultCode* result) const
{
    if (!m_initialised) {
        *result = KV_RESULT(kModuleEnum, kReasonNotInitialised);
        return nullptr;
    }
    if (disk == nullptr) {
        *result = KV_RESULT(kModuleEnum, kReasonMissingData);
        return nullptr;
    }
    auto it = lists.find(disk);
    if (it == lists.end()) {
        *result = KV_RESULT(kModuleEnum, kReasonBadArgument);
        return nullptr;
    }
    *result = kResultOk;
    return &it->second;
}

ResultCode CEnumDeviceEx::GetDisks(IStorageDevice** devices, int32_t* count)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_initialised) return KV_RESULT(kModuleEnum, kReasonNotInitialised);
    return CopyOut(m_disks, devices, count, true);
}

ResultCode CEnumDeviceEx::GetPartitions(IStorageDevice* disk, IStorageDevice** devices, int32_t* count)
{
    std::lock_guard<std::mutex> guard(m_lock);
    ResultCode result = kResultOk;
    const DeviceVector* list = FindList(m_partitions, disk, &result);
    if (list == nullptr) return result;
    return CopyOut(*list, devices, count, true);
}

ResultCode CEnumDeviceEx::GetVolumes(IStorageDevice* disk, IStorageDevice** devices, int32_t* count)
{
    std::lock_guard<std::mutex> guard(m_lock);
    ResultCode result = kResultOk;
    const DeviceVector* list = FindList(m_volumes, disk, &result);
    if (list == nullptr) return result;
    return CopyOut(*list, devices, count, false);
}

std::shared_ptr<IStorageDevice> CEnumDeviceEx::Retain(IStorageDevice* device)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (device == nullptr || !m_initialised) return nullptr;
    for (const DevicePtr& disk : m_disks) {
        if (disk.get() == device) return disk;
    }
    for (const auto* lists : {&m_volumes, &m_partitions}) {
        for (const auto& [disk, list] : *lists) {
            for (const DevicePtr& entry : list) {
                if (entry.get() == device) return entry;
            }
        }
    }
    return nullptr;
}

bool IsSameStorageDevice(IStorageDevice* partition, IStorageDevice* volume)
{
    if (partition == nullptr || volume == nullptr) return false;
    const uint32_t sectorSize = partition->GetSectorSize();
    if (sectorSize != volume->GetSectorSize()) return false;
    // Two stretches of the disk of about the same size are the same only where
    // they also start at the same sector.
    PartitionDeviceRecord* partitionRecord = PartitionRecordOf(partition);
    VolumeDeviceRecord* volumeRecord = VolumeRecordOf(volume);
    if (partitionRecord != nullptr && volumeRecord != nullptr &&
        partitionRecord->firstSector != volumeRecord->firstSector) {
        return false;
    }
    const uint64_t a = partition->GetSectorCount();
    const uint64_t b = volume->GetSectorCount();
    if (a == b) return true;
    if (sectorSize == 0) return false;
    const uint64_t difference = a > b ? a - b : b - a;
    return difference <= kSameDeviceSlackBytes / sectorSize;
}

bool IsSameFirstSector(IStorageDevice* a, IStorageDevice* b)
{
    if (a == nullptr || b == nullptr) return false;
    const uint32_t sectorSize = a->GetSectorSize();
    if (sectorSize == 0 || sectorSize > kMaxCompareSectorSize || sectorSize != b->GetSectorSize())
        return false;
    std::vector<uint8_t> first(sectorSize);
    std::vector<uint8_t> second(sectorSize);
    if (!a->ReadSectors(first.data(), 0, 1) || !b->ReadSectors(second.data(), 0, 1)) return false;
    return first == second;
}

ResultCode CreatePartitionVolumeDevice(IStorageDevice* partition, std::unique_ptr<IStorageDevice>* window)
{
    if (window == nullptr || partition == nullptr || partition->GetDeviceType() != kStorageDevicePartition) {
        return KV_RESULT(kModuleEnum, kReasonBadArgument);
    }
    PartitionDeviceRecord* partitionRecord = PartitionRecordOf(partition);
    if (partitionRecord == nullptr) return KV_RESULT(kModuleEnum, kReasonMissingData);

    std::unique_ptr<IStorageDevice> made(CreatePartitionVirtualVolumeDevice(partition));
    if (!made) return KV_RESULT(kModuleEnum, kReasonNotInitialised);
    if (!made->Open(nullptr)) return made->GetLastError();

    auto record = std::make_unique<VolumeDeviceRecord>();
    if (IsFailure(FillVolumeRecordFromPartition(record.get(), *partitionRecord))) {
        return KV_RESULT(kModuleEnum, kReasonNotInitialised);
    }
    // No kernel name to fall back on: the label, else the kind of file system, else the entry's number.
    std::string name(RecordText(record->volumeName));
    if (name.empty()) name = UnlabelledVolumeName(record->fileSystemType);
    if (name.empty())
        name = record->partitionId > 0 ? "Partition " + std::to_string(record->partitionId) : "Volume";
    CopyRecordText(record->displayName, name);
    IVolumeDeviceData* holder = CreateVolumeDeviceData(record.release());
    if (holder == nullptr) return KV_RESULT(kModuleEnum, kReasonNotInitialised);
    made->SetDeviceData(holder);
    *window = std::move(made);
    return kResultOk;
}

ResultCode MergePartitionsIntoVolumes(const std::vector<IStorageDevice*>& volumes,
                                      const std::vector<IStorageDevice*>& partitions,
                                      StorageDeviceList& windows)
{
    for (IStorageDevice* partition : partitions) {
        const bool shown = std::any_of(volumes.begin(), volumes.end(), [&](IStorageDevice* volume) {
            return IsSameStorageDevice(partition, volume);
        });
        if (shown) continue;
        std::unique_ptr<IStorageDevice> window;
        ResultCode result = CreatePartitionVolumeDevice(partition, &window);
        if (IsFailure(result)) return result;
        windows.push_back(std::move(window));
    }
    return kResultOk;
}

IEnumDeviceEx* GetEnumDeviceEx()
{
    // Never destroyed: its devices must not be freed by an exit-time destructor
    // while the message centre or a scan thread may still use them.
    static IEnumDeviceEx* const instance = new CEnumDeviceEx("/");
    return instance;
}
