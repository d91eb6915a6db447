#pragma once
// The exFAT recogniser that volume recognition runs: made only for a device whose start sector holds
// an exFAT boot sector. It reports the volume's length and its label, read from the volume-label
// entry among the root folder's first entries.

#include <cstdint>
#include <span>
#include <string>

#include "nodes/IVolumeAnalyze.h"

class IStorageDevice;

class CExFatVolumeAnalyzer : public IVolumeAnalyze {
public:
    CExFatVolumeAnalyzer(uint64_t sectorCount, std::string label)
        : m_sectorCount(sectorCount), m_label(std::move(label))
    {
    }
    FileSystemType GetFileSystemType() override { return kFileSystemEXFAT; }
    uint64_t GetSectorCount() override { return m_sectorCount; }
    // The label as UTF-8, cut to size - 1 bytes at a character boundary and zero-terminated; nothing
    // is written when size is below 2.
    void GetVolumeName(char* buffer, int32_t size) override;

private:
    uint64_t m_sectorCount = 0;
    std::string m_label;
};

// Null for a null device, a failed read or a sector that is not an exFAT boot sector; the
// recogniser keeps no reference to the device. A label that cannot be read is empty.
IVolumeAnalyze* CreateExFatVolumeAnalyzer(IStorageDevice* device, uint64_t startSector);

// The label of a volume-label entry (type 0x83: byte 1 the count of UTF-16 units, at most 11, from
// byte 2) among the 32-byte entries of bytes, up to the first end-of-folder entry; empty when none.
std::string ExFatLabelFromEntries(std::span<const uint8_t> bytes);
