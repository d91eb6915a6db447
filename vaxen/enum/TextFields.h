#pragma once
// Texts from the system and from disks go into the fixed fields of the device
// records as valid, zero-terminated UTF-8: an invalid byte becomes '?', and a cut
// never splits a character.

#include <cstddef>
#include <string_view>

// Writes text into field (size bytes, size > 0) as described above and zero-fills
// the rest. Returns the number of bytes written before the terminator.
size_t CopyUtf8Text(char* field, size_t size, std::string_view text);

template <size_t N>
inline size_t CopyUtf8Field(char (&field)[N], std::string_view text)
{
    return CopyUtf8Text(field, N, text);
}

// The text of a buffer up to its first zero byte, never past size bytes.
std::string_view BoundedText(const char* buffer, size_t size);
