#pragma once
// Apple icon files (type 122): "icns" and the big-endian file length that follows.

#include "raw/IRawFileAnalyser.h"

class FileICNSAnalyser final : public IRawFileAnalyser {
public:
    FileICNSAnalyser() : IRawFileAnalyser(kRawTypeICNS) {}

    int MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info) override;
};
