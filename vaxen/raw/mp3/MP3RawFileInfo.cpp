#include "raw/mp3/MP3RawFileInfo.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "raw/RawCarvingRoutines.h"
#include "raw/RawScanContext.h"
#include "raw/TrackerWindow.h"
#include "raw/mp3/FileMP3Analyser.h"
#include "raw/mp3/Id3TagText.h"
#include "raw/mp3/MpegFrameHeader.h"

using BruteForce::MP3Analyzer;

void MP3Analyzer::MP3RawFileInfo::EndTracking(std::span<const uint8_t>, int64_t)
{
    // A chain pushed out or left open at the scan's end must not keep later chains out.
    if (Mp3FrameSyncLock == startSector) Mp3FrameSyncLock = 0;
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
        if (Mp3FrameHeaderAt(sector.data(), &length)) {
            m_frameStart = 1;
            // Frames alone whose first one draws on frames before it: a piece of a stream, its start lost.
            m_chainEndGuessed = Mp3StartsInsideStream(sector.data());
        }
        // The block's bytes from this sector on, as far as the window holds them.
        const uint64_t toBlockEnd =
            uint64_t(std::max<int64_t>(0, context->blockEndSector - sectorNumber)) * sectorSize;
        const size_t inWindow = context->window.size() > context->sectorOffset
                                    ? context->window.size() - context->sectorOffset
                                    : 0;
        const size_t available = static_cast<size_t>(std::min<uint64_t>(toBlockEnd, inWindow));
        const uint8_t* data =
            inWindow >= sectorSize ? context->window.data() + context->sectorOffset : sector.data();
        if (IsMp3Id3Start(data)) {
            ReadId3v2(data, inWindow >= sectorSize ? available : sectorSize);
            // The frames begin right after the tag (and its footer): the chain from there ends exactly.
            uint32_t tagSize = 0;
            if (ReadId3TagSize(data + 6, &tagSize) && tagSize <= 0x40000000)
                m_chainAt = 10 + uint64_t{tagSize} + ((data[5] & 0x10) ? 10 : 0);
        }
        if (nameStem.empty() && QuickStartCheck(data, inWindow >= sectorSize ? available : sectorSize) == 1) {
            Mp3FrameSyncLock = 0;
            return 1;
        }
    }
    if (!m_frameStart && m_chainAt != 0) {
        const uint64_t from = uint64_t(sectorNumber - startSector) * sectorSize;
        if (m_chainAt < from) {
            m_chainAt = 0;  // its sector was not fed
        } else if (m_chainAt < from + sectorSize) {
            const uint8_t* p = TrackerBytesAt(sector, context, static_cast<int64_t>(from),
                                              static_cast<int64_t>(m_chainAt), 4);
            int32_t length = 0;
            if (p && Mp3FrameHeaderAt(p, &length)) {
                m_frameStart = 1;
                m_nextFrame = m_chainAt;
                // Its frames are followed from here on: a frame at a later sector's start is this
                // file's, no file of its own.
                if (Mp3FrameSyncLock == 0) {
                    Mp3FrameSyncLock = startSector;
                    Mp3FrameSyncNext = 0;
                }
            }
            m_chainAt = 0;
        }
    }
    if (m_frameStart) return FeedFrames(sector, sectorNumber, context);
    return FeedId3Sector(sector, sectorNumber, context);
}

void MP3Analyzer::MP3RawFileInfo::ReadId3v2(const uint8_t* data, size_t available)
{
    if (available < 10) return;
    uint32_t tagSize = 0;
    if (!ReadId3TagSize(data + 6, &tagSize) || tagSize < 1 || tagSize > 0x40000000) return;
    std::string artist, title;
    // Frames lie from offset 10 on; each is read only while its header and data are in memory.
    uint64_t frame = 10;
    for (int n = 0; n < 4096; ++n) {
        if (frame - 10 >= tagSize || frame + 10 > available) break;
        const uint8_t* f = data + frame;
        const uint32_t frameSize = RawReadU32(f + 4, false);
        if (frameSize < 1 || frameSize > 0x40000000) break;
        const bool whole = frame + 10 + frameSize <= available;
        const int32_t readable = static_cast<int32_t>(std::min<uint64_t>(frameSize, available - frame - 10));
        if (std::memcmp(f, "TPE1", 4) == 0 && whole) {
            artist = DecodeId3Text(f + 10, readable, false, &m_charset);
        } else if (std::memcmp(f, "TIT2", 4) == 0 && whole) {
            title = DecodeId3Text(f + 10, readable, true, &m_charset);
        } else if (std::memcmp(f, "TYER", 4) == 0 && whole) {
            const std::string year = DecodeId3Text(f + 10, readable, false, &m_charset);
            if (year.size() >= 8) timeText = year;
        } else if (std::memcmp(f, "APIC", 4) == 0) {
            // An embedded picture makes the file at least as long as the tag and the picture.
            int64_t at = -1;
            for (size_t k = 1; k + 3 <= available; ++k) {
                if (data[k] == 0xFF && data[k + 1] == 0xD8 && data[k + 2] == 0xFF) {
                    at = static_cast<int64_t>(k);
                    break;
                }
            }
            if (at < 0) at = static_cast<int64_t>(frame - 10) + 63;
            work0 = at;
            work1 = frameSize;
            m_minimumSize += at + static_cast<int64_t>(frameSize);
        } else if (std::memcmp(f, "USLT", 4) == 0 && whole && frameSize > 6) {
            // Lyrics in the LRC form name their artist as "[ar:...]".
            const uint8_t* text = f + 16;
            const uint8_t* end = f + 10 + frameSize;
            for (const uint8_t* p = text; p + 4 <= end; ++p) {
                if (std::memcmp(p, "[ar:", 4) != 0) continue;
                const uint8_t* close = static_cast<const uint8_t*>(
                    std::memchr(p + 4, ']', static_cast<size_t>(std::min<ptrdiff_t>(end - p - 4, 1023))));
                if (close) {
                    artist.assign(reinterpret_cast<const char*>(p + 4), static_cast<size_t>(close - p - 4));
                    char buffer[1024] = {};
                    std::memcpy(buffer, artist.data(), std::min<size_t>(artist.size(), sizeof buffer - 1));
                    artist = CleanUtf8Text(buffer, static_cast<int32_t>(sizeof buffer));
                    if (!artist.empty()) SetGroup(kRawGroupArtists, artist);
                }
                break;
            }
        }
        frame += 10 + uint64_t(frameSize);
    }
    m_minimumSize += static_cast<int64_t>(tagSize);
    m_tagEnd = int64_t{tagSize} + 10;
    if (!artist.empty() || !title.empty()) {
        char start[32];
        std::snprintf(start, sizeof start, " %lld_", static_cast<long long>(startSector));
        SetName(artist + "_" + title + start);
        const std::string group = artist.empty() ? title : artist;
        if (!SanitizeTagText(group).empty()) SetGroup(kRawGroupArtists, group);
    }
}

int64_t MP3Analyzer::MP3RawFileInfo::FindId3v1InZeroTail(std::vector<uint8_t>& region, uint32_t zeroTail,
                                                         int64_t sectorNumber)
{
    const uint8_t tag[3] = {'T', 'A', 'G'};
    const size_t length = region.size();
    region.resize(length + 4, 0);  // the backward search reads the pattern's length past its start
    const uint64_t after =
        FindSignatureBackward(region.data(), static_cast<int32_t>(length),
                              static_cast<int32_t>(std::min<uint32_t>(zeroTail + 3, length)), tag, 3);
    region.resize(length);
    if (after == 0) return -1;
    if (after < 512 && nameStem.empty()) {
        // Blank pairs end the texts (working on this copy, never on the scan's buffer).
        std::vector<char> text(region.begin() + static_cast<long>(after), region.end());
        text.push_back(0);
        for (size_t k = 0; k + 1 < text.size(); ++k)
            if (text[k] == ' ' && text[k + 1] == ' ') text[k] = text[k + 1] = 0;
        const size_t titleLength = std::min<size_t>(strnlen(text.data(), text.size()), 1023);
        if (titleLength >= 2) {
            size_t k = titleLength;
            while (k < text.size() && text[k] == 0) ++k;
            const size_t artistLength =
                k < text.size() ? std::min<size_t>(strnlen(&text[k], text.size() - k), 1023) : 0;
            if (artistLength >= 4) {
                char artist[1024] = {};
                std::memcpy(artist, &text[k], artistLength);
                const std::string title(text.data(), titleLength);
                char range[64];
                std::snprintf(range, sizeof range, " %lld-%lld_", static_cast<long long>(startSector),
                              static_cast<long long>(sectorNumber));
                SetName(std::string(artist, artistLength) + "_" + title + range);
                const std::string cleaned = CleanUtf8Text(artist, static_cast<int32_t>(sizeof artist));
                if (!SanitizeTagText(cleaned).empty()) SetGroup(kRawGroupArtists, cleaned);
            }
        }
    }
    return static_cast<int64_t>(after);
}

bool MP3Analyzer::MP3RawFileInfo::RepeatedByteCheck(const uint8_t* region, size_t length, uint32_t zeroTail)
{
    if (length < 2 || zeroTail >= length) return false;
    m_byteCounts.assign(256, 0);
    for (size_t k = length - zeroTail; k-- > 1;) {
        if (region[k] && ++m_byteCounts[region[k]] >= 64) return true;
    }
    return false;
}

int MP3Analyzer::MP3RawFileInfo::FeedId3Sector(std::span<const uint8_t> sector, int64_t sectorNumber,
                                               RawScanContext* context)
{
    const int64_t sectorSize = static_cast<int64_t>(sector.size());
    const int64_t rel = sectorNumber - startSector;
    if ((rel + 1) * sectorSize >= kId3GiveUp) {
        if (Mp3FrameSyncLock == startSector) Mp3FrameSyncLock = 0;
        return 1;
    }
    // A sector of zeros past the tag: the audio ended before it (frames, even of silence, are
    // never all zero). The walk on the device finds where, rather than the file running on
    // over free space into the next one.
    if (context->zeroTail == 32 && rel * sectorSize >= m_tagEnd &&
        FindZeroTail(sector.data(), static_cast<int32_t>(sector.size())) == 0) {
        if (Mp3FrameSyncLock == startSector) Mp3FrameSyncLock = 0;
        return 1;
    }
    if (context->zeroTail != 32 || rel * sectorSize <= m_minimumSize) {
        m_lastZeroTailSector = sectorNumber;
        return 2;
    }
    // The region searched: this sector and the one before it, or this one alone near the block's end.
    const bool nearEnd = context->blockEndSector - sectorNumber <= 3;
    const int64_t regionStart = nearEnd ? rel * sectorSize : (rel - 1) * sectorSize;
    const size_t regionLength = static_cast<size_t>(nearEnd ? sectorSize : 2 * sectorSize);
    const uint8_t* bytes = TrackerBytesAt(sector, context, rel * sectorSize, regionStart, regionLength);
    std::vector<uint8_t> region = bytes ? std::vector<uint8_t>(bytes, bytes + regionLength)
                                        : std::vector<uint8_t>(sector.begin(), sector.end());
    const int64_t regionFileStart = bytes ? regionStart : rel * sectorSize;
    const int64_t after = FindId3v1InZeroTail(region, context->zeroTail, sectorNumber);
    bool exact = false;
    if (after > 0) {
        // The ID3v1 tag closes the file: when the data ends with it, so does the carved file.
        const int64_t tagEnd = after - 3 + 128;
        const int64_t data = FindZeroTail(region.data(), static_cast<int32_t>(region.size()));
        if (tagEnd <= static_cast<int64_t>(region.size()) && data <= tagEnd && data > after) {
            size = regionFileStart + tagEnd;
            exact = true;
        }
    } else {
        const bool withBefore = sector[0] != 0 && sector[0] == sector[1] && sector[0] == sector[2] &&
                                sector[0] == sector[3] && m_lastZeroTailSector > context->windowFirstSector;
        const uint8_t* check = sector.data();
        size_t checkLength = sector.size();
        if (withBefore) {
            if (const uint8_t* p = TrackerBytesAt(sector, context, rel * sectorSize, rel * sectorSize - 64,
                                                  sector.size() + 64)) {
                check = p;
                checkLength = sector.size() + 64;
            }
        }
        m_lastZeroTailSector = sectorNumber;
        if (!RepeatedByteCheck(check, checkLength, context->zeroTail)) return 2;
    }
    m_lastZeroTailSector = sectorNumber;
    if (!exact) size = rel * sectorSize + (sectorSize - 32);
    if (!nameStem.empty() && !groupName.empty() && nameStem.find(groupName) == std::string::npos) {
        SetName(groupName + "_" + nameStem);
    } else if (nameStem.empty()) {
        char stem[64];
        std::snprintf(stem, sizeof stem, "%lld-%lld_", static_cast<long long>(startSector),
                      static_cast<long long>(sectorNumber));
        SetName(stem);
    }
    typeId = MP3Analyzer::kTypeId;
    if (Mp3FrameSyncLock == startSector) Mp3FrameSyncLock = 0;
    return 1;
}

int MP3Analyzer::MP3RawFileInfo::FeedFrames(std::span<const uint8_t> sector, int64_t sectorNumber,
                                            RawScanContext* context)
{
    const uint32_t sectorSize = static_cast<uint32_t>(sector.size());
    const uint64_t rel = uint64_t(sectorNumber - startSector);
    const uint64_t previousFedEnd = m_fedEnd;
    uint8_t previousTail[sizeof m_fedTail];
    std::memcpy(previousTail, m_fedTail, sizeof previousTail);
    if (sectorSize >= sizeof m_fedTail)
        std::memcpy(m_fedTail, sector.data() + sectorSize - sizeof m_fedTail, sizeof m_fedTail);
    m_fedEnd = (rel + 1) * sectorSize;
    // Bytes readable from the start of this sector: on into the following sectors in memory.
    const bool inWindow = context->window.size() >= context->sectorOffset + sectorSize;
    const uint8_t* base = inWindow ? context->window.data() + context->sectorOffset : sector.data();
    size_t readable = inWindow ? context->window.size() - context->sectorOffset : sectorSize;
    uint64_t baseStart = m_fedEnd - sectorSize;  // the file offset base stands for

    for (int frames = 0; frames < kFramesPerSector; ++frames) {
        if (m_nextFrame >= m_fedEnd) {
            // A chain followed on past a sector holds the lock when no other chain does (one that
            // began while another held it, or whose first frames ran past the block): its frames at
            // later sector starts are its own, no files of their own.
            if (Mp3FrameSyncLock == 0 && startSector > 0 && m_nextFrame >= kMinimumChain)
                Mp3FrameSyncLock = startSector;
            if (Mp3FrameSyncLock == startSector && startSector >= 0)
                Mp3FrameSyncNext = static_cast<uint64_t>(startSector) * sectorSize + m_nextFrame;
            return 2;
        }
        if (m_nextFrame < baseStart) {
            // The frame starts in a sector that was not fed (another file's header stood there): its
            // bytes are read from the block in memory, or, gone from it, the chain's end is not known.
            const uint64_t back = (baseStart - m_nextFrame + sectorSize - 1) / sectorSize * sectorSize;
            if (!inWindow || back > context->sectorOffset) {
                m_chainEndGuessed = true;
                return Finish(sectorNumber, sectorSize);
            }
            base -= back;
            readable += static_cast<size_t>(back);
            baseStart -= back;
        }
        const size_t at = static_cast<size_t>(m_nextFrame - baseStart);
        // A header cut by the end of the bytes in memory (the block's end) is read when the next
        // sector is fed, with this block before it.
        if (at + 4 > readable) return 2;
        int32_t length = 0;
        // Every frame keeps the first one's version, layer and sampling rate: a header of
        // another kind is bytes after the file.
        // A frame after the first that states a length of its own begins the next stream (another
        // file's frames of the same kind): an encoder states it in a stream's first frame only.
        if (at + 4 <= readable && Mp3FrameHeaderAt(base + at, &length) &&
            (m_stream == 0 || Mp3StreamKey(base + at) == m_stream) &&
            !(m_stream != 0 && Mp3StatedStreamBytes(base + at, readable - at, length) != 0)) {
            if (m_stream == 0) {
                // An encoder's "Xing"/"Info" header after the side information (13, 21 or 36 bytes
                // in, by version and channels) may state the stream's bytes from this frame on.
                if (const uint64_t bytes = Mp3StatedStreamBytes(base + at, readable - at, length))
                    m_statedEnd = m_nextFrame + bytes;
            }
            m_stream = Mp3StreamKey(base + at);
            m_nextFrame += uint64_t(length);
            m_lastFrameLength = static_cast<uint32_t>(length);
            continue;
        }
        // The chain's tail: an ID3v1 tag, an APEv2 tag (an ID3v1 tag may follow it) or a tag shortly
        // after.
        uint8_t tail[256] = {};
        const size_t have = at < readable ? std::min(sizeof tail, readable - at) : 0;
        if (have) std::memcpy(tail, base + at, have);
        uint64_t ape = Mp3ApeTagBytes(tail);
        if (ape == 0 && at < readable) {
            // An APE tag without a header: its items, then its footer. One that runs on past the
            // bytes in memory is sized by the walk on the device.
            const ParseResult read =
                Mp3HeaderlessApeTag(std::span<const uint8_t>(base + at, readable - at), &ape);
            if (read == ParseResult::kError) {
                m_nextFrame = 0;
                return Finish(sectorNumber, sectorSize);
            }
            if (read != ParseResult::kValid) {
                ape = 0;
                // An item that no footer closes: the copy was cut inside its tag.
                uint64_t item = 0;
                if (Mp3ApeItem(std::span<const uint8_t>(base + at, readable - at), &item) ==
                    ParseResult::kValid)
                    m_chainEndGuessed = true;
            }
        }
        if (ape != 0) {
            m_nextFrame += ape;
            // An ID3v1 tag right after it, where the bytes in memory hold it.
            if (at + ape + 3 <= readable && std::memcmp(base + at + ape, "TAG", 3) == 0) m_nextFrame += 128;
        } else if (std::memcmp(tail, "TAG", 3) == 0) {
            m_nextFrame += 128;
            std::string title, artist;
            Mp3DecodeId3v1(tail, &title, &artist);
            // A name from the ID3v2 tag in front stays: it is the fuller one.
            if (nameStem.empty()) {
                if (!artist.empty()) SetGroup(kRawGroupArtists, artist);
                SetName(artist + "_" + title);
            }
        } else if (std::memcmp(tail, "APETAGEX", 8) == 0 && tail[8] == 0xD0) {
            m_nextFrame += 260;
        } else {
            // A tag shortly after the frames, unless they end right where the first one states: the
            // bytes after that are no part of the stream.
            bool tagged = false;
            for (size_t k = 0; k < 126 && !tagged && m_nextFrame != m_statedEnd; ++k) {
                if (std::memcmp(tail + k, "TAG", 3) == 0) {
                    m_nextFrame += k + 128;
                    tagged = true;
                }
            }
            // The last frame's last bytes: before the chain's end in this sector, or at the end of the
            // sector fed before.
            uint8_t last[kMp3LastBytes];
            bool lastKnown = m_nextFrame >= sizeof last;
            for (size_t k = 0; k < sizeof last && lastKnown; ++k) {
                const uint64_t offset = m_nextFrame - sizeof last + k;
                if (offset >= baseStart)
                    last[k] = base[offset - baseStart];
                else if (inWindow &&
                         baseStart - offset <= static_cast<uint64_t>(base - context->window.data()))
                    last[k] = *(base - (baseStart - offset));
                else if (previousFedEnd == m_fedEnd - sectorSize &&
                         offset + sizeof previousTail >= previousFedEnd)
                    last[k] = previousTail[offset + sizeof previousTail - previousFedEnd];
                else
                    lastKnown = false;
            }
            // The last frame whole, where the bytes in memory still hold it.
            const uint8_t* lastFrame = nullptr;
            const uint64_t frameAt = m_nextFrame - std::min<uint64_t>(m_lastFrameLength, m_nextFrame);
            if (m_lastFrameLength != 0 && m_lastFrameLength <= m_nextFrame) {
                if (frameAt >= baseStart)
                    lastFrame = base + (frameAt - baseStart);
                else if (inWindow &&
                         baseStart - frameAt <= static_cast<uint64_t>(base - context->window.data()))
                    lastFrame = base - (baseStart - frameAt);
            }
            if (!tagged && Mp3ChainEndGuessed(m_statedEnd, lastFrame, m_lastFrameLength,
                                              lastKnown ? last : nullptr, base + at,
                                              std::min<size_t>(sectorSize - m_nextFrame % sectorSize,
                                                               at < readable ? readable - at : 0))) {
                m_chainEndGuessed = true;
                // The zeros that end a frame LAME wrote without its reservoir are that frame's own.
                if (lastFrame && Mp3EndsInLameNameAndZeros(lastFrame, m_lastFrameLength)) keepsZeroEnd = true;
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
        if (rel * sectorSize >= 10 * kSizeCap) endGuessed = true;
        // The chain stopped before the end its first frame states: the copy was cut.
        if (m_statedEnd != 0 && m_nextFrame < m_statedEnd) endGuessed = true;
        if (m_chainEndGuessed) endGuessed = true;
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
