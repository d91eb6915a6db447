/*
 * Opens disk images whose geometry a record supplies, and stores image paths in such records.
 * OpenDmgImage works on its own copy of the record, opens the file and then attaches the copy; the
 * smart pointers release what was made when a step fails. GeometryFromHolder is the hook through
 * which the base class's SetDeviceData gets the geometry.
 */
#include "devices/CDmgDevice.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <new>

bool CDmgDevice::GeometryFromHolder(IStorageDeviceData* data, Geometry* geometry) const
{
    auto* holder = dynamic_cast<IDmgDeviceData*>(data);
    const DmgDeviceRecord* record = holder ? holder->GetRecord() : nullptr;
    if (!record) return false;
    geometry->sectorSize = record->sectorSize;
    geometry->sectorCount = record->sectorCount;
    geometry->dataOffset = record->dataOffset;
    return true;
}

IStorageDevice* CreateDmgDevice(const char* path)
{
    if (!path || std::strlen(path) >= kImageDevicePathSize) return nullptr;
    return new (std::nothrow) CDmgDevice(path);
}

IStorageDevice* OpenDmgImage(const DmgDeviceRecord* record, size_t byteCount)
{
    if (!record || byteCount != sizeof(DmgDeviceRecord)) return nullptr;
    std::unique_ptr<DmgDeviceRecord> copy(new (std::nothrow) DmgDeviceRecord(*record));
    if (!copy) return nullptr;
    // The path is used only when it ends inside its field.
    const std::string_view path = RecordText(copy->imagePath);
    if (path.empty() || path.size() >= sizeof copy->imagePath) return nullptr;
    copy->imageName[sizeof copy->imageName - 1] = 0;

    std::unique_ptr<IStorageDevice> device(CreateDmgDevice(copy->imagePath));
    if (!device || !device->Open(nullptr)) return nullptr;
    IDmgDeviceData* holder = CreateDmgDeviceData(copy.get());
    if (!holder) return nullptr;
    // The holder has the record from here on. Until it exists copy must keep the record, or a
    // failed creation would leak it.
    copy.release();
    // Has to follow Open, which sets the sector size back to 512.
    device->SetDeviceData(holder);
    auto* attached = dynamic_cast<IDmgDeviceData*>(device->GetDeviceData());
    if (!attached || !attached->GetRecord()) return nullptr;
    return device.release();
}

int SetDmgImagePath(DmgDeviceRecord* record, const char* path)
{
    if (!record || !path || std::strlen(path) >= sizeof record->imagePath) return -1;
    // Tried before the record is touched, so a file that cannot be opened leaves it unchanged.
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    ::close(fd);
    record->imageName[sizeof record->imageName - 1] = 0;
    CopyRecordText(record->imagePath, path);
    return 0;
}
