#pragma once
// The exFAT boot sector: the fields the exFAT code reads, loaded from one sector with explicit
// little-endian loads, and the check that recognises it.

#include <cstdint>
#include <span>

#include "base/ByteOrder.h"
#include "devices/FileSystemType.h"

class IStorageDevice;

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

// A boot region is 12 sectors: the boot sector, eight extended boot sectors, the OEM parameters,
// a reserved sector and the checksum sector, whose every 32-bit word holds the checksum of the
// eleven before it (VolumeFlags and PercentInUse left out, as they change in use). A volume keeps
// a main region at sector 0 and a backup at sector 12.
constexpr uint32_t kExFatBootRegionSectors = 12;
constexpr uint32_t kExFatBackupBootSector = 12;

// Adds the bytes of one sector of the first eleven to a running boot checksum; index is the
// sector's place in its region (0 leaves out VolumeFlags and PercentInUse).
uint32_t ExFatBootChecksumAdd(uint32_t checksum, std::span<const uint8_t> sector, uint32_t index);
// Whether the checksum sector holds the checksum in every word (a sector of at least 4 bytes).
bool ExFatChecksumSectorHolds(std::span<const uint8_t> sector, uint32_t checksum);
// Whether a whole region of 12 sectors of sectorSize bytes checks; false when it is shorter.
bool ExFatBootRegionChecks(std::span<const uint8_t> region, uint32_t sectorSize);

// The boot sector of the volume that starts at startSector, as its two boot regions give it: the main
// one when its region checks; else the backup when its region checks (fromBackup set); else the main
// sector, or the backup one where the main does not parse, unconfirmed. kNotThisStructure: neither
// parses or sector 0 cannot be read.
struct ExFatBootRegionRead {
    CExFatBootSector boot;
    bool confirmed = false;
    bool fromBackup = false;
};
ParseResult ReadExFatBootRegion(IStorageDevice* device, uint64_t startSector, ExFatBootRegionRead* out);
