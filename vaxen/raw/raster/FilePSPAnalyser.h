#pragma once
// The older Paint Shop Pro analyser: walks the block chain on the device.

#include "raw/IRawFileAnalyser.h"

class FilePSPAnalyser final : public IRawFileAnalyser {
public:
    FilePSPAnalyser() : IRawFileAnalyser(kRawTypePSP) {}

    bool FindFileEnd(CRawFileInfo* info, IStorageDevice* device) override;
    int MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info) override;
};
