/*
 * Recognises a picture by its fixed 32-byte opening and finds its end by hopping from block header
 * to block header while sectors arrive. FeedSector keeps the offset of the next header between
 * calls, so sectors have to come in ascending order from startSector; it returns 2 to ask for more
 * and 1 to stop. A stop through Finish sets the name and size, a stop without it sets neither, and
 * EndTracking points the file at the owned FilePSPAnalyser.
 */
#include "raw/raster/PSPAnalyser.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "base/ByteOrder.h"
#include "raw/TrackerWindow.h"
#include "raw/raster/FilePSPAnalyser.h"

namespace RawSpeed {

bool IsPspHeader(std::span<const uint8_t> sector)
{
    // The literal spells out 31 bytes; its terminating NUL is the 32nd that memcmp reads.
    static const char kHead[] = "Paint Shop Pro Image File\n\x1A\0\0\0\0";
    return sector.size() >= 32 && std::memcmp(sector.data(), kHead, 32) == 0;
}

class PSPAnalyser::PSPRawFileInfo final : public CRawFileInfo {
public:
    explicit PSPRawFileInfo(PSPAnalyser* owner) : m_owner(owner) {}

    bool IsIncremental() override { return true; }
    void EndTracking(std::span<const uint8_t>, int64_t) override { analyser = m_owner->GetOlderAnalyser(); }
    int FeedSector(std::span<const uint8_t> sector, int64_t sectorNumber, RawScanContext* context) override;

private:
    int Finish(int64_t sectorNumber);

    PSPAnalyser* m_owner;
    int64_t m_nextBlock = 36;
    int64_t m_limit = kTrackLimit;
};

int PSPAnalyser::PSPRawFileInfo::Finish(int64_t sectorNumber)
{
    char stem[64];
    std::snprintf(stem, sizeof stem, "%" PRId64 "-%" PRId64 ".", startSector, sectorNumber);
    SetName(stem);
    size = m_nextBlock;
    return 1;
}

int PSPAnalyser::PSPRawFileInfo::FeedSector(std::span<const uint8_t> sector, int64_t sectorNumber,
                                            RawScanContext* context)
{
    const auto sectorSize = static_cast<int64_t>(sector.size());
    if (sectorSize < 64 || sectorNumber < startSector) return 2;
    const int64_t offset = (sectorNumber - startSector) * sectorSize;
    if (offset > m_limit) return Finish(sectorNumber);
    while (m_nextBlock > offset && m_nextBlock <= offset + sectorSize + 10) {
        // Block header: "~BK" 00, a 16-bit block id and the 32-bit length of what follows.
        const uint8_t* block = TrackerBytesAt(sector, context, offset, m_nextBlock, 10);
        if (!block) return 1;  // gives up: the walk sizes it
        if (LoadLE32(block) != 0x4B427E) return Finish(sectorNumber);
        // The stored length leaves out the 10 header bytes, so a block at 36 with length 100 puts
        // the next one at 146. Adding them also moves past a zero-length block, which keeps the
        // loop finite.
        m_nextBlock += int64_t{LoadLE32(block + 6)} + 10;
    }
    return 2;
}

PSPAnalyser::PSPAnalyser() : IRawFileAnalyser(kTypeId), m_older(std::make_unique<FilePSPAnalyser>()) {}

PSPAnalyser::~PSPAnalyser() = default;

int PSPAnalyser::MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info)
{
    if (!IsPspHeader(sector)) return 0;
    if (info) info->typeId = kTypeId;
    return 1;
}

CRawFileInfo* PSPAnalyser::CreateRawFileInfo()
{
    return new PSPRawFileInfo(this);
}

}  // namespace RawSpeed
