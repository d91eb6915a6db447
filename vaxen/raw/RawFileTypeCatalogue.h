#pragma once
// The catalogue of carved-file types: one row per type gives its id, its name (also the
// extension of a carved file; lookups that match it against other extensions ignore
// case), the category folder its carved files go to, and the analyser that recognises
// it under which keys. A type found only through another type's analyser (DOCX through
// ZIP, WAV through RIFF) has a row without analyser.
//
// A key is a sector's first four (or two) bytes read little-endian, or none: a keyless
// analyser is offered every sector no keyed analyser claimed. Sectors that several
// analysers may claim (equal 2-byte keys, the keyless list) are offered to them in the
// order of the catalogue's rows, and within a row in the order of its keys.

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>

#include "raw/RawFileTypeId.h"

class IRawFileAnalyser;

// The category folders of carved files: the category bits 1, 2, 4, 8 and 16 of the
// FileType property list become 2 to 6, every other type 7.
enum RawCategory : int32_t {
    kRawCategoryPicture = 2,
    kRawCategoryAudio = 3,
    kRawCategoryVideo = 4,
    kRawCategoryArchive = 5,
    kRawCategoryDocument = 6,
    kRawCategoryOther = 7,
};

enum class RawLookup : uint8_t {
    kMagic4,   // the sector's first four bytes, little-endian
    kMagic2,   // the sector's first two bytes, little-endian
    kKeyless,  // offered every sector no keyed analyser claimed
};

using RawAnalyserFactory = IRawFileAnalyser* (*)();

struct RawAnalyserKey {
    RawLookup lookup;
    uint32_t key;
    RawAnalyserFactory create = nullptr;  // another analyser than the row's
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
constexpr RawAnalyserKey RawMagic4(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3,
                                   RawAnalyserFactory create = nullptr)
{
    return {RawLookup::kMagic4, RawKey4(b0, b1, b2, b3), create};
}
constexpr RawAnalyserKey RawMagic2(uint8_t b0, uint8_t b1, RawAnalyserFactory create = nullptr)
{
    return {RawLookup::kMagic2, RawKey2(b0, b1), create};
}
constexpr RawAnalyserKey RawKeyless(RawAnalyserFactory create = nullptr)
{
    return {RawLookup::kKeyless, 0, create};
}

struct RawFileTypeEntry {
    RawFileTypeId id;
    const char* name;  // 1 to 8 characters
    RawCategory category;
    RawAnalyserFactory create = nullptr;
    std::initializer_list<RawAnalyserKey> keys = {};  // each key makes one analyser instance
};

std::span<const RawFileTypeEntry> GetRawFileTypeCatalogue();

// What is wrong with a catalogue, or empty when nothing is: an id outside 0 to
// kRawFileTypeCount - 1, an id or a name twice, a missing id, a name of no or more than
// 8 characters, a key without analyser, a 4-byte key twice, a keyless analyser twice
// in one row. The built-in catalogue is checked when the program starts.
std::string CheckRawFileTypeCatalogue(std::span<const RawFileTypeEntry> catalogue);

// The name of a type id, or null for an id outside the catalogue.
const char* GetRawFileTypeName(uint32_t id);
// The category folder of a type id; kRawCategoryOther for an id outside the catalogue.
RawCategory GetRawFileTypeCategory(uint32_t id);
