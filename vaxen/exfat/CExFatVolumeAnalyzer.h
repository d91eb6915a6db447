#pragma once
// The exFAT recogniser that volume recognition runs: made only for a device whose start sector holds
// an exFAT boot sector. It reports the volume's length; exFAT volume names are not read (the name
// stays empty).

#include <cstdint>

#include "nodes/IVolumeAnalyze.h"

class IStorageDevice;

class CExFatVolumeAnalyzer : public IVolumeAnalyze {
public:
    explicit CExFatVolumeAnalyzer(uint64_t sectorCount) : m_sectorCount(sectorCount) {}
    FileSystemType GetFileSystemType() override { return kFileSystemEXFAT; }
    uint64_t GetSectorCount() override { return m_sectorCount; }
    // An empty name: a terminating zero when size is at least 2, else nothing.
    void GetVolumeName(char* buffer, int32_t size) override;

private:
    uint64_t m_sectorCount = 0;
};

// Null for a null device, a failed read or a sector that is not an exFAT boot sector; the
// recogniser keeps no reference to the device.
IVolumeAnalyze* CreateExFatVolumeAnalyzer(IStorageDevice* device, uint64_t startSector);
