#pragma once
// Decoder of Apple's LZVN format (decmpfs compression types 7 and 8), written from the published
// format of the open-source LZFSE project's LZVN coder.

#include <cstddef>
#include <cstdint>

// Decodes source into destination. Returns the bytes produced at the end-of-stream opcode, the
// destination size when it fills first, and 0 for a destination under 16 bytes, a source under 8
// bytes, an undefined opcode, a match reaching before the output's start or an opcode running past
// the source.
size_t LzvnDecode(uint8_t* destination, size_t destinationSize, const uint8_t* source, size_t sourceSize);
