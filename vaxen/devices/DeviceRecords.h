#pragma once
// The records that describe a device as the enumeration (or an image opener)
// found it. Each geometry holder (IStorageDeviceData.h) owns one of them. They
// are in-memory records: texts are fixed, zero-terminated fields so that every
// copy is bounded; use CopyRecordText to fill them.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/ResultCode.h"
#include "devices/FileSystemType.h"

class IStorageDevice;

// From the disk's bus as the system reports it.
enum DiskBusType : uint32_t {
    kDiskBusOther = 0,
    kDiskBusATA = 1,
    kDiskBusSATA = 2,
    kDiskBusSCSI = 3,
    kDiskBusUSB = 4,
    kDiskBusVirtual = 5,  // an attached disk image (a loop device here)
};

// Partition scheme of the whole medium.
enum PartitionScheme : uint32_t {
    kPartitionSchemeNone = 0,
    kPartitionSchemeMBR = 1,    // "FDisk_partition_scheme"
    kPartitionSchemeGPT = 2,    // "GUID_partition_scheme"
    kPartitionSchemeApple = 3,  // "Apple_partition_scheme"
};

constexpr size_t kRecordNameSize = 128;         // registry entry name, BSD name, image name
constexpr size_t kVolumeNameSize = 100;         // name reported by the volume recogniser
constexpr size_t kDisplayNameSize = 1024;       // volume display name
constexpr size_t kApplePartitionTypeSize = 32;  // Apple partition-map type text
constexpr size_t kEdiImagePathSize = 1024;
constexpr size_t kDmgImagePathSize = 1032;
constexpr size_t kGuidSize = 16;  // GPT entry byte order
constexpr uint64_t kDiskHeads = 255;
constexpr uint64_t kDiskSectorsPerTrack = 63;
constexpr uint64_t kSectorsPerCylinder = kDiskHeads * kDiskSectorsPerTrack;  // 16065

// Common base so that each holder kind can return its own record type.
struct DeviceRecord {
    virtual ~DeviceRecord() = default;
};

// One per whole disk.
struct DiskDeviceRecord : DeviceRecord {
    uint32_t stateWord = 0;  // non-zero: refused by the table reader, hidden by the bridge
    DiskBusType busType = kDiskBusOther;
    PartitionScheme partitionScheme = kPartitionSchemeNone;
    uint32_t writable = 0;
    char registryName[kRecordNameSize] = {};  // shown as the disk's name
    char bsdName[kRecordNameSize] = {};       // kernel name, without "/dev/"
    uint64_t sectorSize = 512;
    uint64_t sectorCount = 0;
    uint64_t cylinders = 0;  // sectorCount / 16065
    uint64_t heads = kDiskHeads;
    uint64_t sectorsPerTrack = kDiskSectorsPerTrack;
    uint32_t deviceNumber = 0;  // major << 24 | minor
};

// One per partition-table entry.
struct PartitionDeviceRecord : DeviceRecord {
    uint32_t stateWord = 0;
    FileSystemType fileSystemType = kFileSystemUnknown;
    char volumeName[kVolumeNameSize] = {};
    uint64_t sectorSize = 512;
    uint64_t sectorCount = 0;
    uint32_t deviceNumber = 0;
    IStorageDevice* diskDevice = nullptr;         // whole-disk device, not owned
    int32_t partitionIndex = 0;                   // 1-based; -1 for a disk without entries
    uint8_t partitionTypeGuid[kGuidSize] = {};    // GPT only
    uint8_t uniquePartitionGuid[kGuidSize] = {};  // GPT only
    char applePartitionType[kApplePartitionTypeSize] = {};
    uint64_t firstSector = 0;  // on the disk
};

// One per volume.
struct VolumeDeviceRecord : DeviceRecord {
    uint32_t stateWord = 0;
    FileSystemType fileSystemType = kFileSystemUnknown;
    char volumeName[kVolumeNameSize] = {};
    char displayName[kDisplayNameSize] = {};  // shown by the bridge
    char bsdName[kRecordNameSize] = {};
    uint64_t sectorSize = 512;
    uint64_t sectorCount = 0;
    uint32_t deviceNumber = 0;
    IStorageDevice* diskDevice = nullptr;  // the whole disk the volume lies on, not owned
    int32_t partitionId = -1;              // -1 for a whole medium
    uint8_t partitionTypeGuid[kGuidSize] = {};
    uint8_t uniquePartitionGuid[kGuidSize] = {};
    char applePartitionType[kApplePartitionTypeSize] = {};
    uint64_t firstSector = 0;
    uint32_t mounted = 0;
};

// The header of an EDI image file, field by field (see the images' reader for the
// layout on disk; kEdiImageHeaderSize bytes).
constexpr size_t kEdiImageHeaderSize = 1192;
struct EdiImageHeader : DeviceRecord {
    uint64_t sectorSize = 0;  // the device takes the low 32 bits
    uint64_t sectorCount = 0;
    uint64_t dataOffset = 0;  // byte position of sector 0 in the file
    uint64_t fileSize = 0;    // size of the whole image file
    char imageName[kRecordNameSize] = {};
    char imagePath[kEdiImagePathSize] = {};
    uint64_t matchStamp = 0;  // header bytes 1184-1191, compared when an image is re-opened
};

// A DMG image whose raw sectors start at dataOffset in the file.
struct DmgDeviceRecord : DeviceRecord {
    uint32_t sectorSize = 512;
    uint64_t sectorCount = 0;
    uint64_t dataOffset = 0;
    uint64_t sizeLimit = 0;  // the capacity shown is min(sizeLimit, sectorSize x sectorCount)
    char imageName[kRecordNameSize] = {};
    char imagePath[kDmgImagePathSize] = {};
};

// Copies text into a fixed field, cut to fit and always zero-terminated.
// Returns false when the text had to be cut.
template <size_t N>
inline bool CopyRecordText(char (&field)[N], std::string_view text)
{
    static_assert(N > 0);
    size_t n = text.size() < N - 1 ? text.size() : N - 1;
    for (size_t i = 0; i < n; ++i) field[i] = text[i];
    for (size_t i = n; i < N; ++i) field[i] = 0;
    return n == text.size();
}

// The text of a fixed field up to its first zero byte (never past the field).
template <size_t N>
inline std::string_view RecordText(const char (&field)[N])
{
    size_t n = 0;
    while (n < N && field[n] != 0) ++n;
    return {field, n};
}

// Fills a volume record for a partition that no system volume stands for: state
// word, file-system kind, volume name, sector size and count, device number, disk,
// partition index (as partition id), both GUIDs, Apple type and first sector;
// display and BSD names stay empty and mounted 0. Refuses (kModuleEnum, kReasonNotSupported)
// a target whose state word is already non-zero; a null target is kReasonBadArgument.
ResultCode FillVolumeRecordFromPartition(VolumeDeviceRecord* target, const PartitionDeviceRecord& source);

// Bus type from the system's protocol text: "ATA", "SATA", "USB" and "Virtual Interface"
// compare whole, "SCSI" by its first four characters; anything else is kDiskBusOther.
DiskBusType DiskBusTypeFromProtocol(std::string_view protocol);
// Scheme from the content text of the whole medium ("FDisk_partition_scheme", ...).
PartitionScheme PartitionSchemeFromContent(std::string_view content);

// Whether the disk list shows a volume of a disk with this scheme: its state word is
// 0 and, on a GPT disk, its type is neither the EFI system partition nor the Apple
// boot partition; on an Apple-map disk, its type is neither "Apple_partition_map"
// nor "Apple_Free".
bool IsVolumeShown(const VolumeDeviceRecord& volume, PartitionScheme scheme);

// The disk geometry the enumeration derives: cylinders = sectorCount / 16065.
inline uint64_t CylindersOf(uint64_t sectorCount)
{
    return sectorCount / kSectorsPerCylinder;
}
