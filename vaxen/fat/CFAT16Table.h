#pragma once
// A FAT16 allocation-table copy: 16-bit entries; 0xFFF7 reads as 0x0FFFFFF7 (bad), 0xFFF8-0xFFFF as
// 0x0FFFFFF8 (end). The copy is loaded only when its length L satisfies 12 / u <= L <= 256 / u sectors (u =
// sector size / 512).

#include "fat/IRealFATTable.h"

class CFAT16Table : public IRealFATTable {
public:
    CFAT16Table(IStorageDevice* device, uint64_t firstSector, uint32_t lengthSectors);
    uint32_t GetEntry(uint32_t cluster) const override;
    bool IsValid() const override;
    bool IsSound() const override;

protected:
    bool IsLengthAllowed(uint32_t lengthSectors) const override;
};
