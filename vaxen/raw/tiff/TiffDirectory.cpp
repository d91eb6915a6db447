/*
 * Decodes single directory entries and number elements from raw bytes in the byte order the caller
 * names. ReadTiffEntry takes its element size from TiffTypeSize, and nothing here checks bounds,
 * so callers must hold the bytes first.
 */
#include "raw/tiff/TiffDirectory.h"

#include <cmath>
#include <cstring>

#include "base/ByteOrder.h"

uint32_t TiffTypeSize(uint32_t type)
{
    static constexpr uint32_t kSizes[13] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8};
    return type < 13 ? kSizes[type] : 0;
}

TiffEntry ReadTiffEntry(const uint8_t* entry, bool little)
{
    TiffEntry e;
    e.tag = little ? LoadLE16(entry) : LoadBE16(entry);
    e.type = little ? LoadLE16(entry + 2) : LoadBE16(entry + 2);
    e.count = little ? LoadLE32(entry + 4) : LoadBE32(entry + 4);
    // An inline 16-bit value in a big-endian entry lands in the upper half: bytes 00 08 00 00 read
    // as 0x00080000, not 8.
    e.value = little ? LoadLE32(entry + 8) : LoadBE32(entry + 8);
    e.elementSize = TiffTypeSize(e.type);
    // Widened before the product: 0x40000000 elements of 4 bytes make 0x100000000, which 32 bits
    // would wrap to 0 and ValueInline would take as inline.
    e.byteCount = uint64_t{e.count} * e.elementSize;
    return e;
}

double ReadTiffNumber(const uint8_t* p, uint16_t type, bool little)
{
    auto u16 = [&](const uint8_t* q) { return little ? LoadLE16(q) : LoadBE16(q); };
    auto u32 = [&](const uint8_t* q) { return little ? LoadLE32(q) : LoadBE32(q); };
    switch (type) {
        case 1:
            return p[0];
        case 3:
            return u16(p);
        case 4:
            return u32(p);
        case 5: {
            const uint32_t den = u32(p + 4);
            return den == 0 ? 0.0 : static_cast<double>(u32(p)) / den;
        }
        case 6:
            return static_cast<int8_t>(p[0]);
        case 8:
            // Narrowing to 16 bits first keeps the sign: 0xFFFF gives -1, not 65535.
            return static_cast<int16_t>(u16(p));
        case 9:
            return static_cast<int32_t>(u32(p));
        case 10: {
            const auto num = static_cast<int32_t>(u32(p));
            const auto den = static_cast<int32_t>(u32(p + 4));
            return den == 0 ? 0.0 : static_cast<double>(num) / den;
        }
        case 11: {
            // Floats are stored in the structure's byte order like every other number.
            const uint32_t bits = u32(p);
            float f;
            std::memcpy(&f, &bits, 4);
            return std::isfinite(f) ? f : 0.0;
        }
        case 12: {
            const uint64_t bits = little ? LoadLE64(p) : LoadBE64(p);
            double d;
            std::memcpy(&d, &bits, 8);
            return std::isfinite(d) ? d : 0.0;
        }
        default:
            return 0;
    }
}
