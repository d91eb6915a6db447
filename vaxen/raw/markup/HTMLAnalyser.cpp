#include "raw/markup/HTMLAnalyser.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string_view>
#include <utility>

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

// The window's bytes at i read as the lower-case text, in any case.
bool TextAtNoCase(std::span<const uint8_t> w, uint64_t i, const char* lower)
{
    for (size_t k = 0; lower[k]; ++k) {
        if (i + k >= w.size()) return false;
        uint8_t c = w[i + k];
        if (c >= 'A' && c <= 'Z') c = static_cast<uint8_t>(c + 32);
        if (c != static_cast<uint8_t>(lower[k])) return false;
    }
    return true;
}

// The page's character set declaration (which must lie in its first 1024 bytes) names UTF-8.
bool DeclaresUtf8(std::span<const uint8_t> head)
{
    head = head.first(std::min<size_t>(head.size(), 1024));
    for (size_t i = 0; i + 7 < head.size(); ++i) {
        if (!TextAtNoCase(head, i, "charset")) continue;
        size_t k = i + 7;
        while (k < head.size() && (head[k] == ' ' || head[k] == '=' || head[k] == '"' || head[k] == '\''))
            ++k;
        return TextAtNoCase(head, k, "utf-8") || TextAtNoCase(head, k, "utf8");
    }
    return false;
}

// A tag of the lower-case name at i in the window: its name ends there (blank space, "/" or ">").
bool TagAt(std::span<const uint8_t> w, uint64_t i, const char* lower)
{
    const uint64_t after = i + std::strlen(lower);
    return TextAtNoCase(w, i, lower) && after < w.size() &&
           (w[after] == '>' || w[after] == '/' || w[after] == ' ' || w[after] == '\t' || w[after] == '\r' ||
            w[after] == '\n');
}

// The common elements whose end tag a page writes only after their start tag. Left out: those whose
// start tag may be implied (html, head, body, tbody, colgroup), "p" and "br" (an end tag alone
// stands for an empty one), and those whose text is not markup (script, style, title, text areas).
constexpr std::string_view kElements[] = {
    "a",        "abbr",       "acronym", "address",  "applet",   "area",       "article",  "aside",
    "audio",    "b",          "bdi",     "bdo",      "big",      "blockquote", "button",   "canvas",
    "caption",  "center",     "cite",    "code",     "data",     "datalist",   "dd",       "del",
    "details",  "dfn",        "dialog",  "dir",      "div",      "dl",         "dt",       "em",
    "fieldset", "figcaption", "figure",  "font",     "footer",   "form",       "frameset", "h1",
    "h2",       "h3",         "h4",      "h5",       "h6",       "header",     "hgroup",   "i",
    "iframe",   "ins",        "kbd",     "label",    "legend",   "li",         "main",     "map",
    "mark",     "marquee",    "math",    "menu",     "meter",    "nav",        "nobr",     "noframes",
    "noscript", "object",     "ol",      "optgroup", "option",   "output",     "picture",  "pre",
    "progress", "q",          "rp",      "rt",       "ruby",     "s",          "samp",     "search",
    "section",  "select",     "small",   "span",     "strike",   "strong",     "sub",      "summary",
    "sup",      "svg",        "table",   "td",       "template", "tfoot",      "th",       "thead",
    "time",     "tr",         "tt",      "u",        "ul",       "var",        "video"};
static_assert(std::size(kElements) <= 128);

// The index of the lower-case name among the common elements; -1 when it is none of them.
int ElementIndex(std::string_view name)
{
    const auto* at = std::lower_bound(std::begin(kElements), std::end(kElements), name);
    return at != std::end(kElements) && *at == name ? static_cast<int>(at - std::begin(kElements)) : -1;
}

// Names whose end tag a page may write with no start tag before it: elements whose start tag may
// be implied, a lone "</p>" or "</br>", and those whose text the tag reader does not read as markup.
bool EndTagMayComeAlone(std::string_view name)
{
    static constexpr std::string_view kAlone[] = {"body",   "br",    "colgroup", "head",  "html",  "p",
                                                  "script", "style", "textarea", "title", "tbody", "xmp"};
    return std::find(std::begin(kAlone), std::end(kAlone), name) != std::end(kAlone);
}

// One of 128 bits for a name (FNV-1a): two names may share one, which can only hide a stray tag.
unsigned NameBit(std::string_view name)
{
    uint32_t hash = 2166136261u;
    for (const char c : name) hash = (hash ^ static_cast<uint8_t>(c)) * 16777619u;
    return hash % 128;
}

bool IsBlank(uint32_t c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f';
}

// The code unit at p in the window, a byte or a UTF-16LE unit by the width; kNoUnit past its end.
constexpr uint32_t kNoUnit = 0x10000;
uint32_t UnitAt(std::span<const uint8_t> w, uint64_t p, uint32_t width)
{
    if (p >= w.size() || w.size() - p < width) return kNoUnit;
    return width == 2 ? LoadLE16(&w[p]) : w[p];
}

// Just past the closing html tag at i in the window, and its line end; 0 when there is none. The
// page's units are bytes or UTF-16LE units by the width. A carriage return alone is the page's only
// where its lines end so (bytes after a page whose last line has no end are old data). Blank lines
// and space after the tag up to zero fill that runs to its sector's end are the page's own, all of
// them: the sector's slack after them holds no text. The window starts at a sector's start.
uint64_t ClosingTagEnd(std::span<const uint8_t> w, uint64_t i, bool carriageReturnLines, uint64_t sectorSize,
                       uint32_t width)
{
    static constexpr char kTag[] = "</html";
    for (uint64_t k = 0; k + 1 < sizeof kTag; ++k) {
        uint32_t c = UnitAt(w, i + k * width, width);
        if (c >= 'A' && c <= 'Z') c += 32;
        if (c != static_cast<uint8_t>(kTag[k])) return 0;
    }
    // "</HTML" may have blank space, a line break too, before its ">".
    uint64_t close = i + 6 * width;
    while (close < i + 16 * width && IsBlank(UnitAt(w, close, width))) close += width;
    if (UnitAt(w, close, width) != '>') return 0;
    uint64_t end = close + width;
    uint64_t blankEnd = end;
    while (IsBlank(UnitAt(w, blankEnd, width))) blankEnd += width;
    if (sectorSize > 0 && blankEnd > end && UnitAt(w, blankEnd, width) == 0) {
        const uint64_t sectorEnd = std::min<uint64_t>((blankEnd / sectorSize + 1) * sectorSize, w.size());
        if (std::all_of(w.begin() + static_cast<ptrdiff_t>(blankEnd),
                        w.begin() + static_cast<ptrdiff_t>(sectorEnd), [](uint8_t c) { return c == 0; }))
            return blankEnd;
    }
    if (UnitAt(w, end, width) == '\r') {
        if (UnitAt(w, end + width, width) == '\n') return end + 2 * width;
        return carriageReturnLines ? end + width : end;
    }
    if (UnitAt(w, end, width) == '\n') end += width;
    return end;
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

// One byte of the page outside comments, scripts and text areas, read as a browser reads tags: a
// name after "<" or "</", then attributes whose quoted values may hold any byte but their quote, up
// to ">". A comment runs to "-->", any other "<!" (a document type, a section of character data) to
// ">", and a server's code ("<?", "<%") to its own end, unread.
void HTMLAnalyser::HTMLRawFileInfo::StepTag(uint8_t c)
{
    const bool blank = IsBlank(c);
    switch (m_tag) {
        case TagState::Text:
            if (c == '<') m_tag = TagState::Open;
            return;
        case TagState::Open:
        case TagState::EndOpen:
            if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') {
                m_endTag = m_tag == TagState::EndOpen;
                m_name[0] = static_cast<char>(c | 0x20);
                m_nameLength = 1;
                m_tag = TagState::Name;
            } else if (m_tag == TagState::Open && c == '/') {
                m_tag = TagState::EndOpen;
            } else if (m_tag == TagState::Open && (c == '?' || c == '%')) {
                m_quote = c;
                m_tag = TagState::Processing;
            } else if (m_tag == TagState::Open && c == '!') {
                m_tag = TagState::Declaration;
            } else if (m_tag == TagState::EndOpen) {
                m_tag = c == '>' ? TagState::Text : TagState::Bogus;
            } else if (c != '<') {
                m_tag = TagState::Text;
            }
            return;
        case TagState::Name:
            if (blank || c == '/' || c == '>') {
                EndTagName();
                m_tag = c == '>' ? TagState::Text : TagState::Attributes;
            } else if (m_nameLength < kMaxName && c < 0x80) {
                m_name[m_nameLength++] = static_cast<char>(c >= 'A' && c <= 'Z' ? c | 0x20 : c);
            } else {
                m_nameLength = kMaxName + 1;
            }
            return;
        case TagState::Attributes:
            if (c == '>') m_tag = TagState::Text;
            if (c == '=') m_tag = TagState::AfterEquals;
            return;
        case TagState::AfterEquals:
            if (c == '"' || c == '\'') {
                m_quote = c;
                m_tag = TagState::Quoted;
            } else if (c == '>') {
                m_tag = TagState::Text;
            } else if (!blank) {
                m_tag = TagState::Attributes;
            }
            return;
        case TagState::Quoted:
            if (c == m_quote) m_tag = TagState::Attributes;
            return;
        case TagState::Declaration:
        case TagState::DeclarationDash:
            // "<!--" opens a comment; any other "<!" runs to ">".
            if (c == '-')
                m_tag = m_tag == TagState::Declaration ? TagState::DeclarationDash : TagState::Comment;
            else
                m_tag = c == '>' ? TagState::Text : TagState::Bogus;
            return;
        case TagState::Comment:
            if (c == '>' && m_history == ('-' << 8 | '-')) m_tag = TagState::Text;
            return;
        case TagState::Bogus:
            if (c == '>') m_tag = TagState::Text;
            return;
        case TagState::Processing:
            if (c == '>' && (m_history & 0xFF) == m_quote) m_tag = TagState::Text;
            return;
    }
}

void HTMLAnalyser::HTMLRawFileInfo::EndTagName()
{
    if (m_nameLength > kMaxName) return;
    const std::string_view name(m_name, m_nameLength);
    const int index = ElementIndex(name);
    if (index < 0) {
        // A script or text area whose start tag the look at its "<" did not see whole (it ran past
        // the bytes read so far): its text is not markup either.
        if (!m_endTag && !m_rawClose) {
            m_rawClose = name == "script"     ? "</script"
                         : name == "textarea" ? "</textarea"
                         : name == "xmp"      ? "</xmp"
                                              : nullptr;
        }
        // Other names (the page's own elements, another language's tags in it): the end tags of
        // those never opened, by name.
        const unsigned other = NameBit(name);
        const uint64_t otherBit = uint64_t{1} << (other % 64);
        if (!m_endTag) {
            m_openedOther[other / 64] |= otherBit;
        } else if (!EndTagMayComeAlone(name) && !(m_openedOther[other / 64] & otherBit) &&
                   !(m_strayOther[other / 64] & otherBit)) {
            m_strayOther[other / 64] |= otherBit;
            if (m_strayOtherNames < 2) ++m_strayOtherNames;
        }
        return;
    }
    const uint64_t bit = uint64_t{1} << (index % 64);
    if (!m_endTag)
        m_opened[index / 64] |= bit;
    else if (!(m_opened[index / 64] & bit))
        m_strayEndTag = true;
}

int HTMLAnalyser::HTMLRawFileInfo::FeedSector(std::span<const uint8_t> sector, int64_t s,
                                              RawScanContext* context)
{
    const auto z = static_cast<int64_t>(sector.size());
    const int64_t o = (s - startSector) * z;
    const bool inWindow = context && !context->window.empty() &&
                          context->sectorOffset + sector.size() <= context->window.size();
    if (s == startSector) {
        m_utf16 = sector.size() >= 2 && sector[0] == 0xFF && sector[1] == 0xFE;
        m_utf8 = !m_utf16 && DeclaresUtf8(inWindow ? context->window.subspan(context->sectorOffset) : sector);
    }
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
    // Where the page's text stops, before bytes no page holds: control bytes (other than tab, line
    // ends, form feed and escape), or a second page's start (a document type, or an html tag after
    // the page's own, outside comments, scripts and text areas, which may quote them). A copy cut
    // short meets such bytes where what follows it begins. Zero fill is judged below.
    int64_t stopAt = -1;
    uint64_t closeEnd = 0;  // in the window: just past the page's closing tag and its line end
    m_tagsUnread |= !inWindow;
    const std::span<const uint8_t> w = inWindow ? context->window : sector;
    const uint64_t base = inWindow ? context->sectorOffset : 0;
    // A UTF-16LE page's units: control units as above, a half of a character pair that stands alone
    // and the two units no text holds (U+FFFE, U+FFFF) stop its text; its closing tag ends it.
    for (size_t i = 0; m_utf16 && i + 1 < sector.size(); i += 2) {
        const uint16_t u = LoadLE16(&sector[i]);
        const int64_t here = o + static_cast<int64_t>(i);
        const bool low = u >= 0xDC00 && u <= 0xDFFF;
        if (m_highSurrogate != low) {
            // The stop is at the unit that stands alone.
            stopAt = low ? here : here - 2;
            break;
        }
        if ((u < 0x20 && u != 0 && u != '\t' && u != '\n' && u != '\r' && u != '\f' && u != 0x1B) ||
            u >= 0xFFFE) {
            stopAt = here;
            break;
        }
        m_highSurrogate = u >= 0xD800 && u <= 0xDBFF;
        m_sawLf |= u == '\n';
        m_sawCr |= u == '\r';
        if (u == '<' && (closeEnd = ClosingTagEnd(w, base + i, m_sawCr && !m_sawLf, sector.size(), 2)) != 0)
            break;
    }
    for (size_t i = 0; !m_utf16 && i < sector.size() && stopAt < 0; ++i) {
        const uint8_t c = sector[i];
        const int64_t here = o + static_cast<int64_t>(i);
        if (m_inComment) {
            m_tag = TagState::Text;
        } else if (m_rawClose) {
            m_tag = TagState::Text;
            // The end tag of the script, looked for back from its name's last letter where the
            // look at its "<" ran past the bytes read so far.
            const size_t length = std::strlen(m_rawClose);
            const uint64_t at = base + i;
            if (inWindow && (c | 0x20) == m_rawClose[length - 1] && at + 1 >= length &&
                TextAtNoCase(w, at + 1 - length, m_rawClose)) {
                m_rawClose = nullptr;
                m_tag = TagState::Attributes;
            }
        } else if (inWindow) {
            StepTag(c);
        }
        m_history = static_cast<uint16_t>(m_history << 8 | c);
        m_sawLf |= c == '\n';
        m_sawCr |= c == '\r';
        if (m_continuation != 0) {
            if ((c & 0xC0) == 0x80) {
                --m_continuation;
                continue;
            }
            m_continuation = 0;
            m_notUtf8 = true;
        }
        if (c < 0x20) {
            if (c != 0 && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != 0x1B) stopAt = here;
            continue;
        }
        if (c >= 0x80 && m_utf8) {
            m_continuation = c >= 0xC2 && c <= 0xDF   ? 1
                             : c >= 0xE0 && c <= 0xEF ? 2
                             : c >= 0xF0 && c <= 0xF4 ? 3
                                                      : 0;
            m_notUtf8 |= m_continuation == 0;
            continue;
        }
        const uint64_t j = base + i;
        if (c == '>') {
            if (m_inComment && j >= 2 && w[j - 1] == '-' && w[j - 2] == '-') m_inComment = false;
            continue;
        }
        if (c != '<' || !inWindow) continue;
        if (m_rawClose) {
            if (TextAtNoCase(w, j, m_rawClose)) m_rawClose = nullptr;
            continue;
        }
        // The closing tag of the document ends it (with its line end), whatever follows; each tag
        // is judged in the sector that holds its "<" (the rest is read from the window).
        if ((closeEnd = ClosingTagEnd(w, j, m_sawCr && !m_sawLf, sector.size(), 1)) != 0) break;
        if (m_inComment) continue;
        if (TextAtNoCase(w, j, "<!--")) {
            m_inComment = true;
            continue;
        }
        // Elements whose text is not markup: a script, and the text areas that show markup as it is.
        static constexpr std::pair<const char*, const char*> kRaw[] = {
            {"<script", "</script"}, {"<textarea", "</textarea"}, {"<xmp", "</xmp"}};
        for (const auto& [open, close] : kRaw)
            if (TagAt(w, j, open)) m_rawClose = close;
        if (m_rawClose) continue;
        const bool html = TagAt(w, j, "<html");
        if ((html && m_sawHtml) || (here > 0 && TextAtNoCase(w, j, "<!doctype"))) stopAt = here;
        m_sawHtml |= html;
    }
    if (closeEnd != 0) {
        std::snprintf(stem, sizeof stem, "%lld-%lld_", static_cast<long long>(startSector),
                      static_cast<long long>(s));
        nameStem = stem;
        size = o + static_cast<int64_t>(closeEnd - base);
        // Bytes that are no UTF-8 in a page that declares it, the end tag of a common element the
        // page never opened, or end tags of two other names it never opened (one is a slip a page
        // may hold; a PDF's dictionaries, "<</Type", and an XML file's tags give many): old text of
        // another kind, or another page's markup, between a copy cut short and another page's
        // closing tag; or a page written with a wrong declaration or stray tags. Kept whole either
        // way, its end is not proven.
        endGuessed = m_notUtf8 || ((m_strayEndTag || m_strayOtherNames >= 2) && !m_tagsUnread);
        return 1;
    }
    if (stopAt >= 0) {
        std::snprintf(stem, sizeof stem, "%lld-%lld_", static_cast<long long>(startSector),
                      static_cast<long long>(s));
        nameStem = stem;
        size = std::max<int64_t>(stopAt, 1);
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
    // Zero fill before the page's closing tag: the page was cut there, or its end is not known.
    endGuessed = true;
    return 1;
}

}  // namespace RawSpeed
