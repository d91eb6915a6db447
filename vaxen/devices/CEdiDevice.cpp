/*
 * Takes an EDI image's geometry from its attached header when the base class's SetDeviceData asks
 * for it; the factory refuses a path that the base class's fixed path field would cut short.
 */
#include "devices/CEdiDevice.h"

#include <cstring>

bool CEdiDevice::GeometryFromHolder(IStorageDeviceData* data, Geometry* geometry) const
{
    auto* holder = dynamic_cast<IEDIDeviceData*>(data);
    const EdiImageHeader* header = holder ? holder->GetRecord() : nullptr;
    if (!header) return false;
    geometry->sectorSize = static_cast<uint32_t>(header->sectorSize);  // the low 32 bits
    geometry->sectorCount = header->sectorCount;
    geometry->dataOffset = header->dataOffset;
    return true;
}

IStorageDevice* CreateEdiDevice(const char* path)
{
    if (!path || std::strlen(path) >= kImageDevicePathSize) return nullptr;
    return new (std::nothrow) CEdiDevice(path);
}
