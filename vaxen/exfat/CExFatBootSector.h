#pragma once
// The exFAT boot sector: the fields the exFAT code reads, loaded from one sector with explicit
// little-endian loads, and the check that recognises it.

#include <cstdint>
#include <span>

#include "base/ByteOrder.h"
#include "devices/FileSystemType.h"

struct CExFatBootSector {
    uint64_t volumeLength = 0;           // 72: sectors of the volume
    uint32_t fatOffset = 0;              // 80: first FAT, sectors from the volume start
    uint32_t fatLength = 0;              // 84: sectors of one FAT
    uint32_t clusterHeapOffset = 0;      // 88: cluster 2 starts here, sectors from the volume start
    uint32_t clusterCount = 0;           // 92
    uint32_t rootCluster = 0;            // 96: first cluster of the root folder
    uint16_t volumeFlags = 0;            // 106: bit 0 the active FAT
    uint8_t bytesPerSectorShift = 0;     // 108
    uint8_t sectorsPerClusterShift = 0;  // 109
    uint8_t numberOfFats = 0;            // 110

    uint32_t GetBytesPerSector() const { return bytesPerSectorShift < 32 ? 1u << bytesPerSectorShift : 0; }
    uint32_t GetSectorsPerCluster() const
    {
        return sectorsPerClusterShift < 32 ? 1u << sectorsPerClusterShift : 0;
    }
    // Sectors of the volume as far as they can be trusted on a device that holds sectorsFromStart
    // sectors from the volume's first: the recorded length, unless it reaches past both the device's
    // end and the cluster heap's by more than the heap's offset (a damaged field, all ones at worst),
    // then the larger of those two ends.
    uint64_t TrustedVolumeLength(uint64_t sectorsFromStart) const;
    static constexpr FileSystemType GetFileSystemType() { return kFileSystemEXFAT; }
};

// Reads and checks one sector as an exFAT boot sector on a device of deviceSectorSize bytes per
// sector. kError: fewer than 512 bytes held. kNotThisStructure: any rule of the check fails:
// signature 0xAA55 and "EXFAT   ", bytes 11-63 zero, a sector shift of 9-12 matching the device, a
// cluster of at most 32 MiB, one or two FATs, non-zero lengths and offsets, a root cluster of at
// least 2, the FAT before the heap and the heap inside the volume. out is filled only on kValid.
ParseResult ParseExFatBootSector(std::span<const uint8_t> sector, uint32_t deviceSectorSize,
                                 CExFatBootSector* out);

// ParseExFatBootSector answers kValid.
bool IsExFatBootSector(std::span<const uint8_t> sector, uint32_t deviceSectorSize);
