#pragma once
// The EDI image file (all numbers little-endian):
//   0  "edi" and a zero byte        4  header length in bytes (32-bit)
//   8  the header, header-length bytes (at most kEdiImageHeaderSize):
//        0 sector size (64-bit; the device takes the low 32 bits)   8 sector count
//       16 data offset: byte position of sector 0 in the file      24 size of the whole file
//       32 image name (128 bytes)   160 path of the image file (1024 bytes, replaced by the opener's path)
//     1184 a stamp compared when a known image is re-opened
//   data offset: sector size x sector count bytes of sectors.
// A header shorter than the record leaves the fields it does not reach zero.

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/ByteOrder.h"  // ParseResult
#include "devices/DeviceRecords.h"

class IStorageDevice;

constexpr size_t kEdiFilePrefixSize = 8;  // magic and header length

// Parses the start of an EDI file (the 8-byte prefix followed by at least the header length's bytes)
// into header, given the file's real size. Refuses a header length above kEdiImageHeaderSize, a file
// size that differs from the header's, a sector size of 0 or wider than 32 bits, and sectors that end
// past the end of the file. On kValid the image name is zero-terminated and the path field is empty.
// kNotThisStructure: the file does not begin with "edi" and a zero byte; kError: an EDI file whose
// header is short, too long or inconsistent.
ParseResult ParseEdiImageHeader(std::span<const uint8_t> fileStart, uint64_t fileSize,
                                EdiImageHeader& header);

// Reads and checks the header of the EDI file at path (opened read-only, closed in every case) and
// stores path in the header's path field. kValid; what ParseEdiImageHeader answers when it refuses the
// header; kError for a null argument, a file that cannot be read or a path that does not fit the field.
ParseResult ReadEdiImageHeader(EdiImageHeader* header, const char* path);

// Opens the EDI image at path with its header as the device's record. Null when anything fails
// (everything made is released). The caller owns the device.
IStorageDevice* OpenEdiImage(const char* path);

// Re-opens a known image: size must be kEdiImageHeaderSize; opens path, or the path stored in known when
// path is null, and returns the device only when its header matches known in sector size, sector count,
// data offset, file size, stamp and image name. Null otherwise.
IStorageDevice* ReopenEdiImage(const EdiImageHeader* known, size_t size, const char* path);
