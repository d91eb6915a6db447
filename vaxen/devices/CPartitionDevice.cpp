/*
 * Sets a partition window's sector size and count from its record. The holder goes to
 * ReplaceDeviceData before GetPartitionRecord casts it, and the first sector given to the
 * constructor is not changed by the record.
 */
#include "devices/CPartitionDevice.h"

void CPartitionDevice::SetDeviceData(IStorageDeviceData* data)
{
    ReplaceDeviceData(data);
    PartitionDeviceRecord* record = GetPartitionRecord();
    if (!record) {
        m_lastError = KV_RESULT(kModuleDevice, kReasonMissingData);
        return;
    }
    m_sectorSize = static_cast<uint32_t>(record->sectorSize);
    m_sectorCount = record->sectorCount;
}

PartitionDeviceRecord* CPartitionDevice::GetPartitionRecord() const
{
    auto* holder = dynamic_cast<IPartitionDeviceData*>(m_deviceData);
    return holder ? holder->GetRecord() : nullptr;
}

CPartitionDevice* CreatePartitionDevice(IStorageDevice* parent, uint64_t firstSector, uint64_t sectorCount)
{
    return new CPartitionDevice(parent, firstSector, sectorCount);
}
