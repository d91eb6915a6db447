#pragma once
// FreeHand 11 documents (type 29): a fixed run of header bytes and "11" at offset 34; the file
// ends where the data turns to zero fill.

#include <cstdint>

#include "raw/IRawFileAnalyser.h"

namespace BruteForce {

class CFH11Analyser final : public IRawFileAnalyser {
public:
    static constexpr uint32_t kTypeId = kRawTypeFH11;
    static constexpr uint64_t kLimit = 0xD000000;

    int MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info) override;
    CRawFileInfo* CreateRawFileInfo() override;
};

}  // namespace BruteForce
