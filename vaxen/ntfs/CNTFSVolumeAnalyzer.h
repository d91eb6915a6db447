#pragma once
// The NTFS recogniser that volume recognition runs third: made only for a device whose start sector
// holds an NTFS boot sector; always FileSystemType NTFS, the boot sector's total sectors, no name.

#include <cstdint>

#include "nodes/IVolumeAnalyze.h"

class IStorageDevice;

class CNTFSVolumeAnalyzer : public IVolumeAnalyze {
public:
    explicit CNTFSVolumeAnalyzer(uint64_t totalSectors) : m_totalSectors(totalSectors) {}
    FileSystemType GetFileSystemType() override { return kFileSystemNTFS; }
    uint64_t GetSectorCount() override { return m_totalSectors; }
    // NTFS keeps its label in $Volume, which the recogniser does not read: an empty name.
    void GetVolumeName(char* buffer, int32_t size) override;

private:
    uint64_t m_totalSectors = 0;
    wchar_t m_volumeName[1024] = {};
};

// Reads one sector at startSector; null when the read fails or it is not an NTFS boot sector.
IVolumeAnalyze* CreateNTFSVolumeAnalyzer(IStorageDevice* device, uint64_t startSector);
