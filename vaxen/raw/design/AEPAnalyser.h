#pragma once
// After Effects projects (type 144): "RIFX" with the "Egg" form; the file ends after its RIFX
// chunk, or, when an XMP packet follows the chunk, where the data turns to zero fill.

#include <cstdint>

#include "raw/IRawFileAnalyser.h"

namespace RawSpeed {

class AEPAnalyser final : public IRawFileAnalyser {
public:
    static constexpr uint32_t kTypeId = kRawTypeAEP;
    static constexpr int64_t kTrackLimit = 100000000;

    class AEPRawFileInfo;

    AEPAnalyser() : IRawFileAnalyser(kTypeId) {}

    bool FindFileEnd(CRawFileInfo*, IStorageDevice*) override { return false; }
    int MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info) override;
    CRawFileInfo* CreateRawFileInfo() override;
};

}  // namespace RawSpeed
