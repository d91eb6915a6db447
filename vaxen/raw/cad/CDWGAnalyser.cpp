/*
 * Recognises DWG drawings by their version string and works out the file size from whichever
 * header layout that version uses. The first sector fixes the version class, and FeedSector then
 * follows one of three paths, returning 2 while header bytes are still to come. Finish and Fail
 * both return 1; what tells them apart is the size, which Fail sets to 0.
 */
#include "raw/cad/CDWGAnalyser.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "base/ByteOrder.h"
#include "raw/TrackerWindow.h"
#include "raw/cad/DwgR2007Header.h"

namespace BruteForce {

namespace {

// Groups the versions by header layout. AC1009 passes MatchHeader but gets 0 here, so its tracker
// ends in Fail.
uint32_t VersionClass(const uint8_t* head)
{
    for (const char* v : {"AC1015", "AC1014", "AC1013", "AC1012"})
        if (std::memcmp(head, v, 6) == 0) return 1;
    for (const char* v : {"AC1018", "AC1024", "AC1027"})
        if (std::memcmp(head, v, 6) == 0) return 2;
    if (std::memcmp(head, "AC1021", 6) == 0) return 3;
    return 0;
}

}  // namespace

int CDWGAnalyser::MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info)
{
    if (sector.size() < 6) return 0;
    bool known = false;
    for (const char* v :
         {"AC1027", "AC1024", "AC1021", "AC1018", "AC1015", "AC1014", "AC1013", "AC1012", "AC1009"})
        known |= std::memcmp(sector.data(), v, 6) == 0;
    if (!known) return 0;
    if (info) info->typeId = kTypeId;
    return 1;
}

CRawFileInfo* CDWGAnalyser::CreateRawFileInfo()
{
    return new CDWGRawInfo();
}

int CDWGRawInfo::Finish(int64_t sectorNumber)
{
    // A locator table without records also ends up here, with size still 0, and is rejected.
    if (size <= 0 || size > CDWGAnalyser::kSizeLimit) return Fail();
    char stem[64];
    std::snprintf(stem, sizeof stem, "%" PRId64 "-%" PRId64 "_", startSector, sectorNumber);
    SetName(stem);
    return 1;
}

int CDWGRawInfo::FeedSector(std::span<const uint8_t> sector, int64_t sectorNumber, RawScanContext* context)
{
    const auto sectorSize = static_cast<int64_t>(sector.size());
    // With at least 256 bytes, the first sector holds both the record count at 21 and the whole
    // masked header, which ends at 236.
    if (sectorSize < 256 || sectorNumber < startSector) return 2;
    const int64_t offset = (sectorNumber - startSector) * sectorSize;
    if (offset == 0) m_versionClass = VersionClass(sector.data());
    if (m_versionClass == 1) {
        // Section locators: a count at 21, then 9-byte records (number, offset, size).
        if (!m_countRead) {
            m_recordCount = static_cast<int32_t>(LoadLE32(&sector[21]));
            m_countRead = true;
            m_position = 25;
        }
        // A negative count is treated as none. Six records would occupy offsets 25 to 79; a table
        // that runs on is continued from m_position when the next sector comes.
        while (m_record < static_cast<uint32_t>(std::max(m_recordCount, 0)) &&
               m_position <= offset + sectorSize) {
            const uint8_t* record = TrackerBytesAt(sector, context, offset, m_position, 9);
            if (!record) return Fail();
            // Records must be numbered 0, 1, 2 and so on, which exposes data that is no locator
            // table.
            if (record[0] != m_record) return Fail();
            const int64_t end = static_cast<uint32_t>(LoadLE32(record + 1) + LoadLE32(record + 5));
            // Sections may be listed in any order, so the furthest end counts: ends of 900, 5000
            // and 3200 give 5000.
            size = std::max<int64_t>(size, end);
            ++m_record;
            m_position += 9;
        }
        if (m_record < static_cast<uint32_t>(std::max(m_recordCount, 0))) return 2;
        return Finish(sectorNumber);
    }
    if (m_versionClass == 2) {
        if (128 + 108 > offset + sectorSize) return 2;
        const uint8_t* masked = TrackerBytesAt(sector, context, offset, 128, 108);
        if (!masked) return Fail();
        // The R2004 header mask: bits 16 to 23 of a linear congruential sequence from 1.
        uint8_t h[108];
        uint32_t v = 1;
        for (size_t i = 0; i < sizeof h; ++i) {
            // The state moves on before each byte is used: the first value is 2745024, whose bits
            // 16 to 23 give the mask byte 0x29.
            v = v * 214013 + 2531011;
            h[i] = masked[i] ^ static_cast<uint8_t>(v >> 16);
        }
        // These fields must hold fixed values once unmasked, which confirms the layout before the
        // size is believed; 0x6C equals the header's own 108 bytes.
        if (h[11] || h[12] || h[13] || h[14] || LoadLE32(h + 16) != 0x6C || LoadLE32(h + 20) != 4 ||
            LoadLE32(h + 68) != 0x20 || LoadLE32(h + 72) != 0x80 || LoadLE32(h + 76) != 0x40)
            return Fail();
        const uint64_t second = LoadLE64(h + 52);
        // Tested while unsigned, so the cast and the added 108 cannot overflow. Finish then
        // applies the limit to the full sum.
        if (second > static_cast<uint64_t>(CDWGAnalyser::kSizeLimit)) return Fail();
        size = static_cast<int64_t>(second) + 108;
        return Finish(sectorNumber);
    }
    if (m_versionClass == 3) {
        // Collect the coded header as its sectors arrive; a part no longer readable ends it.
        constexpr uint32_t kWanted = sizeof m_coded;
        const int64_t sectorEnd = offset + sectorSize;
        // With 512-byte sectors the 984 bytes arrive as 384, 512 and 88.
        while (m_collected < kWanted && 128 + int64_t{m_collected} < sectorEnd) {
            const int64_t at = 128 + int64_t{m_collected};
            const auto n = static_cast<uint32_t>(std::min<int64_t>(kWanted - m_collected, sectorEnd - at));
            const uint8_t* bytes = TrackerBytesAt(sector, context, offset, at, n);
            if (!bytes) return Fail();
            std::memcpy(m_coded + m_collected, bytes, n);
            m_collected += n;
        }
        if (m_collected < kWanted) return 2;
        uint64_t fileSize = 0;
        // Parsing waits for the complete header, since it is decoded as a whole.
        if (DwgR2007Header::Parse(m_coded, &fileSize) != ParseResult::kValid ||
            fileSize > static_cast<uint64_t>(CDWGAnalyser::kSizeLimit))
            return Fail();
        size = static_cast<int64_t>(fileSize);
        return Finish(sectorNumber);
    }
    // The older versions (AC1009) are not sized.
    return Fail();
}

}  // namespace BruteForce
