#pragma once
// ID3 tag sizes and tag texts: texts from a disk come in any character set and any
// state of repair; these turn them into clean UTF-8 (names still go through
// SanitizeTagText before they become file or folder names).

#include <cstddef>
#include <cstdint>
#include <string>

// The synchsafe size at offset 6 of an ID3v2 header (tag header excluded); false when a
// byte has its top bit set.
bool ReadId3TagSize(const uint8_t* sizeBytes, uint32_t* size);
// The text of one ID3v2 text frame (data: the bytes after the 10-byte frame header, of
// which frameSize are readable). Buffer form: writes at most capacity - 1 bytes into a
// caller-zeroed buffer. String form: at most 255 bytes of input. With guess set (titles)
// the remembered character set is replaced by the guess for this text.
void DecodeId3Text(const uint8_t* data, int32_t frameSize, char* out, size_t capacity, bool guess,
                   std::string* remembered);
std::string DecodeId3Text(const uint8_t* data, int32_t frameSize, bool guess, std::string* remembered);
// The character set libchardet guesses for the text up to its NUL; empty when none.
std::string DetectTextCharset(const char* text);
// One conversion pass into out (capacity bytes, always left NUL-terminated); the
// converter's result, (size_t)-1 on failure or an unknown character set.
size_t ConvertToUtf8(const char* charset, const char* in, size_t inLength, char* out, size_t capacity);
// Repairs invalid UTF-8 in place (bytes above 0x7F become "_") and returns the text up to
// its first NUL; a text made only of replaced bytes becomes empty.
std::string CleanUtf8Text(char* text, int32_t length);
