#pragma once
// The two fixed records of a scan-result file ("rsf"): the 132-byte file header at offset 0 and the
// 36-byte header in front of every block. All integers little-endian, no gaps.
//
// File header                         Block header (its payload follows at once)
//   0 signature (16)                    0 signature (16, the same bytes)
//  16 version u32: 5800                16 tag (16): names the section
//  20 checksum u32: CRC-16 of the      32 payload size u32
//     132 bytes with this field 0,
//     in the low 16 bits
//  24 kind u32: 1..4 valid
//  28 text length u32: 0..100
//  32 text (100; unused bytes zero)

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/ByteOrder.h"

using RSDataTag = std::array<uint8_t, 16>;

constexpr RSDataTag kRSDataSignature = {0xea, 0xf4, 0xb3, 0x1c, 0x05, 0x43, 0xb6, 0x4a,
                                        0xb4, 0xb8, 0x24, 0x4a, 0x33, 0xd9, 0x13, 0xbb};
constexpr uint32_t kRSDataVersion = 5800;
constexpr uint32_t kRSDataMaxKind = 4;
constexpr uint32_t kRSDataMaxText = 100;

struct QVScanFileHeader {
    static constexpr size_t kSize = 132;
    static constexpr size_t kVersionOffset = 16;
    static constexpr size_t kChecksumOffset = 20;
    static constexpr size_t kKindOffset = 24;
    static constexpr size_t kTextLengthOffset = 28;
    static constexpr size_t kTextOffset = 32;

    RSDataTag signature = kRSDataSignature;
    uint32_t version = kRSDataVersion;
    uint32_t checksum = 0;
    uint32_t kind = 0;
    uint32_t textLength = 0;
    std::array<uint8_t, kRSDataMaxText> text{};
};

struct QVScanBlockHeader {
    static constexpr size_t kSize = 36;
    static constexpr size_t kTagOffset = 16;
    static constexpr size_t kPayloadSizeOffset = 32;

    RSDataTag signature = kRSDataSignature;
    RSDataTag tag{};
    uint32_t payloadSize = 0;
};

// The 132 file bytes of a header, fields as held (the checksum is not computed here).
std::array<uint8_t, QVScanFileHeader::kSize> SerializeScanFileHeader(const QVScanFileHeader& header);
// Fields from 132 bytes; kError for fewer bytes. Nothing is judged: the container checks the
// signature, checksum, version and kind itself.
ParseResult ParseScanFileHeader(std::span<const uint8_t> bytes, QVScanFileHeader* out);
// The checksum of a header's file bytes: CRC-16 (polynomial 0x8005) with the checksum field as 0.
uint32_t ScanFileHeaderChecksum(std::span<const uint8_t, QVScanFileHeader::kSize> bytes);

std::array<uint8_t, QVScanBlockHeader::kSize> SerializeScanBlockHeader(const QVScanBlockHeader& header);
// kError for fewer than 36 bytes; kNotThisStructure when the signature differs (its payload size is
// still read, so a reader can skip it); else kValid.
ParseResult ParseScanBlockHeader(std::span<const uint8_t> bytes, QVScanBlockHeader* out);
