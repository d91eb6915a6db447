/*
 * Turns bytes into a 16-bit CRC with one table lookup for each byte.
 */
#include "rsdata/Crc16.h"

#include <array>

uint32_t Crc16(const uint8_t* bytes, size_t length, uint32_t polynomial)
{
    std::array<uint16_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t value = i << 8;
        for (int bit = 0; bit < 8; ++bit) {
            value = (value & 0x8000) ? (value << 1) ^ polynomial : value << 1;
        }
        // For i = 1 the bit leaves at the eighth shift: 0x10000 ^ 0x8005 is 0x18005, and the cast
        // keeps 0x8005.
        table[i] = static_cast<uint16_t>(value);
    }
    uint16_t crc = 0;
    for (size_t i = 0; bytes && i < length; ++i) {
        crc = static_cast<uint16_t>((crc << 8) ^ table[((crc >> 8) ^ bytes[i]) & 0xff]);
    }
    return crc;
}
