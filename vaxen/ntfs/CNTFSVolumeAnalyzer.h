#pragma once
// The NTFS recogniser that volume recognition runs third: made only for a device whose start sector
// holds an NTFS boot sector; always FileSystemType NTFS, the boot sector's total sectors, and the
// label that $Volume (MFT record 3) keeps in its $VOLUME_NAME attribute.

#include <cstdint>
#include <span>
#include <string>

#include "nodes/IVolumeAnalyze.h"

class IStorageDevice;

class CNTFSVolumeAnalyzer : public IVolumeAnalyze {
public:
    CNTFSVolumeAnalyzer(uint64_t totalSectors, std::string label)
        : m_totalSectors(totalSectors), m_label(std::move(label))
    {
    }
    FileSystemType GetFileSystemType() override { return kFileSystemNTFS; }
    uint64_t GetSectorCount() override { return m_totalSectors; }
    // The label as UTF-8, cut to size - 1 bytes at a character boundary and zero-terminated; nothing
    // is written when size is below 1.
    void GetVolumeName(char* buffer, int32_t size) override;

private:
    uint64_t m_totalSectors = 0;
    std::string m_label;
};

// Reads one sector at startSector; null when the read fails or it is not an NTFS boot sector. A
// label that cannot be read (record 3 unreadable or damaged) is empty.
IVolumeAnalyze* CreateNTFSVolumeAnalyzer(IStorageDevice* device, uint64_t startSector);

// The label held by the $VOLUME_NAME attribute of a FILE record (as read from disk, fixups pending
// or applied); empty when the record or the attribute is not whole.
std::string NTFSLabelFromVolumeRecord(std::span<const uint8_t> record);
