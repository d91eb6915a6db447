/*
 * Recognises mail stores and databases by their first sector and works out how long they are. PST
 * and MNY get their size in MatchHeader, while DBX uses a recorded length or, for one signature,
 * the start of zero fill. Jet and ACE files are followed page by page: CMDBRawFileInfo does so on
 * the sectors fed to it, and its EndTracking leaves the candidate to FileMDBAnalyser, which reads
 * the pages from the device with a different test. FeedSector returns 2 to ask for more sectors
 * and 1 when it is done.
 */
#include "raw/maildb/MailDatabaseAnalysers.h"

#include <cstring>

#include "raw/CSectorWindowReader.h"
#include "raw/RawCarvingRoutines.h"
#include "raw/RawScanContext.h"
#include "raw/audio/AudioAnalysers.h"

namespace {

const uint8_t kDbxF7[16] = {0xF7, 0x89, 0x34, 0x2C, 0xF7, 0xF0, 0xEE, 0x6D,
                            0xAF, 0x22, 0x89, 0xD1, 0x00, 0xFF, 0xF0, 0xB0};

// Returns the type number that the callers store as typeId, or 0 for no match. Bytes 0 to 3 must
// be 00 01 00 00, and a zero must follow the 15 characters.
int JetKind(std::span<const uint8_t> s)
{
    if (s.size() < 20 || s[0] != 0 || s[1] != 1 || s[2] != 0 || s[3] != 0 || s[19] != 0) return 0;
    if (std::memcmp(s.data() + 4, "Standard Jet DB", 15) == 0) return 39;
    if (std::memcmp(s.data() + 4, "Standard ACE DB", 15) == 0) return 76;
    return 0;
}

}  // namespace

bool IsJetPageType(uint16_t value)
{
    return value >= 0x0101 && value <= 0x0109;
}

namespace RawSpeed {

int DbxAnalyser::MatchHeader(std::span<const uint8_t> s, CRawFileInfo* info)
{
    static const uint8_t kSignatures[][16] = {
        {0xCF, 0xAD, 0x12, 0xFE, 0xC5, 0xFD, 0x74, 0x6F, 0x66, 0xE3, 0xD1, 0x11, 0x9A, 0x4E, 0x00, 0xC0},
        {0xCF, 0xAD, 0x12, 0xFE, 0xC6, 0xFD, 0x74, 0x6F, 0x66, 0xE3, 0xD1, 0x11, 0x9A, 0x4E, 0x00, 0xC0},
        {0xCF, 0xAD, 0x12, 0xFE, 0xC7, 0xFD, 0x74, 0x6F, 0x66, 0xE3, 0xD1, 0x11, 0x9A, 0x4E, 0x00, 0xC0},
        {0xCF, 0xAD, 0x12, 0xFE, 0x30, 0x9D, 0xFE, 0x26, 0x8F, 0x1A, 0xD2, 0x11, 0xAA, 0xBF, 0x00, 0x60},
    };
    // The tracker reads a length at bytes 124 to 127, so a shorter sector is no use.
    if (s.size() < 128) return 0;
    bool match = std::memcmp(s.data(), kDbxF7, 16) == 0 || std::memcmp(s.data(), "JMF6\0\0\1\0", 8) == 0;
    for (const auto& sig : kSignatures) match = match || std::memcmp(s.data(), sig, 16) == 0;
    if (!match) return 0;
    if (info) info->typeId = kRawTypeDBX;
    return 1;
}

CRawFileInfo* DbxAnalyser::CreateRawFileInfo()
{
    return new DBXRawFileInfo();
}

// Most signatures are settled on the first sector by the recorded length. The F7 signature is
// followed until a sector has a zero tail, which marks the end.
int DbxAnalyser::DBXRawFileInfo::FeedSector(std::span<const uint8_t> sector, int64_t sectorNumber,
                                            RawScanContext* context)
{
    const int64_t base = (sectorNumber - startSector) * static_cast<int64_t>(sector.size());
    if (base > m_limit) return 1;
    if (m_first) {
        m_first = 0;
        m_signatureF7 = sector.size() >= 16 && std::memcmp(sector.data(), kDbxF7, 16) == 0;
    }
    if (m_signatureF7) {
        if (!context || context->zeroTail < 9) return 2;
        size = base + FindZeroTail(sector.data(), static_cast<int32_t>(sector.size()));
        SetSectorRangeName(this, sectorNumber, ".");
        return 1;
    }
    if (sector.size() < 128) return 1;
    const int64_t recorded = RawReadU32(sector.data() + 124, true);
    size = recorded < m_limit ? recorded : m_limit;
    // A length above the limit is cut to it, so the end is marked as a guess.
    endGuessed = recorded > m_limit;
    return 1;
}

}  // namespace RawSpeed

int FileMDBAnalyser::MatchHeader(std::span<const uint8_t> s, CRawFileInfo* info)
{
    const int kind = JetKind(s);
    if (!kind) return 0;
    if (info) info->typeId = static_cast<uint32_t>(kind);
    return 1;
}

// Starts at the second page, since the first is the header, and stops at the first page that fails
// the test. If the pages at 4096 and 8192 pass and the one at 12288 starts with zero, the size is
// 12288.
bool FileMDBAnalyser::FindFileEnd(CRawFileInfo* info, IStorageDevice* device)
{
    if (!info || !device) return false;
    CSectorWindowReader reader;
    reader.Open(device, static_cast<uint64_t>(info->startSector));
    int64_t offset = 4096;
    for (;; offset += 4096) {
        if (offset >= 0x63FF000) {
            // Pages go on past the walk's cap: the file's end was not seen.
            offset = 0x6400000;
            info->endGuessed = true;
            break;
        }
        uint8_t page[2];
        if (!reader.Copy(static_cast<uint64_t>(offset), page, 2) || page[0] == 0 ||
            RawReadU16(page, true) > 0x0901)
            break;
    }
    info->size = ClampToDevice(offset, device, info->startSector);
    return true;
}

namespace RawSpeed {

CMDBAnalyser::CMDBAnalyser() : IRawFileAnalyser(kRawTypeMDB), m_older(std::make_unique<FileMDBAnalyser>()) {}
CMDBAnalyser::~CMDBAnalyser() = default;

int CMDBAnalyser::MatchHeader(std::span<const uint8_t> s, CRawFileInfo* info)
{
    const int kind = JetKind(s);
    if (!kind) return 0;
    if (info) info->typeId = static_cast<uint32_t>(kind);
    return 1;
}

CRawFileInfo* CMDBAnalyser::CreateRawFileInfo()
{
    return new CMDBRawFileInfo();
}

// Passes the candidate to the older analyser, which CMDBAnalyser owns and which therefore must not
// outlive it in use.
void CMDBAnalyser::CMDBRawFileInfo::EndTracking(std::span<const uint8_t>, int64_t)
{
    auto* owner = dynamic_cast<CMDBAnalyser*>(analyser);
    analyser = owner ? static_cast<IRawFileAnalyser*>(owner->GetOlderAnalyser()) : nullptr;
}

// Judges a page by the type in its first two bytes. Known types carry on, and an unknown type or
// 36 empty pages in a row end the file.
int CMDBAnalyser::CMDBRawFileInfo::FeedSector(std::span<const uint8_t> sector, int64_t sectorNumber,
                                              RawScanContext* context)
{
    const int64_t base = (sectorNumber - startSector) * static_cast<int64_t>(sector.size());
    // Only a sector that starts a page holds a type; the header page and the sectors inside a page
    // are passed over.
    if (base < work0 || base % m_pageSize != 0) return 2;
    if (base > m_limit) {
        SetSectorRangeName(this, sectorNumber);
        size = base;
        endGuessed = true;
        return 1;
    }
    if (!m_strict) {
        if (!context || context->zeroTail < 9) return 2;
        SetSectorRangeName(this, sectorNumber);
        size = base;
        return 1;
    }
    const uint16_t type = sector.size() >= 2 ? RawReadU16(sector.data(), true) : 0;
    bool known = false;
    if (type == 0) {
        ++m_emptyRun;
    } else if (IsJetPageType(type)) {
        m_emptyRun = 0;
        known = true;
    } else if (base / m_pageSize == 1) {
        // An unknown type already on the second page turns type checks off for this file, which
        // then ends at a page start whose sector has a zero tail.
        m_strict = 0;
        return 2;
    } else {
        m_unknown = 1;
    }
    if (!m_unknown && (known || m_emptyRun < 36)) return 2;
    SetSectorRangeName(this, sectorNumber);
    // A run of 36 empty pages is left out whole: if it covers pages 100 to 135, base is 135 * 4096
    // and the size is 100 * 4096.
    size = m_emptyRun ? base - int64_t{m_emptyRun - 1} * m_pageSize : base;
    return 1;
}

}  // namespace RawSpeed

int FileMNYAnalyser::MatchHeader(std::span<const uint8_t> s, CRawFileInfo* info)
{
    if (s.size() < 19 || std::memcmp(s.data() + 4, "MSISAM Database", 15) != 0) return 0;
    if (info) {
        // The header states no length: a guess the carver cuts where the data stops.
        info->typeId = kRawTypeMNY;
        info->size = 0x100000;
        info->endGuessed = true;
    }
    return 1;
}

// Does not test the signature itself but relies on the registry key, so it must not be offered
// other sectors. Byte 10 selects a 32-bit size at 168 or a 64-bit size at 184, whose last byte is
// 191.
int FilePSTAnalyser::MatchHeader(std::span<const uint8_t> s, CRawFileInfo* info)
{
    if (s.size() < 192) return 0;
    int64_t recorded = 0x100000;
    if (s[10] == 14) {
        recorded = RawReadU32(s.data() + 168, true);
    } else if (s[10] == 23) {
        // The whole 64-bit size: Unicode stores pass 4 GiB (the searcher cuts it at the device).
        const uint64_t wide =
            uint64_t{RawReadU32(s.data() + 184, true)} | (uint64_t{RawReadU32(s.data() + 188, true)} << 32);
        // A value above INT64_MAX would turn negative in the signed size, so it becomes 0.
        recorded = wide > static_cast<uint64_t>(INT64_MAX) ? 0 : static_cast<int64_t>(wide);
    }
    if (info) {
        info->typeId = kRawTypePST;
        info->size = recorded;
        // A store of neither known version states no size here: 1 MiB is a guess.
        info->endGuessed = s[10] != 14 && s[10] != 23;
    }
    return 1;
}
