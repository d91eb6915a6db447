#include "raw/raster/PSDAnalyser.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "base/ByteOrder.h"
#include "raw/RawCarvingRoutines.h"
#include "raw/TrackerWindow.h"
#include "raw/raster/FilePSDAnalyser.h"

namespace RawSpeed {

class PSDAnalyser::PSDRawFileInfo final : public CRawFileInfo {
public:
    explicit PSDRawFileInfo(PSDAnalyser* owner) : m_owner(owner) {}

    bool IsIncremental() override { return true; }
    void EndTracking(std::span<const uint8_t>, int64_t) override { analyser = m_owner->GetOlderAnalyser(); }
    int FeedSector(std::span<const uint8_t> sector, int64_t sectorNumber, RawScanContext* context) override;

private:
    PSDAnalyser* m_owner;
    int64_t m_nextField = 30;  // file offset of the next section length; at the end, of the image data
    int64_t m_limit = kTrackLimit;
    uint32_t m_resourcesLength = 0;
    uint32_t m_layerLength = 0;
    bool m_colourStep = true;
    bool m_layerStep = true;
    bool m_resourcesRead = false;
    bool m_compressionRead = false;
};

int PSDAnalyser::PSDRawFileInfo::FeedSector(std::span<const uint8_t> sector, int64_t sectorNumber,
                                            RawScanContext* context)
{
    const auto sectorSize = static_cast<int64_t>(sector.size());
    if (sectorSize < 32 || sectorNumber < startSector) return 2;
    const int64_t offset = (sectorNumber - startSector) * sectorSize;
    if (offset > 5 * m_limit) {
        size = 0;
        return 1;
    }
    // A length field that starts in this sector is read even when it runs into the next one
    // (from the block's following bytes): waiting for a sector that holds it whole would
    // never see a field at a sector's last bytes.
    while (m_layerStep && m_nextField > offset && m_nextField <= offset + sectorSize) {
        if (m_colourStep) {
            const uint8_t* colour = TrackerBytesAt(sector, context, offset, 26, 4);
            if (!colour) return 1;
            m_nextField += LoadBE32(colour);
            m_colourStep = false;
            continue;
        }
        const uint8_t* field = TrackerBytesAt(sector, context, offset, m_nextField, 4);
        if (!field) return 1;  // gives up: the walk sizes it
        if (!m_resourcesRead) {
            m_resourcesLength = LoadBE32(field);
            m_resourcesRead = true;
            m_nextField += int64_t{m_resourcesLength} + 4;
        } else {
            m_layerLength = LoadBE32(field);
            m_layerStep = false;
            m_nextField += int64_t{m_layerLength} + 6;
        }
    }
    if (m_layerStep) return 2;
    // Uncompressed pixels may hold zero runs that look like the end; their size follows from the
    // header, so the walk sizes such a file exactly instead.
    if (!m_compressionRead && m_nextField >= offset && m_nextField < offset + sectorSize) {
        const uint8_t* compression = TrackerBytesAt(sector, context, offset, m_nextField, 2);
        if (!compression) return 1;
        m_compressionRead = true;
        if (LoadBE16(compression) == 0) return 1;
    }
    const uint32_t zeroTail = context ? context->zeroTail : 0;
    if (offset > m_nextField && zeroTail >= 8) {
        char stem[64];
        std::snprintf(stem, sizeof stem, "%" PRId64 "-%" PRId64, startSector, sectorNumber);
        SetName(stem);
        size = offset + FindZeroTail(sector.data(), static_cast<int32_t>(sectorSize));
        return 1;
    }
    return 2;
}

PSDAnalyser::PSDAnalyser() : IRawFileAnalyser(kTypeId), m_older(std::make_unique<FilePSDAnalyser>()) {}

PSDAnalyser::~PSDAnalyser() = default;

int PSDAnalyser::MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info)
{
    static const uint8_t kHead[12] = {'8', 'B', 'P', 'S', 0, 1, 0, 0, 0, 0, 0, 0};
    if (sector.size() < 30 || std::memcmp(sector.data(), kHead, sizeof kHead) != 0) return 0;
    if (info) info->typeId = kTypeId;
    return 1;
}

CRawFileInfo* PSDAnalyser::CreateRawFileInfo()
{
    return new PSDRawFileInfo(this);
}

}  // namespace RawSpeed
