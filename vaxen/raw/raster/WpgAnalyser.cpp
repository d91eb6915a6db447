/*
 * Accepts sectors that open with 77 70 67 00 and tracks such a file until a sector ends in at
 * least 16 zero bytes. The picture's own records are not parsed, so the zero fill reported by the
 * scan context is the sole evidence of the end.
 */
#include "raw/raster/WpgAnalyser.h"

#include <cinttypes>
#include <cstdio>

#include "raw/RawCarvingRoutines.h"
#include "raw/RawScanContext.h"

namespace RawSpeed {

class WpgAnalyser::WPGRawFileInfo final : public CRawFileInfo {
public:
    bool IsIncremental() override { return true; }
    void EndTracking(std::span<const uint8_t>, int64_t) override { analyser = nullptr; }
    int FeedSector(std::span<const uint8_t> sector, int64_t sectorNumber, RawScanContext* context) override
    {
        const auto sectorSize = static_cast<int64_t>(sector.size());
        if (sectorSize < 32 || sectorNumber < startSector) return 2;
        const int64_t offset = (sectorNumber - startSector) * sectorSize;
        // Gives up past 5 * 100000000 = 500000000 bytes, with no name or size set.
        if (offset > 5 * m_limit) return 1;
        if (!context || context->zeroTail < 16) return 2;
        char stem[64];
        std::snprintf(stem, sizeof stem, "%" PRId64 "-%" PRId64 ".", startSector, sectorNumber);
        SetName(stem);
        // With 512-byte sectors, a last non-zero byte at index 99 of the third sector gives 1024 +
        // 100 = 1124.
        size = offset + FindZeroTail(sector.data(), static_cast<int32_t>(sectorSize));
        return 1;
    }

private:
    int64_t m_limit = kTrackLimit;
};

int WpgAnalyser::MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info)
{
    if (sector.size() < 4 || sector[0] != 0x77 || sector[1] != 0x70 || sector[2] != 0x67 || sector[3] != 0)
        return 0;
    if (info) info->typeId = kTypeId;
    return 1;
}

CRawFileInfo* WpgAnalyser::CreateRawFileInfo()
{
    return new WPGRawFileInfo();
}

}  // namespace RawSpeed
