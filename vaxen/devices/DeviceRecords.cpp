/*
 * Turns the system's text for a disk's bus and partition scheme into enum values, and uses the
 * scheme to decide which partition type field, GUID or Apple text, can hide a volume from the disk
 * list.
 */
#include "devices/DeviceRecords.h"

#include <cstring>

namespace {

// GPT type GUIDs in the byte order of a GPT entry.
constexpr uint8_t kEfiSystemPartition[kGuidSize] = {0x28, 0x73, 0x2a, 0xc1, 0x1f, 0xf8, 0xd2, 0x11,
                                                    0xba, 0x4b, 0x00, 0xa0, 0xc9, 0x3e, 0xc9, 0x3b};
constexpr uint8_t kAppleBootPartition[kGuidSize] = {0x74, 0x6f, 0x6f, 0x42, 0x00, 0x00, 0xaa, 0x11,
                                                    0xaa, 0x11, 0x00, 0x30, 0x65, 0x43, 0xec, 0xac};

}  // namespace

DiskBusType DiskBusTypeFromProtocol(std::string_view protocol)
{
    if (protocol == "ATA") return kDiskBusATA;
    if (protocol == "SATA") return kDiskBusSATA;
    // A text shorter than four characters is compared as it is, since substr from 0 cannot throw.
    if (protocol.substr(0, 4) == "SCSI") return kDiskBusSCSI;
    if (protocol == "USB") return kDiskBusUSB;
    if (protocol == "Virtual Interface") return kDiskBusVirtual;
    return kDiskBusOther;
}

PartitionScheme PartitionSchemeFromContent(std::string_view content)
{
    if (content == "FDisk_partition_scheme") return kPartitionSchemeMBR;
    if (content == "GUID_partition_scheme") return kPartitionSchemeGPT;
    if (content == "Apple_partition_scheme") return kPartitionSchemeApple;
    // Unknown or empty text ends here too, and IsVolumeShown then hides nothing by type.
    return kPartitionSchemeNone;
}

bool IsVolumeShown(const VolumeDeviceRecord& volume, PartitionScheme scheme)
{
    if (volume.stateWord != 0) return false;
    if (scheme == kPartitionSchemeGPT)
        return std::memcmp(volume.partitionTypeGuid, kEfiSystemPartition, kGuidSize) != 0 &&
               std::memcmp(volume.partitionTypeGuid, kAppleBootPartition, kGuidSize) != 0;
    if (scheme == kPartitionSchemeApple) {
        // RecordText stops at the field's end, so a type that fills all 32 bytes without a zero is
        // still read within bounds.
        std::string_view type = RecordText(volume.applePartitionType);
        return type != "Apple_partition_map" && type != "Apple_Free";
    }
    return true;
}
