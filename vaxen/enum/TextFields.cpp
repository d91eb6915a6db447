/*
 * Cuts and repairs raw bytes so that they fit a fixed text field. CopyUtf8Text walks its input one
 * sequence at a time, asks ValidSequenceLength whether a character starts there, and copies either
 * that whole sequence or one question mark. BoundedText makes a view of a buffer that may lack a
 * terminator, without copying it.
 */
#include "enum/TextFields.h"

#include <cstdint>
#include <cstring>

namespace {

// Length of the valid UTF-8 sequence at text[i], or 0 when the byte there does
// not start one (overlong forms, surrogates and values past U+10FFFF included).
size_t ValidSequenceLength(std::string_view text, size_t i)
{
    const auto byte = [&](size_t k) { return static_cast<uint8_t>(text[k]); };
    const uint8_t lead = byte(i);
    if (lead < 0x80) return lead == 0 ? 0 : 1;
    size_t length = 0;
    uint8_t low = 0x80;
    uint8_t high = 0xbf;
    // Leads 0xC0 and 0xC1 could only start overlong forms of ASCII, so the range begins at 0xC2.
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        // Only the second byte gets a narrower range: E0 80 80 fails as 0x80 is below 0xA0, and
        // the surrogate ED A0 80 fails as 0xA0 is above 0x9F.
        if (lead == 0xe0) low = 0xa0;
        if (lead == 0xed) high = 0x9f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        if (lead == 0xf0) low = 0x90;
        if (lead == 0xf4) high = 0x8f;
    } else {
        return 0;
    }
    if (i + length > text.size()) return 0;
    if (byte(i + 1) < low || byte(i + 1) > high) return 0;
    for (size_t k = 2; k < length; ++k) {
        if (byte(i + k) < 0x80 || byte(i + k) > 0xbf) return 0;
    }
    return length;
}

}  // namespace

size_t CopyUtf8Text(char* field, size_t size, std::string_view text)
{
    if (field == nullptr || size == 0) return 0;
    // Stop at an embedded zero: the field holds a C text.
    size_t zero = text.find('\0');
    if (zero != std::string_view::npos) text = text.substr(0, zero);
    size_t out = 0;
    size_t i = 0;
    while (i < text.size()) {
        size_t length = ValidSequenceLength(text, i);
        const char* source = text.data() + i;
        size_t take = length;
        if (length == 0) {
            source = "?";
            take = 1;
        }
        // One byte stays free for the terminator: with size 4 and out at 3, even a one-byte
        // character ends the loop.
        if (out + take > size - 1) break;
        std::memcpy(field + out, source, take);
        out += take;
        // An invalid lead skips one byte only, so a good character right after it is kept.
        i += length == 0 ? 1 : length;
    }
    std::memset(field + out, 0, size - out);
    return out;
}

std::string_view BoundedText(const char* buffer, size_t size)
{
    if (buffer == nullptr) return {};
    const void* zero = std::memchr(buffer, 0, size);
    return {buffer, zero ? static_cast<size_t>(static_cast<const char*>(zero) - buffer) : size};
}
