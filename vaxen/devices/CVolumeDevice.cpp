/*
 * Adds to the raw device a check before a read and a message after a failed one. A read passes
 * CheckFirstSector, then the base class's read, and on failure may reach AnnounceFailure, which
 * decides by the last error whether to post. The check compares with the sector count that
 * SetDeviceData takes from the record, so the holder has to be set before reading.
 */
#include "devices/CVolumeDevice.h"

#include <cstring>

#include "base/CMessageCenter.h"

CVolumeDevice::CVolumeDevice(const char* path) : CRawDevice(path), m_messageCenter(GetMessageCenter()) {}

CVolumeDevice::~CVolumeDevice()
{
    if (m_messageCenter) m_messageCenter->RemoveListener(kListenerId);
}

bool CVolumeDevice::CheckFirstSector(const void* buffer, int64_t firstSector, uint64_t sectorCount)
{
    SetLastError(kResultOk);
    // Only the start is compared with the volume's size: with 100 sectors, a read of 5 from 99
    // passes here and one from 100 is refused.
    if (!buffer || firstSector < 0 || sectorCount == 0 ||
        static_cast<uint64_t>(firstSector) >= m_sectorCount) {
        SetLastError(KV_RESULT(kModuleDevice, kReasonBadArgument));
        return false;
    }
    return true;
}

bool CVolumeDevice::AnnounceFailure()
{
    // Failures for other reasons post nothing. The result is false either way, so a read can
    // return it after ||.
    if (ResultReasonOf(GetLastError()) == kReasonFailed && m_messageCenter)
        m_messageCenter->PostMessage(kReadFailedMessage, nullptr, 0);
    return false;
}

bool CVolumeDevice::ReadSectors(void* buffer, int64_t firstSector, uint64_t sectorCount)
{
    if (!CheckFirstSector(buffer, firstSector, sectorCount)) return false;
    return CRawDevice::ReadSectors(buffer, firstSector, sectorCount) || AnnounceFailure();
}

bool CVolumeDevice::ReadSectorsShared(std::shared_ptr<uint8_t[]>& buffer, size_t capacity,
                                      int64_t firstSector, uint64_t sectorCount, bool* stalled)
{
    if (stalled) *stalled = false;
    if (!CheckFirstSector(buffer.get(), firstSector, sectorCount)) return false;
    return CRawDevice::ReadSectorsShared(buffer, capacity, firstSector, sectorCount, stalled) ||
           AnnounceFailure();
}

bool CVolumeDevice::ReadSectorsDirect(std::shared_ptr<uint8_t[]>& buffer, size_t capacity,
                                      int64_t firstSector, uint64_t sectorCount, bool* stalled)
{
    bool stalledHere = false;
    // The flag decides below whether a failure is announced, so a local one stands in when the
    // caller passes none.
    if (!stalled) stalled = &stalledHere;
    *stalled = false;
    if (!CheckFirstSector(buffer.get(), firstSector, sectorCount)) return false;
    return CRawDevice::ReadSectorsDirect(buffer, capacity, firstSector, sectorCount, stalled) ||
           (*stalled && AnnounceFailure());
}

void CVolumeDevice::SetDeviceData(IStorageDeviceData* data)
{
    // The new holder goes in first because GetVolumeRecord looks in m_deviceData.
    ReplaceDeviceData(data);
    VolumeDeviceRecord* record = GetVolumeRecord();
    if (!record) {
        SetLastError(KV_RESULT(kModuleDevice, kReasonMissingData));
        return;
    }
    m_sectorSize = static_cast<uint32_t>(record->sectorSize);
    m_sectorCount = record->sectorCount;
}

void CVolumeDevice::SetDeviceIdentifier(const char* identifier)
{
    if (!identifier) return;
    m_identifier.assign(identifier, strnlen(identifier, kMaxIdentifierLength));
}

VolumeDeviceRecord* CVolumeDevice::GetVolumeRecord() const
{
    auto* holder = dynamic_cast<IVolumeDeviceData*>(m_deviceData);
    return holder ? holder->GetRecord() : nullptr;
}

CVolumeDevice* CreateVolumeDevice(const char* path)
{
    return new CVolumeDevice(path);
}
