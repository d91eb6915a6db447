/*
 * Recognises a movie by the ftyp box at a sector start and picks its type from the brands.
 * MatchHeader checks the box, asks ClassifyBrand for a type and falls back to QuickTime for a
 * brand it does not know. CreateRawFileInfo supplies the tracker that follows the boxes, and a
 * tracker left without an end passes its candidate to the FileMP4Analyser kept in m_older.
 * ProveExtent works on a size that is already found.
 */
#include "raw/mov/MovAnalyzer.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "raw/RawCarvingRoutines.h"
#include "raw/mov/FileMP4Analyser.h"
#include "raw/mov/MovRawFileInfo.h"
#include "raw/mov/MovieSampleTables.h"

namespace BruteForce {

namespace {

bool EqualNoCase(const uint8_t* p, const char* text, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        uint8_t a = p[i], b = static_cast<uint8_t>(text[i]);
        if (a >= 'A' && a <= 'Z') a = static_cast<uint8_t>(a + 32);
        if (b >= 'A' && b <= 'Z') b = static_cast<uint8_t>(b + 32);
        if (a != b) return false;
    }
    return true;
}

// Screen recordings carry "free" right after their brands.
uint32_t FreeCheck(std::span<const uint8_t> s)
{
    // Byte 28 is the next box's type only when the ftyp box is 24 bytes long (24 + 4). The span
    // must hold 32 bytes, which ClassifyBrand checks.
    return EqualNoCase(s.data() + 28, "free", 4) ? MovAnalyzer::kTypeTrec : MovAnalyzer::kTypeMp4;
}

// Compatible brands start at byte 16, four bytes each: a box of 24 bytes gives n = 8. The first
// test that fits wins, so M4A goes before avc1 when both are listed.
uint32_t CompatibleBrands(std::span<const uint8_t> s, uint32_t base)
{
    const uint32_t boxSize = RawReadU32(s.data(), false);
    const uint32_t n = boxSize >= 16 ? ((boxSize - 16) & ~3u) : 0;
    char text[513] = {};
    const size_t copy = std::min<size_t>({n, 512, s.size() - 16});
    std::memcpy(text, s.data() + 16, copy);
    const std::string brands(text);
    if (brands.find("M4A") != std::string::npos) return MovAnalyzer::kTypeM4a;
    if (brands.find("M4V") != std::string::npos) return MovAnalyzer::kTypeM4v;
    if (brands.find("avc1") != std::string::npos) return FreeCheck(s);
    // With mp41 as the sole compatible brand (box size 20, n = 4) the file counts as M4A.
    if (brands.find("mp41") != std::string::npos) return n == 4 ? MovAnalyzer::kTypeM4a : FreeCheck(s);
    return base == MovAnalyzer::kTypeMov ? MovAnalyzer::kTypeMov : FreeCheck(s);
}

}  // namespace

// The order matters: "mp4" must be tried before "mp", which turns away the other brands with that
// prefix. A 0 is not yet a refusal, as MatchHeader goes on to its own list.
uint32_t ClassifyBrand(std::span<const uint8_t> s)
{
    if (s.size() < 32) return 0;
    const uint8_t* b = s.data() + 8;
    auto is = [b](const char* text) { return std::memcmp(b, text, std::strlen(text)) == 0; };
    if (is("qt ")) return MovAnalyzer::kTypeMov;
    if (is("isom") || is("iso2")) return CompatibleBrands(s, MovAnalyzer::kTypeMov);
    if (is("mp4")) return CompatibleBrands(s, MovAnalyzer::kTypeMp4);
    if (is("mp")) return 0;
    if (is("avc1") || is("mmp4") || is("msnv") || is("MSNV")) return FreeCheck(s);
    if (is("F4") && (b[2] == 'A' || b[2] == 'B' || b[2] == 'P' || b[2] == 'V')) return FreeCheck(s);
    if (is("NDA")) return FreeCheck(s);
    // strchr also finds the terminating zero, so a zero byte has to be ruled out separately.
    if ((is("NDX") || is("NDS")) && std::strchr("CHMPS", b[3]) && b[3]) return FreeCheck(s);
    if (is("M4A")) return MovAnalyzer::kTypeM4a;
    if (is("M4V")) return MovAnalyzer::kTypeM4v;
    if (is("KDDI")) return MovAnalyzer::kType3gp;
    if (is("3g") && b[2] && std::strchr("eps2", b[2])) return MovAnalyzer::kType3gp;
    return 0;
}

MovAnalyzer::MovAnalyzer() : MovAnalyzer(kTypeMov, kTypeMov) {}

MovAnalyzer::MovAnalyzer(uint32_t ownTypeId, uint32_t trackerType)
    : IRawFileAnalyser(ownTypeId), m_trackerType(trackerType), m_older(std::make_unique<FileMP4Analyser>())
{
}

// Defined here because the unique_ptr needs the complete FileMP4Analyser, which the header only
// declares.
MovAnalyzer::~MovAnalyzer() = default;

CRawFileInfo* MovAnalyzer::CreateRawFileInfo()
{
    return new MovRawFileInfo(m_trackerType);
}

void MovAnalyzer::ProveExtent(CRawFileInfo* info, IStorageDevice* device)
{
    ProveMovieExtent(info, device, &m_budget);
}

int MovAnalyzer::MatchHeader(std::span<const uint8_t> s, CRawFileInfo* info)
{
    if (s.size() < 32 || std::memcmp(s.data() + 4, "ftyp", 4) != 0) return 0;
    const uint32_t boxSize = RawReadU32(s.data(), false);
    // 83 bytes leave room for 16 compatible brands: 83 - 16 = 67, rounded down to 64.
    if (boxSize < 16 || boxSize > 83) return 0;
    if (const uint32_t type = ClassifyBrand(s)) {
        if (info) info->typeId = type;
        return 1;
    }
    // The well-known brands in another letter case are left to the MP4 and 3GP checks.
    for (const char* known :
         {"ftypisom", "ftyp3gp4", "ftyp3g2a", "ftypmmp4", "ftypM4A ", "ftypM4V ", "ftypmp41", "ftypmp42"}) {
        if (EqualNoCase(s.data() + 4, known, 8)) return 0;
    }
    if (info) info->typeId = kTypeMov;
    return 1;
}

// Letter case is ignored and "ftyp3gp" is a prefix, so 3gp4 and 3GP5 both match.
int C3GPAnalyser::MatchHeader(std::span<const uint8_t> s, CRawFileInfo* info)
{
    if (s.size() < 12 || std::memcmp(s.data() + 4, "ftyp", 4) != 0) return 0;
    for (const char* brand : {"ftyp3g2a", "ftyp3gp", "ftypmmp4"}) {
        if (EqualNoCase(s.data() + 4, brand, std::strlen(brand))) {
            if (info) {
                info->typeId = kType3gp;
                info->size = 0;
            }
            return 1;
        }
    }
    return 0;
}

}  // namespace BruteForce
