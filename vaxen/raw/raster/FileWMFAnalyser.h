#pragma once
// Windows metafiles (type 70), plain and placeable: the standard header's size in
// 16-bit words sizes the file.

#include "raw/IRawFileAnalyser.h"

class FileWMFAnalyser final : public IRawFileAnalyser {
public:
    FileWMFAnalyser() : IRawFileAnalyser(kRawTypeWMF) {}

    int MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info) override;
};
