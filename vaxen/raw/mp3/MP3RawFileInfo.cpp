#include "raw/mp3/MP3RawFileInfo.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "raw/RawScanContext.h"
#include "raw/mp3/FileMP3Analyser.h"
#include "raw/mp3/MpegFrameHeader.h"

using BruteForce::MP3Analyzer;

void MP3Analyzer::MP3RawFileInfo::EndTracking(std::span<const uint8_t>, int64_t)
{
    auto* owner = dynamic_cast<MP3Analyzer*>(analyser);
    analyser = owner ? static_cast<IRawFileAnalyser*>(owner->GetOlderAnalyser()) : nullptr;
}

int MP3Analyzer::MP3RawFileInfo::QuickStartCheck(const uint8_t* data, size_t available) const
{
    if (available < 4) return 1;
    if (IsMp3Id3Start(data)) return 2;
    if (data[0] < 0xFF || data[1] < 0xE0 || data[2] > 0xEF) return 1;
    MpegFrameHeader header;
    size_t second = 0;
    if (header.Parse(data) && (header.version == 3 || header.version == 2)) {
        const int32_t length = header.FrameLength();
        if (length < 1 || length > 352799 || size_t(length) > available) return 1;
        second = size_t(length);
    }
    if (second + 4 > available) return 1;
    const uint8_t* p = data + second;
    if (p[1] < 0xE0 || p[2] > 0xEF || !header.Parse(p)) return 1;
    return header.version == 3 || header.version == 2 ? 2 : 1;
}

int MP3Analyzer::MP3RawFileInfo::FeedSector(std::span<const uint8_t> sector, int64_t sectorNumber,
                                            RawScanContext* context)
{
    const uint32_t sectorSize = static_cast<uint32_t>(sector.size());
    if (sectorSize < 4 || !context) return 1;
    if (sectorNumber == startSector) {
        int32_t length = 0;
        if (Mp3FrameHeaderAt(sector.data(), &length)) m_frameStart = 1;
        // The block's bytes from this sector on, as far as the window holds them.
        const uint64_t toBlockEnd = uint64_t(std::max<int64_t>(0, context->blockEndSector - sectorNumber)) * sectorSize;
        const size_t inWindow =
            context->window.size() > context->sectorOffset ? context->window.size() - context->sectorOffset : 0;
        const size_t available = static_cast<size_t>(std::min<uint64_t>(toBlockEnd, inWindow));
        const uint8_t* data = inWindow >= sectorSize ? context->window.data() + context->sectorOffset : sector.data();
        if (nameStem.empty() && QuickStartCheck(data, inWindow >= sectorSize ? available : sectorSize) == 1) {
            Mp3FrameSyncLock = 0;
            return 1;
        }
    }
    if (m_frameStart) return FeedFrames(sector, sectorNumber, context);
    // A file that starts with an ID3v2 tag: its end is found exactly by the walk on the device
    // (frames, resynchronisation, tags), so the tracker hands it over at once.
    Mp3FrameSyncLock = 0;
    return 1;
}

int MP3Analyzer::MP3RawFileInfo::FeedFrames(std::span<const uint8_t> sector, int64_t sectorNumber,
                                            RawScanContext* context)
{
    const uint32_t sectorSize = static_cast<uint32_t>(sector.size());
    const uint64_t rel = uint64_t(sectorNumber - startSector);
    m_fedEnd = (rel + 1) * sectorSize;
    // Bytes readable from the start of this sector: on into the following sectors in memory.
    const bool inWindow = context->window.size() >= context->sectorOffset + sectorSize;
    const uint8_t* base = inWindow ? context->window.data() + context->sectorOffset : sector.data();
    const size_t readable = inWindow ? context->window.size() - context->sectorOffset : sectorSize;

    for (int frames = 0; frames < kFramesPerSector; ++frames) {
        if (m_nextFrame >= m_fedEnd) return 2;
        const size_t at = static_cast<size_t>(m_nextFrame % sectorSize);
        int32_t length = 0;
        if (at + 4 <= readable && Mp3FrameHeaderAt(base + at, &length)) {
            m_nextFrame += uint64_t(length);
            continue;
        }
        // The chain's tail: an ID3v1 tag, an APEv2 footer or a tag shortly after.
        uint8_t tail[256] = {};
        const size_t have = at < readable ? std::min(sizeof tail, readable - at) : 0;
        if (have) std::memcpy(tail, base + at, have);
        if (std::memcmp(tail, "TAG", 3) == 0) {
            m_nextFrame += 128;
            std::string title, artist;
            Mp3DecodeId3v1(tail, &title, &artist);
            if (!artist.empty()) SetGroup(kRawGroupArtists, artist);
            SetName(artist + "_" + title);
        } else if (std::memcmp(tail, "APETAGEX", 8) == 0 && tail[8] == 0xD0) {
            m_nextFrame += 260;
        } else {
            for (size_t k = 0; k < 126; ++k) {
                if (std::memcmp(tail + k, "TAG", 3) == 0) {
                    m_nextFrame += k + 128;
                    break;
                }
            }
        }
        return Finish(sectorNumber, sectorSize);
    }
    return Finish(sectorNumber, sectorSize);
}

int MP3Analyzer::MP3RawFileInfo::Finish(int64_t sectorNumber, uint32_t sectorSize)
{
    if (m_nextFrame < kMinimumChain) m_nextFrame = 0;
    if (m_nextFrame != 0) {
        const uint64_t rel = uint64_t(sectorNumber - startSector);
        size = static_cast<int64_t>(rel * sectorSize >= 10 * kSizeCap ? kSizeCap : m_nextFrame);
        if (nameStem.empty()) {
            char stem[64];
            std::snprintf(stem, sizeof stem, "%lld-%lld_", static_cast<long long>(startSector),
                          static_cast<long long>(sectorNumber));
            SetName(stem);
        }
        typeId = MP3Analyzer::kTypeId;
    }
    Mp3FrameSyncLock = 0;
    return 1;
}
