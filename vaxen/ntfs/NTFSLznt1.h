#pragma once
// LZNT1, the compression of NTFS compression units: a sequence of chunks, each with a 16-bit header
// (bits 0-11: stored length - 3, bit 15: compressed; 0 ends the sequence) and at most 4096 bytes of
// output. A compressed chunk holds flag bytes, each governing eight items (bit clear: a literal
// byte; set: a 16-bit token whose displacement and length fields are split by how much of the chunk
// is decoded already).

#include <cstddef>
#include <cstdint>
#include <span>

constexpr size_t kLznt1ChunkBytes = 4096;

// Decodes one chunk's stored bytes (after its header) into out (at most its size, normally 4096).
// Returns the bytes produced. A displacement before the chunk's start produces zeros; decoding stops
// when the input or the output is used up.
size_t DecompressLznt1Chunk(std::span<const uint8_t> in, std::span<uint8_t> out);

// Decodes a unit's chunk sequence into out (which the caller zero-filled): chunk i lands at
// i x 4096, so a chunk that decodes short leaves zeros up to its 4096 bytes, as Windows reads it.
// Chunks whose stored length passes the input end are cut to it. Returns the bytes up to the end of
// the last chunk's output (the rest of out stays zero).
size_t DecompressLznt1Unit(std::span<const uint8_t> in, std::span<uint8_t> out);
