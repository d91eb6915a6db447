/*
 * Converts between UTF-8, UTF-16, wide characters and the C library's locale encoding.
 * DecodeSequence is the strict core: Utf8ToWide and Utf8ToCodePoint reach it after TrailingBytes
 * has given the length and they have made sure the bytes are present. CodePointToUtf8 is its
 * counterpart for output. The conversions to and from locale text go through a wide buffer and
 * hold a ConversionLocale while the C library works. The two counting functions go by lead bytes
 * alone and do not validate.
 */
#include "base/UnicodeConvert.h"

#include <langinfo.h>
#include <locale.h>

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <vector>

namespace {

// Trailing bytes by lead byte (the five- and six-byte forms included, as in the reference code).
int TrailingBytes(uint8_t lead)
{
    // Returns 0 both for ASCII and for a continuation byte (0x80-0xBF). Callers that must tell
    // them apart handle bytes below 0x80 first, so that 0 then means a bad start.
    if (lead < 0xC0) return 0;
    if (lead < 0xE0) return 1;
    if (lead < 0xF0) return 2;
    if (lead < 0xF8) return 3;
    if (lead < 0xFC) return 4;
    return 5;
}

// What the marker bits of the lead and continuation bytes add when a sequence is accumulated six bits
// at a time, by trailing count.
constexpr uint32_t kOffsets[6] = {0x00000000u, 0x00003080u, 0x000E2080u,
                                  0x03C82080u, 0xFA082080u, 0x82082080u};
// Indexed by trailing count: for two trailing bytes the lead must satisfy (lead & 0xF0) == 0xE0.
// The last pair rejects 0xFE and 0xFF, which TrailingBytes also counts as 5.
constexpr uint8_t kLeadMask[6] = {0x80, 0xE0, 0xF0, 0xF8, 0xFC, 0xFE};
// Also supplies the lead marker when CodePointToUtf8 encodes.
constexpr uint8_t kLeadValue[6] = {0x00, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC};
// Smallest code point each length may carry; anything below is an overlong form.
constexpr uint32_t kMinimum[6] = {0, 0x80, 0x800, 0x10000, 0x200000, 0x4000000};

enum class Decode { kOk, kInvalid };

// Decodes the n + 1 bytes at p (all present).
Decode DecodeSequence(const uint8_t* p, int n, uint32_t* codePoint)
{
    if ((p[0] & kLeadMask[n]) != kLeadValue[n]) return Decode::kInvalid;
    uint32_t value = 0;
    // Adds the bytes with their markers still in place and removes all markers at once afterwards.
    // E2 82 AC accumulates to 0xE412C; less 0xE2080 that is 0x20AC.
    for (int k = 0; k <= n; ++k) {
        if (k > 0 && (p[k] < 0x80 || p[k] > 0xBF)) return Decode::kInvalid;
        value += p[k];
        if (k < n) value <<= 6;
    }
    // In the six-byte form the lead's marker bits are shifted out of the 32 bits. The offset is
    // reduced modulo 2^32 in the same way, so the unsigned subtraction still comes out right.
    value -= kOffsets[n];
    // C0 80 decodes to 0, which is below the 0x80 a two-byte form must reach, and is refused. No
    // upper limit is applied here; callers that need one test the code point themselves.
    if (value < kMinimum[n]) return Decode::kInvalid;
    if (value >= 0xD800 && value <= 0xDFFF) return Decode::kInvalid;
    *codePoint = value;
    return Decode::kOk;
}

// A locale for the conversion: the process's, unless that is the plain 7-bit "C" locale, in which case
// C.UTF-8, so non-ASCII text survives under a bare environment.
class ConversionLocale {
public:
    ConversionLocale()
    {
        const char* codeset = nl_langinfo(CODESET);
        // This is the name glibc gives the codeset of the plain "C" locale.
        if (codeset && strcmp(codeset, "ANSI_X3.4-1968") == 0) {
            m_locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
            // uselocale switches the calling thread only. If C.UTF-8 cannot be made, the current
            // locale stays in force.
            if (m_locale) m_previous = uselocale(m_locale);
        }
    }
    ~ConversionLocale()
    {
        if (m_locale) {
            // The thread must leave the locale before it is freed.
            uselocale(m_previous);
            freelocale(m_locale);
        }
    }
    // A copy would restore and free the same locale a second time.
    ConversionLocale(const ConversionLocale&) = delete;
    ConversionLocale& operator=(const ConversionLocale&) = delete;

private:
    locale_t m_locale = static_cast<locale_t>(0);
    locale_t m_previous = static_cast<locale_t>(0);
};

}  // namespace

int64_t Utf8ToWide(const uint8_t* source, int64_t sourceLength, wchar_t* destination, int64_t capacity)
{
    if (!source || !destination || sourceLength <= 0 || capacity <= 0) return 0;
    int64_t written = 0;
    int64_t i = 0;
    while (i < sourceLength && written < capacity) {
        uint8_t lead = source[i];
        if (lead < 0x80) {
            destination[written++] = lead;
            ++i;
            continue;
        }
        int n = TrailingBytes(lead);
        if (n == 0) return 0;                       // a continuation byte where a character must start
        if (i + n >= sourceLength) return written;  // cut off by the end of the source
        uint32_t codePoint = 0;
        if (DecodeSequence(source + i, n, &codePoint) != Decode::kOk) return 0;
        if (codePoint >= 0x110000) return written > 32 ? written : 0;
        destination[written++] = static_cast<wchar_t>(codePoint);
        i += n + 1;
    }
    return written;
}

uint64_t Utf8ToMultiByte(const uint8_t* source, int64_t sourceLength, char* destination, uint64_t size)
{
    if (!destination || size == 0) return 0;
    // Set first, so that every later failure leaves an empty text rather than old contents.
    destination[0] = 0;
    if (size > (uint64_t{1} << 40)) return 0;  // no caller has a buffer that large
    // One more than Utf8ToWide may fill, leaving room for the zero even when it writes size
    // characters.
    std::vector<wchar_t> wide(static_cast<size_t>(size) + 1);
    int64_t count = Utf8ToWide(source, sourceLength, wide.data(), static_cast<int64_t>(size));
    if (count <= 0) return 0;
    wide[static_cast<size_t>(count)] = 0;
    ConversionLocale locale;
    size_t result = wcstombs(destination, wide.data(), static_cast<size_t>(size) - 1);
    // wcstombs gives -1 when a character has no form in the locale; the whole text is then
    // dropped, not just that character.
    if (result == static_cast<size_t>(-1) || result == 0) {
        destination[0] = 0;
        return 0;
    }
    // wcstombs adds no zero when it stops at its byte limit, so it is written here.
    destination[result] = 0;
    return result;
}

bool IsUtf8String(const char* text)
{
    if (!text) return false;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(text);
    int64_t length = static_cast<int64_t>(strlen(text));
    int64_t i = 0;
    while (i < length) {
        uint32_t codePoint = 0;
        int taken = Utf8ToCodePoint(p + i, length - i, &codePoint);
        // The decoder also accepts five- and six-byte forms, so the Unicode limit has to be tested
        // separately.
        if (taken == 0 || codePoint > 0x10FFFF) return false;
        i += taken;
    }
    return true;
}

std::string Utf16ToUtf8(const uint16_t* units, size_t count)
{
    std::string out;
    if (!units) return out;
    // Exactly the bytes needed: scans keep these names, one per file, for as long as they run.
    size_t length = 0;
    // Must judge pairs exactly as the encoding loop below does, or the reserved length no longer
    // matches what is appended.
    for (size_t i = 0; i < count; ++i) {
        const uint16_t unit = units[i];
        if (unit < 0x80)
            length += 1;
        else if (unit < 0x800)
            length += 2;
        else if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < count && units[i + 1] >= 0xDC00 &&
                 units[i + 1] <= 0xDFFF) {
            length += 4;
            ++i;
        } else
            length += 3;  // lone surrogates become U+FFFD, three bytes as well
    }
    out.reserve(length);
    for (size_t i = 0; i < count; ++i) {
        uint32_t codePoint = units[i];
        if (codePoint >= 0xD800 && codePoint <= 0xDBFF && i + 1 < count && units[i + 1] >= 0xDC00 &&
            units[i + 1] <= 0xDFFF) {
            // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
            codePoint = 0x10000 + ((codePoint - 0xD800) << 10) + (units[i + 1] - 0xDC00u);
            ++i;
        } else if (codePoint >= 0xD800 && codePoint <= 0xDFFF) {
            codePoint = 0xFFFD;
        }
        uint8_t bytes[6];
        out.append(reinterpret_cast<const char*>(bytes),
                   static_cast<size_t>(CodePointToUtf8(codePoint, bytes)));
    }
    return out;
}

std::string ShowNulsInName(std::string name)
{
    // One byte becomes three, so the search resumes three further on, just after the inserted
    // symbol.
    for (size_t at = name.find('\0'); at != std::string::npos; at = name.find('\0', at + 3))
        name.replace(at, 1, "\xE2\x90\x80");
    return name;
}

int CodePointToUtf8(uint32_t codePoint, uint8_t out[6])
{
    if (!out) return 0;
    int length;
    if (codePoint < 0x80)
        length = 1;
    else if (codePoint < 0x800)
        length = 2;
    else if (codePoint < 0x10000)
        length = 3;
    else if (codePoint < 0x200000)
        length = 4;
    else if (codePoint < 0x4000000)
        length = 5;
    else if (codePoint < 0x80000000u)
        length = 6;
    else
        return 0;
    // Fills from the last byte back, six bits at a time. 0x20AC gives AC, then 82, and the 2 left
    // over joins the marker E0 to make E2.
    for (int k = length - 1; k > 0; --k) {
        out[k] = static_cast<uint8_t>(0x80 | (codePoint & 0x3F));
        codePoint >>= 6;
    }
    out[0] = static_cast<uint8_t>(kLeadValue[length - 1] | codePoint);
    return length;
}

int Utf8ToCodePoint(const uint8_t* source, int64_t length, uint32_t* codePoint)
{
    if (!source || !codePoint || length <= 0) return 0;
    if (source[0] < 0x80) {
        *codePoint = source[0];
        return 1;
    }
    int n = TrailingBytes(source[0]);
    // ASCII has been dealt with above, so n == 0 is a stray continuation byte; n >= length is a
    // sequence cut by the end.
    if (n == 0 || n >= length) return 0;
    if (DecodeSequence(source, n, codePoint) != Decode::kOk) return 0;
    return n + 1;
}

int64_t Utf8CharCount(const char* text, int64_t maxBytes)
{
    if (!text || maxBytes <= 0) return 0;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(text);
    int64_t count = 0;
    int64_t i = 0;
    while (i < maxBytes && p[i]) {
        int64_t step = TrailingBytes(p[i]) + 1;
        // Tested before the trailing bytes are read, so nothing at or beyond maxBytes is touched.
        // An "a" followed by a two-byte character counts as 1 when maxBytes is 2.
        if (i + step > maxBytes) break;
        bool whole = true;
        for (int64_t k = 1; k < step; ++k)
            if (!p[i + k]) whole = false;
        if (!whole) break;
        ++count;
        i += step;
    }
    return count;
}

int64_t Utf8ByteCount(const char* text, int64_t maxChars)
{
    if (!text || maxChars <= 0) return 0;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(text);
    int64_t bytes = 0;
    for (int64_t chars = 0; chars < maxChars && p[bytes]; ++chars) {
        int64_t step = TrailingBytes(p[bytes]) + 1;
        int64_t k = 1;
        while (k < step && p[bytes + k]) ++k;  // never step over the terminating zero
        // A sequence cut by the zero counts as one character but adds only the bytes that are
        // there.
        bytes += k;
    }
    return bytes;
}

int Utf8CompareN(const char* a, const char* b, size_t n)
{
    if (!a || !b) return (a ? 1 : 0) - (b ? 1 : 0);
    // Handled apart because n + 1 below would wrap to 0.
    if (n == SIZE_MAX) return strcmp(a, b);
    int result = strncmp(a, b, n);
    if (result != 0) return result;
    // Looking one byte past n shows which text goes on: "ab" and "abc" with n = 2 give 2 and 3, so
    // "ab" comes first. Two texts that both exceed n tie.
    size_t la = strnlen(a, n + 1);
    size_t lb = strnlen(b, n + 1);
    return la < lb ? -1 : (la > lb ? 1 : 0);
}

uint64_t MultiByteToUtf8(const char* source, char* destination, uint64_t size)
{
    if (!source || !destination || size == 0) return 0;
    destination[0] = 0;
    ConversionLocale locale;
    // This pass only measures. It runs under the same locale as the real conversion, so the count
    // fits.
    size_t count = mbstowcs(nullptr, source, 0);
    if (count == static_cast<size_t>(-1) || count == 0) return 0;
    std::vector<wchar_t> wide(count + 1);
    if (mbstowcs(wide.data(), source, count + 1) == static_cast<size_t>(-1)) return 0;
    uint64_t written = 0;
    for (size_t i = 0; i < count; ++i) {
        uint32_t codePoint = static_cast<uint32_t>(wide[i]);
        if (codePoint >= 0xD800 && codePoint <= 0xDBFF && i + 1 < count) {
            uint32_t low = static_cast<uint32_t>(wide[i + 1]);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                codePoint = 0x10000 + ((codePoint - 0xD800) << 10) + (low - 0xDC00);
                ++i;
            }
        }
        uint8_t bytes[6];
        int length = CodePointToUtf8(codePoint, bytes);
        if (length == 0) return destination[0] = 0, 0;
        // Stops before a character that would not fit whole. With size 4, a two-byte character
        // followed by a three-byte one yields 2 bytes and the zero.
        if (written + static_cast<uint64_t>(length) > size - 1) break;
        memcpy(destination + written, bytes, static_cast<size_t>(length));
        written += static_cast<uint64_t>(length);
    }
    destination[written] = 0;
    return written;
}
