/*
 * Turns ID3 text bytes into UTF-8 and reads a tag's size field. The encoding byte that opens a
 * text picks the path: UTF-8 is copied, UTF-16 goes through iconv, and 8-bit text first gets a
 * character set, guessed by libchardet or remembered by the caller. Text that can't be decoded
 * ends up empty or with underscores, and nothing is kept here between calls.
 */
#include "raw/mp3/Id3TagText.h"

#include <chardet.h>
#include <iconv.h>

#include <algorithm>
#include <cmath>
#include <cstring>

// Each byte carries seven bits, highest group first: 00 00 02 01 gives 2 * 128 + 1 = 257. On
// false, *size is left as it was.
bool ReadId3TagSize(const uint8_t* sizeBytes, uint32_t* size)
{
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
        if (sizeBytes[i] & 0x80) return false;
        value = (value << 7) | sizeBytes[i];
    }
    *size = value;
    return true;
}

std::string DetectTextCharset(const char* text)
{
    if (!text) return {};
    DetectObj* obj = detect_obj_init();
    if (!obj) return {};
    std::string result;
    const short status = detect(text, &obj);
    // A guess with zero confidence counts as no guess.
    if ((status == CHARDET_SUCCESS || status == CHARDET_NO_RESULT) && obj && obj->encoding &&
        (obj->confidence != 0.0f || std::isnan(obj->confidence)))
        result = obj->encoding;
    detect_obj_free(&obj);
    return result;
}

// The result is iconv's count of irreversible conversions, not a length. When iconv stops midway,
// out keeps the part already converted.
size_t ConvertToUtf8(const char* charset, const char* in, size_t inLength, char* out, size_t capacity)
{
    if (!charset || !out || capacity == 0) return static_cast<size_t>(-1);
    iconv_t cd = iconv_open("UTF-8", charset);
    // An unknown character set returns before out is written, so a caller that reads out after a
    // failure has to terminate it beforehand.
    if (cd == reinterpret_cast<iconv_t>(-1)) return static_cast<size_t>(-1);
    char* src = const_cast<char*>(in);
    size_t srcLeft = inLength;
    char* dst = out;
    size_t dstLeft = capacity - 1;  // the last byte stays a terminator
    const size_t result = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
    iconv_close(cd);
    *dst = '\0';
    return result;
}

// One bad byte condemns the whole text: C3 A9 FF becomes three underscores, although C3 A9 alone
// is valid. Lead bytes above 0xEF count as bad, so four-byte characters trigger the repair too.
std::string CleanUtf8Text(char* text, int32_t length)
{
    if (!text || length <= 0) return {};
    auto* bytes = reinterpret_cast<uint8_t*>(text);
    bool valid = true;
    for (int32_t i = 0; i < length && valid;) {
        const uint8_t lead = bytes[i];
        int follow = 0;
        if (lead < 0x80)
            follow = 0;
        else if (lead < 0xC0 || lead > 0xEF)
            valid = false;
        else
            follow = lead < 0xE0 ? 1 : 2;
        ++i;
        for (int k = 0; valid && k < follow && i < length; ++k, ++i)
            if (bytes[i] < 0x80 || bytes[i] > 0xBF) valid = false;
    }
    if (!valid) {
        bool allReplaced = true;
        int32_t i = 0;
        for (; i < length && bytes[i] != 0; ++i) {
            if (bytes[i] & 0x80)
                bytes[i] = '_';
            else
                allReplaced = false;
        }
        if (i < length && allReplaced) bytes[0] = 0;
    }
    return std::string(text, strnlen(text, static_cast<size_t>(length)));
}

// An encoding byte other than 0, 1 or 3 leaves out empty.
void DecodeId3Text(const uint8_t* data, int32_t frameSize, char* out, size_t capacity, bool guess,
                   std::string* remembered)
{
    if (!data || !out || capacity < 2 || frameSize < 1) return;
    out[0] = '\0';
    const uint8_t encoding = data[0];
    if (encoding == 3) {
        const size_t n = std::min<size_t>(static_cast<size_t>(frameSize - 1), capacity - 1);
        memcpy(out, data + 1, n);
        out[n] = '\0';
    } else if (encoding == 1) {
        // The encoding byte and the FF FE mark take three bytes; text with any other mark stays
        // empty.
        if (frameSize < 4 || data[1] != 0xFF || data[2] != 0xFE) return;
        const size_t n = static_cast<size_t>(frameSize - 3);
        if (ConvertToUtf8("UTF-16LE", reinterpret_cast<const char*>(data + 3), n, out, capacity) ==
            static_cast<size_t>(-1))
            out[0] = '\0';
    } else if (encoding == 0) {
        char text[256] = {};
        const size_t n = std::min<size_t>(static_cast<size_t>(frameSize - 1), 255);
        memcpy(text, data + 1, n);
        std::string local;
        std::string& charset = remembered ? *remembered : local;
        // The guess replaces the remembered set even when it comes back empty. Without guess, an
        // empty remembered set is detected for this text alone and not stored.
        if (guess) charset = DetectTextCharset(text);
        const std::string from = charset.empty() ? DetectTextCharset(text) : charset;
        const size_t len = strnlen(text, n);
        size_t result = static_cast<size_t>(-1);
        if (!from.empty()) result = ConvertToUtf8(from.c_str(), text, len, out, capacity);
        if (from.empty()) out[0] = '\0';
        if (result == static_cast<size_t>(-1) && n != 0) {
            // Whatever was not converted must not leave undecoded 8-bit bytes behind.
            for (size_t i = 0; i < n && i < capacity - 1 && out[i]; ++i)
                if (static_cast<uint8_t>(out[i]) & 0x80) out[i] = '_';
        }
    }
}

std::string DecodeId3Text(const uint8_t* data, int32_t frameSize, bool guess, std::string* remembered)
{
    char buffer[256] = {};
    const int32_t limited =
        std::min<int32_t>(frameSize, 256);  // at most 255 bytes of text after the encoding
    DecodeId3Text(data, limited, buffer, sizeof buffer, guess, remembered);
    // Encoding 3 was copied unchecked, while the other paths leave iconv output or underscores.
    if (data && frameSize >= 1 && data[0] == 3)
        return CleanUtf8Text(buffer, static_cast<int32_t>(strnlen(buffer, 255)));
    return std::string(buffer, strnlen(buffer, 255));
}
