#pragma once
// The MP3 tracker: follows a frame chain that starts at a sector start, frame by frame as the
// sectors go by, and ends it after its ID3v1 or APEv2 tag. A file that starts with an ID3v2 tag
// is named from the tag and ended at the first zero-filled sector end past the tag and its
// picture that holds its ID3v1 tag or looks like audio. Chains it cannot follow go to the owned
// FileMP3Analyser's walk on the device.

#include <cstdint>
#include <string>
#include <vector>

#include "raw/CRawFileInfo.h"
#include "raw/mp3/FileMP3Analyser.h"
#include "raw/mp3/MP3Analyzer.h"

class BruteForce::MP3Analyzer::MP3RawFileInfo final : public CRawFileInfo {
public:
    static constexpr uint64_t kSizeCap = 209715200;
    static constexpr uint64_t kMinimumChain = 10240;
    static constexpr int kFramesPerSector = 1025;
    static constexpr int64_t kId3GiveUp = 524288001;
    static constexpr int64_t kMinimumSize = 20480;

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
    // The ID3v2 tag at the start sector (available bytes from it): artist, title, year and
    // pictures; sets the name, group, time text and the minimum size.
    void ReadId3v2(const uint8_t* data, size_t available);
    // One sector of a file that starts with an ID3v2 tag.
    int FeedId3Sector(std::span<const uint8_t> sector, int64_t sectorNumber, RawScanContext* context);
    // The ID3v1 tag in the zero-filled end of the region (a copy): -1 when none, else the
    // region offset just after "TAG"; names the file when it is still unnamed.
    int64_t FindId3v1InZeroTail(std::vector<uint8_t>& region, uint32_t zeroTail, int64_t sectorNumber);
    // True when one non-zero byte value occurs 64 times in the region before its zero tail.
    bool RepeatedByteCheck(const uint8_t* region, size_t length, uint32_t zeroTail);

    uint64_t m_nextFrame = 0;
    uint32_t m_frameStart = 0;
    uint64_t m_fedEnd = 0;
    uint8_t m_fedTail[kMp3LastBytes] = {};  // the last bytes of the sector fed before, which ends at m_fedEnd
    // Where the stream ends by the LAME/Xing header of its first frame (its byte count), 0 when
    // the first frame states none.
    uint64_t m_statedEnd = 0;
    uint32_t m_lastFrameLength = 0;  // the length of the frame that ends at m_nextFrame, 0 before one
    std::string m_charset;
    int64_t m_minimumSize = kMinimumSize;
    int64_t m_lastZeroTailSector = 0;
    int64_t m_tagEnd = 0;
    bool m_chainEndGuessed = false;  // frames that stopped at old data (Mp3ChainEndGuessed), or began
                                     // inside a stream (Mp3StartsInsideStream)
    uint16_t m_stream = 0;           // the chain's version, layer and sampling rate once a frame is seen
    uint64_t m_chainAt = 0;          // where the frames after the ID3v2 tag begin, until that sector is fed
    std::vector<uint32_t> m_byteCounts;
};
