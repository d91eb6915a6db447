/*
 * Sizes an InDesign document by hopping from object to object behind its pages as the sectors
 * arrive. The first sector gives the start of the objects, and each object header gives the
 * distance to the next. The position is kept between calls, so sectors that lie wholly inside an
 * object pass without work. No device walk follows, so a tracker that gives up leaves the file
 * without an analyser.
 */
#include "raw/design/InddAnalyser.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "base/ByteOrder.h"
#include "raw/TrackerWindow.h"

namespace RawSpeed {

namespace {

const uint8_t kHeader[24] = {0x06, 0x06, 0xED, 0xF5, 0xD8, 0x1D, 0x46, 0xE5, 0xBD, 0x31, 0xEF, 0xE7,
                             0xFE, 0x74, 0xB7, 0x1D, 'D',  'O',  'C',  'U',  'M',  'E',  'N',  'T'};
const uint8_t kObject[16] = {0xDE, 0x39, 0x39, 0x79, 0x51, 0x88, 0x4B, 0x6C,
                             0x8E, 0x63, 0xEE, 0xF8, 0xAE, 0xE0, 0xDD, 0x38};

}  // namespace

class InddAnalyser::InddRawFileInfo final : public CRawFileInfo {
public:
    bool IsIncremental() override { return true; }
    void EndTracking(std::span<const uint8_t>, int64_t) override { analyser = nullptr; }
    int FeedSector(std::span<const uint8_t> sector, int64_t sectorNumber, RawScanContext* context) override
    {
        const auto sectorSize = static_cast<int64_t>(sector.size());
        if (sectorSize < 512 || sectorNumber < startSector) return 2;
        const int64_t offset = (sectorNumber - startSector) * sectorSize;
        if (offset > m_limit) return 1;
        if (m_firstSector) {
            m_firstSector = false;
            // The count at 280 is in 4096-byte pages: 3 puts the first object at 12288.
            if (std::memcmp(sector.data(), kHeader, sizeof kHeader) == 0)
                m_position = 4096 * int64_t{LoadLE32(&sector[280])};
        }
        // A position on the sector's far edge belongs to this sector, not the next. One sector may
        // hold several objects, and each step is at least 64 bytes, so the loop ends.
        while (!m_endFound && m_position > offset && m_position <= offset + sectorSize) {
            const uint8_t* object = TrackerBytesAt(sector, context, offset, m_position, 28);
            if (!object) return 1;  // gives up: no walk follows
            if (std::memcmp(object, kObject, sizeof kObject) != 0) {
                m_endFound = true;
                break;
            }
            // The stored length leaves out 64 bytes of each object: a length of 100 at 12288 leads
            // to 12452.
            m_position += int64_t{LoadLE32(object + 24)} + 64;
        }
        if (!m_endFound) return 2;
        char stem[64];
        std::snprintf(stem, sizeof stem, "%" PRId64 "-%" PRId64 "_", startSector, sectorNumber);
        SetName(stem);
        // Goes to the page boundary strictly past the position: 10000 gives 12288, and so does
        // 8192.
        size = m_position / 4096 * 4096 + 4096;
        return 1;
    }

private:
    int64_t m_position = 20;
    int64_t m_limit = kTrackLimit;
    bool m_endFound = false;
    bool m_firstSector = true;
};

int InddAnalyser::MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info)
{
    if (sector.size() < 512 || std::memcmp(sector.data(), kHeader, sizeof kHeader) != 0) return 0;
    if (info) info->typeId = kTypeId;
    return 1;
}

CRawFileInfo* InddAnalyser::CreateRawFileInfo()
{
    return new InddRawFileInfo();
}

}  // namespace RawSpeed
