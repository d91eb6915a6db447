#pragma once
// AutoCAD DXF drawings (type 25): the in-block header check of a SECTION group (after a "999"
// comment or at the start) and the tracker that ends the drawing just past its "  0 EOF" group.

#include <cstdint>

#include "raw/IRawFileAnalyser.h"
#include "raw/ISpecialRawFileAnalyser.h"

namespace BruteForce {

class CDXFAnalyser final : public IRawFileAnalyser, public ISpecialRawFileAnalyser {
public:
    static constexpr uint32_t kTypeId = kRawTypeDXF;
    static constexpr int64_t kSizeCap = 218103808;

    int MatchHeader(std::span<const uint8_t>, CRawFileInfo*) override { return 0; }
    CRawFileInfo* CreateRawFileInfo() override;
    ISpecialRawFileAnalyser* GetSpecialAnalyser() override { return this; }
    int MatchHeaderInBlock(std::span<const uint8_t> toBlockEnd, CRawFileInfo* info, uint32_t sectorSize,
                           int64_t sectorNumber, int64_t windowFirstSector, int64_t blockEndSector) override;
};

// The tracker: the size counts the sectors fed until the one holding the end group.
class CDXFRawFileInfo final : public CRawFileInfo {
public:
    bool IsIncremental() override { return true; }
    int FeedSector(std::span<const uint8_t> sector, int64_t sectorNumber, RawScanContext* context) override;

private:
    uint8_t m_marker[32] = {};
    uint32_t m_markerLength = 0;
};

}  // namespace BruteForce
