#pragma once
// WordPerfect graphics (type 69): the header check of 77 70 67 00 sectors and the tracker
// that ends the file at the first sector ending in zero fill. It has no older walk: a
// tracker that gives up is dropped.

#include <cstdint>

#include "raw/IRawFileAnalyser.h"

namespace RawSpeed {

class WpgAnalyser final : public IRawFileAnalyser {
public:
    static constexpr uint32_t kTypeId = kRawTypeWPG;
    static constexpr int64_t kTrackLimit = 100000000;

    class WPGRawFileInfo;

    WpgAnalyser() : IRawFileAnalyser(kTypeId) {}

    bool FindFileEnd(CRawFileInfo*, IStorageDevice*) override { return false; }
    int MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info) override;
    CRawFileInfo* CreateRawFileInfo() override;
};

}  // namespace RawSpeed
