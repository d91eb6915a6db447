#pragma once
// MP4, M4A, M4V and HEIC files by the six well-known ftyp brands, whatever the box size; shares
// the QuickTime tracker and hands what it cannot end to the walk on the device.

#include "raw/mov/MovAnalyzer.h"

namespace BruteForce {

class Mp4Analyzer final : public MovAnalyzer {
public:
    Mp4Analyzer();
    int MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info) override;
};

}  // namespace BruteForce
