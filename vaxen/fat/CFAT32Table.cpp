#include "fat/CFAT32Table.h"

#include "base/ByteOrder.h"
#include "fat/IFATTable.h"

CFAT32Table::CFAT32Table(IStorageDevice* device, uint64_t firstSector, uint32_t lengthSectors)
    : IRealFATTable(device, firstSector, lengthSectors, 32)
{
}

bool CFAT32Table::IsLengthAllowed(uint32_t lengthSectors) const
{
    const uint32_t u = GetSectorSize() / 512;
    return u != 0 && lengthSectors >= 256 / u && lengthSectors <= 128000 / u;
}

bool CFAT32Table::IsAboveLengthLimit() const
{
    const uint32_t u = GetSectorSize() / 512;
    return u != 0 && GetLengthSectors() > 128000 / u;
}

namespace {

// Entry c (2 <= c < count) of a FAT32 copy: the low 28 bits (the top four are reserved and not
// part of the value); a value no chain may hold ends its chain, the rest of the table stays usable.
inline uint32_t DecodeFAT32Entry(const uint8_t* bytes, uint32_t count, uint32_t cluster)
{
    const uint32_t v = LoadLE32(bytes + static_cast<size_t>(cluster) * 4) & 0x0FFFFFFF;
    if (v == 1 || v == cluster || (v >= count && v < kFATBadCluster)) return kFATBrokenEntry;
    return v;
}

}  // namespace

uint32_t CFAT32Table::GetEntry(uint32_t cluster) const
{
    if (!IsLoaded() || cluster >= GetEntryCount()) return 0;
    if (cluster < 2) return LoadLE32(&Bytes()[static_cast<size_t>(cluster) * 4]) & 0x0FFFFFFF;
    return DecodeFAT32Entry(Bytes().data(), GetEntryCount(), cluster);
}

bool CFAT32Table::IsValid() const
{
    if (!IsLoaded() || GetEntryCount() < 2) return false;
    const uint32_t e0 = LoadLE32(&Bytes()[0]);
    const uint32_t e1 = LoadLE32(&Bytes()[4]);
    return (e0 & 0x0FFFFFF0) == 0x0FFFFFF0 && (e1 & 0x07FFFFF8) == 0x07FFFFF8;
}

bool CFAT32Table::IsSound() const
{
    return CachedSoundness([this] {
        const uint8_t* bytes = Bytes().data();
        const uint32_t count = GetEntryCount();
        return CheckWhole(0x0FFFFFF6, [&](uint32_t c) { return DecodeFAT32Entry(bytes, count, c); });
    });
}
