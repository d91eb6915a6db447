/*
 * Turns the bytes of a summary-information stream into the text fields of DocumentTags. Read
 * checks the header, follows the section offset and goes over the table of property pairs twice:
 * first for the code page, then for the fields, because the page governs how byte strings convert
 * and may stand anywhere in the table. ReadValue decodes one value by its type tag and leaves the
 * character work to Convert. Value offsets in the pairs count from the start of the section, not
 * of the stream.
 */
#include "raw/ole/OlePropertySetReader.h"

#include <iconv.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "base/ByteOrder.h"
#include "base/UnicodeConvert.h"
#include "raw/RawCarvingRoutines.h"

namespace {

const uint8_t kSummaryFormat[16] = {0xE0, 0x85, 0x9F, 0xF2, 0xF9, 0x4F, 0x68, 0x10,
                                    0xAB, 0x91, 0x08, 0x00, 0x2B, 0x27, 0xB3, 0xD9};

// Valid UTF-8 of one- to three-byte sequences; a sequence cut by the end counts as valid.
bool LooksUtf8(const uint8_t* p, size_t n)
{
    for (size_t i = 0; i < n;) {
        const uint8_t c = p[i];
        // The value 3 means refusal, and it covers a four-byte lead as well as a stray
        // continuation byte: 0x85 fits none of the masks and so ends the test with false.
        size_t extra = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : 3;
        if (extra == 3) return false;
        for (size_t k = 1; k <= extra; ++k) {
            if (i + k >= n) return true;
            if ((p[i + k] & 0xC0) != 0x80) return false;
        }
        i += extra + 1;
    }
    return true;
}

// iconv into a buffer with room for its terminator; what was converted is kept.
std::string Convert(const char* from, const uint8_t* p, size_t n, size_t capacity)
{
    iconv_t cd = iconv_open("UTF-8", from);
    if (cd == reinterpret_cast<iconv_t>(-1)) return {};
    std::vector<char> out(capacity + 1, 0);
    char* in = const_cast<char*>(reinterpret_cast<const char*>(p));
    size_t inLeft = n;
    char* o = out.data();
    size_t outLeft = capacity;
    // iconv stops at the first bad or incomplete sequence and leaves o just past what it wrote, so
    // the length taken from o is right whether or not the whole input converted.
    iconv(cd, &in, &inLeft, &o, &outLeft);
    iconv_close(cd);
    std::string text(out.data(), static_cast<size_t>(o - out.data()));
    return CutUtf8(text.substr(0, text.find('\0')), capacity);
}

// The iconv name of a property set's code page; null for one this reader does not take.
const char* CodePageName(uint16_t codePage, char (&buffer)[16])
{
    // The result is a literal or points into the caller's buffer, so it must not outlive that
    // buffer. Page 932 gives "CP932"; the longest name, "CP65535", fits with its terminator.
    switch (codePage) {
        case 0:
            return nullptr;
        case 1200:
            return "UTF-16LE";
        case 65001:
            return "UTF-8";
        case 10000:
            return "MACINTOSH";
        default:
            std::snprintf(buffer, sizeof buffer, "CP%u", codePage);
            return buffer;
    }
}

}  // namespace

std::string OleFileTimeToText(uint64_t fileTime)
{
    if (fileTime == 0) return {};
    // Seconds since 1970 taken straight from the 1601 epoch: a detour through other epochs
    // moves dates by the leap days the spans do not share.
    const int64_t seconds = static_cast<int64_t>(fileTime / 10000000) - 11644473600LL;
    // A fileTime of 116444736000000000 gives 0 seconds, the start of 1970; earlier dates are
    // negative.
    const time_t t = static_cast<time_t>(seconds);
    struct tm parts {};
    if (!localtime_r(&t, &parts)) return {};
    char text[64];
    std::snprintf(text, sizeof(text), "%d-%02d-%02d-%02d-%02d-%02d", parts.tm_year + 1900, parts.tm_mon + 1,
                  parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
    return text;
}

bool OlePropertySetReader::CheckHeader(std::span<const uint8_t> b)
{
    // 48 bytes reach to the end of the section offset at 44, which Read loads without another size
    // check.
    if (b.size() < 48) return false;
    if (b[0] != 0xFE || b[1] != 0xFF || LoadLE16(b.data() + 2) > 1) return false;
    const uint32_t sections = LoadLE32(b.data() + 24);
    if (sections != 1 && sections != 2) return false;
    return std::memcmp(b.data() + 28, kSummaryFormat, 16) == 0;
}

std::string OlePropertySetReader::ReadValue(std::span<const uint8_t> b, uint64_t v, uint16_t codePage)
{
    if (v + 8 > b.size()) return {};
    const uint32_t type = LoadLE32(b.data() + v);
    const uint8_t* value = b.data() + v + 4;
    switch (type) {
        case 30: {
            const uint32_t c = LoadLE32(value);
            // The second test cannot wrap, since v + 8 was found to lie within the stream.
            if (c > 1024 || c > b.size() - v - 8) return {};
            const uint8_t* text = value + 4;
            size_t n = 0;
            while (n < c && text[n] != 0) ++n;
            // The set says which code page its byte strings are in (Japanese documents: 932); in a
            // set that says nothing, text that is plain UTF-8 stays as it is, other text is GBK.
            char name[16];
            const char* page = CodePageName(codePage, name);
            std::string out;
            if (page && codePage == 1200) {
                // The scan for a zero byte is of no use in UTF-16: "A" is 41 00 and would end
                // after one byte. The length is taken again from the count, made even.
                n = std::min<size_t>(c, b.size() - v - 8) & ~size_t{1};
                out = Convert(page, text, n, 3 * size_t{c});
            } else {
                if (page) out = Convert(page, text, n, 3 * size_t{c});
                // Reached without a page, and also when iconv does not know the page or converts
                // nothing.
                if (out.empty() && n != 0)
                    out = LooksUtf8(text, n) ? std::string(reinterpret_cast<const char*>(text), n)
                                             : Convert("GBK", text, n, 2 * size_t{c});
            }
            const size_t lead = out.find_first_not_of(' ');
            out = lead == std::string::npos ? std::string() : out.substr(lead);
            return CutUtf8(out, 24);
        }
        case 31: {
            const uint32_t c = LoadLE32(value);
            if (uint64_t{c} * 2 > 1024 || uint64_t{c} * 2 > b.size() - v - 8) return {};
            // A UTF-16 unit becomes at most three UTF-8 bytes, so 3 * c is room enough.
            return Convert("UTF-16LE", value + 4, size_t{c} * 2, 3 * size_t{c});
        }
        case 64:
            return OleFileTimeToText(LoadLE64(value));
        default:
            return {};
    }
}

bool OlePropertySetReader::Read(std::span<const uint8_t> b, DocumentTags* tags)
{
    bufferLength = static_cast<int32_t>(std::min<size_t>(b.size(), INT32_MAX));
    if (!tags || !CheckHeader(b)) return false;
    const uint32_t o = LoadLE32(b.data() + 44);
    if (o > INT32_MAX || uint64_t{o} + 4 > b.size()) return false;
    sectionSize = LoadLE32(b.data() + o);
    // 16 bytes are the section's size, its property count and the first pair.
    if (uint64_t{o} + 16 > b.size()) return false;
    propertyCount = static_cast<int32_t>(LoadLE32(b.data() + o + 4));
    // A count of 2^31 or more turns negative in the cast and is refused here too.
    if (propertyCount < 1) return false;
    // The code page (property 1, a 16-bit integer) says how the byte strings are written.
    uint16_t codePage = 0;
    for (int32_t k = 0; k < std::min(propertyCount, kMaxProperties); ++k) {
        const uint64_t pair = uint64_t{o} + 8 + 8 * uint64_t(k);
        if (pair + 8 > b.size()) break;
        if (LoadLE32(b.data() + pair) != 1) continue;
        const uint64_t v = uint64_t{o} + LoadLE32(b.data() + pair + 4);
        // The 16 bits are loaded unsigned, so that 65001 does not turn negative and miss its case
        // in CodePageName.
        if (v + 6 <= b.size() && LoadLE32(b.data() + v) == 2) codePage = LoadLE16(b.data() + v + 4);
        break;
    }
    bool found = false;
    for (int32_t k = 0; k < propertyCount; ++k) {
        if (k >= kMaxProperties) return false;
        const uint64_t pair = uint64_t{o} + 8 + 8 * uint64_t(k);
        if (pair + 8 > b.size()) return false;
        const uint32_t id = LoadLE32(b.data() + pair);
        const uint64_t v = uint64_t{o} + LoadLE32(b.data() + pair + 4);
        std::string* field = id == 2    ? &tags->title
                             : id == 4  ? &tags->author
                             : id == 8  ? &tags->lastAuthor
                             : id == 12 ? &tags->created
                             : id == 13 ? &tags->modified
                                        : nullptr;
        if (!field) continue;
        std::string text = ReadValue(b, v, codePage);
        // OleFileTimeToText writes no colons, but a date property may also be stored as a string:
        // "10:30" becomes "10-30".
        if (id == 12 || id == 13)
            for (size_t i = 1; i < text.size(); ++i)
                if (text[i] == ':') text[i] = '-';
        *field = text;
        // One field with text is enough for success; a repeated property overwrites the earlier
        // text, even with an empty one.
        found = found || !text.empty();
    }
    return found;
}
