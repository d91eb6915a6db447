#pragma once
// The volume-analysis controller: runs the engine's file-system recognisers over
// one device and hands back the first one that recognised something.
//
// Calling order (device enumeration): create the controller with the partition
// or volume device itself and start sector 0; call GetVolumeAnalyze; when it
// returns a recogniser, take its FileSystemType and its name (GetVolumeName into
// a zeroed 100-byte buffer), otherwise take kFileSystemUnknown and an empty name; delete the
// controller, which deletes every recogniser it holds.

#include <cstdint>

#include "nodes/IVolumeAnalyze.h"

class IStorageDevice;

class IVolumeAnalyzeController {
public:
    virtual ~IVolumeAnalyzeController() = default;

    // The first held recogniser, in the fixed order FAT, exFAT, NTFS, HFS+, APFS,
    // whose GetFileSystemType is not kFileSystemUnknown; null when there is none. The recogniser
    // stays owned by the controller.
    virtual IVolumeAnalyze* GetVolumeAnalyze() = 0;
};

// Creates the controller; construction runs every recogniser on the device at
// startSector (each reads the device through ReadSectors, GetSectorSize and
// GetSectorCount only). The device is not owned and must outlive the
// controller. The caller deletes the result; null only for a null device or
// when memory runs out.
IVolumeAnalyzeController* CreateVolumeAnalyzeController(IStorageDevice* device, uint64_t startSector);
