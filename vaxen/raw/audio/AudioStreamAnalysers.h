#pragma once
// Audio streams followed as the sectors go by: Monkey's Audio (APE), AAC in ADTS frames and Ogg
// pages; Ogg candidates the tracker cannot end are walked on the device.

#include <cstdint>
#include <memory>
#include <span>

#include "raw/CRawFileInfo.h"
#include "raw/IRawFileAnalyser.h"
#include "raw/ISpecialRawFileAnalyser.h"

// The start sector of the Ogg stream being followed, 0 when none: one stream at a time.
extern int64_t OggActiveStart;
// Set when an ADTS candidate matched on fewer than five frames (and by every ADTS tracker's
// destructor): the next ADTS tracker that ends with at most four frames is dropped.
extern uint8_t AdtsShortCheck;

namespace BruteForce {

class CAPEAnalyser final : public IRawFileAnalyser {
public:
    CAPEAnalyser() = default;
    int MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info) override;
    CRawFileInfo* CreateRawFileInfo() override;
};

class CAPERawFileInfo final : public CRawFileInfo {
public:
    static constexpr uint64_t kLimit = 0x82000000;
    CAPERawFileInfo() { typeId = kRawTypeAPE; }
    bool IsIncremental() override { return true; }
    int FeedSector(std::span<const uint8_t> sector, int64_t sectorNumber, RawScanContext* context) override;

private:
    int StartSector(std::span<const uint8_t> sector, int64_t sectorNumber, RawScanContext* context);
    int ScanSeekTable(const uint8_t* from, uint32_t sectorSize, uint64_t offsetInSector);
    int EndInZeroTail(std::span<const uint8_t> sector, RawScanContext* context);

    uint64_t m_fed = 0;
    uint64_t m_seekLeft = 0;
    uint64_t m_largest = 0;
    uint16_t m_version = 0;
    int32_t m_blockAlign = 4;
    uint8_t m_started = 0;
    uint64_t m_seekStart = 0;
};

class CADTSAnalyser final : public IRawFileAnalyser, public ISpecialRawFileAnalyser {
public:
    static constexpr uint32_t kType = 45;
    CADTSAnalyser() = default;
    int MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info) override;
    CRawFileInfo* CreateRawFileInfo() override;
    ISpecialRawFileAnalyser* GetSpecialAnalyser() override { return this; }
    int MatchHeaderInBlock(std::span<const uint8_t> toBlockEnd, CRawFileInfo* info, uint32_t sectorSize,
                           int64_t sectorNumber, int64_t windowFirstSector, int64_t blockEndSector) override;
};

class CADTSRawFileInfo final : public CRawFileInfo {
public:
    CADTSRawFileInfo() { typeId = CADTSAnalyser::kType; }
    ~CADTSRawFileInfo() override;
    bool IsIncremental() override { return true; }
    int FeedSector(std::span<const uint8_t> sector, int64_t sectorNumber, RawScanContext* context) override;

private:
    uint64_t m_fed = 0;
    uint64_t m_frames = 0;
    uint64_t m_position = 0;  // the next frame's offset (kept out of the size until the end)
};

// The length of the ADTS frame at p (7 bytes readable), 0 when there is none.
uint32_t AdtsFrameLength(const uint8_t* p);

}  // namespace BruteForce

// The Ogg walk on the device: page after page.
class CFileOggAnalyser final : public IRawFileAnalyser {
public:
    static constexpr uint32_t kTypeId = kRawTypeOGG;
    static constexpr uint64_t kWalkLimit = 0x82000000;
    CFileOggAnalyser() : IRawFileAnalyser(kTypeId) {}
    bool FindFileEnd(CRawFileInfo* info, IStorageDevice* device) override;
    int MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info) override;
};

namespace Tolvik {

class OGGAnalyser final : public IRawFileAnalyser {
public:
    class OGGRawFileInfo;
    OGGAnalyser();
    ~OGGAnalyser() override;
    bool FindFileEnd(CRawFileInfo*, IStorageDevice*) override { return false; }
    int MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info) override;
    CRawFileInfo* CreateRawFileInfo() override;
    CFileOggAnalyser* GetOlderAnalyser() const { return m_older.get(); }

private:
    std::unique_ptr<CFileOggAnalyser> m_older;
};

class OGGAnalyser::OGGRawFileInfo final : public CRawFileInfo {
public:
    static constexpr uint64_t kSizeCap = 209715200;
    OGGRawFileInfo() { typeId = kRawTypeOGG; }
    ~OGGRawFileInfo() override;
    bool IsIncremental() override { return true; }
    void EndTracking(std::span<const uint8_t> sector, int64_t sectorNumber) override;
    int FeedSector(std::span<const uint8_t> sector, int64_t sectorNumber, RawScanContext* context) override;

private:
    int End(int64_t sectorNumber, int64_t rel, int64_t sectorSize);
    uint64_t m_nextPage = 0;
    uint64_t m_fedEnd = 0;
};

}  // namespace Tolvik
