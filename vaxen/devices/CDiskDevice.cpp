/*
 * Gives a whole-disk device its geometry from an attached disk record. SetDeviceData hands the
 * holder over first and then reads the record back through GetDiskRecord, so a holder of the wrong
 * type is kept although the geometry stays as it was.
 */
#include "devices/CDiskDevice.h"

void CDiskDevice::SetDeviceData(IStorageDeviceData* data)
{
    ReplaceDeviceData(data);
    DiskDeviceRecord* record = GetDiskRecord();
    if (!record) {
        SetLastError(KV_RESULT(kModuleDevice, kReasonMissingData));
        return;
    }
    m_sectorSize = static_cast<uint32_t>(record->sectorSize);
    m_sectorCount = record->sectorCount;
}

DiskDeviceRecord* CDiskDevice::GetDiskRecord() const
{
    auto* holder = dynamic_cast<IDiskDeviceData*>(m_deviceData);
    return holder ? holder->GetRecord() : nullptr;
}

size_t CDiskDevice::GetVolumeRecords(std::vector<VolumeDeviceRecord>& volumes) const
{
    volumes = m_volumeRecords;
    return volumes.size();
}

CDiskDevice* CreateDiskDevice(const char* path)
{
    return new CDiskDevice(path);
}
