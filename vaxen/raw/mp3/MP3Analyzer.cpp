/*
 * Decides whether a sector starts an MP3, either by an ID3v2 tag or by MPEG frame headers. With a
 * whole block in memory it follows up to three headers, and a full chain takes a global lock that
 * makes later sectors starting with a bare frame harder to accept.
 */
#include "raw/mp3/MP3Analyzer.h"

#include "raw/mp3/FileMP3Analyser.h"
#include "raw/mp3/MP3RawFileInfo.h"
#include "raw/mp3/MpegFrameHeader.h"

int64_t Mp3FrameSyncLock = 0;
uint64_t Mp3FrameSyncNext = 0;

namespace BruteForce {

// Reads four bytes, so callers check the size first. Only major versions 3 and 4 match.
bool IsMp3Id3Start(const uint8_t* p)
{
    return p[0] == 'I' && p[1] == 'D' && p[2] == '3' && (p[3] == 3 || p[3] == 4);
}

MP3Analyzer::MP3Analyzer() : IRawFileAnalyser(kTypeId), m_older(std::make_unique<FileMP3Analyser>()) {}

// Defined here because unique_ptr needs the complete FileMP3Analyser to delete it.
MP3Analyzer::~MP3Analyzer() = default;

CRawFileInfo* MP3Analyzer::CreateRawFileInfo()
{
    return new MP3RawFileInfo();
}

int MP3Analyzer::MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info)
{
    if (sector.size() < 4) return 0;
    if (IsMp3Id3Start(sector.data())) {
        if (info) info->typeId = kTypeId;
        return 1;
    }
    int32_t length = 0;
    // A single sector is judged by one header, and the lock is neither read nor changed.
    return Mp3FrameHeaderAt(sector.data(), &length) && length <= kMaxFrameLength ? 1 : 0;
}

int MP3Analyzer::MatchHeaderInBlock(std::span<const uint8_t> toBlockEnd, CRawFileInfo* info,
                                    uint32_t sectorSize, int64_t sectorNumber, int64_t,
                                    int64_t blockEndSector)
{
    if (toBlockEnd.size() < 4) return 0;
    const uint8_t* p = toBlockEnd.data();
    if (IsMp3Id3Start(p)) {
        if (info) info->typeId = kTypeId;
        return 1;
    }
    MpegFrameHeader header;
    if (!header.Parse(p)) return 0;
    const int32_t first = header.FrameLength();
    if (first < 1 || first > kMaxFrameLength) return 0;
    // A frame that states its stream's length is a stream's first: another file, also where the held
    // chain's next frame would start.
    if (Mp3FrameSyncLock != 0 &&
        !(sectorNumber >= 0 && Mp3FrameSyncNext > static_cast<uint64_t>(sectorNumber) * sectorSize) &&
        Mp3StatedStreamBytes(p, toBlockEnd.size(), first) == 0)
        return 0;
    // The following headers are checked only where they lie inside the block in memory.
    const uint64_t e = uint64_t(sectorNumber + 1) * sectorSize + uint64_t(first) + 4;
    const uint64_t blockEnd = uint64_t(blockEndSector) * sectorSize;
    // With the next header out of reach, the first one suffices, but no lock is taken.
    if (e > blockEnd || size_t(first) + 4 > toBlockEnd.size()) return 1;
    int32_t second = 0;
    if (!Mp3FrameHeaderAt(p + first, &second) || second > kMaxFrameLength) return 0;
    // Frames of 417 and 418 bytes put the third header at 835, so 839 bytes must be in memory.
    if (e + uint64_t(second) > blockEnd || size_t(first) + size_t(second) + 4 > toBlockEnd.size()) return 1;
    int32_t third = 0;
    if (!Mp3FrameHeaderAt(p + first + second, &third)) return 0;
    // Only three parsed headers in a row get here; a lock of 0 means none is held.
    Mp3FrameSyncLock = sectorNumber;
    Mp3FrameSyncNext = 0;
    return 1;
}

}  // namespace BruteForce
