#pragma once
// The HFS+ recogniser of volume recognition: an HFS+ or HFSX volume header at byte 1024 from the
// start sector. Always made (type kFileSystemUnknown when the header is not valid); the name is the
// root folder's, from the catalog's first leaf record.

#include <cstdint>

#include "nodes/IVolumeAnalyze.h"

class IStorageDevice;

class CHFSPlusVolumeAnalyze : public IVolumeAnalyze {
public:
    CHFSPlusVolumeAnalyze(IStorageDevice* device, uint64_t startSector);
    ~CHFSPlusVolumeAnalyze() override = default;

    FileSystemType GetFileSystemType() override { return m_fileSystemType; }
    uint64_t GetSectorCount() override { return m_sectorCount; }
    void GetVolumeName(char* buffer, int32_t size) override;

private:
    FileSystemType m_fileSystemType = kFileSystemUnknown;
    uint64_t m_sectorCount = 0;
    char m_volumeName[100] = {};
};

// A new recogniser whether or not it recognised the volume; null only when memory runs out.
IVolumeAnalyze* CreateHFSPlusVolumeAnalyze(IStorageDevice* device, uint64_t startSector);
