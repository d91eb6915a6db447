#pragma once
// TrueType fonts (type 65): the table directory in the header sector sizes the font; at least
// half of its tables must carry a known tag.

#include "raw/IRawFileAnalyser.h"

class FileTTFAnalyser final : public IRawFileAnalyser {
public:
    FileTTFAnalyser() : IRawFileAnalyser(kRawTypeTTF) {}

    int MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info) override;
};
