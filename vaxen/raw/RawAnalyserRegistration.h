#pragma once
// One row of an analyser family's registration table: under which lookup and key a
// new instance of which class stands. Each family keeps one table in its folder; the
// registry makes one instance per row. The order number is the row's place in its
// lookup across all families: equal 2-byte keys are offered in that order.

#include <cstdint>
#include <span>

class IRawFileAnalyser;

enum class RawLookup : uint8_t {
    kMagic4,   // the sector's first four bytes, little-endian
    kMagic2,   // the sector's first two bytes, little-endian
    kKeyless,  // offered every sector no keyed analyser claimed
};

struct RawAnalyserRegistration {
    RawLookup lookup;
    uint32_t key;    // the first bytes read little-endian: FF D8 FF E0 is 0xE0FFD8FF
    uint16_t order;  // place in its lookup's registration order
    IRawFileAnalyser* (*create)();
};

// The key of the first bytes as they stand at the start of a sector.
constexpr uint32_t RawKey4(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3)
{
    return uint32_t{b0} | (uint32_t{b1} << 8) | (uint32_t{b2} << 16) | (uint32_t{b3} << 24);
}
constexpr uint32_t RawKey2(uint8_t b0, uint8_t b1)
{
    return uint32_t{b0} | (uint32_t{b1} << 8);
}

using RawRegistrationTable = std::span<const RawAnalyserRegistration> (*)();
