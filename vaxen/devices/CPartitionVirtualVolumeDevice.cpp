/*
 * Presents a range of a parent device's sectors as a volume. The factory builds it from a
 * partition's record, and SetDeviceData can later adjust the geometry from a volume record; until
 * then the sector size is the parent's.
 */
#include "devices/CPartitionVirtualVolumeDevice.h"

CPartitionVirtualVolumeDevice::CPartitionVirtualVolumeDevice(IStorageDevice* parent, uint64_t firstSector,
                                                             uint64_t sectorCount)
    : CWindowDevice(parent, firstSector, sectorCount)
{
    if (parent) m_sectorSize = parent->GetSectorSize();
}

void CPartitionVirtualVolumeDevice::SetDeviceData(IStorageDeviceData* data)
{
    ReplaceDeviceData(data);
    VolumeDeviceRecord* record = GetVolumeRecord();
    if (!record) {
        m_lastError = KV_RESULT(kModuleDevice, kReasonMissingData);
        return;
    }
    // The larger of the two, compared as signed 32-bit values.
    auto recordSize = static_cast<int32_t>(static_cast<uint32_t>(record->sectorSize));
    // A record of 4096 over a parent of 512 gives 4096, while 512 over 4096 leaves 4096. A record
    // value with bit 31 set counts as negative and is passed over.
    if (recordSize > static_cast<int32_t>(m_sectorSize)) m_sectorSize = static_cast<uint32_t>(recordSize);
    m_sectorCount = record->sectorCount;
}

VolumeDeviceRecord* CPartitionVirtualVolumeDevice::GetVolumeRecord() const
{
    auto* holder = dynamic_cast<IVolumeDeviceData*>(m_deviceData);
    return holder ? holder->GetRecord() : nullptr;
}

CPartitionVirtualVolumeDevice* CreatePartitionVirtualVolumeDevice(IStorageDevice* partitionDevice)
{
    if (!partitionDevice) return nullptr;
    auto* holder = dynamic_cast<IPartitionDeviceData*>(partitionDevice->GetDeviceData());
    PartitionDeviceRecord* record = holder ? holder->GetRecord() : nullptr;
    if (!record || record->stateWord != 0 || !record->diskDevice) return nullptr;
    // The parent is the disk the record names, not partitionDevice, so the record's first sector
    // is passed on as it stands.
    return new CPartitionVirtualVolumeDevice(record->diskDevice, record->firstSector, record->sectorCount);
}
