#pragma once
// The file header of an AutoCAD 2007 (AC1021) drawing: the 984 bytes after file offset 128 are
// three Reed-Solomon (255,239) code words interleaved byte by byte. Their 717 data bytes
// (taken without error correction) hold a small record: the compressed length at 24 and, from
// 32, the 272-byte file header, stored as it is when that length is below 1 and otherwise
// compressed with the R2007 LZ77 scheme. Only the file header's first fields are needed (the
// file size is the 64-bit value at 8), so no more than its first 32 bytes are expanded, from
// compressed input that ends at offset 64 of the data bytes.

#include <cstdint>
#include <span>

#include "base/ByteOrder.h"

class DwgR2007Header {
public:
    static constexpr size_t kCodedBytes = 984;    // file offsets 128 to 1111
    static constexpr size_t kDataBytes = 717;     // 3 x 239
    static constexpr size_t kExpandedBytes = 32;  // the file header's first bytes
    static constexpr size_t kInputEnd = 64;       // compressed input is read below this offset

    // The file size from the coded bytes: kNotThisStructure when fewer than 984 bytes are given
    // or the header cannot be expanded far enough to hold the file size.
    static ParseResult Parse(std::span<const uint8_t> coded, uint64_t* fileSize);

    // The first bytes of the file header from the 717 data bytes; how many were produced
    // (at most 32). Every read stays below kInputEnd and every copy inside the output.
    static size_t ExpandHead(std::span<const uint8_t> data, uint8_t (&out)[kExpandedBytes]);
};
