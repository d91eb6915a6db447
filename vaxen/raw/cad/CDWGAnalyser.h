#pragma once
// AutoCAD DWG drawings (type 24): the header check of the nine version strings and the tracker
// that sizes R13 to R15 files from their section locators and R2004-family files from their
// masked file header, R2007 files from their Reed-Solomon coded (and possibly compressed) one.

#include <cstdint>

#include "raw/IRawFileAnalyser.h"

namespace BruteForce {

class CDWGAnalyser final : public IRawFileAnalyser {
public:
    static constexpr uint32_t kTypeId = kRawTypeDWG;
    static constexpr int64_t kSizeLimit = 21810380800;

    int MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info) override;
    CRawFileInfo* CreateRawFileInfo() override;
};

class CDWGRawInfo final : public CRawFileInfo {
public:
    bool IsIncremental() override { return true; }
    int FeedSector(std::span<const uint8_t> sector, int64_t sectorNumber, RawScanContext* context) override;

private:
    int Finish(int64_t sectorNumber);
    int Fail()
    {
        size = 0;
        return 1;
    }

    uint32_t m_position = 21;
    uint32_t m_record = 0;
    int32_t m_recordCount = 0;
    bool m_countRead = false;
    uint32_t m_versionClass = 0;  // 1 R13-R15, 2 R2004 family, 3 R2007
    // R2007: the coded file header collected from the sectors fed (file offsets 128 on).
    uint32_t m_collected = 0;
    uint8_t m_coded[984] = {};
};

}  // namespace BruteForce
