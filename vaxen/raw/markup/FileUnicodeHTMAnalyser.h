#pragma once
// UTF-16LE HTML pages, walked on the device to their closing tag. Registered under
// FF FE after the HTML analyser, which claims every page this one would accept.

#include "raw/IRawFileAnalyser.h"

class FileUnicodeHTMAnalyser final : public IRawFileAnalyser {
public:
    FileUnicodeHTMAnalyser() : IRawFileAnalyser(kRawTypeHTM) {}
    bool FindFileEnd(CRawFileInfo* info, IStorageDevice* device) override;
    int MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info) override;
};
