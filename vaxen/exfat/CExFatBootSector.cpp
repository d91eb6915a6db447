/*
 * Recognises an exFAT boot sector and decides which of a volume's two boot regions to use.
 * ParseExFatBootSector tests the fields of one sector, while the checksum functions sum the first
 * eleven sectors of a region and compare the result with the twelfth. ReadExFatBootRegion joins
 * the two: it reads both regions, prefers one whose checksum holds and falls back to a sector that
 * merely parses. No state is kept between calls, so a caller that sums a region itself must start
 * at 0 and pass the sectors in order, because the sum depends on it.
 */
#include "exfat/CExFatBootSector.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "devices/IStorageDevice.h"

namespace {

constexpr size_t kOffsetName = 3;
constexpr size_t kOffsetZeroAreaStart = 11;
constexpr size_t kOffsetZeroAreaEnd = 64;
constexpr size_t kOffsetVolumeLength = 72;
constexpr size_t kOffsetFatOffset = 80;
constexpr size_t kOffsetFatLength = 84;
constexpr size_t kOffsetHeapOffset = 88;
constexpr size_t kOffsetClusterCount = 92;
constexpr size_t kOffsetRootCluster = 96;
constexpr size_t kOffsetVolumeFlags = 106;
constexpr size_t kOffsetPercentInUse = 112;
constexpr size_t kOffsetSectorShift = 108;
constexpr size_t kOffsetClusterShift = 109;
constexpr size_t kOffsetFatCount = 110;
constexpr size_t kOffsetSignature = 510;
constexpr uint16_t kBootSignature = 0xAA55;
constexpr uint32_t kMaxClusterShiftSum = 25;  // clusters of at most 32 MiB

}  // namespace

ParseResult ParseExFatBootSector(std::span<const uint8_t> sector, uint32_t deviceSectorSize,
                                 CExFatBootSector* out)
{
    // 512 bytes cover each field loaded below, up to the signature at 510 and 511, so the loads
    // need no further bounds checks.
    if (sector.size() < 512) return ParseResult::kError;
    const uint8_t* d = sector.data();
    if (LoadLE16(d + kOffsetSignature) != kBootSignature || std::memcmp(d + kOffsetName, "EXFAT   ", 8) != 0)
        return ParseResult::kNotThisStructure;
    // FAT and NTFS keep their BIOS parameter block in this range, so a non-zero byte here means
    // another file system.
    for (size_t i = kOffsetZeroAreaStart; i < kOffsetZeroAreaEnd; ++i)
        if (d[i] != 0) return ParseResult::kNotThisStructure;

    // The fields are gathered in a local, so a sector that fails a later rule leaves the caller's
    // struct untouched.
    CExFatBootSector b;
    b.volumeLength = LoadLE64(d + kOffsetVolumeLength);
    b.fatOffset = LoadLE32(d + kOffsetFatOffset);
    b.fatLength = LoadLE32(d + kOffsetFatLength);
    b.clusterHeapOffset = LoadLE32(d + kOffsetHeapOffset);
    b.clusterCount = LoadLE32(d + kOffsetClusterCount);
    b.rootCluster = LoadLE32(d + kOffsetRootCluster);
    b.volumeFlags = LoadLE16(d + kOffsetVolumeFlags);
    b.bytesPerSectorShift = d[kOffsetSectorShift];
    b.sectorsPerClusterShift = d[kOffsetClusterShift];
    b.numberOfFats = d[kOffsetFatCount];

    // This range test has to come before the shift on the next line, which would be undefined for
    // a damaged value of 32 or more.
    if (b.bytesPerSectorShift < 9 || b.bytesPerSectorShift > 12) return ParseResult::kNotThisStructure;
    if ((1u << b.bytesPerSectorShift) != deviceSectorSize) return ParseResult::kNotThisStructure;
    // The limit on the cluster shift depends on the sector size: 512-byte sectors (shift 9) allow
    // up to 16, 4096-byte sectors (shift 12) up to 13.
    if (uint32_t{b.bytesPerSectorShift} + b.sectorsPerClusterShift > kMaxClusterShiftSum)
        return ParseResult::kNotThisStructure;
    if (b.numberOfFats != 1 && b.numberOfFats != 2) return ParseResult::kNotThisStructure;
    if (b.fatLength == 0 || b.clusterHeapOffset == 0 || b.fatOffset == 0 || b.volumeLength == 0 ||
        b.clusterCount == 0 || b.rootCluster < 2)
        return ParseResult::kNotThisStructure;
    if (b.volumeLength < b.fatOffset || b.volumeLength < b.clusterHeapOffset)
        return ParseResult::kNotThisStructure;
    // Added in 64 bits, since a 32-bit sum of two damaged fields could wrap to a small number and
    // pass.
    if (uint64_t{b.fatOffset} + b.fatLength > b.clusterHeapOffset) return ParseResult::kNotThisStructure;
    // The shift sum is at most 25, so the product stays far below 2^64.
    const uint64_t heapEnd = (uint64_t{b.clusterCount - 1} << b.sectorsPerClusterShift) + b.clusterHeapOffset;
    // heapEnd is the first sector of the last cluster, as the count less one was shifted. With the
    // heap at 2048, 100 clusters and a shift of 3 it is 99 * 8 + 2048 = 2840.
    if (heapEnd > b.volumeLength) return ParseResult::kNotThisStructure;
    // A null out is allowed: IsExFatBootSector passes one to get the verdict alone.
    if (out) *out = b;
    return ParseResult::kValid;
}

uint64_t CExFatBootSector::TrustedVolumeLength(uint64_t sectorsFromStart) const
{
    // At most 2^32 clusters of at most 2^16 sectors each: no wrap.
    if (sectorsPerClusterShift >= 32) return volumeLength;
    const uint64_t heapEnd = uint64_t{clusterHeapOffset} + (uint64_t{clusterCount} << sectorsPerClusterShift);
    // A volume runs on past its heap by less than the space before the heap (alignment), and may run
    // past the device (an image cut short); a length beyond both is damaged.
    if (volumeLength <= heapEnd + clusterHeapOffset || volumeLength <= sectorsFromStart) return volumeLength;
    // With the heap at 2048, 1000 clusters and a shift of 3, heapEnd is 10048, and any length up
    // to 12096 was returned above as recorded. A field of all ones on a device with 20000 sectors
    // left ends here and becomes 20000.
    return std::max(heapEnd, sectorsFromStart);
}

bool IsExFatBootSector(std::span<const uint8_t> sector, uint32_t deviceSectorSize)
{
    return ParseExFatBootSector(sector, deviceSectorSize, nullptr) == ParseResult::kValid;
}

uint32_t ExFatBootChecksumAdd(uint32_t checksum, std::span<const uint8_t> sector, uint32_t index)
{
    for (size_t i = 0; i < sector.size(); ++i) {
        // The skipped bytes do not rotate the sum either; adding them as zeros would give a
        // different checksum.
        if (index == 0 &&
            (i == kOffsetVolumeFlags || i == kOffsetVolumeFlags + 1 || i == kOffsetPercentInUse))
            continue;
        // Rotates the sum right by one bit, then adds the byte modulo 2^32. From checksum 3 and
        // byte 5: the low bit moves to the top, 3 >> 1 is 1, and the result is 0x80000006.
        checksum = ((checksum & 1) ? 0x80000000u : 0u) + (checksum >> 1) + sector[i];
    }
    return checksum;
}

bool ExFatChecksumSectorHolds(std::span<const uint8_t> sector, uint32_t checksum)
{
    if (sector.size() < 4) return false;
    for (size_t i = 0; i + 4 <= sector.size(); i += 4)
        if (LoadLE32(sector.data() + i) != checksum) return false;
    return true;
}

bool ExFatBootRegionChecks(std::span<const uint8_t> region, uint32_t sectorSize)
{
    // The product is taken in 64 bits, and this test is what keeps each subspan below inside the
    // region. Bytes past the twelfth sector are ignored.
    if (sectorSize < 4 || region.size() < uint64_t{kExFatBootRegionSectors} * sectorSize) return false;
    uint32_t checksum = 0;
    // Runs over sectors 0 to 10; the twelfth is compared, not summed.
    for (uint32_t i = 0; i + 1 < kExFatBootRegionSectors; ++i)
        checksum = ExFatBootChecksumAdd(checksum, region.subspan(uint64_t{i} * sectorSize, sectorSize), i);
    return ExFatChecksumSectorHolds(
        region.subspan(uint64_t{kExFatBootRegionSectors - 1} * sectorSize, sectorSize), checksum);
}

ParseResult ReadExFatBootRegion(IStorageDevice* device, uint64_t startSector, ExFatBootRegionRead* out)
{
    if (!device || !out) return ParseResult::kError;
    const uint32_t sectorSize = device->GetSectorSize();
    // The margin of 24 covers both regions, so the start plus 12 and the sectors read from there
    // still fit a signed 64-bit number.
    if (sectorSize < 512 || sectorSize > 4096 || startSector > static_cast<uint64_t>(INT64_MAX) - 24)
        return ParseResult::kNotThisStructure;
    const uint64_t regionBytes = uint64_t{kExFatBootRegionSectors} * sectorSize;
    // Holds the main region and then the backup. The two spans below point into it, so it must not
    // be resized while they are in use.
    std::vector<uint8_t> bytes(2 * regionBytes, 0);
    const std::span<const uint8_t> main(bytes.data(), regionBytes);
    const std::span<const uint8_t> backup(bytes.data() + regionBytes, regionBytes);
    // A region that cannot be read whole does not check; its boot sector alone may still parse.
    const bool mainRead =
        device->ReadSectors(bytes.data(), static_cast<int64_t>(startSector), kExFatBootRegionSectors);
    if (!mainRead && !device->ReadSectors(bytes.data(), static_cast<int64_t>(startSector), 1))
        return ParseResult::kNotThisStructure;
    // For a volume at sector 2048 this reads sectors 2060 to 2071. A failure is no error here; it
    // only rules the backup out.
    const bool backupRead = device->ReadSectors(bytes.data() + regionBytes,
                                                static_cast<int64_t>(startSector + kExFatBackupBootSector),
                                                kExFatBootRegionSectors);
    CExFatBootSector mainBoot, backupBoot;
    const bool mainParses =
        ParseExFatBootSector(main.first(sectorSize), sectorSize, &mainBoot) == ParseResult::kValid;
    const bool backupParses = backupRead && ParseExFatBootSector(backup.first(sectorSize), sectorSize,
                                                                 &backupBoot) == ParseResult::kValid;
    *out = {};
    // mainRead is tested as well as mainParses, because after the one-sector retry the other
    // eleven sectors were not read as a whole and their sum would mean nothing.
    if (mainParses && mainRead && ExFatBootRegionChecks(main, sectorSize)) {
        out->boot = mainBoot;
        out->confirmed = true;
    } else if (backupParses && ExFatBootRegionChecks(backup, sectorSize)) {
        out->boot = backupBoot;
        out->confirmed = true;
        out->fromBackup = true;
    } else if (mainParses) {
        // Neither region checks: two copies that agree may share one damage, so nothing confirms it.
        out->boot = mainBoot;
    } else if (backupParses) {
        // Here the main sector does not parse and the backup's checksum fails, so confirmed keeps
        // the false it got from the reset above.
        out->boot = backupBoot;
        out->fromBackup = true;
    } else {
        return ParseResult::kNotThisStructure;
    }
    return ParseResult::kValid;
}
