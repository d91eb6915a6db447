/*
 * Converts the file header and the block header between structs and little-endian bytes, field by
 * field at fixed offsets, so struct padding and the machine's byte order do not reach the file.
 * CRSData moves the bytes to and from disk; the checksum made here is what it stores on writing
 * and compares on reading.
 */
#include "rsdata/QVScanFileHeader.h"

#include <algorithm>
#include <cstring>

#include "rsdata/Crc16.h"

std::array<uint8_t, QVScanFileHeader::kSize> SerializeScanFileHeader(const QVScanFileHeader& header)
{
    std::array<uint8_t, QVScanFileHeader::kSize> bytes{};
    std::copy(header.signature.begin(), header.signature.end(), bytes.begin());
    StoreLE32(&bytes[QVScanFileHeader::kVersionOffset], header.version);
    StoreLE32(&bytes[QVScanFileHeader::kChecksumOffset], header.checksum);
    StoreLE32(&bytes[QVScanFileHeader::kKindOffset], header.kind);
    StoreLE32(&bytes[QVScanFileHeader::kTextLengthOffset], header.textLength);
    std::copy(header.text.begin(), header.text.end(), bytes.begin() + QVScanFileHeader::kTextOffset);
    return bytes;
}

ParseResult ParseScanFileHeader(std::span<const uint8_t> bytes, QVScanFileHeader* out)
{
    // The fixed offsets below need the full size; on refusal out keeps its values.
    if (!out || bytes.size() < QVScanFileHeader::kSize) return ParseResult::kError;
    std::copy_n(bytes.begin(), out->signature.size(), out->signature.begin());
    out->version = LoadLE32(&bytes[QVScanFileHeader::kVersionOffset]);
    out->checksum = LoadLE32(&bytes[QVScanFileHeader::kChecksumOffset]);
    out->kind = LoadLE32(&bytes[QVScanFileHeader::kKindOffset]);
    out->textLength = LoadLE32(&bytes[QVScanFileHeader::kTextLengthOffset]);
    std::copy_n(bytes.begin() + QVScanFileHeader::kTextOffset, out->text.size(), out->text.begin());
    // The signature is copied but not judged, unlike in ParseScanBlockHeader; IsValidFile compares
    // it.
    return ParseResult::kValid;
}

uint32_t ScanFileHeaderChecksum(std::span<const uint8_t, QVScanFileHeader::kSize> bytes)
{
    std::array<uint8_t, QVScanFileHeader::kSize> copy;
    std::copy(bytes.begin(), bytes.end(), copy.begin());
    // The field cannot cover itself: a header read back holds its checksum here, and zeroing it
    // gives the bytes the writer summed.
    StoreLE32(&copy[QVScanFileHeader::kChecksumOffset], 0);
    return Crc16(copy.data(), copy.size(), kRSDataCrcPolynomial);
}

std::array<uint8_t, QVScanBlockHeader::kSize> SerializeScanBlockHeader(const QVScanBlockHeader& header)
{
    std::array<uint8_t, QVScanBlockHeader::kSize> bytes{};
    std::copy(header.signature.begin(), header.signature.end(), bytes.begin());
    std::copy(header.tag.begin(), header.tag.end(), bytes.begin() + QVScanBlockHeader::kTagOffset);
    StoreLE32(&bytes[QVScanBlockHeader::kPayloadSizeOffset], header.payloadSize);
    return bytes;
}

ParseResult ParseScanBlockHeader(std::span<const uint8_t> bytes, QVScanBlockHeader* out)
{
    if (!out || bytes.size() < QVScanBlockHeader::kSize) return ParseResult::kError;
    std::copy_n(bytes.begin(), out->signature.size(), out->signature.begin());
    std::copy_n(bytes.begin() + QVScanBlockHeader::kTagOffset, out->tag.size(), out->tag.begin());
    out->payloadSize = LoadLE32(&bytes[QVScanBlockHeader::kPayloadSizeOffset]);
    // The fields are filled even on a mismatch, and BeginBlock uses payloadSize to step to the
    // next block.
    return out->signature == kRSDataSignature ? ParseResult::kValid : ParseResult::kNotThisStructure;
}
