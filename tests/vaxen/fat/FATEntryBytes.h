#pragma once
// Builders of raw FAT directory entries for tests.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/ByteOrder.h"

namespace kvtest {

struct ShortEntry {
    std::string name11;  // 8 + 3 bytes, blank-padded by the builder
    uint8_t attributes = 0x20;
    uint32_t cluster = 0;
    uint32_t size = 0;
    uint16_t time = 0;
    uint16_t date = 0;
};

inline std::vector<uint8_t> MakeShortEntry(const ShortEntry& e)
{
    std::vector<uint8_t> b(32, 0);
    std::string name = e.name11;
    name.resize(11, ' ');
    std::memcpy(b.data(), name.data(), 11);
    b[11] = e.attributes;
    StoreLE16(&b[14], e.time);
    StoreLE16(&b[16], e.date);
    StoreLE16(&b[18], e.date);
    StoreLE16(&b[20], static_cast<uint16_t>(e.cluster >> 16));
    StoreLE16(&b[22], e.time);
    StoreLE16(&b[24], e.date);
    StoreLE16(&b[26], static_cast<uint16_t>(e.cluster));
    StoreLE32(&b[28], e.size);
    return b;
}

// One long-name piece holding up to 13 UTF-16 units (terminated and padded as
// the file systems write them).
inline std::vector<uint8_t> MakeLongNamePiece(uint8_t sequence, const std::u16string& units)
{
    static constexpr size_t kOffsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
    std::vector<uint8_t> b(32, 0);
    b[0] = sequence;
    b[11] = 0x0F;
    for (size_t i = 0; i < 13; ++i) {
        uint16_t unit = 0xFFFF;
        if (i < units.size()) {
            unit = units[i];
        } else if (i == units.size()) {
            unit = 0;
        }
        StoreLE16(&b[kOffsets[i]], unit);
    }
    return b;
}

// The pieces of a long name in disk order (the piece with the end first).
inline std::vector<uint8_t> MakeLongName(const std::u16string& name)
{
    std::vector<std::u16string> pieces;
    for (size_t i = 0; i < name.size(); i += 13) pieces.push_back(name.substr(i, 13));
    std::vector<uint8_t> bytes;
    for (size_t k = pieces.size(); k-- > 0;) {
        uint8_t sequence = static_cast<uint8_t>(k + 1);
        if (k + 1 == pieces.size()) sequence |= 0x40;
        auto piece = MakeLongNamePiece(sequence, pieces[k]);
        bytes.insert(bytes.end(), piece.begin(), piece.end());
    }
    return bytes;
}

inline void Append(std::vector<uint8_t>* to, const std::vector<uint8_t>& bytes)
{
    to->insert(to->end(), bytes.begin(), bytes.end());
}

}  // namespace kvtest
