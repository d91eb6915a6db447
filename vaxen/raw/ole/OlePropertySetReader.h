#pragma once
// Reads the summary-information property set of a compound document (title, author,
// last author, creation and last save time) from the bytes of one stream. Every value
// is checked against the bytes given; at most 31 properties are looked at.

#include <cstdint>
#include <span>
#include <string>

#include "raw/doctags/DocumentTags.h"

class OlePropertySetReader {
public:
    static constexpr int32_t kMaxProperties = 31;

    bool Read(std::span<const uint8_t> stream, DocumentTags* tags);
    static bool CheckHeader(std::span<const uint8_t> stream);
    // The text of the value at offset v of the stream; empty when it cannot be read. Byte strings
    // are read in the set's code page (its property 1), GBK when it gives none that is known.
    static std::string ReadValue(std::span<const uint8_t> stream, uint64_t v, uint16_t codePage = 0);

    uint32_t sectionSize = 0;
    int32_t propertyCount = 0;
    int32_t bufferLength = 0;
};

// FILETIME (100 ns since 1601) -> "Y-M-D-h-m-s" in local time; empty for 0.
std::string OleFileTimeToText(uint64_t fileTime);
