#pragma once
// Icon (type 34) and cursor (type 20) files: the image directory in the header sector sizes
// the file: 6 bytes plus, per image, its 16-byte entry and its data.

#include "raw/IRawFileAnalyser.h"

class FileICOAnalyser final : public IRawFileAnalyser {
public:
    FileICOAnalyser() : IRawFileAnalyser(kRawTypeICO) {}

    int MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info) override;
};
