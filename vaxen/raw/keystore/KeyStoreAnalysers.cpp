#include "raw/keystore/KeyStoreAnalysers.h"

#include <cinttypes>
#include <cstdio>

#include "raw/RawCarvingRoutines.h"
#include "raw/RawScanContext.h"

int ZeroTailEndRawFileInfo::FeedSector(std::span<const uint8_t> sector, int64_t sectorNumber,
                                       RawScanContext* context)
{
    if (!context || sectorNumber < startSector || sector.empty()) return 2;
    const uint64_t rel = static_cast<uint64_t>(sectorNumber - startSector) * sector.size();
    auto stem = [&]() {
        char text[64];
        std::snprintf(text, sizeof(text), "%" PRId64 "-%" PRId64 "_", startSector, sectorNumber);
        nameStem = text;
    };
    if (rel > m_limit) {
        stem();
        size = static_cast<int64_t>(rel);
        return 1;
    }
    if (context->zeroTail < 8 || rel < m_minimum + m_second) return 2;
    stem();
    size = static_cast<int64_t>(rel + FindZeroTail(sector.data(), static_cast<int32_t>(sector.size())));
    return 1;
}

namespace RawSpeed {

int JKSAnalyser::MatchHeader(std::span<const uint8_t> s, CRawFileInfo* info)
{
    if (s.size() < 4 || s[0] != 0xFE || s[1] != 0xED || s[2] != 0xFE || s[3] != 0xED) return 0;
    info->typeId = kTypeId;
    return 1;
}

int PSAFE3Analyser::MatchHeader(std::span<const uint8_t> s, CRawFileInfo* info)
{
    // A Password Safe 3 file begins with its tag. A tag three bytes into the sector would make
    // the carved file (whole sectors from this one) start with three foreign bytes, so only a
    // tag at the sector's start is taken.
    if (s.size() < 4) return 0;
    // "PWS3" in any case of its letters (as strncasecmp in the C locale): asked of every
    // sector, so byte by byte without a call.
    if ((s[0] | 0x20) != 'p' || (s[1] | 0x20) != 'w' || (s[2] | 0x20) != 's' || s[3] != '3') return 0;
    info->typeId = kTypeId;
    return 1;
}

}  // namespace RawSpeed
