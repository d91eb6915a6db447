#include "exfat/CExFatBootSector.h"

#include <algorithm>
#include <cstring>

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
    if (sector.size() < 512) return ParseResult::kError;
    const uint8_t* d = sector.data();
    if (LoadLE16(d + kOffsetSignature) != kBootSignature || std::memcmp(d + kOffsetName, "EXFAT   ", 8) != 0)
        return ParseResult::kNotThisStructure;
    for (size_t i = kOffsetZeroAreaStart; i < kOffsetZeroAreaEnd; ++i)
        if (d[i] != 0) return ParseResult::kNotThisStructure;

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

    if (b.bytesPerSectorShift < 9 || b.bytesPerSectorShift > 12) return ParseResult::kNotThisStructure;
    if ((1u << b.bytesPerSectorShift) != deviceSectorSize) return ParseResult::kNotThisStructure;
    if (uint32_t{b.bytesPerSectorShift} + b.sectorsPerClusterShift > kMaxClusterShiftSum)
        return ParseResult::kNotThisStructure;
    if (b.numberOfFats != 1 && b.numberOfFats != 2) return ParseResult::kNotThisStructure;
    if (b.fatLength == 0 || b.clusterHeapOffset == 0 || b.fatOffset == 0 || b.volumeLength == 0 ||
        b.clusterCount == 0 || b.rootCluster < 2)
        return ParseResult::kNotThisStructure;
    if (b.volumeLength < b.fatOffset || b.volumeLength < b.clusterHeapOffset)
        return ParseResult::kNotThisStructure;
    if (uint64_t{b.fatOffset} + b.fatLength > b.clusterHeapOffset) return ParseResult::kNotThisStructure;
    // The shift sum is at most 25, so the product stays far below 2^64.
    const uint64_t heapEnd = (uint64_t{b.clusterCount - 1} << b.sectorsPerClusterShift) + b.clusterHeapOffset;
    if (heapEnd > b.volumeLength) return ParseResult::kNotThisStructure;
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
    return std::max(heapEnd, sectorsFromStart);
}

bool IsExFatBootSector(std::span<const uint8_t> sector, uint32_t deviceSectorSize)
{
    return ParseExFatBootSector(sector, deviceSectorSize, nullptr) == ParseResult::kValid;
}
