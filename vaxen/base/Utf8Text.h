#pragma once
// Strict UTF-8 for texts that come from disks and from the system: which bytes form a valid
// character, and copying such a text into a fixed field as valid, zero-filled UTF-8 whatever it
// held. Strict means no overlong forms, no surrogates and nothing above U+10FFFF.

#include <cstddef>
#include <cstdint>
#include <string_view>

// Utf8SequenceLength's answer for a character that the end of the bytes cuts off.
constexpr size_t kUtf8CutSequence = SIZE_MAX;

// Length of the valid UTF-8 character starting at text[0], of `available` bytes (at least 1): 1 for
// any byte below 0x80 (0 included), 2 to 4 for a valid sequence, 0 when the byte there starts no
// valid sequence, kUtf8CutSequence when the sequence is valid up to the end of the bytes but cut.
size_t Utf8SequenceLength(const uint8_t* text, size_t available);

// How CopyUtf8IntoField treats what is not plain valid UTF-8.
struct Utf8FieldRules {
    char replacement = '?';           // written for a byte that starts no valid character
    bool replaceControls = false;     // bytes below 0x20 and 0x7F become the replacement too
    bool keepTerminator = true;       // at most size - 1 bytes, so the field always ends in a zero
    bool stopAtCutCharacter = false;  // a character cut off by the end of the text ends the copy
};

// Writes text (up to its first zero byte) into field, size bytes, as valid UTF-8 under the rules;
// a character that does not fit whole ends the copy, so a cut never splits one. Zero-fills the rest
// of the field and returns the bytes written. Nothing happens for a null field or size 0.
size_t CopyUtf8IntoField(char* field, size_t size, std::string_view text, const Utf8FieldRules& rules = {});

// Texts for the fixed fields of the device records: valid, zero-terminated UTF-8, an invalid byte
// becomes '?'. Returns the number of bytes written before the terminator.
inline size_t CopyUtf8Text(char* field, size_t size, std::string_view text)
{
    return CopyUtf8IntoField(field, size, text);
}

template <size_t N>
inline size_t CopyUtf8Field(char (&field)[N], std::string_view text)
{
    return CopyUtf8Text(field, N, text);
}

// A volume label from a disk into a recogniser's name buffer: valid UTF-8 with control characters
// replaced, cut at a character boundary, zero-terminated and zero-filled; nothing below size 1.
inline void CopyVolumeLabel(char* buffer, int32_t size, std::string_view label)
{
    if (buffer == nullptr || size < 1) return;
    Utf8FieldRules rules;
    rules.replaceControls = true;
    CopyUtf8IntoField(buffer, static_cast<size_t>(size), label, rules);
}

// The text of a buffer up to its first zero byte, never past size bytes.
std::string_view BoundedText(const char* buffer, size_t size);
