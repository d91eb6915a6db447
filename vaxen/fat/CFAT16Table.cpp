#include "fat/CFAT16Table.h"

#include "base/ByteOrder.h"
#include "fat/IFATTable.h"

CFAT16Table::CFAT16Table(IStorageDevice* device, uint64_t firstSector, uint32_t lengthSectors)
    : IRealFATTable(device, firstSector, lengthSectors, 16)
{
}

bool CFAT16Table::IsLengthAllowed(uint32_t lengthSectors) const
{
    const uint32_t u = GetSectorSize() / 512;
    return u != 0 && lengthSectors >= 12 / u && lengthSectors <= 256 / u;
}

uint32_t CFAT16Table::GetEntry(uint32_t cluster) const
{
    if (!IsLoaded() || cluster >= GetEntryCount()) return 0;
    const uint32_t v = LoadLE16(&Bytes()[static_cast<size_t>(cluster) * 2]);
    if (v == 0xFFF7) return kFATBadCluster;
    if (v >= 0xFFF8) return kFATEndOfChain;
    // A value no chain may hold ends its chain; the rest of the table stays usable.
    if (cluster >= 2 && (v == 1 || v == cluster || v >= GetEntryCount())) return kFATBrokenEntry;
    return v;
}

bool CFAT16Table::IsValid() const
{
    if (!IsLoaded() || Bytes().size() < 4) return false;
    // The first two entries read as one 32-bit word must be a FAT16 start.
    const uint32_t w0 = LoadLE32(&Bytes()[0]);
    return (w0 & 0x7FFFFFF8) == 0x7FFFFFF8;
}

bool CFAT16Table::IsSound() const
{
    return CachedSoundness([this] {
        if (!IsLoaded()) return false;
        const uint32_t count = GetEntryCount();
        for (uint32_t i = 2; i < count; ++i) {
            if (GetEntry(i) == kFATBrokenEntry) return false;
        }
        return CheckChains(0xFFF6);
    });
}
