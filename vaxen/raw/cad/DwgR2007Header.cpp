/*
 * Recovers the drawing's file size from the coded header bytes. Parse gathers the data bytes of
 * the three interleaved words, then either reads the size directly or has ExpandHead run an
 * Expander over them. The Expander alternates literal runs, stored in a permuted order, with back
 * references into its own output. Its m_op carries state from step to step: the last byte read for
 * a back reference also holds the length of the next short literal run. Decoding stops when the
 * input is exhausted, the output is full or an offset is impossible, and the bytes produced by
 * then still count.
 */
#include "raw/cad/DwgR2007Header.h"

#include <array>

namespace {

// The R2007 literal order: a run is stored in pieces, each piece a group of source bytes that
// lands at a place of the output. Pieces of 2 and 3 bytes are reversed, pieces of 16 bytes are
// two 8-byte words swapped, pieces of 1, 4 and 8 bytes are kept as they are. For each run
// length below 32 the pieces are listed as (length, source offset), in output order.
struct Piece {
    uint8_t length;
    uint8_t source;
};
using PieceList = std::array<Piece, 6>;

// A list ends at its first piece of length 0, since initialisation zeroes the entries not given.
// For length 7 the pieces {2, 5}, {4, 1}, {1, 0} yield the source bytes 6, 5, 1, 2, 3, 4, 0.
// Literal asks for lengths 1 to 31 only, because it handles full groups of 32 itself.
const PieceList& PiecesFor(uint32_t length)
{
    static const PieceList kOrders[32] = {
        {},
        {{{1, 0}}},
        {{{2, 0}}},
        {{{3, 0}}},
        {{{4, 0}}},
        {{{1, 4}, {4, 0}}},
        {{{1, 5}, {4, 1}, {1, 0}}},
        {{{2, 5}, {4, 1}, {1, 0}}},
        {{{8, 0}}},
        {{{1, 8}, {8, 0}}},
        {{{1, 9}, {8, 1}, {1, 0}}},
        {{{2, 9}, {8, 1}, {1, 0}}},
        {{{4, 8}, {8, 0}}},
        {{{1, 12}, {4, 8}, {8, 0}}},
        {{{1, 13}, {4, 9}, {8, 1}, {1, 0}}},
        {{{2, 13}, {4, 9}, {8, 1}, {1, 0}}},
        {{{16, 0}}},
        {{{8, 9}, {1, 8}, {8, 0}}},
        {{{1, 17}, {16, 1}, {1, 0}}},
        {{{3, 16}, {16, 0}}},
        {{{4, 16}, {16, 0}}},
        {{{1, 20}, {4, 16}, {16, 0}}},
        {{{2, 20}, {4, 16}, {16, 0}}},
        {{{3, 20}, {4, 16}, {16, 0}}},
        {{{8, 16}, {16, 0}}},
        {{{8, 17}, {1, 16}, {16, 0}}},
        {{{1, 25}, {8, 17}, {1, 16}, {16, 0}}},
        {{{2, 25}, {8, 17}, {1, 16}, {16, 0}}},
        {{{4, 24}, {8, 16}, {16, 0}}},
        {{{1, 28}, {4, 24}, {8, 16}, {16, 0}}},
        {{{2, 28}, {4, 24}, {8, 16}, {16, 0}}},
        {{{1, 30}, {4, 26}, {8, 18}, {16, 2}, {2, 0}}},
    };
    return kOrders[length & 31];
}

// Source index (within the run) of output byte i of a piece.
uint32_t PieceSource(const Piece& piece, uint32_t i)
{
    switch (piece.length) {
        case 2:
        case 3:
            return piece.source + piece.length - 1 - i;
        case 16:
            return piece.source + (i < 8 ? 8 + i : i - 8);
        default:
            return piece.source + i;
    }
}

class Expander {
public:
    Expander(std::span<const uint8_t> data, uint8_t* out) : m_data(data), m_out(out) {}

    size_t Run()
    {
        if (!Byte(&m_op)) return 0;
        uint32_t literal = 0;
        // A first byte of 0x20 to 0x2F puts the first literal length in the low three bits of byte
        // 35, so bytes 33 and 34 are passed over. Otherwise literal stays 0 and LiteralLength
        // derives the run from m_op.
        if ((m_op & 0xF0) == 0x20) {
            m_pos = 35;
            uint8_t b = 0;
            if (!Byte(&b)) return 0;
            literal = b & 7u;
            if (literal == 0) return 0;
        }
        while (m_pos < DwgR2007Header::kInputEnd && m_produced < DwgR2007Header::kExpandedBytes) {
            if (literal == 0 && !LiteralLength(&literal)) break;
            if (!Literal(literal)) break;
            literal = 0;
            if (m_pos >= DwgR2007Header::kInputEnd || m_produced >= DwgR2007Header::kExpandedBytes) break;
            // Directly after a literal run, a high nibble of 0 is a copy (case 0 of Instruction).
            // After a copy, the same nibble announces a literal run instead, so there case 0 is
            // reached through a high nibble of F, which the mask in the inner loop turns into 0.
            if (!Byte(&m_op)) break;
            uint32_t offset = 0;
            uint32_t length = 0;
            if (!Instruction(&offset, &length)) break;
            bool stop = false;
            while (true) {
                if (!Copy(offset, length)) {
                    stop = true;
                    break;
                }
                literal = m_op & 7u;
                if (literal != 0 || m_pos >= DwgR2007Header::kInputEnd) break;
                if (!Byte(&m_op)) {
                    stop = true;
                    break;
                }
                if ((m_op >> 4) == 0) break;  // a literal run of m_op + 8 follows
                if ((m_op >> 4) == 0x0F) m_op &= 0x0F;
                if (!Instruction(&offset, &length)) {
                    stop = true;
                    break;
                }
            }
            if (stop) break;
        }
        return m_produced;
    }

private:
    bool Byte(uint8_t* b)
    {
        if (m_pos >= DwgR2007Header::kInputEnd || m_pos >= m_data.size()) return false;
        *b = m_data[m_pos++];
        return true;
    }

    // An m_op of 0x0F gives 0x17, the mark of an extended length. A following byte 05 makes 23 + 5
    // = 28; FF followed by 10 00 makes 23 + 255 + 16 = 294. A word of FFFF asks for one more word.
    bool LiteralLength(uint32_t* length)
    {
        *length = m_op + 8u;
        if (*length != 0x17) return true;
        uint8_t b = 0;
        if (!Byte(&b)) return false;
        *length += b;
        uint32_t added = b;
        while (added == 0xFF || added == 0xFFFF) {
            uint8_t lo = 0;
            uint8_t hi = 0;
            if (!Byte(&lo) || !Byte(&hi)) return false;
            added = lo | (uint32_t{hi} << 8);
            *length += added;
            // Without this break a word of 0x00FF would satisfy the loop condition, which is meant
            // to catch the first byte's FF, and two more bytes would be consumed.
            if (added != 0xFFFF) break;
        }
        return true;
    }

    // Copies the run in the R2007 literal order; false once the input limit or the output end
    // is reached inside it.
    bool Literal(uint32_t length)
    {
        // Sources are counted from the start of the run and visited out of order, so m_pos moves
        // only once the whole run is copied.
        const size_t start = m_pos;
        uint32_t done = 0;
        while (done < length) {
            const uint32_t group = length - done >= 32 ? 32 : length - done;
            for (uint32_t i = 0; i < group; ++i) {
                uint32_t source = 0;
                if (group == 32) {
                    // Four 8-byte words in reverse order.
                    source = (3 - i / 8) * 8 + i % 8;
                } else {
                    uint32_t at = i;
                    for (const Piece& piece : PiecesFor(group)) {
                        if (piece.length == 0) break;
                        if (at < piece.length) {
                            source = PieceSource(piece, at);
                            break;
                        }
                        at -= piece.length;
                    }
                }
                const size_t from = start + done + source;
                // Tested for each byte because of that order: a 32-byte group starting at 33
                // begins with byte 57 and stops at 64 after 7 bytes, which remain in the output
                // count.
                if (from >= DwgR2007Header::kInputEnd || from >= m_data.size() ||
                    m_produced >= DwgR2007Header::kExpandedBytes)
                    return false;
                m_out[m_produced++] = m_data[from];
            }
            done += group;
        }
        m_pos = start + length;
        return true;
    }

    // Decodes one back reference whose first byte is already in m_op. Each form leaves its last
    // byte in m_op, where Run finds the next literal length in the low three bits, so the first
    // byte's own bits must be used before m_op is overwritten.
    bool Instruction(uint32_t* offset, uint32_t* length)
    {
        uint8_t a = 0;
        uint8_t b = 0;
        switch (m_op >> 4) {
            case 0:
                *length = (m_op & 0x0Fu) + 0x13;
                if (!Byte(&a) || !Byte(&m_op)) return false;
                *length += (m_op >> 3) & 0x10u;
                *offset = a + ((m_op & 0x78u) << 5) + 1;
                return true;
            case 1:
                *length = (m_op & 0x0Fu) + 3;
                if (!Byte(&a) || !Byte(&m_op)) return false;
                *offset = a + ((m_op & 0xF8u) << 5) + 1;
                return true;
            case 2:
                if (!Byte(&a) || !Byte(&b)) return false;
                *offset = a | (uint32_t{b} << 8);
                *length = m_op & 7u;
                if ((m_op & 8) == 0) {
                    if (!Byte(&m_op)) return false;
                    *length += m_op & 0xF8u;
                } else {
                    ++*offset;
                    if (!Byte(&a)) return false;
                    *length += uint32_t{a} << 3;
                    if (!Byte(&m_op)) return false;
                    *length += ((m_op & 0xF8u) << 8) + 0x100;
                }
                return true;
            // The two-byte form: 0x43 followed by 0x0A gives length 4 and offset 3 + 16 + 1 = 20,
            // with 2 literal bytes to follow.
            default:
                *length = m_op >> 4;
                *offset = m_op & 0x0Fu;
                if (!Byte(&m_op)) return false;
                *offset += ((m_op & 0xF8u) << 1) + 1;
                return true;
        }
    }

    // Repeats bytes from offset back in the output; an offset before the output's start ends it.
    bool Copy(uint32_t offset, uint32_t length)
    {
        if (offset == 0 || offset > m_produced) return false;
        // Goes byte by byte because source and target may overlap: offset 1 with length 4 repeats
        // the last byte four times, which a block copy would not do.
        for (uint32_t i = 0; i < length; ++i) {
            if (m_produced >= DwgR2007Header::kExpandedBytes) return false;
            m_out[m_produced] = m_out[m_produced - offset];
            ++m_produced;
        }
        return true;
    }

    std::span<const uint8_t> m_data;
    uint8_t* m_out;
    size_t m_pos = 32;
    size_t m_produced = 0;
    uint8_t m_op = 0;
};

}  // namespace

size_t DwgR2007Header::ExpandHead(std::span<const uint8_t> data, uint8_t (&out)[kExpandedBytes])
{
    return Expander(data, out).Run();
}

ParseResult DwgR2007Header::Parse(std::span<const uint8_t> coded, uint64_t* fileSize)
{
    if (coded.size() < kCodedBytes || !fileSize) return ParseResult::kNotThisStructure;
    // Data byte k of code word b lies at 3k + b; the 16 parity bytes of each word are not used.
    uint8_t data[kDataBytes];
    for (size_t b = 0; b < 3; ++b)
        for (size_t k = 0; k < 239; ++k) data[b * 239 + k] = coded[3 * k + b];
    // Read as signed, so a value with its top bit set also takes the stored branch.
    const auto compressed = static_cast<int32_t>(LoadLE32(data + 24));
    if (compressed < 1) {
        *fileSize = LoadLE64(data + 32 + 8);
        return ParseResult::kValid;
    }
    uint8_t head[kExpandedBytes] = {};
    // The file size occupies bytes 8 to 15 of the expanded header, so 16 bytes are enough even if
    // decoding broke off after them.
    if (ExpandHead(std::span<const uint8_t>(data, kDataBytes), head) < 16)
        return ParseResult::kNotThisStructure;
    *fileSize = LoadLE64(head + 8);
    return ParseResult::kValid;
}
