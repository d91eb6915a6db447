#pragma once
// The older XML drawing analyser: walks the candidate sector by sector on the device to the
// first sector that ends in zero fill and ends the file at that sector's last non-zero byte.

#include "raw/IRawFileAnalyser.h"

class FileSVGAnalyser final : public IRawFileAnalyser {
public:
    static constexpr uint64_t kWalkLimit = 0x500001;

    FileSVGAnalyser() : IRawFileAnalyser(kRawTypeSVG) {}

    bool FindFileEnd(CRawFileInfo* info, IStorageDevice* device) override;
    int MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info) override;
};
