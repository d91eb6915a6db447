#pragma once
// The PDF tracker: looks for the information dictionary in every sector until it has
// one, checks once for an Illustrator header, and ends the file just after the line
// end that follows "%%EOF" in a sector ending in zero fill.

#include "raw/CRawFileInfo.h"
#include "raw/doctags/DocumentTags.h"
#include "raw/pdf/PdfAnalyzer.h"
#include "raw/pdf/PdfInfoReader.h"

class BruteForce::PdfAnalyzer::PdfRawFileInfo final : public CRawFileInfo {
public:
    static constexpr uint64_t kLimit = 200000000;
    static constexpr int64_t kMinEnd = 20480;

    PdfRawFileInfo();

    bool IsIncremental() override { return true; }
    void EndTracking(std::span<const uint8_t> sector, int64_t sectorNumber) override;
    int FeedSector(std::span<const uint8_t> sector, int64_t sectorNumber, RawScanContext* context) override;

    void CheckAiHeader(std::span<const uint8_t> bytes);
    void BuildName(const DocumentTags& tags);
    const DocumentTags& Tags() const { return m_tags; }

private:
    bool m_firstSector = true;
    bool m_moreInBlock = false;
    uint64_t m_limit = kLimit;
    bool m_infoWanted = true;
    DocumentTags m_tags;
    PdfInfoReader m_reader;
};
