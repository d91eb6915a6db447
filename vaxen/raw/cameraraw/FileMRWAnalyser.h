#pragma once
// Minolta MRW raws (type 102): the header's block length and picture dimensions size the file.

#include "raw/IRawFileAnalyser.h"

class FileMRWAnalyser final : public IRawFileAnalyser {
public:
    FileMRWAnalyser() : IRawFileAnalyser(kRawTypeMRW) {}

    int MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info) override;
};
