#pragma once
// A tracker whose file runs until a sector that ends in zero fill: the size counts
// the bytes fed so far and, in the last sector, the data before the zero fill.

#include "raw/CRawFileInfo.h"

class CZeroEndRawFileInfo : public CRawFileInfo {
public:
    CZeroEndRawFileInfo(uint64_t limit, uint32_t unit)
        : m_limit(limit), m_unit(unit == 0 || unit > 4 ? 1 : unit)
    {
    }

    bool IsIncremental() override { return true; }
    int FeedSector(std::span<const uint8_t> sector, int64_t sectorNumber, RawScanContext* context) override;

private:
    uint64_t m_limit;  // bytes
    uint32_t m_unit;   // step of the zero-fill search, 1 to 4 bytes
};
