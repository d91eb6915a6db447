/*
 * Copies the enumerator's disks and volumes into two maps and answers lookups on them by index,
 * pointer or identity. Init fills the disk map first, builds the volume map from it and then
 * publishes the ready state; ReleaseLists empties both before the enumerator drops its lists.
 * GetDeviceList walks the maps to build records whose texts point into engine memory, so a caller
 * must copy them before the next release. Hidden partitions stay in the maps and are filtered out
 * when records or visible lists are made, which keeps volume indexes steady.
 */
#include "devices/QVUIDeviceData.h"

#include <cstring>
#include <memory>

#include "base/ResultCode.h"
#include "devices/DeviceRecords.h"
#include "devices/IStorageDevice.h"
#include "devices/IStorageDeviceData.h"
#include "enum/IEnumDeviceEx.h"

namespace {

// Partition type GUIDs as a GPT entry stores them (first three fields little-endian).
constexpr uint8_t kEfiSystemGuid[kGuidSize] = {0x28, 0x73, 0x2A, 0xC1, 0x1F, 0xF8, 0xD2, 0x11,
                                               0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B};
constexpr uint8_t kAppleBootGuid[kGuidSize] = {0x74, 0x6F, 0x6F, 0x42, 0x00, 0x00, 0xAA, 0x11,
                                               0xAA, 0x11, 0x00, 0x30, 0x65, 0x43, 0xEC, 0xAC};

// Multiplies a sector size by a sector count and saturates at INT64_MAX. 512 times 1953525168
// gives 1000204886016. 512 times 2^54 is 2^63, which fits uint64_t but not the signed result, so
// the second test catches it.
int64_t Product(uint64_t a, uint64_t b)
{
    uint64_t out = 0;
    if (__builtin_mul_overflow(a, b, &out) || out > static_cast<uint64_t>(INT64_MAX)) return INT64_MAX;
    return static_cast<int64_t>(out);
}

}  // namespace

QVUIDeviceData::QVUIDeviceData(IEnumDeviceEx* enumerator)
    : m_enumerator(enumerator ? enumerator : GetEnumDeviceEx())
{
}

QVUIDeviceData::~QVUIDeviceData()
{
    // The maps hold bare pointers, so clearing them destroys no device.
    m_disks.clear();
    m_volumes.clear();
}

void QVUIDeviceData::Init()
{
    m_state = kDeviceDataBuilding;
    if (!m_enumerator) return;
    if (!IsSuccess(m_enumerator->Init())) return;
    // Disks must come first, because LoadVolumes walks m_disks.
    LoadDisks(1);
    LoadVolumes(1);
    // Stored last: a thread that reads the ready state from the atomic also sees the filled maps.
    m_state = kDeviceDataReady;
}

void QVUIDeviceData::Refresh()
{
    if (m_state != kDeviceDataReady) return;
    ReleaseLists();
}

void QVUIDeviceData::ReleaseLists()
{
    // The maps go first: nothing may point into lists the enumerator has released.
    m_disks.clear();
    m_volumes.clear();
    if (m_enumerator) m_enumerator->Uninit();
}

void QVUIDeviceData::LoadDisks(int32_t force)
{
    if ((!force && !m_disks.empty()) || !m_enumerator) return;
    m_disks.clear();
    int32_t count = 0;
    // Asks twice: a null buffer yields the count, then a buffer of that size yields the pointers.
    // A failure or a count of zero leaves the map empty.
    if (!IsSuccess(m_enumerator->GetDisks(nullptr, &count)) || count <= 0) return;
    std::vector<IStorageDevice*> devices(static_cast<size_t>(count), nullptr);
    if (!IsSuccess(m_enumerator->GetDisks(devices.data(), &count))) return;
    // The second call may change count, so the loop is bounded by both count and the buffer. The
    // position in the buffer becomes the disk's index.
    for (int32_t i = 0; i < count && i < static_cast<int32_t>(devices.size()); ++i) m_disks[i] = devices[i];
}

void QVUIDeviceData::LoadVolumes(int32_t force)
{
    if ((!force && !m_volumes.empty()) || !m_enumerator) return;
    m_volumes.clear();
    for (const auto& [index, disk] : m_disks) {
        int32_t count = 0;
        // A disk whose count query fails gets no entry at all. One without volumes, or whose
        // second query fails, is entered with an empty list.
        if (!IsSuccess(m_enumerator->GetVolumes(disk, nullptr, &count))) continue;
        std::vector<IStorageDevice*> list;
        if (count > 0) {
            std::vector<IStorageDevice*> devices(static_cast<size_t>(count), nullptr);
            if (IsSuccess(m_enumerator->GetVolumes(disk, devices.data(), &count))) {
                // A smaller second count cuts the unused tail. Null entries before it stay, since
                // a volume's index is its position in this list.
                if (count >= 0 && static_cast<size_t>(count) < devices.size())
                    devices.resize(static_cast<size_t>(count));
                list = std::move(devices);
            }
        }
        m_volumes[disk] = std::move(list);
    }
}

void QVUIDeviceData::GetDeviceList(std::vector<DiskVolumeData>& out)
{
    if (m_disks.empty() || !m_enumerator) return;
    for (const auto& [index, disk] : m_disks) {
        DiskVolumeData record;
        // A skipped disk still uses up its index: if disk 0 yields no record, the first record
        // added has diskIndex 1. Records are appended, so whatever out already held stays.
        if (!GetDiskInfo(disk, record)) continue;
        GetDiskVolumeInfos(disk, record.children);
        out.push_back(std::move(record));
    }
}

// The interface that the device's data implements picks the branch: a real disk, an EDI image or a
// DMG image. Returns 1 only when a record was filled. The name and bsdName pointers are borrowed
// from the engine's record, not copied.
int QVUIDeviceData::GetDiskInfo(IStorageDevice* device, DiskVolumeData& record)
{
    if (!device) return 0;
    IStorageDeviceData* data = device->GetDeviceData();
    if (!data) return 0;
    int result = 0;
    if (auto* disk = dynamic_cast<IDiskDeviceData*>(data)) {
        DiskDeviceRecord* r = disk->GetRecord();
        // A disk record with a nonzero stateWord is refused, and GetVolumeInfo applies the same
        // rule to volumes.
        if (r && r->stateWord == 0) {
            record.name = r->registryName;
            record.bsdName = r->bsdName;
            record.capacity = Product(r->sectorSize, r->sectorCount);
            record.used = 0;
            record.isDmg = r->busType == kDiskBusVirtual ? 1 : 0;
            record.isUsb = r->busType == kDiskBusUSB ? 1 : 0;
            record.beCanOpen = device->IsAccessible() ? 1 : 0;
            record.notAnswering = !m_enumerator->IsAnswering(device);
            result = 1;
        }
    } else if (auto* edi = dynamic_cast<IEDIDeviceData*>(data)) {
        EdiImageHeader* r = edi->GetRecord();
        if (r) {
            record.name = r->imageName;
            record.capacity = Product(r->sectorSize, r->sectorCount);
            record.bsdName = r->imagePath;
            record.used = 0;
            record.isDmg = 0;
            result = 1;
        }
    } else if (auto* dmg = dynamic_cast<IDmgDeviceData*>(data)) {
        DmgDeviceRecord* r = dmg->GetRecord();
        if (r) {
            record.name = r->imageName;
            int64_t capacity = Product(r->sectorSize, r->sectorCount);
            // Caps the capacity at sizeLimit. The limit is range-checked before the cast, because
            // a value above INT64_MAX would turn negative and win the comparison. With 4096
            // sectors of 512 bytes and a limit of 2000000, the capacity drops from 2097152 to
            // 2000000.
            if (r->sizeLimit <= static_cast<uint64_t>(INT64_MAX) &&
                capacity > static_cast<int64_t>(r->sizeLimit))
                capacity = static_cast<int64_t>(r->sizeLimit);
            record.capacity = capacity;
            record.bsdName = r->imagePath;
            record.used = 0;
            record.isDmg = 0;
            result = 1;
        }
    } else {
        return 0;
    }
    record.diskIndex = GetDiskIndex(device);
    // The identity is looked up only for a filled record; it also needs the device to be in the
    // maps.
    record.hasIdentity = result && GetDeviceIdentity(device, &record.identity);
    return result;
}

void QVUIDeviceData::GetDiskVolumeInfos(IStorageDevice* disk, std::vector<DiskVolumeData>& out)
{
    if (m_volumes.empty() || !disk || !m_enumerator) return;
    auto it = m_volumes.find(disk);
    if (it == m_volumes.end()) return;
    for (IStorageDevice* volume : it->second) {
        if (!volume) continue;
        DiskVolumeData record;
        record.beCanOpen = volume->IsAccessible() ? 1 : 0;
        if (GetVolumeInfo(volume, record)) out.push_back(std::move(record));
    }
}

// Fills the record of one visible volume. It leaves bsdName null, which is why a
// DiskVolumeNodeData made from it has no device path.
int QVUIDeviceData::GetVolumeInfo(IStorageDevice* volume, DiskVolumeData& record)
{
    if (!volume) return 0;
    auto* data = dynamic_cast<IVolumeDeviceData*>(volume->GetDeviceData());
    if (!data) return 0;
    VolumeDeviceRecord* r = data->GetRecord();
    if (!r || r->stateWord != 0 || !IsVisiblePartition(r)) return 0;
    record.name = r->displayName;
    record.capacity = Product(r->sectorCount, r->sectorSize);
    record.used = 0;
    record.fileSystem = static_cast<int32_t>(r->fileSystemType);
    IStorageDevice* disk = GetParentDisk(volume);
    record.diskIndex = GetDiskIndex(disk);
    // The index counts hidden partitions too. On a disk whose first partition is an EFI one, the
    // second is listed first but carries volumeIndex 1, which GetVolumeByIndex resolves in the
    // same unfiltered list.
    record.volumeIndex = GetVolumeIndex(disk, volume);
    record.hasIdentity = GetDeviceIdentity(volume, &record.identity);
    return 1;
}

// The inverse of GetDeviceIndex: (0, -1) is the first disk itself, (0, 1) the second volume on it,
// and a diskIndex of -1 gives null.
IStorageDevice* QVUIDeviceData::GetDevice(int32_t diskIndex, int32_t volumeIndex)
{
    if (diskIndex == -1) return nullptr;
    IStorageDevice* disk = GetDiskByIndex(diskIndex);
    if (!disk) return nullptr;
    if (volumeIndex == -1) return disk;
    return GetVolumeByIndex(disk, volumeIndex);
}

IStorageDevice* QVUIDeviceData::GetDiskByIndex(int32_t index)
{
    auto it = m_disks.find(index);
    return it == m_disks.end() ? nullptr : it->second;
}

IStorageDevice* QVUIDeviceData::GetVolumeByIndex(IStorageDevice* disk, int32_t index)
{
    // Negative indexes are turned away here, before the cast to size_t below would make them huge.
    if (!disk || index < 0) return nullptr;
    auto it = m_volumes.find(disk);
    if (it == m_volumes.end() || static_cast<size_t>(index) >= it->second.size()) return nullptr;
    return it->second[static_cast<size_t>(index)];
}

// Tries the device as a disk first, then as a volume through its parent. Both outputs are written
// even on failure, as -1, and either pointer may be null.
int QVUIDeviceData::GetDeviceIndex(IStorageDevice* device, int32_t* diskIndex, int32_t* volumeIndex)
{
    int32_t disk = -1;
    int32_t volume = -1;
    int result = 0;
    if (device) {
        disk = GetDiskIndex(device);
        if (disk >= 0) {
            result = 1;
        } else if (IStorageDevice* parent = GetParentDisk(device)) {
            disk = GetDiskIndex(parent);
            volume = GetVolumeIndex(parent, device);
            result = 1;
        }
    }
    if (diskIndex) *diskIndex = disk;
    if (volumeIndex) *volumeIndex = volume;
    return result;
}

int32_t QVUIDeviceData::GetDiskIndex(IStorageDevice* device)
{
    if (!device) return -1;
    for (const auto& [index, disk] : m_disks) {
        if (disk == device) return index;
    }
    return -1;
}

IStorageDevice* QVUIDeviceData::GetParentDisk(IStorageDevice* volume)
{
    if (!volume) return nullptr;
    for (const auto& [disk, list] : m_volumes) {
        for (IStorageDevice* v : list) {
            if (v == volume) return disk;
        }
    }
    return nullptr;
}

int32_t QVUIDeviceData::GetVolumeIndex(IStorageDevice* disk, IStorageDevice* volume)
{
    if (!disk || !volume) return -1;
    auto it = m_volumes.find(disk);
    if (it == m_volumes.end()) return -1;
    for (size_t i = 0; i < it->second.size(); ++i) {
        if (it->second[i] == volume) return static_cast<int32_t>(i);
    }
    return -1;
}

int QVUIDeviceData::IsDisk(IStorageDevice* device)
{
    // Membership is tested in m_volumes, so the answer depends on LoadVolumes having made an entry
    // for the disk.
    return device && m_volumes.count(device) ? 1 : 0;
}

void QVUIDeviceData::GetVolumes(IStorageDevice* disk, std::vector<IStorageDevice*>& out)
{
    auto it = m_volumes.find(disk);
    // For an unknown disk out is left as it was, so callers should pass an empty vector.
    if (it != m_volumes.end()) out = it->second;
}

VolumeDeviceRecord* QVUIDeviceData::GetVolumeRecord(IStorageDevice* device)
{
    if (!device || IsDisk(device)) return nullptr;
    auto* data = dynamic_cast<IVolumeDeviceData*>(device->GetDeviceData());
    return data ? data->GetRecord() : nullptr;
}

int QVUIDeviceData::IsVisibleVolume(IStorageDevice* volume)
{
    return IsVisiblePartition(GetVolumeRecord(volume));
}

// Answers 1 unless the partition is known to be one of the hidden kinds. A missing record, parent
// disk or disk record therefore counts as visible, as does any scheme other than GPT and Apple.
int QVUIDeviceData::IsVisiblePartition(const VolumeDeviceRecord* record)
{
    if (!record || !record->diskDevice) return 1;
    auto* diskData = dynamic_cast<IDiskDeviceData*>(record->diskDevice->GetDeviceData());
    if (!diskData || !diskData->GetRecord()) return 1;
    switch (diskData->GetRecord()->partitionScheme) {
        case kPartitionSchemeGPT:
            if (std::memcmp(record->partitionTypeGuid, kEfiSystemGuid, kGuidSize) == 0) return 0;
            if (std::memcmp(record->partitionTypeGuid, kAppleBootGuid, kGuidSize) == 0) return 0;
            return 1;
        case kPartitionSchemeApple: {
            std::string_view type = RecordText(record->applePartitionType);
            return type == "Apple_partition_map" || type == "Apple_Free" ? 0 : 1;
        }
        default:
            return 1;
    }
}

std::vector<IStorageDevice*> QVUIDeviceData::GetVisibleVolumes(IStorageDevice* disk)
{
    std::vector<IStorageDevice*> all;
    GetVolumes(disk, all);
    std::vector<IStorageDevice*> out;
    for (IStorageDevice* v : all) {
        // The null test is needed here, since IsVisibleVolume answers 1 for a null volume.
        if (v && IsVisibleVolume(v)) out.push_back(v);
    }
    return out;
}

QVUIDeviceData& SharedUIDeviceData()
{
    static QVUIDeviceData data;
    return data;
}

namespace {

// Fills the whole-disk part of an identity. Images use their path as the name and leave diskNumber
// at 0. An empty name means failure, but fields may already have been written by then, so callers
// pass a local object.
bool DiskIdentity(IStorageDevice* disk, DeviceIdentity* identity)
{
    IStorageDeviceData* data = disk ? disk->GetDeviceData() : nullptr;
    if (auto* d = dynamic_cast<IDiskDeviceData*>(data); d && d->GetRecord()) {
        const DiskDeviceRecord* r = d->GetRecord();
        identity->diskName = std::string(RecordText(r->bsdName));
        identity->diskNumber = r->deviceNumber;
        identity->diskSectors = r->sectorCount;
        return !identity->diskName.empty();
    }
    if (auto* e = dynamic_cast<IEDIDeviceData*>(data); e && e->GetRecord()) {
        identity->diskName = std::string(RecordText(e->GetRecord()->imagePath));
        identity->diskSectors = e->GetRecord()->sectorCount;
        return !identity->diskName.empty();
    }
    if (auto* m = dynamic_cast<IDmgDeviceData*>(data); m && m->GetRecord()) {
        identity->diskName = std::string(RecordText(m->GetRecord()->imagePath));
        identity->diskSectors = m->GetRecord()->sectorCount;
        return !identity->diskName.empty();
    }
    return false;
}

}  // namespace

bool QVUIDeviceData::GetDeviceIdentity(IStorageDevice* device, DeviceIdentity* identity)
{
    if (!device || !identity) return false;
    DeviceIdentity out;
    // A device found in m_disks gets a disk identity; anything else must have a parent in
    // m_volumes.
    if (GetDiskIndex(device) >= 0) {
        if (!DiskIdentity(device, &out)) return false;
        *identity = out;
        return true;
    }
    IStorageDevice* disk = GetParentDisk(device);
    const VolumeDeviceRecord* record = GetVolumeRecord(device);
    // A volume's identity contains its disk's, so it fails whenever the disk cannot be identified.
    if (!disk || !record || !DiskIdentity(disk, &out)) return false;
    out.isVolume = true;
    out.partitionId = record->partitionId;
    out.firstSector = record->firstSector;
    out.sectorCount = record->sectorCount;
    out.volumeKernelName = std::string(RecordText(record->bsdName));
    *identity = out;
    return true;
}

IStorageDevice* QVUIDeviceData::FindDevice(const DeviceIdentity& identity)
{
    for (const auto& [index, disk] : m_disks) {
        DeviceIdentity candidate;
        // Only the disk fields are compared at this point, because the candidate carries no volume
        // part yet.
        if (!DiskIdentity(disk, &candidate) || candidate.diskName != identity.diskName ||
            candidate.diskNumber != identity.diskNumber || candidate.diskSectors != identity.diskSectors)
            continue;
        if (!identity.isVolume) return disk;
        auto it = m_volumes.find(disk);
        if (it == m_volumes.end()) return nullptr;
        for (IStorageDevice* volume : it->second) {
            // On success candidate is overwritten as a whole, so the comparison covers the disk
            // and volume fields together.
            if (GetDeviceIdentity(volume, &candidate) && candidate == identity) return volume;
        }
        // The first disk that matches decides; later disks are not searched for the volume.
        return nullptr;
    }
    return nullptr;
}
