#pragma once
// UTF-8 helpers. Texts inside the engine are UTF-8; the document-metadata reader turns the UTF-8 it
// extracts into the C library's locale encoding with Utf8ToMultiByte. wchar_t is 32 bits here, so a
// wide character holds a whole code point (no surrogate pairs).

#include <cstddef>
#include <cstdint>
#include <string>

// Decodes UTF-8 into wide characters. Returns the number written; 0 for an empty source, no room, or
// input that is not UTF-8 (a bad lead byte, a bad continuation byte, an overlong form or a surrogate).
// A sequence cut off by the end of the source ends the walk with what was written before it. A code
// point of 0x110000 or more ends the walk: the count is kept when more than 32 characters were
// written, else the result is 0. Nothing is terminated.
int64_t Utf8ToWide(const uint8_t* source, int64_t sourceLength, wchar_t* destination, int64_t capacity);

// Utf8ToWide, then the C library's wcstombs into destination: at most size - 1 bytes and always a
// terminating zero. Under the plain "C" locale (as under pkexec) the text is written as UTF-8 rather
// than lost. Returns the number of bytes written before the zero, 0 on any failure.
uint64_t Utf8ToMultiByte(const uint8_t* source, int64_t sourceLength, char* destination, uint64_t size);

// True when text is not null and is well-formed UTF-8 (no overlong forms, surrogates or code points
// above U+10FFFF).
bool IsUtf8String(const char* text);

// UTF-16 units (as file systems store names) to UTF-8: surrogate pairs are joined and unpaired
// surrogates become U+FFFD, so the result is always valid UTF-8.
std::string Utf16ToUtf8(const uint16_t* units, size_t count);
// A name read from a disk with U+0000 in it: each becomes U+2400 (the symbol for NUL), so that the
// name is not cut short where it is passed on as C text.
std::string ShowNulsInName(std::string name);

// Encodes one code point (up to 0x7FFFFFFF) into 1-6 bytes; returns the count, 0 when out of range.
int CodePointToUtf8(uint32_t codePoint, uint8_t out[6]);
// Decodes the sequence at source: returns the bytes it takes (1-6) and the code point, 0 when the
// bytes there are not one well-formed sequence.
int Utf8ToCodePoint(const uint8_t* source, int64_t length, uint32_t* codePoint);
// Characters in at most maxBytes bytes of a zero-terminated UTF-8 text (a cut sequence not counted).
int64_t Utf8CharCount(const char* text, int64_t maxBytes);
// Bytes taken by at most maxChars characters of a zero-terminated UTF-8 text.
int64_t Utf8ByteCount(const char* text, int64_t maxChars);
// Compares at most n bytes; n == SIZE_MAX is a plain strcmp. When the compared bytes are equal, the
// shorter text comes first. A null text comes before any other.
int Utf8CompareN(const char* a, const char* b, size_t n);
// Locale text to UTF-8 (mbstowcs, then UTF-8, joining surrogate pairs), at most size - 1 bytes and a
// terminating zero. Returns the bytes written before the zero, 0 on failure.
uint64_t MultiByteToUtf8(const char* source, char* destination, uint64_t size);
