#pragma once
// The scan-result container: a file header followed by blocks, each a block header naming its
// section by a 16-byte tag and the payload written through it. A container is made for one mode
// (reading or writing) and belongs to one thread.

#include <cstdint>

#include "rsdata/QVScanFileHeader.h"

class IRSData {
public:
    virtual ~IRSData() = default;
    // Reads 132 bytes at the current position: true when the signature matches and the kind is 1..4.
    virtual bool IsValidFile() = 0;
    // Reading opens read-only; writing opens read-write, created, and truncated when truncate != 0.
    virtual bool Open(const char* path, int32_t truncate) = 0;
    virtual bool Close() = 0;
    // Writing only (else false): stores the header with version 5800 and its checksum at offset 0.
    virtual bool WriteHeader(const QVScanFileHeader* header) = 0;
    // The header at offset 0; false for a short file, a checksum or a version that does not match.
    virtual bool ReadHeader(QVScanFileHeader* header) = 0;
    virtual uint32_t GetKind() = 0;
    virtual bool SetKind(uint32_t kind) = 0;
    virtual bool SetText(const char* text) = 0;
    virtual bool GetText(char* buffer, int32_t size) = 0;
    // Writing: appends a new block. Reading: finds the first block with the tag (code 7 when none).
    virtual bool BeginBlock(const RSDataTag& tag) = 0;
    virtual bool EndBlock() = 0;
    virtual uint32_t GetBlockSize() = 0;
    // Reads min(n, bytes left in the block); true. The file ending early: code 5.
    virtual bool ReadBlockData(void* buffer, uint32_t n) = 0;
    // Appends n bytes to the open block; false when they could not all be written or the block would
    // grow past what its 32-bit size can hold.
    virtual bool WriteBlockData(const void* buffer, uint32_t n) = 0;
    virtual bool Flush() = 0;
};
