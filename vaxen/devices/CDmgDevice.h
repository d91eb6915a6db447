#pragma once
// A disk image in a DMG file whose raw sectors start at a known byte offset. Nothing here decodes the
// DMG format: the caller supplies a DmgDeviceRecord with the geometry, attached as an IDmgDeviceData.

#include <cstddef>

#include "devices/CImageFileDevice.h"

class CDmgDevice final : public CImageFileDevice {
public:
    explicit CDmgDevice(const char* path) : CImageFileDevice(path) {}
    StorageDeviceType GetDeviceType() const override { return kStorageDeviceDmg; }

protected:
    bool GeometryFromHolder(IStorageDeviceData* data, Geometry* geometry) const override;
};

// A new, unopened device on path, or null for a null path or one of kImageDevicePathSize bytes or more.
// The caller owns it.
IStorageDevice* CreateDmgDevice(const char* path);

// Opens the image a caller's record describes: copies the record (byteCount must be
// sizeof(DmgDeviceRecord); its image path must be zero-terminated inside its field), opens the file at
// its image path and attaches the copy. Null when anything fails (everything made is released).
IStorageDevice* OpenDmgImage(const DmgDeviceRecord* record, size_t byteCount);

// Checks that path opens for reading (it is closed again), then stores it as the record's image path
// and forces the last byte of the image name to 0. 0, or -1 for a null argument, a path that does not
// fit its field or that cannot be opened.
int SetDmgImagePath(DmgDeviceRecord* record, const char* path);
