/*
 * Follows a chain of tagged chunks through the sectors fed in and ends the file where the chain
 * breaks. Only the position of the next chunk and an end flag are kept between calls, so sectors
 * must arrive in ascending order.
 */
#include "raw/cameraraw/NGRRAnalyser.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "base/ByteOrder.h"
#include "raw/TrackerWindow.h"

namespace RawSpeed {

class NGRRAnalyser::NGRRRawFileInfo final : public CRawFileInfo {
public:
    bool IsIncremental() override { return true; }
    int FeedSector(std::span<const uint8_t> sector, int64_t sectorNumber, RawScanContext* context) override
    {
        const auto sectorSize = static_cast<int64_t>(sector.size());
        if (sectorSize < 32 || sectorNumber < startSector) return 2;
        const int64_t offset = (sectorNumber - startSector) * sectorSize;
        // Chunks are examined only while the block reaches at least two sectors past this one.
        if (context && context->blockEndSector - sectorNumber >= 2) {
            while (!m_endMarked && m_next > offset && m_next <= offset + sectorSize) {
                const uint8_t* chunk = TrackerBytesAt(sector, context, offset, m_next, 20);
                // Bytes that cannot be had end the chain just as a wrong tag does.
                if (!chunk || std::memcmp(chunk, "atad", 4) != 0) {
                    m_endMarked = true;
                    break;
                }
                // A chunk at 60 with length 1000 leads to 1084. Even a length of 0 moves on by 24,
                // so the loop always advances.
                m_next += int64_t{LoadLE32(chunk + 16)} + 24;
            }
        }
        int64_t end = 0;
        if (offset > m_limit)
            end = offset;
        else if (m_endMarked)
            end = m_next;
        else
            return 2;
        char stem[64];
        std::snprintf(stem, sizeof stem, "%" PRId64 "-%" PRId64 "_", startSector, sectorNumber);
        SetName(stem);
        size = end;
        return 1;
    }

private:
    int64_t m_limit = kTrackLimit;
    int64_t m_next = 60;
    bool m_endMarked = false;
};

int NGRRAnalyser::MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info)
{
    if (sector.size() < 4) return 0;
    // Folds ASCII capitals only, so the two letters match in either case.
    auto lower = [](uint8_t c) { return c >= 'A' && c <= 'Z' ? static_cast<uint8_t>(c + 32) : c; };
    if (sector[0] != '-' || lower(sector[1]) != 'i' || lower(sector[2]) != 'n' || sector[3] != '-') return 0;
    if (info) info->typeId = kTypeId;
    return 1;
}

CRawFileInfo* NGRRAnalyser::CreateRawFileInfo()
{
    return new NGRRRawFileInfo();
}

}  // namespace RawSpeed
