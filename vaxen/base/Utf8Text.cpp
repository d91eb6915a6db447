/*
 * Measures UTF-8 sequences strictly and uses that to fill fixed-size character fields without
 * splitting a character. CopyUtf8IntoField asks Utf8SequenceLength about each position and copies,
 * replaces or stops according to the answer and the caller's rules. BoundedText goes the other way
 * and views a field's text up to its zero.
 */
#include "base/Utf8Text.h"

#include <cstring>

size_t Utf8SequenceLength(const uint8_t* text, size_t available)
{
    const uint8_t lead = text[0];
    size_t length = 0;
    uint8_t low = 0x80, high = 0xBF;  // range of the second byte
    if (lead < 0x80) return 1;
    // C0 and C1 are left out because they could only begin overlong forms.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;   // no overlong forms
        if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
        return 0;
    }
    for (size_t i = 1; i < length; ++i) {
        // Reads text[i] only when it is available. A wrong byte met earlier has already returned
        // 0, so a cut is reported only for a valid beginning.
        if (i >= available) return kUtf8CutSequence;
        const uint8_t lo = i == 1 ? low : 0x80, hi = i == 1 ? high : 0xBF;
        if (text[i] < lo || text[i] > hi) return 0;
    }
    return length;
}

size_t CopyUtf8IntoField(char* field, size_t size, std::string_view text, const Utf8FieldRules& rules)
{
    if (field == nullptr || size == 0) return 0;
    // Stop at an embedded zero: the field holds a C text.
    const size_t zero = text.find('\0');
    if (zero != std::string_view::npos) text = text.substr(0, zero);
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const size_t room = rules.keepTerminator ? size - 1 : size;
    size_t out = 0;
    size_t i = 0;
    while (i < text.size()) {
        size_t length = Utf8SequenceLength(bytes + i, text.size() - i);
        if (length == kUtf8CutSequence) {
            if (rules.stopAtCutCharacter) break;
            length = 0;
        }
        const char* source = text.data() + i;
        size_t take = length;
        const bool control = length == 1 && (bytes[i] < 0x20 || bytes[i] == 0x7F);
        if (length == 0 || (control && rules.replaceControls)) {
            source = &rules.replacement;
            take = 1;
        }
        // With 4 bytes of room, "abc" and a three-byte character stop at 3.
        if (out + take > room) break;
        std::memcpy(field + out, source, take);
        out += take;
        // After a bad byte the walk moves one byte on, so each bad byte gets its own replacement.
        i += length == 0 ? 1 : length;
    }
    // Clears the whole tail, leaving no old bytes in the field. Without keepTerminator a full
    // field ends with no zero.
    std::memset(field + out, 0, size - out);
    return out;
}

std::string_view BoundedText(const char* buffer, size_t size)
{
    if (buffer == nullptr) return {};
    const void* zero = std::memchr(buffer, 0, size);
    // A field filled to the end has no zero; its whole size is then the text. The view points into
    // buffer and must not outlive it.
    return {buffer, zero ? static_cast<size_t>(static_cast<const char*>(zero) - buffer) : size};
}
