#pragma once
// Apple Mail message files (type 116, EMLX): the first line holds the message length in
// decimal; a QQ mail header follows. Not registered: no scan offers it sectors.

#include "raw/IRawFileAnalyser.h"

class FileEMLXAnalyser final : public IRawFileAnalyser {
public:
    FileEMLXAnalyser() : IRawFileAnalyser(kRawTypeEMLX) {}
    // The first ten bytes as a decimal number (leading digits), "X-QQ-FEAT:" at bytes 11 to
    // 20; the size is that number + 402.
    int MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info) override;
};
