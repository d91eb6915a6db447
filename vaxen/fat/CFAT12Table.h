#pragma once
// A FAT12 allocation-table copy: 12-bit entries, two in three bytes; 0xFF8-0xFFE read as 0x0FFFFFF8, 0xFFF as
// 0xFFFFFFFF. The copy is loaded only when its length L satisfies 1 <= L <= 12 sectors.

#include "fat/IRealFATTable.h"

class CFAT12Table : public IRealFATTable {
public:
    CFAT12Table(IStorageDevice* device, uint64_t firstSector, uint32_t lengthSectors);
    uint32_t GetEntry(uint32_t cluster) const override;
    bool IsValid() const override;

protected:
    bool IsLengthAllowed(uint32_t lengthSectors) const override;
};
