/*
 * Sizes an After Effects project while its sectors are fed in, in two stages. The first waits for
 * the sector where the length from the RIFX header falls and looks at the bytes just past the
 * chunk. If no XMP packet starts there, the file ends with the chunk; otherwise a latch is set and
 * this and later sectors are tested for a zero tail instead. There is no device walk behind the
 * tracker, so EndTracking clears the analyser.
 */
#include "raw/design/AEPAnalyser.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "base/ByteOrder.h"
#include "raw/RawCarvingRoutines.h"
#include "raw/TrackerWindow.h"

namespace RawSpeed {

class AEPAnalyser::AEPRawFileInfo final : public CRawFileInfo {
public:
    bool IsIncremental() override { return true; }
    void EndTracking(std::span<const uint8_t>, int64_t) override { analyser = nullptr; }
    int FeedSector(std::span<const uint8_t> sector, int64_t sectorNumber, RawScanContext* context) override
    {
        const auto sectorSize = static_cast<int64_t>(sector.size());
        if (sectorSize < 32 || sectorNumber < startSector) return 2;
        const int64_t offset = (sectorNumber - startSector) * sectorSize;
        if (m_firstSector) {
            m_firstSector = false;
            // A length above 0x7FFFFFFF turns negative here, never falls in a sector, and lets the
            // tracker run to its limit.
            m_position = static_cast<int32_t>(LoadBE32(&sector[4]));
        }
        if (offset > m_limit) return 1;
        if (!m_packet) {
            // The chunk's end must lie in this sector, with the next sector's bytes in the block.
            if (m_position <= offset || m_position > offset + sectorSize || !context ||
                context->blockEndSector - sectorNumber < 2)
                return 2;
            // The length leaves out the 8-byte chunk header: 1000 is met in the second 512-byte
            // sector, and the bytes compared start at 1008.
            const uint8_t* after = TrackerBytesAt(sector, context, offset, m_position + 8, 9);
            if (!after || std::memcmp(after, "<?xpacket", 9) != 0)
                return Finish(sectorNumber, m_position + 8);
            // Stays set, so later sectors skip the chunk test, whose position they have already
            // passed.
            m_packet = true;
        }
        if (!context || context->zeroTail < 9) return 2;
        return Finish(sectorNumber,
                      offset + FindZeroTail(sector.data(), static_cast<int32_t>(sectorSize)) + 8);
    }

private:
    int Finish(int64_t sectorNumber, int64_t end)
    {
        char stem[64];
        std::snprintf(stem, sizeof stem, "%" PRId64 "-%" PRId64 "_", startSector, sectorNumber);
        SetName(stem);
        size = end;
        return 1;
    }

    int64_t m_position = 0;
    int64_t m_limit = kTrackLimit;
    bool m_firstSector = true;
    bool m_packet = false;
};

int AEPAnalyser::MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info)
{
    if (sector.size() < 12 || std::memcmp(sector.data(), "RIFX", 4) != 0 ||
        std::memcmp(&sector[8], "Egg", 3) != 0)
        return 0;
    if (info) info->typeId = kTypeId;
    return 1;
}

CRawFileInfo* AEPAnalyser::CreateRawFileInfo()
{
    return new AEPRawFileInfo();
}

}  // namespace RawSpeed
