#pragma once
// Windows bitmaps (type 11): "BM" sectors with zero reserved words and a 40- or 124-byte
// information header; the file size field of the header sizes the file, a guess where it does not
// agree with the rows of uncompressed pixels the header gives.

#include "raw/IRawFileAnalyser.h"

class FileBMPAnalyser final : public IRawFileAnalyser {
public:
    FileBMPAnalyser() : IRawFileAnalyser(kRawTypeBMP) {}

    int MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info) override;
};
