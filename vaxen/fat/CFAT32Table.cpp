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

uint32_t CFAT32Table::GetEntry(uint32_t cluster) const
{
    if (!IsLoaded() || cluster >= GetEntryCount()) return 0;
    // The top four bits of a FAT32 entry are reserved and not part of the value.
    return LoadLE32(&Bytes()[static_cast<size_t>(cluster) * 4]) & 0x0FFFFFFF;
}

bool CFAT32Table::IsValid() const
{
    if (!IsLoaded() || GetEntryCount() < 2) return false;
    const uint32_t e0 = LoadLE32(&Bytes()[0]);
    const uint32_t e1 = LoadLE32(&Bytes()[4]);
    if ((e0 & 0x0FFFFFF0) != 0x0FFFFFF0 || (e1 & 0x07FFFFF8) != 0x07FFFFF8) return false;
    const uint32_t count = GetEntryCount();
    for (uint32_t i = 2; i < count; ++i) {
        const uint32_t v = GetEntry(i);
        if ((v >= count && v < kFATBadCluster) || v == 1 || v == i) return false;
    }
    return CheckChains(0x0FFFFFF6);
}
