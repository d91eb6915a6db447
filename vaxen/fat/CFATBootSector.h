#pragma once
// The boot sector of a FAT16 or FAT32 volume: a view that classifies one sector
// and reads the layout fields the FAT code needs, plus the geometry derived
// from them. Every field is read with an explicit little-endian load from the
// caller's bytes; nothing is cast onto the sector.

#include <cstdint>
#include <span>

#include "base/ByteOrder.h"  // ParseResult
#include "devices/FileSystemType.h"

class IStorageDevice;

// Kinds a boot sector can be classified as.
constexpr FileSystemType kFATBootFAT16 = kFileSystemFAT16;
constexpr FileSystemType kFATBootFAT32 = kFileSystemFAT32;
constexpr FileSystemType kFATBootNotFAT = kFileSystemUnknown;

// View of the caller's sector buffer; it owns nothing, so the buffer must outlive
// it. Every accessor but GetRootEntries returns 0 while the sector is not
// classified as FAT16 or FAT32.
class CFATBootSector {
public:
    CFATBootSector() = default;
    CFATBootSector(std::span<const uint8_t> sector, uint32_t deviceSectorSize)
    {
        Attach(sector, deviceSectorSize);
    }

    // Stores the sector and the device's sector size and classifies the sector:
    // the FAT16 check first (kFATBootFAT16), then the FAT32 check (kFATBootFAT32),
    // else kFATBootNotFAT.
    // Fewer than 512 bytes never classify as FAT.
    void Attach(std::span<const uint8_t> sector, uint32_t deviceSectorSize);

    FileSystemType GetFileSystemType() const { return m_type; }
    bool IsFAT() const { return m_type != kFATBootNotFAT; }
    uint32_t GetDeviceSectorSize() const { return m_deviceSectorSize; }

    uint16_t GetBytesPerSector() const;    // offset 11
    uint8_t GetSectorsPerCluster() const;  // offset 13
    uint16_t GetReservedSectors() const;   // offset 14
    uint8_t GetNumberOfFATs() const;       // offset 16
    uint16_t GetRootEntries() const;       // offset 17, read whatever the type
    // FAT32: offset 36; FAT16: offset 22.
    uint32_t GetSectorsPerFAT() const;
    // FAT32: offset 32; FAT16: offset 19, or offset 32 when that is 0.
    uint32_t GetTotalSectors() const;
    // FAT32 only (offset 44); 0 on FAT16.
    uint32_t GetRootCluster() const;

    const uint8_t* GetSectorBytes() const { return m_sector.data(); }

private:
    std::span<const uint8_t> m_sector;
    FileSystemType m_type = kFATBootNotFAT;
    uint32_t m_deviceSectorSize = 0;
};

// Layout of a volume whose boot sector stands at device sector volumeStart,
// all sectors absolute on the device.
struct FATVolumeGeometry {
    FileSystemType fileSystemType = kFATBootNotFAT;
    uint32_t sectorSize = 0;  // bytes per sector (= the device's)
    uint32_t sectorsPerCluster = 0;
    uint64_t volumeStartSector = 0;  // the boot sector
    uint64_t firstFATSector = 0;     // volumeStart + reserved
    uint64_t secondFATSector = 0;    // first FAT + sectors per FAT
    uint32_t sectorsPerFAT = 0;
    uint64_t rootDirStartSector = 0;  // FAT16: the fixed root directory; FAT32: = firstDataSector
    uint32_t rootDirSectors = 0;      // FAT16: root entries x 32 / bytes per sector; FAT32: 0
    uint32_t rootCluster = 0;         // FAT32: first cluster of the root directory; FAT16: 0
    uint64_t firstDataSector = 0;     // the sector of cluster 2
    uint64_t totalSectors = 0;        // of the volume, as the boot sector says
    uint32_t clusterCount = 0;        // data clusters that fit in totalSectors (0 when none)
};

// Fills the geometry of a classified boot sector standing at volumeStart. False
// when the sector is not FAT or a sector number would overflow 64 bits.
bool ComputeFATGeometry(const CFATBootSector& boot, uint64_t volumeStart, FATVolumeGeometry* out);

// Device sector of cluster c (c >= 2): (c - 2) x sectors per cluster + first data
// sector. False for c < 2 or when the result overflows.
bool FATClusterToSector(const FATVolumeGeometry& geometry, uint32_t cluster, uint64_t* sector);

// First byte non-zero and 0x55 0xAA at offsets 510 and 511 (false for fewer than 512 bytes).
bool HasBootSignature(std::span<const uint8_t> sector);

// Attaches the boot sector with the device's sector size; kNotThisStructure when
// it is not FAT or when sectors per FAT x number of FATs exceeds the total
// sectors; otherwise reads one sector at the first and one at the second FAT
// sector and is kValid when either starts a FAT table. kError when neither does
// and a read failed (the volume may be FAT all the same), or for a null device.
ParseResult CheckFATVolume(std::span<const uint8_t> sector, uint64_t volumeStart, IStorageDevice* device);
