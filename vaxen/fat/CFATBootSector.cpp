/*
 * Classifies a sector as a FAT16 or FAT32 boot sector and turns its fields into absolute sector
 * numbers on the device. Attach runs the checks once and stores the type; most accessors then rely
 * on that type, both to pick the right offset and as proof that the span holds at least 512 bytes.
 * ComputeFATGeometry builds the layout from these accessors, and FATClusterToSector maps clusters
 * with it. CheckFATVolume takes the same steps, then reads the device to confirm that a FAT starts
 * where the boot sector places it.
 */
#include "fat/CFATBootSector.h"

#include <strings.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

#include "base/ByteOrder.h"
#include "devices/IStorageDevice.h"
#include "fat/IFATTable.h"

namespace {

// Offsets of the boot-sector fields the FAT code reads.
constexpr size_t kBytesPerSectorOffset = 11;
constexpr size_t kSectorsPerClusterOffset = 13;
constexpr size_t kReservedSectorsOffset = 14;
constexpr size_t kNumberOfFATsOffset = 16;
constexpr size_t kRootEntriesOffset = 17;
constexpr size_t kTotalSectors16Offset = 19;
constexpr size_t kSectorsPerFAT16Offset = 22;
constexpr size_t kTotalSectors32Offset = 32;
constexpr size_t kSectorsPerFAT32Offset = 36;
constexpr size_t kRootClusterOffset = 44;
constexpr size_t kFAT16TypeTextOffset = 54;
constexpr size_t kFAT32TypeTextOffset = 82;
// Reaches past every field offset above and the signature at 510 and 511, so the one size check in
// Attach covers the unchecked indexing in the tests below.
constexpr size_t kMinimumBootSectorSize = 512;
constexpr size_t kDirEntrySize = 32;

bool HasSignature55AA(std::span<const uint8_t> s)
{
    return s[510] == 0x55 && s[511] == 0xAA;
}

bool IsPowerOfTwoClusterSize(uint8_t sectorsPerCluster)
{
    // Clearing the lowest set bit leaves 0 for a power of two: 8 & 7 is 0, but 6 & 5 is 4. Zero
    // would pass that test too, hence its own check.
    return sectorsPerCluster != 0 && (sectorsPerCluster & (sectorsPerCluster - 1)) == 0;
}

// Conditions shared by both kinds: two FATs, a power-of-two cluster of at most
// 128 sectors, and the device's own sector size.
bool HasCommonLayout(std::span<const uint8_t> s, uint32_t deviceSectorSize)
{
    return s[kNumberOfFATsOffset] == 2 && IsPowerOfTwoClusterSize(s[kSectorsPerClusterOffset]) &&
           LoadLE16(&s[kBytesPerSectorOffset]) == deviceSectorSize;
}

bool IsFAT16BootSector(std::span<const uint8_t> s, uint32_t deviceSectorSize)
{
    if (strncasecmp(reinterpret_cast<const char*>(&s[kFAT16TypeTextOffset]), "FAT16   ", 8) != 0)
        return false;
    // Must come before the modulo below, because it ties bytesPerSector to the device's non-zero
    // sector size.
    if (!HasCommonLayout(s, deviceSectorSize)) return false;
    const uint32_t rootEntries = LoadLE16(&s[kRootEntriesOffset]);
    const uint32_t bytesPerSector = LoadLE16(&s[kBytesPerSectorOffset]);
    // The root directory must fill whole sectors: 512 entries take 16384 bytes, or 32 sectors of
    // 512, while 520 entries would end halfway through a sector and are refused.
    if (rootEntries < 224 || (rootEntries * kDirEntrySize) % bytesPerSector != 0) return false;
    return LoadLE16(&s[kSectorsPerFAT16Offset]) != 0 && HasSignature55AA(s);
}

bool IsFAT32BootSector(std::span<const uint8_t> s, uint32_t deviceSectorSize)
{
    if (strncasecmp(reinterpret_cast<const char*>(&s[kFAT32TypeTextOffset]), "FAT32   ", 8) != 0)
        return false;
    if (!HasCommonLayout(s, deviceSectorSize)) return false;
    return LoadLE32(&s[kSectorsPerFAT32Offset]) != 0 && HasSignature55AA(s);
}

}  // namespace

void CFATBootSector::Attach(std::span<const uint8_t> sector, uint32_t deviceSectorSize)
{
    m_sector = sector;
    m_deviceSectorSize = deviceSectorSize;
    // Reset first, so a view attached again does not keep the type of its previous sector when the
    // size check returns early.
    m_type = kFATBootNotFAT;
    // A zero sector size cannot match bytes-per-sector (which the check then
    // divides by), so it never classifies.
    if (sector.size() < kMinimumBootSectorSize || deviceSectorSize == 0) return;
    if (IsFAT16BootSector(sector, deviceSectorSize)) {
        m_type = kFATBootFAT16;
    } else if (IsFAT32BootSector(sector, deviceSectorSize)) {
        m_type = kFATBootFAT32;
    }
}

uint16_t CFATBootSector::GetBytesPerSector() const
{
    return IsFAT() ? LoadLE16(&m_sector[kBytesPerSectorOffset]) : 0;
}

uint8_t CFATBootSector::GetSectorsPerCluster() const
{
    return IsFAT() ? m_sector[kSectorsPerClusterOffset] : 0;
}

uint16_t CFATBootSector::GetReservedSectors() const
{
    return IsFAT() ? LoadLE16(&m_sector[kReservedSectorsOffset]) : 0;
}

uint8_t CFATBootSector::GetNumberOfFATs() const
{
    return IsFAT() ? m_sector[kNumberOfFATsOffset] : 0;
}

uint16_t CFATBootSector::GetRootEntries() const
{
    // Guarded by size instead of type, since this field is also read from unclassified sectors; an
    // empty view gives 0.
    if (m_sector.size() < kRootEntriesOffset + 2) return 0;
    return LoadLE16(&m_sector[kRootEntriesOffset]);
}

uint32_t CFATBootSector::GetSectorsPerFAT() const
{
    if (m_type == kFATBootFAT32) return LoadLE32(&m_sector[kSectorsPerFAT32Offset]);
    if (m_type == kFATBootFAT16) return LoadLE16(&m_sector[kSectorsPerFAT16Offset]);
    return 0;
}

uint32_t CFATBootSector::GetTotalSectors() const
{
    if (m_type == kFATBootFAT32) return LoadLE32(&m_sector[kTotalSectors32Offset]);
    if (m_type == kFATBootFAT16) {
        const uint16_t small = LoadLE16(&m_sector[kTotalSectors16Offset]);
        // A count above 65535 does not fit the 16-bit field, which is then 0 and leaves the count
        // to the 32-bit one.
        return small != 0 ? small : LoadLE32(&m_sector[kTotalSectors32Offset]);
    }
    return 0;
}

uint32_t CFATBootSector::GetRootCluster() const
{
    return m_type == kFATBootFAT32 ? LoadLE32(&m_sector[kRootClusterOffset]) : 0;
}

bool ComputeFATGeometry(const CFATBootSector& boot, uint64_t volumeStart, FATVolumeGeometry* out)
{
    if (!out || !boot.IsFAT()) return false;
    // Filled locally and copied out at the end, so a failure leaves the caller's structure
    // untouched.
    FATVolumeGeometry g;
    g.fileSystemType = boot.GetFileSystemType();
    g.sectorSize = boot.GetBytesPerSector();
    g.sectorsPerCluster = boot.GetSectorsPerCluster();
    g.volumeStartSector = volumeStart;
    g.sectorsPerFAT = boot.GetSectorsPerFAT();
    g.totalSectors = boot.GetTotalSectors();

    // Every operand below is at most 32 bits wide, so only the additions to the
    // 64-bit volume start can overflow.
    const uint64_t fatArea = uint64_t{g.sectorsPerFAT} * boot.GetNumberOfFATs();
    // For a FAT16 volume at sector 63 with 1 reserved sector, 250 sectors per FAT and 512 root
    // entries of 512-byte sectors, the FATs start at 64 and 314, the root directory at 564 and the
    // data at 596.
    if (!CheckedAdd<uint64_t>(volumeStart, boot.GetReservedSectors(), &g.firstFATSector)) return false;
    if (!CheckedAdd<uint64_t>(g.firstFATSector, g.sectorsPerFAT, &g.secondFATSector)) return false;
    uint64_t afterFATs = 0;
    if (!CheckedAdd<uint64_t>(g.firstFATSector, fatArea, &afterFATs)) return false;
    g.rootDirStartSector = afterFATs;
    if (g.fileSystemType == kFATBootFAT16) {
        // The check guaranteed root entries x 32 is a multiple of the sector size.
        g.rootDirSectors =
            static_cast<uint32_t>(uint64_t{boot.GetRootEntries()} * kDirEntrySize / g.sectorSize);
        if (!CheckedAdd<uint64_t>(afterFATs, g.rootDirSectors, &g.firstDataSector)) return false;
    } else {
        g.rootCluster = boot.GetRootCluster();
        g.firstDataSector = afterFATs;
    }

    // Sectors of the volume before its data area; what is left holds clusters.
    const uint64_t metadataSectors = g.firstDataSector - volumeStart;
    // Without this test the unsigned subtraction could wrap. A volume with no room for data keeps
    // clusterCount 0 and still succeeds. With 533 metadata sectors, 20533 in total and 4 per
    // cluster, 5000 clusters fit; a partial cluster at the end is dropped.
    if (g.totalSectors > metadataSectors) {
        const uint64_t clusters = (g.totalSectors - metadataSectors) / g.sectorsPerCluster;
        g.clusterCount = static_cast<uint32_t>(clusters);  // below 2^32 / 1: total is 32-bit
    }
    *out = g;
    return true;
}

bool FATClusterToSector(const FATVolumeGeometry& geometry, uint32_t cluster, uint64_t* sector)
{
    // Data clusters are numbered from 2, so a smaller number would wrap in the subtraction. With
    // data at sector 596 and 4 sectors per cluster, cluster 5 is at 608. The number is not
    // compared with clusterCount.
    if (!sector || cluster < 2) return false;
    const uint64_t offset = uint64_t{cluster - 2} * geometry.sectorsPerCluster;  // < 2^40
    return CheckedAdd<uint64_t>(geometry.firstDataSector, offset, sector);
}

bool HasBootSignature(std::span<const uint8_t> sector)
{
    return sector.size() >= kMinimumBootSectorSize && sector[0] != 0 && HasSignature55AA(sector);
}

ParseResult CheckFATVolume(std::span<const uint8_t> sector, uint64_t volumeStart, IStorageDevice* device)
{
    if (!device) return ParseResult::kError;
    const uint32_t sectorSize = device->GetSectorSize();
    CFATBootSector boot(sector, sectorSize);
    if (!boot.IsFAT()) return ParseResult::kNotThisStructure;
    const uint64_t fatArea = uint64_t{boot.GetSectorsPerFAT()} * boot.GetNumberOfFATs();
    // Two FATs larger than the whole volume rule it out before any device read.
    if (fatArea > boot.GetTotalSectors()) return ParseResult::kNotThisStructure;

    FATVolumeGeometry geometry;
    if (!ComputeFATGeometry(boot, volumeStart, &geometry)) return ParseResult::kNotThisStructure;
    // IsFAT has matched sectorSize to a 16-bit field, so this buffer is at most 65535 bytes.
    std::vector<uint8_t> buffer(sectorSize);
    bool readFailed = false;
    for (const uint64_t fatSector : {geometry.firstFATSector, geometry.secondFATSector}) {
        // ReadSectors takes a signed sector number, and a larger value would turn negative. Such a
        // FAT is skipped without counting as a failed read.
        if (fatSector > static_cast<uint64_t>(INT64_MAX)) continue;
        // A failed read leaves zeros, which never start a FAT; it is remembered, so an
        // unreadable FAT is not taken for a missing one.
        std::fill(buffer.begin(), buffer.end(), 0);
        if (!device->ReadSectors(buffer.data(), static_cast<int64_t>(fatSector), 1)) readFailed = true;
        // One copy is enough, so a damaged or unreadable first FAT does not reject a volume whose
        // second is recognized.
        if (DetectFATTableStart(buffer, nullptr)) return ParseResult::kValid;
    }
    return readFailed ? ParseResult::kError : ParseResult::kNotThisStructure;
}
