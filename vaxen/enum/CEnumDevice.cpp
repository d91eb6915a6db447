/*
 * Builds lists of disks, partitions and volumes by joining three sources: the kernel's sysfs
 * entries, its mount list and the engine's own partition-table reader. A disk comes first, because
 * its record holds the sector size, kernel name and partition scheme that the partition and volume
 * listings read back from it. Each listed device is given a record through a holder, and for
 * partitions and volumes this happens before the file-system recognisers read them. The enumerator
 * keeps no state but its root folder, so sysfs and the mounts are read afresh when a listing needs
 * them. Partitions and volumes point to their disk without owning it, so the disk must outlive
 * them.
 */
#include "enum/CEnumDevice.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include "base/EngineLog.h"
#include "base/Utf8Text.h"
#include "devices/CDiskDevice.h"
#include "devices/CPartitionDevice.h"
#include "devices/CVolumeDevice.h"
#include "devices/IStorageDeviceData.h"
#include "enum/MountInfo.h"
#include "enum/SysfsBlock.h"
#include "partitions/CPartitionTableAnalyze.h"
#include "volumes/IVolumeAnalyzeController.h"

namespace {

// Room for a node path with its terminator. A longer path makes MakeRawDevicePath fail, and the
// device is then left out.
constexpr size_t kDevicePathSize = 1024;

// The record stays owned by the device's holder, so the pointer is good only while the device
// lives and keeps that holder. Null for a null device or a holder of another kind, which callers
// use as their check that they were given a disk.
DiskDeviceRecord* DiskRecordOf(IStorageDevice* device)
{
    return DeviceRecordOf<IDiskDeviceData>(device);
}

PartitionDeviceRecord* PartitionRecordOf(IStorageDevice* device)
{
    return DeviceRecordOf<IPartitionDeviceData>(device);
}

VolumeDeviceRecord* VolumeRecordOf(IStorageDevice* device)
{
    return DeviceRecordOf<IVolumeDeviceData>(device);
}

// Runs the file-system recognisers over a partition or volume: the kind and the
// name of the first that claims it, 10 and an empty name when none does (also
// when a read fails).
void RecogniseVolume(IStorageDevice* device, FileSystemType* kind, char (&name)[kVolumeNameSize])
{
    *kind = kFileSystemUnknown;
    // Cleared before anything can fail, so the early returns below leave an empty name instead of
    // old bytes.
    std::fill(std::begin(name), std::end(name), 0);
    std::unique_ptr<IVolumeAnalyzeController> controller(CreateVolumeAnalyzeController(device, 0));
    if (!controller) return;
    IVolumeAnalyze* analyze = controller->GetVolumeAnalyze();
    if (analyze == nullptr) return;
    *kind = analyze->GetFileSystemType();
    // Zeroed so that a recogniser that writes nothing gives an empty name.
    char buffer[kVolumeNameSize] = {};
    analyze->GetVolumeName(buffer, static_cast<int32_t>(sizeof buffer));
    // A recogniser may fill all 100 bytes; the field keeps a terminator and valid UTF-8.
    CopyUtf8Field(name, BoundedText(buffer, sizeof buffer));
}

// The entries of the disk's partition table. A failed analysis counts as one
// that found nothing, and a disk without entries gets one entry for the whole
// disk (index -1). *haveTable tells whether the reader found real entries.
ResultCode GetTableEntries(IStorageDevice* disk, std::vector<PartitionTableEntry>& entries, bool* haveTable)
{
    entries.clear();
    if (haveTable) *haveTable = false;
    std::unique_ptr<IPartitionTableAnalyze> reader(CreatePartitionTableAnalyze());
    // The one failure this function reports; a table that cannot be read still ends in success
    // with the whole-disk entry.
    if (!reader) return KV_RESULT(kModuleEnum, kReasonNotInitialised);
    ResultCode result = reader->Analyze(disk, entries);
    // A reader that fails midway may already have added entries; a partial table must not pass for
    // a real one.
    if (IsFailure(result)) entries.clear();
    if (!entries.empty()) {
        if (haveTable) *haveTable = true;
        return kResultOk;
    }
    // For a disk of 1,000,000 sectors this gives one entry with index -1, first sector 0 and
    // 1,000,000 sectors, so EnumPartitions still has one partition to show. The haveTable flag
    // stays false, which lets the caller tell this entry from a real one.
    PartitionTableEntry whole;
    whole.index = kWholeDiskPartitionIndex;
    whole.firstSector = 0;
    whole.sectorCount = disk->GetSectorCount();
    entries.push_back(whole);
    return kResultOk;
}

// Maps the reader's scheme to the value kept in disk records. A failed detection gives the same
// answer as a disk without a table.
PartitionScheme SchemeOf(IStorageDevice* disk)
{
    PartitionTableScheme scheme = PartitionTableScheme::kNone;
    if (IsFailure(CPartitionTableAnalyze::DetectScheme(disk, &scheme))) return kPartitionSchemeNone;
    switch (scheme) {
        case PartitionTableScheme::kMbr:
            return kPartitionSchemeMBR;
        case PartitionTableScheme::kGpt:
            return kPartitionSchemeGPT;
        case PartitionTableScheme::kApple:
            return kPartitionSchemeApple;
        case PartitionTableScheme::kNone:
            break;
    }
    return kPartitionSchemeNone;
}

// Opens a device made for a node: a device refused for lack of permission is kept
// (listed as one that cannot be opened), any other failure drops it.
template <typename Device>
std::unique_ptr<Device> OpenNodeDevice(Device* made)
{
    // Takes ownership at once, so a device dropped on the next lines is also freed.
    std::unique_ptr<Device> device(made);
    if (!device) return nullptr;
    // A failed Open drops the device only while IsAccessible is true. When it is false the
    // unopened device is returned, so callers must not take a non-null result as proof that it is
    // open.
    if (!device->Open(nullptr) && device->IsAccessible()) return nullptr;
    return device;
}

// FillDiskDeviceRecord: what sysfs tells of a disk, nothing read of the disk itself. Null for a disk
// too small to list.
std::unique_ptr<DiskDeviceRecord> DiskRecordFromSysfs(const SysfsBlockDevice& medium)
{
    auto record = std::make_unique<DiskDeviceRecord>();
    // A block size of zero counts as 512, which also keeps the division below from dividing by
    // zero.
    const uint64_t sectorSize = medium.logicalBlockSize == 0 ? 512 : medium.logicalBlockSize;
    const uint64_t bytes = medium.SizeBytes();
    if (bytes == 0 || bytes < kMinimumDiskBytes) return nullptr;
    // A disk that names itself nowhere (a virtio disk) is shown by its kernel name, never untitled.
    CopyUtf8Field(record->registryName, medium.model.empty() ? medium.name : medium.model);
    record->stateWord = 0;
    record->busType = static_cast<DiskBusType>(BusTypeFromDevicePath(medium.devicePath));
    record->partitionScheme = kPartitionSchemeNone;  // known once the table has been read
    record->writable = medium.readOnly ? 0 : 1;
    record->sectorSize = sectorSize;
    // Rounds down to whole sectors: 10,000,000 bytes at 4096 bytes a sector give 2441 sectors, and
    // the last 1664 bytes are not counted.
    record->sectorCount = bytes / sectorSize;
    record->cylinders = CylindersOf(record->sectorCount);
    record->heads = kDiskHeads;
    record->sectorsPerTrack = kDiskSectorsPerTrack;
    record->deviceNumber = MakeDeviceNumber(medium.major, medium.minor);
    CopyUtf8Field(record->bsdName, medium.name);
    return record;
}

// Gives the disk its record; false when the holder cannot be made or the disk refuses it.
bool AttachDiskRecord(CDiskDevice* disk, std::unique_ptr<DiskDeviceRecord> record)
{
    // Accepts the null that DiskRecordFromSysfs returns for a disk too small to list, so
    // DescribeDisk can pass its result straight in.
    if (!record) return false;
    // The factory takes the record over, hence release(); keeping it in the unique_ptr as well
    // would delete it twice.
    IDiskDeviceData* holder = CreateDiskDeviceData(record.release());
    if (holder == nullptr) return false;
    disk->SetDeviceData(holder);
    // Whether the disk took the holder is read from its last error.
    return !IsFailure(disk->GetLastError());
}

// Makes the disk in a fixed order: path, record from sysfs, opening, attaching the record, reading
// the table. Null at any of the first four steps leaves the disk out of the list; a table that
// cannot be read does not.
std::unique_ptr<IStorageDevice> CreateDiskDeviceFromSysfs(const SysfsBlockDevice& medium,
                                                          const std::string& root)
{
    char path[kDevicePathSize];
    if (!MakeRawDevicePath(medium.name.c_str(), path, sizeof path, false, root)) return nullptr;
    WriteLog("Device lists: disk %s\n", path);
    // Built before the node is opened, so a disk that is too small is turned away without touching
    // it.
    std::unique_ptr<DiskDeviceRecord> record = DiskRecordFromSysfs(medium);
    if (!record) return nullptr;
    std::unique_ptr<CDiskDevice> disk = OpenNodeDevice(CreateDiskDevice(path));
    if (!disk || !AttachDiskRecord(disk.get(), std::move(record))) return nullptr;

    // The scheme counts only when the table reader finds entries in it: a volume
    // formatted over the whole disk also ends its first sector in 0x55 0xAA.
    std::vector<PartitionTableEntry> entries;
    bool haveTable = false;
    // The result can be ignored because haveTable stays false on failure, and the scheme then
    // remains none.
    GetTableEntries(disk.get(), entries, &haveTable);
    // Written into the record already attached to the disk. The volume and partition listings
    // later use this value to decide whether GUIDs or Apple types are copied.
    if (haveTable) disk->GetDiskRecord()->partitionScheme = SchemeOf(disk.get());
    return disk;
}

// The volume's first sector from the kernel's start (in 512-byte units).
uint64_t FirstSectorOf(const SysfsBlockDevice& medium, uint64_t sectorSize)
{
    uint64_t bytes = 0;
    // Zero stands for an unknown start, here after a zero sector size or a product that does not
    // fit 64 bits. EnumVolumes later tries to replace a zero with the start from the partition
    // table.
    if (sectorSize == 0 || __builtin_mul_overflow(medium.start512, uint64_t{512}, &bytes)) return 0;
    // A kernel start of 2048 is byte 1,048,576, which is sector 2048 on a disk with 512-byte
    // sectors but sector 256 on one with 4096-byte sectors.
    return bytes / sectorSize;
}

// Display name: the recogniser's label, else the last folder of the mount path,
// else the kind of file system ("FAT32 volume"), else the BSD name.
std::string VolumeDisplayName(std::string_view volumeName, const MountInfoEntry* mount,
                              std::string_view bsdName, FileSystemType kind)
{
    if (!volumeName.empty()) return std::string(volumeName);
    if (mount != nullptr) {
        std::string_view path = mount->mountPoint;
        size_t slash = path.rfind('/');
        // "/media/usb" gives "usb". The root mount "/" gives an empty text, so the name falls
        // through to the kind of file system.
        std::string_view last = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
        if (!last.empty()) return std::string(last);
    }
    const std::string unlabelled = UnlabelledVolumeName(kind);
    return unlabelled.empty() ? std::string(bsdName) : unlabelled;
}

// The first entry with the number wins. The pointer leads into the caller's vector and is good
// only while that vector is unchanged; null when no entry has the number.
const PartitionTableEntry* EntryWithIndex(const std::vector<PartitionTableEntry>& entries, int32_t index)
{
    for (const PartitionTableEntry& entry : entries) {
        if (static_cast<int32_t>(entry.index) == index) return &entry;
    }
    return nullptr;
}

// Makes one volume from a kernel entry, which is either a partition of the disk or, with
// wholeMedium, the disk itself. Null means that EnumVolumes leaves this volume out and goes on
// with the others.
std::unique_ptr<IStorageDevice> CreateVolumeDeviceFromSysfs(IStorageDevice* disk,
                                                            const SysfsBlockDevice& medium, bool wholeMedium,
                                                            const std::vector<PartitionTableEntry>& entries,
                                                            const std::vector<MountInfoEntry>& mounts,
                                                            const std::string& root)
{
    DiskDeviceRecord* diskRecord = DiskRecordOf(disk);
    if (diskRecord == nullptr) return nullptr;
    char path[kDevicePathSize];
    if (!MakeRawDevicePath(medium.name.c_str(), path, sizeof path, false, root)) return nullptr;
    std::unique_ptr<CVolumeDevice> volume = OpenNodeDevice(CreateVolumeDevice(path));
    if (!volume) return nullptr;

    // FillVolumeDeviceRecord
    auto record = std::make_unique<VolumeDeviceRecord>();
    // The disk's sector size is used for the volume too, so that its first sector and count are in
    // the same unit as the table entries they are later compared with.
    const uint64_t sectorSize = diskRecord->sectorSize == 0 ? 512 : diskRecord->sectorSize;
    const uint64_t bytes = medium.SizeBytes();
    if (bytes == 0) return nullptr;
    record->sectorSize = sectorSize;
    record->sectorCount = bytes / sectorSize;
    record->firstSector = wholeMedium ? 0 : FirstSectorOf(medium, sectorSize);
    // A whole medium gets -1, which sorts before numbered partitions and equals the index of the
    // whole-disk entry from GetTableEntries.
    record->partitionId = wholeMedium ? -1 : static_cast<int32_t>(medium.partitionNumber);

    // The geometry must be in place before the recognisers read the volume.
    VolumeDeviceRecord* attached = record.get();
    // Ownership passes to the holder and then to the volume; attached remains a plain pointer
    // through which the rest of the record is filled in place.
    IVolumeDeviceData* holder = CreateVolumeDeviceData(record.release());
    if (holder == nullptr) return nullptr;
    volume->SetDeviceData(holder);
    if (IsFailure(volume->GetLastError())) return nullptr;

    // Matched by device number, not by path. Null means not mounted; otherwise it points into
    // mounts, which must stay unchanged while it is used.
    const MountInfoEntry* mount = FindMountOfDevice(mounts, medium.major, medium.minor);
    const std::string mountPath = mount ? mount->mountPoint : std::string();

    // The kernel shows no GUIDs or Apple types without udev: they come from the
    // engine's own table entry of the same number.
    const PartitionTableEntry* entry = wholeMedium ? nullptr : EntryWithIndex(entries, attached->partitionId);
    // Under other schemes the GUID fields keep their initial values. The scheme comes from the
    // disk's record, so EnumDisk must have read the table before.
    if (entry != nullptr && diskRecord->partitionScheme == kPartitionSchemeGPT) {
        std::copy(std::begin(entry->typeGuid), std::end(entry->typeGuid), attached->partitionTypeGuid);
        std::copy(std::begin(entry->uniqueGuid), std::end(entry->uniqueGuid), attached->uniquePartitionGuid);
    }
    if (entry != nullptr && diskRecord->partitionScheme == kPartitionSchemeApple) {
        // Bounded by the field's size, since the type text may fill the field without a
        // terminator.
        CopyUtf8Field(attached->applePartitionType, BoundedText(entry->appleType, sizeof entry->appleType));
    }

    FileSystemType kind = kFileSystemUnknown;
    // Reads through the volume and writes the label straight into the attached record. A volume
    // that cannot be read is still listed, with an unknown kind and no label.
    RecogniseVolume(volume.get(), &kind, attached->volumeName);
    attached->stateWord = 0;
    attached->fileSystemType = kind;
    // A view into the record's own field, so volumeName in the record must not be rewritten before
    // the last use of this view.
    const std::string_view volumeName = BoundedText(attached->volumeName, sizeof attached->volumeName);
    CopyUtf8Field(attached->displayName, VolumeDisplayName(volumeName, mount, medium.name, kind));
    if (kind == kFileSystemAPFS) {
        // An APFS container is named after its first volume, which the recogniser
        // read from the container itself; the identifier is where the system
        // shows the container: its mount path, else its device node.
        volume->SetDeviceIdentifier(mountPath.empty() ? path : mountPath.c_str());
        if (!volumeName.empty()) CopyUtf8Field(attached->displayName, volumeName);
    }
    CopyUtf8Field(attached->bsdName, medium.name);
    attached->deviceNumber = MakeDeviceNumber(medium.major, medium.minor);
    // A plain pointer without ownership. CEnumDeviceEx::AdoptDisk keeps the disk alive by having
    // each volume hold a reference to it.
    attached->diskDevice = disk;
    attached->mounted = mount != nullptr ? 1 : 0;
    return volume;
}

// FillPartitionDeviceRecord
ResultCode FillPartitionDeviceRecord(PartitionDeviceRecord* record, IStorageDevice* disk,
                                     IStorageDevice* partition, const PartitionTableEntry& entry)
{
    // The scheme, sector size and device number all come from the disk's record, so without one
    // nothing can be filled in.
    DiskDeviceRecord* diskRecord = DiskRecordOf(disk);
    if (record == nullptr || diskRecord == nullptr) return KV_RESULT(kModuleEnum, kReasonMissingData);
    record->stateWord = diskRecord->stateWord;
    record->sectorSize = diskRecord->sectorSize;
    // A partition carries the device number of its disk, whereas a volume made from sysfs carries
    // its own.
    record->deviceNumber = diskRecord->deviceNumber;
    record->diskDevice = disk;
    record->partitionIndex = static_cast<int32_t>(entry.index);
    record->sectorCount = entry.sectorCount;
    record->firstSector = entry.firstSector;
    if (diskRecord->partitionScheme == kPartitionSchemeApple) {
        CopyUtf8Field(record->applePartitionType, BoundedText(entry.appleType, sizeof entry.appleType));
    }
    if (diskRecord->partitionScheme == kPartitionSchemeGPT) {
        std::copy(std::begin(entry.typeGuid), std::end(entry.typeGuid), record->partitionTypeGuid);
        std::copy(std::begin(entry.uniqueGuid), std::end(entry.uniqueGuid), record->uniquePartitionGuid);
    }
    // The partition must already have its holder attached, because the recognisers read through
    // it. Finding no file system is not an error, so the partition is listed all the same.
    RecogniseVolume(partition, &record->fileSystemType, record->volumeName);
    return kResultOk;
}

// Stable, so devices that compare as equal, such as two with the same number, keep the order in
// which they were found.
void SortDevices(StorageDeviceList& devices)
{
    std::stable_sort(devices.begin(), devices.end(),
                     [](const auto& a, const auto& b) { return CompareStorageDevices(a.get(), b.get()); });
}

}  // namespace

CEnumDevice::CEnumDevice(std::string root) : m_root(std::move(root))
{
    // The root is joined to later paths as it stands: an empty root becomes "/", and "/tmp/tree"
    // becomes "/tmp/tree/".
    if (m_root.empty() || m_root.back() != '/') m_root.push_back('/');
}

// A disk that cannot be made is left out without an error, so an empty list is the only sign that
// nothing was found.
void CEnumDevice::EnumDisks(StorageDeviceList& disks)
{
    // The list owns its devices, so this frees those of an earlier listing; pointers to them must
    // no longer be in use.
    disks.clear();
    for (const SysfsBlockDevice& medium : ListableDisks()) {
        std::unique_ptr<IStorageDevice> disk = EnumDisk(medium);
        if (disk) disks.push_back(std::move(disk));
    }
    SortDevices(disks);
}

std::vector<SysfsBlockDevice> CEnumDevice::ListableDisks() const
{
    std::vector<SysfsBlockDevice> media = ReadSysfsBlockDevices(m_root);
    std::erase_if(media, [](const SysfsBlockDevice& medium) { return !IsListableDisk(medium); });
    return media;
}

std::unique_ptr<IStorageDevice> CEnumDevice::EnumDisk(const SysfsBlockDevice& medium)
{
    return CreateDiskDeviceFromSysfs(medium, m_root);
}

// Never calls Open and never reads the table, so a disk that hangs cannot hold up the caller. The
// record's scheme therefore stays none, whatever the disk really carries.
std::unique_ptr<IStorageDevice> CEnumDevice::DescribeDisk(const SysfsBlockDevice& medium) const
{
    char path[kDevicePathSize];
    if (!MakeRawDevicePath(medium.name.c_str(), path, sizeof path, false, m_root)) return nullptr;
    std::unique_ptr<CDiskDevice> disk(CreateDiskDevice(path));
    if (!disk || !AttachDiskRecord(disk.get(), DiskRecordFromSysfs(medium))) return nullptr;
    return disk;
}

// Stops at the first partition that fails. Those made before it stay in the list in table order,
// not sorted, and CEnumDeviceEx uses them even when the result is a failure.
ResultCode CEnumDevice::EnumPartitions(IStorageDevice* disk, StorageDeviceList& partitions)
{
    partitions.clear();
    if (DiskRecordOf(disk) == nullptr) return KV_RESULT(kModuleEnum, kReasonMissingData);
    std::vector<PartitionTableEntry> entries;
    // Fails only when no reader can be made; a disk without a readable table goes on with its
    // whole-disk entry.
    ResultCode result = GetTableEntries(disk, entries, nullptr);
    if (IsFailure(result)) return result;

    for (const PartitionTableEntry& entry : entries) {
        std::unique_ptr<IStorageDevice> partition(
            CreatePartitionDevice(disk, entry.firstSector, entry.sectorCount));
        if (!partition) return KV_RESULT(kModuleEnum, kReasonNotInitialised);
        if (!partition->Open(nullptr)) {
            WriteLog("Device lists: the partition at sector %llu (%llu sectors) could not be opened: %s\n",
                     static_cast<unsigned long long>(entry.firstSector),
                     static_cast<unsigned long long>(entry.sectorCount),
                     DescribeResult(partition->GetLastError()).c_str());
            // The partition is destroyed on leaving, after its error has been copied into the
            // result.
            return partition->GetLastError();
        }
        auto record = std::make_unique<PartitionDeviceRecord>();
        // The window's geometry comes from its record, so attach it before the
        // recognisers read through the window.
        record->sectorSize = DiskRecordOf(disk)->sectorSize;
        record->sectorCount = entry.sectorCount;
        // Taken before release(), since the record is needed below while the holder already owns
        // it.
        PartitionDeviceRecord* attached = record.get();
        IPartitionDeviceData* holder = CreatePartitionDeviceData(record.release());
        if (holder == nullptr) return KV_RESULT(kModuleEnum, kReasonNotInitialised);
        partition->SetDeviceData(holder);
        result = FillPartitionDeviceRecord(attached, disk, partition.get(), entry);
        if (IsFailure(result)) return result;
        partitions.push_back(std::move(partition));
    }
    SortDevices(partitions);
    return kResultOk;
}

// Lists what the kernel shows, in three steps: make the volumes, fill in missing starts from the
// table, then hand the finished records to the disk. Partitions the kernel does not show get no
// volume here; CEnumDeviceEx makes windows for them.
void CEnumDevice::EnumVolumes(IStorageDevice* disk, StorageDeviceList& volumes)
{
    volumes.clear();
    DiskDeviceRecord* diskRecord = DiskRecordOf(disk);
    if (diskRecord == nullptr) return;
    std::vector<PartitionTableEntry> entries;
    // The volumes come from the kernel, so without entries they are still listed and lose only
    // what the table would have added.
    if (IsFailure(GetTableEntries(disk, entries, nullptr))) entries.clear();

    const std::string bsdName(BoundedText(diskRecord->bsdName, sizeof diskRecord->bsdName));
    const std::vector<SysfsBlockDevice> media = ReadSysfsBlockDevices(m_root);
    const std::vector<MountInfoEntry> mounts = ReadMountInfo(m_root);

    // The kernel's partitions of this disk are its volumes; a disk without a
    // partition table that the kernel shows no partition of is its own volume.
    const SysfsBlockDevice* whole = nullptr;
    // Settled in a pass of its own, because whether the disk itself is a volume depends on all the
    // entries and sysfs need not list a disk before its partitions.
    bool anyPartition = false;
    for (const SysfsBlockDevice& medium : media) {
        if (medium.isPartition && medium.parentName == bsdName) anyPartition = true;
        // Points into media, which does not change afterwards, so the second pass can compare
        // addresses.
        if (!medium.isPartition && medium.name == bsdName) whole = &medium;
    }
    for (const SysfsBlockDevice& medium : media) {
        std::unique_ptr<IStorageDevice> volume;
        if (anyPartition && medium.isPartition && medium.parentName == bsdName) {
            volume = CreateVolumeDeviceFromSysfs(disk, medium, false, entries, mounts, m_root);
        } else if (!anyPartition && &medium == whole && diskRecord->partitionScheme == kPartitionSchemeNone) {
            // The scheme must be none as well: a disk with a table but no kernel partitions is not
            // shown as one big volume.
            volume = CreateVolumeDeviceFromSysfs(disk, medium, true, entries, mounts, m_root);
        }
        if (volume) volumes.push_back(std::move(volume));
    }
    SortDevices(volumes);

    // A volume the kernel gave no start takes it from the table entry of its number.
    std::vector<bool> filled(volumes.size(), false);
    for (const PartitionTableEntry& entry : entries) {
        for (size_t i = 0; i < volumes.size(); ++i) {
            VolumeDeviceRecord* record = VolumeRecordOf(volumes[i].get());
            // Only a zero start is replaced. A volume with id 2 and start 0 takes 2048 from an
            // entry with index 2 that starts there, while a start given by the kernel is kept.
            if (filled[i] || record == nullptr || record->firstSector != 0 ||
                record->partitionId != static_cast<int32_t>(entry.index)) {
                continue;
            }
            record->firstSector = entry.firstSector;
            filled[i] = true;
            // One entry serves one volume at most.
            break;
        }
    }

    // Done last, so that the disk receives records whose first sectors are already filled in, in
    // sorted order.
    if (auto* diskDevice = dynamic_cast<CDiskDevice*>(disk)) {
        for (const auto& volume : volumes) {
            if (VolumeDeviceRecord* record = VolumeRecordOf(volume.get()))
                diskDevice->AddVolumeRecord(*record);
        }
    }
}

bool CompareStorageDevices(IStorageDevice* a, IStorageDevice* b)
{
    if (a == nullptr || b == nullptr || a->GetDeviceType() != b->GetDeviceType()) return false;
    switch (a->GetDeviceType()) {
        case kStorageDeviceDisk: {
            DiskDeviceRecord* ra = DiskRecordOf(a);
            DiskDeviceRecord* rb = DiskRecordOf(b);
            if (ra == nullptr || rb == nullptr) return false;
            // Plain byte order, so "sda" comes before "sdaa", and "sdaa" before "sdb".
            return BoundedText(ra->bsdName, sizeof ra->bsdName) <
                   BoundedText(rb->bsdName, sizeof rb->bsdName);
        }
        case kStorageDevicePartition: {
            PartitionDeviceRecord* ra = PartitionRecordOf(a);
            PartitionDeviceRecord* rb = PartitionRecordOf(b);
            if (ra == nullptr || rb == nullptr) return false;
            return ra->partitionIndex < rb->partitionIndex;
        }
        case kStorageDeviceVolume: {
            VolumeDeviceRecord* ra = VolumeRecordOf(a);
            VolumeDeviceRecord* rb = VolumeRecordOf(b);
            if (ra == nullptr || rb == nullptr) return false;
            // Compared as numbers, so partition 2 comes before partition 10, which a comparison of
            // names would turn round.
            return ra->partitionId < rb->partitionId;
        }
        default:
            return false;
    }
}

bool MakeRawDevicePath(const char* name, char* path, size_t pathSize, bool blockNode, const std::string& root)
{
    (void)blockNode;  // Linux has one node per device
    if (name == nullptr || path == nullptr || pathSize == 0) return false;
    std::string_view text(name);
    // The name must be a single path component, so that the result stays inside dev/: "sda1"
    // passes, "../sda" does not.
    if (text.empty() || text == "." || text == ".." || text.find('/') != std::string_view::npos) return false;
    std::string full = root;
    if (full.empty() || full.back() != '/') full.push_back('/');
    full += "dev/";
    full += text;
    // Equal is already too long because of the terminator: a buffer of 1024 bytes takes at most
    // 1023 characters. The buffer is written only after this check, so a failure leaves it as it
    // was.
    if (full.size() >= pathSize) return false;
    std::copy(full.begin(), full.end(), path);
    path[full.size()] = 0;
    return true;
}

// Points into the disk's record, so the text must be copied if it is to outlive the disk or its
// holder.
const char* GetDiskBsdName(IStorageDevice* disk)
{
    DiskDeviceRecord* record = DiskRecordOf(disk);
    return record ? record->bsdName : nullptr;
}

uint32_t GetDiskSectorSize(IStorageDevice* disk)
{
    DiskDeviceRecord* record = DiskRecordOf(disk);
    // Narrowed from the record's 64-bit value. The 512 is used only when there is no record; a
    // zero in a record would be returned as zero.
    return record ? static_cast<uint32_t>(record->sectorSize) : 512;
}

uint32_t GetDiskPartitionScheme(IStorageDevice* disk)
{
    DiskDeviceRecord* record = DiskRecordOf(disk);
    return record ? record->partitionScheme : kPartitionSchemeNone;
}

bool IsGptDisk(IStorageDevice* disk)
{
    return GetDiskPartitionScheme(disk) == kPartitionSchemeGPT;
}

bool IsAppleMapDisk(IStorageDevice* disk)
{
    return GetDiskPartitionScheme(disk) == kPartitionSchemeApple;
}

std::string UnlabelledVolumeName(FileSystemType kind)
{
    switch (kind) {
        case kFileSystemFAT12:
            return "FAT12 volume";
        case kFileSystemFAT16:
            return "FAT16 volume";
        case kFileSystemFAT32:
            return "FAT32 volume";
        case kFileSystemNTFS:
            return "NTFS volume";
        case kFileSystemEXT2:
            return "ext2 volume";
        case kFileSystemEXT3:
            return "ext3 volume";
        case kFileSystemEXFAT:
            return "exFAT volume";
        case kFileSystemHFSPlus:
            return "HFS+ volume";
        case kFileSystemAPFS:
            return "APFS volume";
        // Raw counts as no name, like unknown. VolumeDisplayName then shows the kernel name, and
        // CreatePartitionVolumeDevice shows "Partition" with the number.
        case kFileSystemRAW:
        case kFileSystemUnknown:
            break;
    }
    return {};
}

// 0x11223344 becomes 0x44332211, and a second call restores it. Null is ignored.
void ReverseBytes32(uint32_t* value)
{
    if (value != nullptr) *value = __builtin_bswap32(*value);
}

// The first call makes the instance; the language guarantees that threads calling at the same time
// get the same one.
IEnumDevice* GetEnumDevice()
{
    // Never destroyed: no exit-time destructor order to get wrong.
    static IEnumDevice* const instance = new CEnumDevice("/");
    return instance;
}
