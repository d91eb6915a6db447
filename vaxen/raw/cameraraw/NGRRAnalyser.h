#pragma once
// NGRR raws (type 137): "-in-" and a chain of "atad" chunks; the file ends at the first offset
// that holds no chunk header.

#include <cstdint>

#include "raw/IRawFileAnalyser.h"

namespace RawSpeed {

class NGRRAnalyser final : public IRawFileAnalyser {
public:
    static constexpr uint32_t kTypeId = kRawTypeNGRR;
    static constexpr int64_t kTrackLimit = 52428800;

    class NGRRRawFileInfo;

    NGRRAnalyser() : IRawFileAnalyser(kTypeId) {}

    int MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info) override;
    CRawFileInfo* CreateRawFileInfo() override;
};

}  // namespace RawSpeed
