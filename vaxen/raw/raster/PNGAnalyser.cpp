#include "raw/raster/PNGAnalyser.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "base/ByteOrder.h"
#include "raw/TrackerWindow.h"
#include "raw/raster/FilePNGAnalyser.h"

namespace RawSpeed {

class PNGAnalyser::PNGRawFileInfo final : public CRawFileInfo {
public:
    explicit PNGRawFileInfo(PNGAnalyser* owner) : m_owner(owner) {}

    bool IsIncremental() override { return true; }
    void EndTracking(std::span<const uint8_t>, int64_t) override { analyser = m_owner->GetOlderAnalyser(); }
    int FeedSector(std::span<const uint8_t> sector, int64_t sectorNumber, RawScanContext* context) override;

private:
    PNGAnalyser* m_owner;
    int64_t m_nextChunk = 20;  // file offset of the next chunk's length field
    int64_t m_limit = kTrackLimit;
    bool m_firstChunk = true;
};

int PNGAnalyser::PNGRawFileInfo::FeedSector(std::span<const uint8_t> sector, int64_t sectorNumber,
                                            RawScanContext* context)
{
    const auto sectorSize = static_cast<int64_t>(sector.size());
    if (sectorSize < 32 || sectorNumber < startSector) return 2;
    const int64_t offset = (sectorNumber - startSector) * sectorSize;
    if (offset > m_limit) return 1;  // gives up: the walk sizes it
    while (m_nextChunk > offset && m_nextChunk <= offset + sectorSize) {
        if (m_firstChunk) {
            // Only the header sector holds offset 20; the IHDR length stands at its byte 8.
            const uint8_t* ihdr = TrackerBytesAt(sector, context, offset, 8, 4);
            if (!ihdr) return 1;
            m_nextChunk += LoadBE32(ihdr);
            m_firstChunk = false;
            continue;
        }
        // A chunk header that runs past the sector comes from the following bytes of the block.
        const uint8_t* chunk = TrackerBytesAt(sector, context, offset, m_nextChunk, 8);
        if (!chunk) return 1;
        const int64_t length = LoadBE32(chunk);
        // Zeros or another file's bytes where a chunk must stand: the walk ends it.
        if (!FilePNGAnalyser::IsPngChunkType(chunk + 4)) return 1;
        if (std::memcmp(chunk + 4, "IEND", 4) == 0) {
            char stem[64];
            std::snprintf(stem, sizeof stem, "%" PRId64 "-%" PRId64 "_", startSector, sectorNumber);
            SetName(stem);
            size = m_nextChunk + length + 12;
            return 1;
        }
        m_nextChunk += length + 12;
    }
    return 2;
}

PNGAnalyser::PNGAnalyser() : IRawFileAnalyser(kTypeId), m_older(std::make_unique<FilePNGAnalyser>()) {}

PNGAnalyser::~PNGAnalyser() = default;

int PNGAnalyser::MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info)
{
    if (sector.size() < 8 || sector[4] != 0x0D || sector[5] != 0x0A || sector[6] != 0x1A || sector[7] != 0x0A)
        return 0;
    if (info) info->typeId = kTypeId;
    return 1;
}

CRawFileInfo* PNGAnalyser::CreateRawFileInfo()
{
    return new PNGRawFileInfo(this);
}

}  // namespace RawSpeed
