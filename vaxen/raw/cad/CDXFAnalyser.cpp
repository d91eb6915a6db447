/*
 * Finds DXF text drawings by their opening SECTION group and follows them sector by sector to the
 * closing EOF group. The header check picks the candidate; the tracker then learns the line ending
 * from the first sector and adds up sector sizes until the end marker or the size cap is reached.
 */
#include "raw/cad/CDXFAnalyser.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "raw/RawCarvingRoutines.h"

namespace BruteForce {

namespace {

bool At(std::span<const uint8_t> bytes, size_t at, const char* text, size_t n)
{
    // The position is tested first so that the unsigned subtraction cannot wrap.
    return at <= bytes.size() && bytes.size() - at >= n && std::memcmp(bytes.data() + at, text, n) == 0;
}

}  // namespace

int CDXFAnalyser::MatchHeaderInBlock(std::span<const uint8_t> toBlockEnd, CRawFileInfo* info,
                                     uint32_t sectorSize, int64_t, int64_t, int64_t)
{
    static const char kCrLf[] = "  0\r\nSECTION\r\n  ";
    static const char kLf[] = "  0\nSECTION\n  ";
    bool match = At(toBlockEnd, 0, kCrLf, 16);
    if (!match && (At(toBlockEnd, 0, "999\n", 4) || At(toBlockEnd, 0, "999\r\n", 5))) {
        const size_t end = std::min<size_t>(sectorSize, toBlockEnd.size());
        // The group has to begin within the first sector, though its text may run on into the
        // block. A zero byte stops the search, as it cannot belong to the text.
        for (size_t i = 0; i < end && toBlockEnd[i] != 0 && !match; ++i)
            match = At(toBlockEnd, i, kLf, 14) || At(toBlockEnd, i, kCrLf, 16);
    }
    if (!match) return 0;
    if (info) info->typeId = kTypeId;
    return 1;
}

CRawFileInfo* CDXFAnalyser::CreateRawFileInfo()
{
    return new CDXFRawFileInfo();
}

int CDXFRawFileInfo::FeedSector(std::span<const uint8_t> sector, int64_t sectorNumber, RawScanContext*)
{
    const auto sectorSize = static_cast<int64_t>(sector.size());
    if (sectorSize < 32 || sectorNumber < startSector) return 2;
    if (m_markerLength == 0) {
        // The first line has three characters, "  0" or "999", so the byte at 3 is already the
        // line feed unless a carriage return comes first.
        const char* marker = sector[3] == '\n' ? "  0\nEOF\n" : "  0\r\nEOF\r\n";
        m_markerLength = static_cast<uint32_t>(std::strlen(marker));
        std::memcpy(m_marker, marker, m_markerLength);
    }
    const int32_t data = FindZeroTail(sector.data(), static_cast<int32_t>(sectorSize));
    const auto length = static_cast<int32_t>(m_markerLength);
    // Searches only the data before any zero fill. The result is the offset just past the marker:
    // an 8-byte marker at 192 gives 200, and after two full 512-byte sectors the size becomes
    // 1224.
    const uint64_t past =
        data >= length ? FindSignatureBackward(sector.data(), data, length, m_marker, length) : 0;
    if (past != 0) {
        size += static_cast<int64_t>(past);
        if (size > CDXFAnalyser::kSizeCap) size = CDXFAnalyser::kSizeCap;
        char stem[64];
        std::snprintf(stem, sizeof stem, "%" PRId64 "-%" PRId64 "_", startSector, sectorNumber);
        SetName(stem);
        return 1;
    }
    size += sectorSize;
    // With 512-byte sectors the cap is reached after 425984 of them.
    if (size >= CDXFAnalyser::kSizeCap) {
        // No end marker within the cap.
        size = CDXFAnalyser::kSizeCap;
        endGuessed = true;
        return 1;
    }
    return 2;
}

}  // namespace BruteForce
