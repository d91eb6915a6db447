/*
 * Decompresses an LZVN stream into a caller-supplied buffer. A table built at compile time maps
 * each opcode byte to a class; the decoder's loop reads the literal count, match length and
 * distance from that class's bit layout, copies the literals, then copies the match from output
 * already written. The distance of the last match is carried between opcodes for those that store
 * none.
 */
#include "HFSPlusLib/LzvnDecode.h"

#include <algorithm>

namespace {

enum class Op : uint8_t {
    kSmallD,
    kMediumD,
    kLargeD,
    kPreviousD,
    kSmallL,
    kLargeL,
    kSmallM,
    kLargeM,
    kNop,
    kEnd,
    kUndefined
};

// The class of every first byte of an opcode.
struct OpcodeTable {
    Op op[256];
    constexpr OpcodeTable() : op()
    {
        // The range tests must come before the low-bit tests: 0xA7 has low bits 7 yet is kMediumD,
        // not kLargeD.
        for (int b = 0; b < 256; ++b) {
            const int low = b & 7;
            Op o = Op::kUndefined;
            if (b >= 0xF0) {
                o = b == 0xF0 ? Op::kLargeM : Op::kSmallM;
            } else if (b >= 0xE0) {
                o = b == 0xE0 ? Op::kLargeL : Op::kSmallL;
            } else if (b >= 0xD0) {
                o = Op::kUndefined;
            } else if (b >= 0xA0 && b < 0xC0) {
                o = Op::kMediumD;
            } else if (b >= 0x70 && b < 0x80) {
                o = Op::kUndefined;
            } else if (low == 7) {
                o = Op::kLargeD;
            } else if (low == 6) {
                if (b == 0x06)
                    o = Op::kEnd;
                else if (b == 0x0E || b == 0x16)
                    o = Op::kNop;
                else if (b < 0x40)
                    o = Op::kUndefined;
                else
                    o = Op::kPreviousD;
            } else {
                o = Op::kSmallD;
            }
            op[b] = o;
        }
    }
};
constexpr OpcodeTable kTable;

}  // namespace

// Returns the bytes written, or 0 on malformed or truncated input. A full destination ends
// decoding successfully, even in the middle of a match and without an end opcode.
size_t LzvnDecode(uint8_t* destination, size_t destinationSize, const uint8_t* source, size_t sourceSize)
{
    if (!destination || !source || destinationSize < 16 || sourceSize < 8) return 0;
    size_t in = 0, out = 0;
    size_t previousD = 0;
    while (in < sourceSize) {
        const uint8_t opc = source[in];
        size_t opLength = 1, literals = 0, match = 0, distance = previousD;
        auto need = [&](size_t n) { return in + n <= sourceSize; };
        switch (kTable.op[opc]) {
            case Op::kSmallD:
                if (!need(2)) return 0;
                opLength = 2;
                literals = (opc >> 6) & 3;
                match = ((opc >> 3) & 7) + 3;
                // Bytes 0x48 0x05 give 1 literal, match 1 + 3 = 4 and distance 5.
                distance = (size_t{opc & 7u} << 8) | source[in + 1];
                break;
            case Op::kMediumD: {
                if (!need(3)) return 0;
                opLength = 3;
                const uint16_t tail = static_cast<uint16_t>(source[in + 1] | (source[in + 2] << 8));
                literals = (opc >> 3) & 3;
                // The match length is split over two bytes: 0xA9 0x42 0x00 gives 1 literal, match
                // (4 | 2) + 3 = 9 and distance 0x42 >> 2 = 16.
                match = ((size_t{opc & 7u} << 2) | (tail & 3)) + 3;
                distance = tail >> 2;
                break;
            }
            case Op::kLargeD:
                if (!need(3)) return 0;
                opLength = 3;
                literals = (opc >> 6) & 3;
                match = ((opc >> 3) & 7) + 3;
                distance = size_t{source[in + 1]} | (size_t{source[in + 2]} << 8);
                break;
            // Keeps the distance preset from previousD. Before the first match that is 0, which
            // the distance check below refuses.
            case Op::kPreviousD:
                literals = (opc >> 6) & 3;
                match = ((opc >> 3) & 7) + 3;
                break;
            case Op::kSmallL:
                literals = opc & 0xF;
                break;
            case Op::kLargeL:
                if (!need(2)) return 0;
                opLength = 2;
                literals = size_t{source[in + 1]} + 16;
                break;
            case Op::kSmallM:
                match = opc & 0xF;
                break;
            case Op::kLargeM:
                if (!need(2)) return 0;
                opLength = 2;
                match = size_t{source[in + 1]} + 16;
                break;
            case Op::kNop:
                ++in;
                continue;
            case Op::kEnd:
                // The end marker counts only if 8 bytes remain, its own opcode included.
                return need(8) ? out : 0;
            case Op::kUndefined:
                return 0;
        }
        // The literals must be in the source in full, even if the destination has room for only
        // some.
        if (!need(opLength + literals)) return 0;
        in += opLength;
        // Literals follow the opcode.
        const size_t copy = std::min(literals, destinationSize - out);
        std::copy(source + in, source + in + copy, destination + out);
        out += copy;
        in += literals;
        if (out == destinationSize) return out;
        if (match == 0) continue;
        // A distance beyond out would read before the start of destination.
        if (distance == 0 || distance > out) return 0;
        previousD = distance;
        // Byte by byte: a match may overlap the bytes it produces.
        const size_t n = std::min(match, destinationSize - out);
        // With distance 1 and match 5, the last byte is repeated five times.
        for (size_t k = 0; k < n; ++k, ++out) destination[out] = destination[out - distance];
        if (out == destinationSize) return out;
    }
    return 0;  // ran out of source before the end-of-stream opcode
}
