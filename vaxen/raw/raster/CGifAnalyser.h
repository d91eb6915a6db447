#pragma once
// GIF pictures (type 30): the header check of "GIF8" sectors and the tracker that steps
// through the blocks sector by sector to the trailer. The carved file ends at the end of
// the sector that holds the trailer; there is no older walk.

#include <cstdint>

#include "raw/IRawFileAnalyser.h"

namespace BruteForce {

class CGifAnalyser final : public IRawFileAnalyser {
public:
    static constexpr uint32_t kTypeId = kRawTypeGIF;
    static constexpr int64_t kSizeCap = 0xD000000;

    int MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info) override;
    CRawFileInfo* CreateRawFileInfo() override;
};

// The tracker: a walk position relative to the sector about to be fed; the size counts
// the bytes fed.
class CGifFileInfo final : public CRawFileInfo {
public:
    bool IsIncremental() override { return true; }
    int FeedSector(std::span<const uint8_t> sector, int64_t sectorNumber, RawScanContext* context) override;

private:
    int64_t m_position = 0;
    bool m_firstSector = true;
    bool m_inSubBlocks = false;  // m_position is a sub-block length byte
};

}  // namespace BruteForce
