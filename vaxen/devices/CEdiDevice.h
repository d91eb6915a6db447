#pragma once
// A disk image in an EDI file: a small header of its own (EdiImageFile.h) followed by raw sectors. The
// geometry comes from the header, attached as an IEDIDeviceData.

#include "devices/CImageFileDevice.h"

class CEdiDevice final : public CImageFileDevice {
public:
    explicit CEdiDevice(const char* path) : CImageFileDevice(path) {}
    StorageDeviceType GetDeviceType() const override { return kStorageDeviceEdi; }

protected:
    bool GeometryFromHolder(IStorageDeviceData* data, Geometry* geometry) const override;
};

// A new, unopened device on path, or null for a null path or one of kImageDevicePathSize bytes or more.
// The caller owns it.
IStorageDevice* CreateEdiDevice(const char* path);
