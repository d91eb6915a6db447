#pragma once
// A FAT32 allocation-table copy: 32-bit entries, of which the low 28 bits are the value (the top four are
// reserved). The copy is loaded only when its length L satisfies 256 / u <= L <= 128000 / u sectors (u =
// sector size / 512).

#include "fat/IRealFATTable.h"

class CFAT32Table : public IRealFATTable {
public:
    CFAT32Table(IStorageDevice* device, uint64_t firstSector, uint32_t lengthSectors);
    uint32_t GetEntry(uint32_t cluster) const override;
    bool IsValid() const override;
    bool IsSound() const override;
    // A copy longer than the limit is not held whole; CFAT32WindowedTable reads it instead.
    bool IsAboveLengthLimit() const;

protected:
    bool IsLengthAllowed(uint32_t lengthSectors) const override;
};
