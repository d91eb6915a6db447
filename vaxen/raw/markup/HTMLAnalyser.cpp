#include "raw/markup/HTMLAnalyser.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "base/ByteOrder.h"
#include "raw/RawCarvingRoutines.h"
#include "raw/RawScanContext.h"
#include "raw/markup/FileHTMAnalyser.h"

namespace RawSpeed {

namespace {

bool StartsWithNoCase(std::span<const uint8_t> s, const char* text)
{
    size_t i = 0;
    for (; text[i]; ++i) {
        if (i >= s.size()) return false;
        uint8_t c = s[i];
        if (c >= 'a' && c <= 'z') c = static_cast<uint8_t>(c - 32);
        if (c != static_cast<uint8_t>(text[i])) return false;
    }
    return true;
}

}  // namespace

bool IsHtmlTagHeader(std::span<const uint8_t> sector)
{
    return StartsWithNoCase(sector, "<HTML") || StartsWithNoCase(sector, "<!DOCTYPE HTML");
}

bool IsUnicodeHtmlHeader(std::span<const uint8_t> sector)
{
    if (sector.size() < 14 || sector[0] != 0xFF || sector[1] != 0xFE || sector[2] != '<' || sector[3] != 0)
        return false;
    static constexpr char kTag[] = "<HTML>";
    bool tag = true;
    for (size_t i = 0; i < 6 && tag; ++i) {
        uint16_t unit = LoadLE16(&sector[2 + 2 * i]);
        if (unit == 0) {
            tag = false;
            break;
        }
        if (unit >= 'a' && unit <= 'z') unit = static_cast<uint16_t>(unit - 32);
        tag = unit == static_cast<uint8_t>(kTag[i]);
    }
    return tag || LoadLE16(&sector[4]) == '!';
}

HTMLAnalyser::HTMLAnalyser() : IRawFileAnalyser(kTypeId), m_older(std::make_unique<FileHTMAnalyser>()) {}

HTMLAnalyser::~HTMLAnalyser() = default;

int HTMLAnalyser::MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info)
{
    if (!IsHtmlTagHeader(sector) && !IsUnicodeHtmlHeader(sector)) return 0;
    if (info) info->typeId = kTypeId;
    return 1;
}

CRawFileInfo* HTMLAnalyser::CreateRawFileInfo()
{
    return new HTMLRawFileInfo();
}

HTMLAnalyser::HTMLRawFileInfo::HTMLRawFileInfo()
{
    typeId = kTypeId;
    // Text holds no zero bytes, so zero fill ends a page also in its header sector.
    work0 = 0;  // minimum end offset
    work1 = 0;
}

void HTMLAnalyser::HTMLRawFileInfo::EndTracking(std::span<const uint8_t>, int64_t)
{
    auto* owner = dynamic_cast<HTMLAnalyser*>(analyser);
    analyser = owner ? owner->GetOlderAnalyser() : nullptr;
}

int HTMLAnalyser::HTMLRawFileInfo::FeedSector(std::span<const uint8_t> sector, int64_t s,
                                              RawScanContext* context)
{
    const auto z = static_cast<int64_t>(sector.size());
    const int64_t o = (s - startSector) * z;
    if (s == startSector) m_utf16 = sector.size() >= 2 && sector[0] == 0xFF && sector[1] == 0xFE;
    char stem[64];
    if (o > kLimit) {
        std::snprintf(stem, sizeof stem, "%lld-%lld_", static_cast<long long>(startSector),
                      static_cast<long long>(s));
        nameStem = stem;
        size = o;
        // A page this long whose end was not met: what is carved is its start, not all of it.
        endGuessed = true;
        return 1;
    }
    // Control bytes no page holds (other than tab, line ends, form feed and escape): the page's text
    // stopped before them, where a copy cut short meets the bytes after it. Zero fill is judged below.
    size_t text = sector.size();
    for (size_t i = 0; !m_utf16 && i < sector.size(); ++i) {
        const uint8_t c = sector[i];
        if (c != 0 && c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != 0x1B) {
            text = i;
            break;
        }
    }
    if (!m_utf16 && context && !context->window.empty() &&
        context->sectorOffset + sector.size() <= context->window.size()) {
        // The closing tag of the document ends it (with its line end), whatever follows; each tag
        // is judged in the sector that holds its "<" (the rest is read from the window).
        const std::span<const uint8_t> w = context->window;
        const uint64_t at = context->sectorOffset;
        const uint64_t stop = at + text;
        for (uint64_t i = at; i < stop; ++i) {
            const auto* lt = static_cast<const uint8_t*>(std::memchr(&w[i], '<', stop - i));
            if (!lt) break;
            i = static_cast<uint64_t>(lt - w.data());
            if (i + 7 > w.size() || w[i + 1] != '/') continue;
            static const char kClose[] = "</html";
            bool same = true;
            for (size_t k = 2; k < 6 && same; ++k)
                same = (w[i + k] | 0x20) == static_cast<uint8_t>(kClose[k]);
            if (!same) continue;
            // "</HTML" may have blank space, a line break too, before its ">".
            uint64_t close = i + 6;
            while (close < w.size() && close < i + 16 &&
                   (w[close] == ' ' || w[close] == '\t' || w[close] == '\r' || w[close] == '\n'))
                ++close;
            if (close >= w.size() || w[close] != '>') continue;
            uint64_t end = close + 1;
            if (end < w.size() && w[end] == '\r') ++end;
            if (end < w.size() && w[end] == '\n') ++end;
            const int64_t fileEnd = o + static_cast<int64_t>(end - at);
            if (fileEnd < work0 + work1) continue;
            std::snprintf(stem, sizeof stem, "%lld-%lld_", static_cast<long long>(startSector),
                          static_cast<long long>(s));
            nameStem = stem;
            size = fileEnd;
            return 1;
        }
    }
    if (text < sector.size()) {
        std::snprintf(stem, sizeof stem, "%lld-%lld_", static_cast<long long>(startSector),
                      static_cast<long long>(s));
        nameStem = stem;
        size = o + static_cast<int64_t>(text);
        endGuessed = true;
        return 1;
    }
    if (!context || context->zeroTail < 8 || o < work0 + work1) return 2;
    std::snprintf(stem, sizeof stem, "%lld-%lld_", static_cast<long long>(startSector),
                  static_cast<long long>(s));
    nameStem = stem;
    size = o + FindZeroTail(sector.data(), static_cast<int32_t>(z));
    // A UTF-16LE page ends with a whole code unit, whose high byte is often zero.
    if (m_utf16 && size % 2) ++size;
    // Zero fill before the closing tag of an 8-bit page (whose tags the loop above reads): the page
    // was cut there, or its end is not known.
    endGuessed = !m_utf16;
    return 1;
}

}  // namespace RawSpeed
