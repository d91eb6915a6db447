#pragma once
// MPEG audio (type 43, MP3): recognised by an ID3v2 tag or by a chain of frame headers at a
// sector start, followed frame by frame while the deep scan goes on and named artist_title
// from its tags. A tracker that cannot follow hands the candidate to the owned FileMP3Analyser.

#include <cstdint>
#include <memory>

#include "raw/IRawFileAnalyser.h"
#include "raw/ISpecialRawFileAnalyser.h"

class FileMP3Analyser;

// The sector whose three-frame chain is being tracked, 0 when none: while it is held, further
// frame-sync candidates are refused (a chain has a frame header in almost every sector).
extern int64_t Mp3FrameSyncLock;
// Where the held chain's next frame starts (a byte of the device), 0 while not known. A chain that
// starts at a sector's start inside a frame of the held one (its next frame further on) is another
// file's, after a copy cut inside that frame, and is not refused.
extern uint64_t Mp3FrameSyncNext;

namespace BruteForce {

class MP3Analyzer final : public IRawFileAnalyser, public ISpecialRawFileAnalyser {
public:
    static constexpr uint32_t kTypeId = kRawTypeMP3;
    static constexpr int32_t kMaxFrameLength = 352800;

    class MP3RawFileInfo;

    MP3Analyzer();
    ~MP3Analyzer() override;

    bool FindFileEnd(CRawFileInfo*, IStorageDevice*) override { return false; }
    int MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info) override;
    CRawFileInfo* CreateRawFileInfo() override;
    ISpecialRawFileAnalyser* GetSpecialAnalyser() override { return this; }
    int MatchHeaderInBlock(std::span<const uint8_t> toBlockEnd, CRawFileInfo* info, uint32_t sectorSize,
                           int64_t sectorNumber, int64_t windowFirstSector, int64_t blockEndSector) override;

    FileMP3Analyser* GetOlderAnalyser() const { return m_older.get(); }

private:
    std::unique_ptr<FileMP3Analyser> m_older;
};

// "ID3" and a version byte 3 or 4 (needs four bytes).
bool IsMp3Id3Start(const uint8_t* p);

}  // namespace BruteForce
