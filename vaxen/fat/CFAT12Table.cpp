/*
 * Decodes packed 12-bit FAT entries from the bytes the base class holds, widening the bad-cluster
 * and end-of-chain marks to 32-bit values.
 */
#include "fat/CFAT12Table.h"

#include "base/ByteOrder.h"
#include "fat/IFATTable.h"

CFAT12Table::CFAT12Table(IStorageDevice* device, uint64_t firstSector, uint32_t lengthSectors)
    : IRealFATTable(device, firstSector, lengthSectors, 12)
{
}

bool CFAT12Table::IsLengthAllowed(uint32_t lengthSectors) const
{
    return lengthSectors >= 1 && lengthSectors <= 12;
}

uint32_t CFAT12Table::GetEntry(uint32_t cluster) const
{
    if (!IsLoaded()) return 0;
    const uint64_t offset = uint64_t{cluster} * 3 / 2;
    // Both bytes of the 16-bit word must lie in the table.
    if (offset + 1 >= Bytes().size()) return 0;
    const uint16_t word = LoadLE16(&Bytes()[offset]);
    // Cluster 3 starts at byte 4 (3 * 3 / 2), in the middle of a byte, so an odd entry takes the
    // upper 12 bits of the word and an even one the lower 12.
    const uint32_t v = (cluster & 1) ? (word >> 4) : (word & 0x0FFF);
    if (v == 0xFF7) return kFATBadCluster;
    if (v >= 0xFF8 && v <= 0xFFE) return kFATEndOfChain;
    if (v == 0xFFF) return 0xFFFFFFFF;
    return v;
}

bool CFAT12Table::IsValid() const
{
    if (!IsLoaded() || Bytes().size() < 3) return false;
    const uint32_t v = uint32_t{Bytes()[0]} | (uint32_t{Bytes()[1]} << 8) | (uint32_t{Bytes()[2]} << 16);
    return (v & 0xFFFFF0) == 0xFFFFF0;
}
