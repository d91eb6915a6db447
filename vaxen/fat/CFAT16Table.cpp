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

namespace {

// Entry c of a FAT16 copy widened to FAT32 values; for c >= 2 a value no chain may hold ends its
// chain, the rest of the table stays usable.
inline uint32_t DecodeFAT16Entry(const uint8_t* bytes, uint32_t count, uint32_t cluster)
{
    const uint32_t v = LoadLE16(bytes + static_cast<size_t>(cluster) * 2);
    if (v == 0xFFF7) return kFATBadCluster;
    if (v >= 0xFFF8) return kFATEndOfChain;
    if (cluster >= 2 && (v == 1 || v == cluster || v >= count)) return kFATBrokenEntry;
    return v;
}

}  // namespace

uint32_t CFAT16Table::GetEntry(uint32_t cluster) const
{
    if (!IsLoaded() || cluster >= GetEntryCount()) return 0;
    return DecodeFAT16Entry(Bytes().data(), GetEntryCount(), cluster);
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
        const uint8_t* bytes = Bytes().data();
        const uint32_t count = GetEntryCount();
        return CheckWhole(0xFFF6, [&](uint32_t c) { return DecodeFAT16Entry(bytes, count, c); });
    });
}
