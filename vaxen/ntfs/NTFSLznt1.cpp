/*
 * Decodes LZNT1 in two layers: the unit function splits the input at the chunk headers and gives
 * each chunk its own slot of the output, and the chunk function expands flag groups within that
 * slot. Back references reach only into the slot, so no chunk depends on another.
 */
#include "ntfs/NTFSLznt1.h"

#include <algorithm>
#include <cstring>

size_t DecompressLznt1Chunk(std::span<const uint8_t> in, std::span<uint8_t> out)
{
    size_t ip = 0, op = 0;
    while (ip < in.size() && op < out.size()) {
        const uint8_t flags = in[ip++];
        for (int bit = 0; bit < 8 && ip < in.size() && op < out.size(); ++bit) {
            if ((flags & (1u << bit)) == 0) {
                out[op++] = in[ip++];
                continue;
            }
            if (ip + 2 > in.size()) return op;
            const uint16_t token = static_cast<uint16_t>(in[ip] | (in[ip + 1] << 8));
            ip += 2;
            // 12 length bits while at most 16 bytes are decoded, one fewer each time that doubles.
            unsigned lengthBits = 12;
            // With 17 bytes decoded, i starts at 16 and is halved once: 11 length bits and 5
            // displacement bits.
            for (size_t i = op == 0 ? 0 : op - 1; i >= 0x10; i >>= 1) --lengthBits;
            const size_t length = (token & ((1u << lengthBits) - 1)) + 3;
            const size_t displacement = (token >> lengthBits) + 1;
            for (size_t k = 0; k < length && op < out.size(); ++k, ++op) {
                // Copying byte by byte lets a match overlap its own output: displacement 1 with
                // length 5 repeats the last byte five times.
                out[op] = displacement <= op ? out[op - displacement] : 0;
            }
        }
    }
    return op;
}

size_t DecompressLznt1Unit(std::span<const uint8_t> in, std::span<uint8_t> out)
{
    size_t pos = 0, produced = 0;
    for (size_t chunk = 0; pos + 2 <= in.size(); ++chunk) {
        const size_t at = chunk * kLznt1ChunkBytes;
        if (at >= out.size()) break;
        const uint16_t header = static_cast<uint16_t>(in[pos] | (in[pos + 1] << 8));
        if (header == 0) break;
        // Header 0xB003 has bit 15 set and low bits 3, so 4 compressed bytes follow it.
        const size_t stored = std::min<size_t>((header & 0x0FFF) + 1, in.size() - pos - 2);
        const std::span<const uint8_t> data = in.subspan(pos + 2, stored);
        const std::span<uint8_t> target = out.subspan(at, std::min(kLznt1ChunkBytes, out.size() - at));
        size_t n = 0;
        if (header & 0x8000) {
            n = DecompressLznt1Chunk(data, target);
        } else {
            n = std::min(data.size(), target.size());
            std::memcpy(target.data(), data.data(), n);
        }
        produced = at + n;
        pos += 2 + stored;
    }
    return produced;
}
