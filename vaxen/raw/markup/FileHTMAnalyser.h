#pragma once
// The older HTML analyser: searches the page on the device for its closing tag
// (FindTextEnd) and rounds the size up to whole sectors.

#include "raw/IRawFileAnalyser.h"

class FileHTMAnalyser final : public IRawFileAnalyser {
public:
    FileHTMAnalyser() : IRawFileAnalyser(kRawTypeHTM) {}
    bool FindFileEnd(CRawFileInfo* info, IStorageDevice* device) override;
    int MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info) override;
};
