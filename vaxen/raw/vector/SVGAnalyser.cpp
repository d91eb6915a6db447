/*
 * Recognises XML-based text files and one binary form by their first sector, then finds the end
 * while sectors are fed in order. MatchHeader sets the type, and the record from CreateRawFileInfo
 * chooses its end rule by that type: a closing root tag, a length field, or balanced svg elements
 * with zero fill as the fallback. Element depth and the binary-form flag carry over from sector to
 * sector. When tracking stops early, EndTracking passes the record to the older device-walking
 * analyser.
 */
#include "raw/vector/SVGAnalyser.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "base/ByteOrder.h"
#include "raw/RawCarvingRoutines.h"
#include "raw/TrackerWindow.h"
#include "raw/vector/FileSVGAnalyser.h"

namespace Tolvik {

namespace {

// Case-sensitive, unlike StartsWithAnyCase.
bool Contains(std::span<const uint8_t> bytes, const char* text)
{
    const size_t n = std::strlen(text);
    if (bytes.size() < n) return false;
    return std::search(bytes.begin(), bytes.end(), text, text + n) != bytes.end();
}

}  // namespace

bool StartsWithAnyCase(std::span<const uint8_t> bytes, size_t at, const char* text)
{
    const size_t n = std::strlen(text);
    // Subtracting after the first test avoids a sum that could wrap. In a 64-byte sector, offset
    // 57 leaves 7 bytes, enough for "<gpx".
    if (at > bytes.size() || bytes.size() - at < n) return false;
    for (size_t i = 0; i < n; ++i) {
        uint8_t a = bytes[at + i];
        uint8_t b = static_cast<uint8_t>(text[i]);
        if (a >= 'A' && a <= 'Z') a = static_cast<uint8_t>(a + 32);
        if (b >= 'A' && b <= 'Z') b = static_cast<uint8_t>(b + 32);
        if (a != b) return false;
    }
    return true;
}

bool HoldsSvgOpening(std::span<const uint8_t> bytes)
{
    // Each form includes the byte after the name or bracket, so a longer element name such as
    // "<svgfoo" does not match.
    for (const char* form : {"<svg ", "<svg\n ", "<svg\r ", "<svg> ", "<svg>\n", "<svg>\r"})
        if (Contains(bytes, form)) return true;
    return false;
}

// Holds a plain pointer to the analyser that made it, so that analyser must outlive the record.
class SVGAnalyser::SVGRawFileInfo final : public CRawFileInfo {
public:
    explicit SVGRawFileInfo(SVGAnalyser* owner) : m_owner(owner) {}

    bool IsIncremental() override { return true; }
    void EndTracking(std::span<const uint8_t>, int64_t) override { analyser = m_owner->GetOlderAnalyser(); }
    int FeedSector(std::span<const uint8_t> sector, int64_t sectorNumber, RawScanContext* context) override;

private:
    // `end` counts from the file's first byte. The returned 1 reports a found end, where
    // FeedSector's 2 leaves the file open.
    int Finish(int64_t sectorNumber, int64_t end)
    {
        // Two signed 64-bit numbers take at most 20 characters each, so 64 bytes hold the stem.
        // Sectors 100 and 103 give "100-103_".
        char stem[64];
        std::snprintf(stem, sizeof stem, "%" PRId64 "-%" PRId64 "_", startSector, sectorNumber);
        SetName(stem);
        size = end;
        return 1;
    }

    int64_t ClosingTagEnd(std::span<const uint8_t> sector, int64_t sectorNumber,
                          const RawScanContext* context, const char* tag) const;

    SVGAnalyser* m_owner;
    uint64_t m_limit = kTrackLimit;
    uint32_t m_fixedHeader = 0;
    uint32_t m_depth = 0;  // open svg elements
};

// The end, counted from the fed sector's first byte, just past the tag (and a line end after it)
// whose last byte lies in the sector, or -1. A tag split across the sector's start is found from
// the window's bytes before it; without a window only the sector itself is searched.
int64_t SVGAnalyser::SVGRawFileInfo::ClosingTagEnd(std::span<const uint8_t> sector, int64_t sectorNumber,
                                                   const RawScanContext* context, const char* tag) const
{
    std::span<const uint8_t> w = sector;
    uint64_t at = 0;
    if (context && !context->window.empty() &&
        context->sectorOffset + sector.size() <= context->window.size()) {
        w = context->window;
        at = context->sectorOffset;
    }
    const size_t n = std::strlen(tag);
    // Steps back one byte less than the tag, so a match must end inside this sector: "</gpx>" is
    // sought from 5 bytes before it. The first sector does not look back, because the bytes before
    // it are not the file's.
    const uint64_t from = sectorNumber > startSector ? at - std::min<uint64_t>(at, n - 1) : at;
    const uint64_t stop = at + sector.size();
    for (uint64_t i = from; i + n <= stop; ++i) {
        const auto* lt = static_cast<const uint8_t*>(std::memchr(&w[i], '<', stop - i));
        if (!lt) break;
        i = static_cast<uint64_t>(lt - w.data());
        if (i + n > stop || !StartsWithAnyCase(w, i, tag)) continue;
        uint64_t end = i + n;
        // The window may reach past the sector, so a line end there is still counted and the
        // result can exceed the sector size by up to two.
        if (end < w.size() && w[end] == '\r') ++end;
        if (end < w.size() && w[end] == '\n') ++end;
        return static_cast<int64_t>(end - at);
    }
    return -1;
}

// Expects consecutive sectors from startSector on. Types other than GPX and PLIST all take the
// lower path, even those that may hold no svg element; these can still end at zero fill.
int SVGAnalyser::SVGRawFileInfo::FeedSector(std::span<const uint8_t> sector, int64_t sectorNumber,
                                            RawScanContext* context)
{
    const auto sectorSize = static_cast<int64_t>(sector.size());
    // The minimum size lets the code below read the first four and last two bytes without further
    // checks.
    if (sectorSize < 32 || sectorNumber < startSector) return 2;
    const int64_t offset = (sectorNumber - startSector) * sectorSize;
    // With no context the tail counts as 0, so GPX and PLIST then end only at a closing tag or
    // past the limit.
    const uint32_t zeroTail = context ? context->zeroTail : 0;
    if (typeId == kRawTypeGPX || typeId == kRawTypePLIST) {
        if (static_cast<uint64_t>(offset) > m_limit) return Finish(sectorNumber, offset);
        // The root element closes once: its closing tag (with its line end) ends the file, whatever
        // follows it on the disk.
        const int64_t closed =
            ClosingTagEnd(sector, sectorNumber, context, typeId == kRawTypeGPX ? "</gpx>" : "</plist>");
        if (closed >= 0) return Finish(sectorNumber, offset + closed);
        if (zeroTail < 8) return 2;
        return Finish(sectorNumber, offset + sectorSize + 3);
    }
    // The flag must outlast this sector: with 512-byte sectors the length field lies in the third
    // one.
    if (sector[0] == 0xCD && sector[1] == 0x01 && sector[2] == 0 && sector[3] == 0) m_fixedHeader = 1;
    if (m_fixedHeader) {
        // Holds for the sector that contains all of bytes 1100 to 1103. With 512-byte sectors that
        // is the one at 1024, read at index 76; a stored length of 10000 gives an end of 11152.
        if (offset <= 1099 && offset + sectorSize >= 1104) {
            // The 64-bit sum cannot wrap on a huge length. An end past the limit is ignored, and
            // later sectors keep returning 2.
            const uint64_t end = 1152 + uint64_t{LoadLE32(&sector[static_cast<size_t>(1100 - offset)])};
            if (end <= m_limit) return Finish(sectorNumber, static_cast<int64_t>(end));
        }
        return 2;
    }
    if (static_cast<uint64_t>(offset) >= m_limit) return Finish(sectorNumber, static_cast<int64_t>(m_limit));
    if (context && !context->window.empty() &&
        context->sectorOffset + sector.size() <= context->window.size()) {
        // The closing tag of the outermost element ends the drawing (with its line end), whatever
        // follows; each tag is judged in the sector that holds its last byte.
        const std::span<const uint8_t> w = context->window;
        const uint64_t at = context->sectorOffset;
        // Five bytes back suffice, as the longest tag sought, "</svg>", has six.
        const uint64_t from = sectorNumber > startSector ? at - std::min<uint64_t>(at, 5) : at;
        const uint64_t stop = at + sector.size();
        for (uint64_t i = from; i < stop; ++i) {
            const auto* lt = static_cast<const uint8_t*>(std::memchr(&w[i], '<', stop - i));
            if (!lt) break;
            i = static_cast<uint64_t>(lt - w.data());
            // Requiring the last byte to lie past `at` stops double counting. With the sector at
            // 512, "<svg " at 507 ended in the previous sector and was counted there; at 508 it
            // counts now.
            if (i + 5 <= stop && i + 5 > at && StartsWithAnyCase(w, i, "<svg") &&
                (w[i + 4] == ' ' || w[i + 4] == '>' || w[i + 4] == '\n' || w[i + 4] == '\r' ||
                 w[i + 4] == '\t')) {
                // Nested drawings raise the depth, so an inner "</svg>" takes it from 2 to 1 and
                // the file goes on. A closing tag at depth 0 is ignored.
                ++m_depth;
            } else if (i + 6 <= stop && i + 6 > at && StartsWithAnyCase(w, i, "</svg>") && m_depth > 0 &&
                       --m_depth == 0) {
                uint64_t end = i + 6;
                if (end < w.size() && w[end] == '\r') ++end;
                if (end < w.size() && w[end] == '\n') ++end;
                return Finish(sectorNumber, offset + static_cast<int64_t>(end - at));
            }
        }
    }
    // Fallback when no balanced closing tag was found: the sector must end in two zeros and have
    // "</" in or shortly before it, so zero bytes alone do not end the file.
    if (sector[static_cast<size_t>(sectorSize - 1)] != 0 || sector[static_cast<size_t>(sectorSize - 2)] != 0)
        return 2;
    bool closing = Contains(sector, "</");
    if (!closing && context && sectorNumber - context->windowFirstSector > 1) {
        // A closing tag just before the sector (it may be split across the boundary).
        const int64_t half = sectorSize / 2;
        // For 512-byte sectors this asks for 768 bytes, starting 256 before the sector. If they
        // cannot be had, `closing` stays false and the file remains open.
        if (const uint8_t* before = TrackerBytesAt(sector, context, offset, offset - half,
                                                   static_cast<size_t>(half + sectorSize)))
            closing =
                Contains(std::span<const uint8_t>(before, static_cast<size_t>(half + sectorSize)), "</");
    }
    if (!closing) return 2;
    return Finish(sectorNumber, offset + FindZeroTail(sector.data(), static_cast<int32_t>(sectorSize)));
}

SVGAnalyser::SVGAnalyser() : IRawFileAnalyser(kTypeId), m_older(std::make_unique<FileSVGAnalyser>()) {}

SVGAnalyser::~SVGAnalyser() = default;

// The order of tests decides the type, and the first match wins. `info` may be null when just the
// verdict is wanted.
int SVGAnalyser::MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info)
{
    if (sector.size() < 64) return 0;
    auto match = [&](uint32_t type) {
        if (info) info->typeId = type;
        return 1;
    };
    if (!StartsWithAnyCase(sector, 0, "<?xml")) {
        if (StartsWithAnyCase(sector, 0, "BCFZ")) return match(130);
    } else {
        if (StartsWithAnyCase(sector, 57, "<gpx") || StartsWithAnyCase(sector, 39, "<gpx")) return match(130);
        // The usual declaration with version 1.0 and UTF-8 takes 38 characters, so the next line
        // starts at 39 after a one-byte line end and at 40 after CR LF.
        if (StartsWithAnyCase(sector, 39, "<!DOCTYPE plist") ||
            StartsWithAnyCase(sector, 40, "<!DOCTYPE plist"))
            return match(131);
    }
    static const char kProlog[] = "<?xml version=\"";
    // The second comparison accepts a declaration three bytes in, as after a UTF-8 byte order
    // mark; those three bytes are not themselves checked.
    const bool prolog =
        std::memcmp(sector.data(), kProlog, 15) == 0 || std::memcmp(sector.data() + 3, kProlog, 15) == 0;
    if (prolog) {
        const std::span<const uint8_t> head = sector.first(std::min<size_t>(512, sector.size()));
        if (HoldsSvgOpening(head)) return match(91);
        if (Contains(head, "=\"Evernote")) return match(139);
        // The loosest test of the three comes last, since these letters could also occur in the
        // head of a drawing.
        if (Contains(head, "csl")) return match(19);
    }
    if (std::memcmp(sector.data(), "<svg ", 5) == 0) return match(91);
    // FeedSector tests these four bytes again, because the type alone does not tell this form from
    // a text drawing.
    if (sector[0] == 0xCD && sector[1] == 0x01 && sector[2] == 0 && sector[3] == 0) return match(91);
    return 0;
}

CRawFileInfo* SVGAnalyser::CreateRawFileInfo()
{
    return new SVGRawFileInfo(this);
}

}  // namespace Tolvik
