#pragma once
// The MP3 tracker: follows a frame chain that starts at a sector start, frame by frame as the
// sectors go by, and ends it after its ID3v1 or APEv2 tag. Files that start with an ID3v2 tag,
// and chains it cannot follow, go to the owned FileMP3Analyser's walk on the device.

#include <cstdint>
#include <string>

#include "raw/CRawFileInfo.h"
#include "raw/mp3/MP3Analyzer.h"

class BruteForce::MP3Analyzer::MP3RawFileInfo final : public CRawFileInfo {
public:
    static constexpr uint64_t kSizeCap = 209715200;
    static constexpr uint64_t kMinimumChain = 10240;
    static constexpr int kFramesPerSector = 1025;

    MP3RawFileInfo() { typeId = MP3Analyzer::kTypeId; }

    bool IsIncremental() override { return true; }
    void EndTracking(std::span<const uint8_t> sector, int64_t sectorNumber) override;
    int FeedSector(std::span<const uint8_t> sector, int64_t sectorNumber, RawScanContext* context) override;
    int FeedFrames(std::span<const uint8_t> sector, int64_t sectorNumber, RawScanContext* context);

private:
    // 1 when the chain at the start sector cannot be followed (fewer than two MPEG-1/2 headers).
    int QuickStartCheck(const uint8_t* data, size_t available) const;
    // Ends the file (result 1): size from the next frame offset, a sector-range stem when unnamed.
    int Finish(int64_t sectorNumber, uint32_t sectorSize);

    uint64_t m_nextFrame = 0;
    uint32_t m_frameStart = 0;
    uint64_t m_fedEnd = 0;
    std::string m_charset;
};
