#include "raw/CZeroEndRawFileInfo.h"

#include <algorithm>

#include "raw/RawScanContext.h"

int CZeroEndRawFileInfo::FeedSector(std::span<const uint8_t> sector, int64_t /*sectorNumber*/,
                                    RawScanContext* context)
{
    const auto sectorSize = static_cast<int64_t>(sector.size());
    const uint32_t z = context ? context->zeroTail : 0;
    if (z == 0) {
        size += sectorSize;
        return 2;
    }
    if (z < 32) {
        size += sectorSize - z;
    } else if (sectorSize >= 32) {
        // Bisection over the units before the last 32 bytes for the start of the zero fill,
        // then back byte by byte to the last non-zero byte.
        const int64_t n = (sectorSize - 32) / m_unit;
        int64_t low = 0;
        int64_t high = n;
        auto unitIsZero = [&](int64_t index) {
            for (uint32_t b = 0; b < m_unit; ++b)
                if (sector[static_cast<size_t>(index * m_unit + b)]) return false;
            return true;
        };
        while (high - low > 1) {
            const int64_t mid = low + (high - low) / 2;
            if (unitIsZero(mid))
                high = mid;
            else
                low = mid;
        }
        int64_t pos = std::min<int64_t>((high + 1) * m_unit, sectorSize) - 1;
        while (pos >= 0 && sector[static_cast<size_t>(pos)] == 0) --pos;
        size += pos + 1;
    }
    if (static_cast<uint64_t>(size) > m_limit) {
        // Data ran on past the cap: where it ends was not seen.
        size = static_cast<int64_t>(m_limit);
        endGuessed = true;
    }
    return 1;
}
