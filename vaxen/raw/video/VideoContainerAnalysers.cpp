/*
 * Finds the ends of RealMedia, MLV and MXF files by following the sizes stored in their chunks.
 * Each tracker keeps the next chunk's offset from the candidate's start; FeedSector moves it on
 * sector by sector, returning 2 to go on and 1 when done. RealMedia with video is searched for its
 * closing index header instead. EndTracking passes a RealMedia candidate to FileRM_RMVBAnalyser,
 * which applies the same two methods on the device. Sectors must come in rising order from
 * startSector, since the first one decides between audio and video and starts the chunk chain.
 */
#include "raw/video/VideoContainerAnalysers.h"

#include <cstring>
#include <vector>

#include "devices/IStorageDevice.h"
#include "raw/CSectorWindowReader.h"
#include "raw/RawCarvingRoutines.h"
#include "raw/RawScanContext.h"
#include "raw/audio/AudioAnalysers.h"
#include "raw/media/TrackerSpan.h"

namespace {

// The empty index header of stream 2 that closes a RealMedia file with video.
const uint8_t kLastIndex[20] = {'I', 'N', 'D', 'X', 0, 0, 0, 0x14, 0, 0, 0, 0, 0, 0, 0, 0x02, 0, 0, 0, 0};

// Needs four readable bytes at p. The ".RMF" file header is not among the tags, so both chunk
// walks step over it by its size before they test tags.
bool IsChunkTag(const uint8_t* p)
{
    for (const char* t : {"PROP", "MDPR", "CONT", "DATA", "INDX"})
        if (std::memcmp(p, t, 4) == 0) return true;
    return false;
}

}  // namespace

bool RealMediaHasNoVideo(std::span<const uint8_t> bytes)
{
    // One MDPR tag is looked at, and the stream name must follow close behind it. Without an MDPR
    // the answer is true, so an unclear header is treated as RM and followed by its chunks.
    const int64_t mdpr = FindBytes(bytes, "MDPR", 4, 1021);
    if (mdpr < 0) return true;
    return FindBytes(bytes.subspan(static_cast<size_t>(mdpr)), "Video Stream", 12, 149) < 0;
}

// ---- RealMedia walk -----------------------------------------------------------------------------

int FileRM_RMVBAnalyser::MatchHeader(std::span<const uint8_t> s, CRawFileInfo* info)
{
    m_noVideo = RealMediaHasNoVideo(s) ? 1 : 0;
    if (info) info->typeId = m_noVideo ? kRawTypeRM : kRawTypeRMVB;
    return 1;
}

namespace {

// Adds up the big-endian chunk sizes from the file header on and returns the offset behind the
// last chunk accepted, or 0 if the header can't be read. A header of 18 bytes and a PROP of 50
// give 68, where the next tag is expected. An unknown tag, a failed read or a zero size stops the
// walk, and the loop bound keeps the sum below 2^53.
int64_t WalkRealMediaChunks(CSectorWindowReader& reader)
{
    uint8_t head[8];
    if (!reader.Copy(0, head, sizeof head)) return 0;
    uint64_t offset = RawReadU32(head + 4, false);
    for (int n = 0; n < (1 << 20); ++n) {
        if (!reader.Copy(offset, head, sizeof head) || !IsChunkTag(head)) break;
        const uint32_t size = RawReadU32(head + 4, false);
        if (size == 0) break;
        offset += size;
    }
    return static_cast<int64_t>(offset);
}

}  // namespace

bool FileRM_RMVBAnalyser::FindFileEnd(CRawFileInfo* info, IStorageDevice* device)
{
    if (!info) return false;
    if (!device) {
        info->size = 0;
        return false;
    }
    CSectorWindowReader reader;
    reader.Open(device, static_cast<uint64_t>(info->startSector));
    std::vector<uint8_t> head(1200, 0);
    if (!reader.Copy(0, head.data(), 8)) return false;
    // Near the end of the device 1200 bytes may not be readable, so the length is halved (1200,
    // 600, 300 and so on down to 9) until a read succeeds. The video test then sees just the bytes
    // that were read.
    for (size_t n = 1200; n > 8; n /= 2) {
        if (reader.Copy(0, head.data(), n)) {
            head.resize(n);
            break;
        }
    }
    m_noVideo = RealMediaHasNoVideo(head) ? 1 : 0;
    if (m_noVideo) {
        info->typeId = kRawTypeRM;
        info->size = ClampToDevice(WalkRealMediaChunks(reader), device, info->startSector);
        return info->size > 0;
    }
    // The sector size of the device walked now (not of the first one ever walked).
    const uint64_t s = device->GetSectorSize() ? device->GetSectorSize() : 512;
    std::vector<uint8_t> sector(s);
    uint64_t offset = 0;
    bool found = false;
    while (offset < kSearchLimit) {
        if (!reader.Copy(offset, sector.data(), s)) {
            if (offset == 0) return false;
            offset -= s;
            break;
        }
        // Only a sector that ends in four zero bytes is searched. Zero fill behind the file passes
        // this test, and so does a closing header flush with the sector's end, because its own
        // last four bytes are zero.
        if (RawReadU32(sector.data() + s - 4, true) == 0) {
            const int64_t p = FindBytes(sector, kLastIndex, sizeof kLastIndex, s);
            if (p >= 0) {
                // The end lies right behind the 20-byte header: found at 100 in the sector at
                // 1024, it gives 1144.
                offset += static_cast<uint64_t>(p) + sizeof kLastIndex;
                found = true;
                break;
            }
            uint8_t across[64];
            // Takes 32 bytes on each side of this sector's start, enough for a 20-byte header that
            // began in the sector before. A match here sets the end to the end of this sector, not
            // to the header's last byte.
            const uint64_t from = offset > 32 ? offset - 32 : offset;
            if (reader.Copy(from, across, sizeof across) &&
                FindBytes(std::span<const uint8_t>(across, sizeof across), kLastIndex, sizeof kLastIndex,
                          64) >= 0) {
                offset += s;
                found = true;
                break;
            }
        }
        offset += s;
    }
    // Without its closing index the file's end is unknown: its chunk chain is the best there is
    // (rather than gigabytes of whatever follows).
    info->typeId = kRawTypeRMVB;
    info->size = ClampToDevice(found ? static_cast<int64_t>(offset) : WalkRealMediaChunks(reader), device,
                               info->startSector);
    return info->size > 0;
}

// ---- RealMedia tracker -------------------------------------------------------------------------

namespace Tolvik {

RM_RMVBAnalyser::RM_RMVBAnalyser()
    : IRawFileAnalyser(kRawTypeRM), m_older(std::make_unique<FileRM_RMVBAnalyser>())
{
}
RM_RMVBAnalyser::~RM_RMVBAnalyser() = default;

// The tag itself is not tested here, only that the chunk size at bytes 4 to 7 is present. The type
// is provisional: FeedSector sets RM or RMVB once it has an end.
int RM_RMVBAnalyser::MatchHeader(std::span<const uint8_t> s, CRawFileInfo* info)
{
    if (s.size() < 8) return 0;
    if (info) info->typeId = kRawTypeRM;
    return 1;
}

CRawFileInfo* RM_RMVBAnalyser::CreateRawFileInfo()
{
    return new RM_RMVBRawFileInfo();
}

void RM_RMVBAnalyser::RM_RMVBRawFileInfo::EndTracking(std::span<const uint8_t>, int64_t)
{
    // The owner must be read before analyser is overwritten, as it holds the walker that takes
    // over. The pointer is borrowed, so the owner has to outlive this candidate. A second call
    // would find the walker there, fail the cast and leave null.
    auto* owner = dynamic_cast<RM_RMVBAnalyser*>(analyser);
    analyser = owner ? static_cast<IRawFileAnalyser*>(owner->GetOlderAnalyser()) : nullptr;
}

// Follows the chunk chain as far as the bytes in memory reach. kMore means the next chunk lies
// further on; kEnd means m_chunk holds the best end known, which FeedSector takes as the size.
RM_RMVBAnalyser::RM_RMVBRawFileInfo::Step RM_RMVBAnalyser::RM_RMVBRawFileInfo::StepRealMediaChunks(
    std::span<const uint8_t> sector, int64_t rel, RawScanContext* context)
{
    const int64_t s = static_cast<int64_t>(sector.size());
    const int64_t here = rel * s;
    if (here >= static_cast<int64_t>(20 * kLimit)) return kEnd;
    m_windowEnd = static_cast<uint64_t>(here + s);
    for (int pass = 0; pass < 1025; ++pass) {
        if (m_chunk >= m_windowEnd) return kMore;
        // In the first sector m_chunk starts at 0, on the file header, which is passed by its size
        // without a tag test.
        if (rel == 0) {
            const std::span<const uint8_t> c =
                TrackerSpanFrom(sector, context, here, static_cast<int64_t>(m_chunk));
            if (c.size() < 8) return kMore;
            m_chunk += RawReadU32(c.data() + 4, false);
        }
        bool passEnded = false;
        for (int n = 0; n < 1025 && !passEnded; ++n) {
            if (m_chunk >= m_windowEnd) return kMore;
            const std::span<const uint8_t> c =
                TrackerSpanFrom(sector, context, here, static_cast<int64_t>(m_chunk));
            if (c.size() < 20) return kMore;  // read once the next block is in memory
            // Whatever is no chunk lies behind the file: m_chunk already stands behind the last
            // chunk stepped over and stays there.
            if (!IsChunkTag(c.data())) return kEnd;
            const uint32_t chunkSize = RawReadU32(c.data() + 4, false);
            if (chunkSize == 0) return kEnd;
            if (std::memcmp(c.data(), "INDX", 4) != 0) {
                m_chunk += chunkSize;
                if (n == 1024) return kEnd;
                continue;
            }
            passEnded = true;
            if (RawReadU32(c.data() + 8, false) != 0) break;
            const uint32_t nextIndex = RawReadU32(c.data() + 16, false);
            if (nextIndex != 0) {
                // The next-index field is an offset from the file's start. It is followed only
                // forwards, so m_chunk can't move back.
                if (nextIndex > m_chunk) m_chunk = nextIndex;
                break;
            }
            // A zero next-index field marks the last index. The file ends behind its stated size
            // plus 14 bytes for each entry counted at +10: a size of 20 with 3 entries adds 62.
            m_chunk += chunkSize + 14ull * RawReadU32(c.data() + 10, false);
            return kEnd;
        }
    }
    return kMore;
}

RM_RMVBAnalyser::RM_RMVBRawFileInfo::Step RM_RMVBAnalyser::RM_RMVBRawFileInfo::FindLastIndexHeader(
    std::span<const uint8_t> sector, int64_t sectorNumber, int64_t rel, RawScanContext* context)
{
    const int64_t s = static_cast<int64_t>(sector.size());
    const int64_t here = rel * s;
    if (here >= static_cast<int64_t>(20 * kLimit)) return kEnd;
    m_windowEnd = static_cast<uint64_t>(here + s);
    if (!context || context->zeroTail < 8) {
        // The look across the boundary needs bytes of the next sector, so too close to the end of
        // the block in memory it gives up. m_chunk is still 0 then, and FeedSector returns 1
        // without a size.
        if (!context || (sectorNumber + 1) * s + 50 >= context->blockEndSector * s) return kEnd;
        // Covers the last 32 bytes of this sector and the first 32 of the next. A header flush
        // with the sector's end leaves too short a zero tail for the search below and is caught
        // here: with 512-byte sectors it starts at 492, byte 12 of this span.
        const std::span<const uint8_t> across = TrackerSpanFrom(sector, context, here, here + s - 32);
        if (FindBytes(across.first(std::min<size_t>(across.size(), 45 + 19)), kLastIndex, sizeof kLastIndex,
                      45) >= 0) {
            m_chunk = m_windowEnd;
            return kEnd;
        }
        return kMore;
    }
    const int64_t p = FindBytes(sector, kLastIndex, sizeof kLastIndex, static_cast<size_t>(s - 19));
    if (p >= 0) {
        m_chunk = static_cast<uint64_t>(here + p) + sizeof kLastIndex;
        return kEnd;
    }
    return kMore;
}

int RM_RMVBAnalyser::RM_RMVBRawFileInfo::FeedSector(std::span<const uint8_t> sector, int64_t sectorNumber,
                                                    RawScanContext* context)
{
    const int64_t s = static_cast<int64_t>(sector.size());
    if (s < 64) return 1;
    const int64_t rel = sectorNumber - startSector;
    // Skips sectors that end before the next chunk. While a closing index is being sought m_chunk
    // is 0, so no sector is skipped.
    if (static_cast<uint64_t>((rel + 1) * s) < m_chunk) return 2;
    Step step = kEnd;
    if (rel * s < static_cast<int64_t>(10 * kLimit)) {
        bool checked = true;
        if (rel == 0) {
            // The video test wants the first 1024 bytes in memory. If the block ends sooner, step
            // stays kEnd with m_chunk at 0, and tracking finishes without a size.
            checked = context && sectorNumber * s + 1024 <= context->blockEndSector * s;
            if (checked) m_noVideo = RealMediaHasNoVideo(TrackerSpanFrom(sector, context, 0, 0)) ? 1 : 0;
        }
        if (checked)
            step = m_noVideo ? StepRealMediaChunks(sector, rel, context)
                             : FindLastIndexHeader(sector, sectorNumber, rel, context);
    }
    if (step == kMore) return 2;
    if (m_chunk == 0) return 1;
    size = rel * s >= static_cast<int64_t>(20 * kLimit) ? static_cast<int64_t>(kLimit)
                                                        : static_cast<int64_t>(m_chunk);
    typeId = m_noVideo ? kRawTypeRM : kRawTypeRMVB;
    SetSectorRangeName(this, sectorNumber);
    return 1;
}

}  // namespace Tolvik

// ---- Magic Lantern video and MXF ---------------------------------------------------------------

bool IsMlvBlockTag(const uint8_t* tag)
{
    static const char kTags[] = "MLVIRAWIINFORTCIEXPOLENSIDNTWBALSTYLWAVIMARKVIDFNULLAUDFBKUP";
    for (size_t k = 0; k + 4 <= sizeof kTags - 1; k += 4)
        if (std::memcmp(tag, kTags + k, 4) == 0) return true;
    return false;
}

namespace RawSpeed {

int MLvAnalyser::MatchHeader(std::span<const uint8_t> s, CRawFileInfo* info)
{
    // The file header block takes 52 bytes, so the RAWI block's tag must stand right behind it.
    if (s.size() < 56 || std::memcmp(s.data(), "MLVI", 4) != 0 || std::memcmp(s.data() + 52, "RAWI", 4) != 0)
        return 0;
    if (info) info->typeId = kRawTypeMLV;
    return 1;
}

CRawFileInfo* MLvAnalyser::CreateRawFileInfo()
{
    return new MLvRawFileInfo();
}

int MLvAnalyser::MLvRawFileInfo::FeedSector(std::span<const uint8_t> sector, int64_t sectorNumber,
                                            RawScanContext* context)
{
    const int64_t s = static_cast<int64_t>(sector.size());
    const int64_t offset = (sectorNumber - startSector) * s;
    for (int n = 0; n < 4096 && m_next >= offset && m_next + 4 <= offset + s; ++n) {
        const std::span<const uint8_t> block = TrackerSpanFrom(sector, context, offset, m_next);
        if (block.size() < 8) break;
        const uint32_t blockSize = RawReadU32(block.data() + 4, true);
        if (!IsMlvBlockTag(block.data()) || blockSize == 0) {
            // An earlier zero tail, if one was noted, is preferred as the end; otherwise the file
            // ends where the block chain breaks.
            if (m_endCandidate == 0) m_endCandidate = m_next;
            size = m_endCandidate;
            SetSectorRangeName(this, sectorNumber);
            return 1;
        }
        m_stepped = 1;
        m_next += blockSize;
    }
    if (m_next > m_limit) {
        size = m_next;
        SetSectorRangeName(this, sectorNumber);
        return 1;
    }
    if (context && context->zeroTail >= 16 && m_stepped) {
        // Clearing the flag keeps the mark at the first zero tail after a block was stepped over;
        // later zero sectors can't move it until another block is found.
        m_stepped = 0;
        m_endCandidate = offset + FindZeroTail(sector.data(), static_cast<int32_t>(s));
    }
    return 2;
}

int MxfAnalyser::MatchHeader(std::span<const uint8_t> s, CRawFileInfo* info)
{
    static const uint8_t kPartition[7] = {0x06, 0x0E, 0x2B, 0x34, 0x02, 0x05, 0x01};
    if (s.size() < 52 || std::memcmp(s.data(), kPartition, 7) != 0 || s[20] != 0 || s[21] != 1) return 0;
    const uint32_t self = RawReadU32(s.data() + 32, false);
    const uint32_t footer = RawReadU32(s.data() + 48, false);
    // These are the low halves of the 64-bit offsets of this partition and of the footer. Both may
    // be 0 at a file's start when the footer's place was not filled in, so equal zeros are
    // accepted.
    if (self == footer && self != 0) return 0;  // the footer partition is no file start
    if (info) info->typeId = kRawTypeMXF;
    return 1;
}

CRawFileInfo* MxfAnalyser::CreateRawFileInfo()
{
    return new MxfRawFileInfo();
}

int MxfAnalyser::MxfRawFileInfo::FeedSector(std::span<const uint8_t> sector, int64_t sectorNumber,
                                            RawScanContext* context)
{
    const int64_t s = static_cast<int64_t>(sector.size());
    const int64_t offset = (sectorNumber - startSector) * s;
    // Past the limit tracking finishes without a size, whereas the MLV tracker takes its next
    // offset as the size.
    if (offset > m_limit) return 1;
    for (int n = 0; n < 4096; ++n) {
        // A packet header across the end of the bytes in memory is read at a later sector.
        if (m_next >= offset + s) return 2;
        const std::span<const uint8_t> packet = TrackerSpanFrom(sector, context, offset, m_next);
        if (packet.size() < 20) return 2;
        // Only the four bytes common to SMPTE keys are tested, so partitions, metadata, essence
        // and fill packets all continue the chain.
        if (packet[0] != 0x06 || packet[1] != 0x0E || packet[2] != 0x2B || packet[3] != 0x34) {
            size = m_next;
            SetSectorRangeName(this, sectorNumber);
            return 1;
        }
        // The value length in BER form: short (below 0x80) or 0x80 + the count of bytes that
        // follow (files written by ffmpeg use every form, not only 0x83).
        const uint8_t ber = packet[16];
        int64_t length = ber;
        size_t header = 17;
        if (ber & 0x80) {
            const size_t count = ber & 0x7F;
            // Seven length bytes stay below 2^56 and fit the signed length; eight could turn it
            // negative. A count of 0 states no length, so the chain can't go on.
            if (count == 0 || count > 7) {
                size = m_next;
                SetSectorRangeName(this, sectorNumber);
                return 1;
            }
            // Up to 24 bytes are needed here, more than the 20 tested above.
            if (packet.size() < 17 + count) return 2;
            length = 0;
            for (size_t i = 0; i < count; ++i) length = length << 8 | packet[17 + i];
            header += count;
        }
        // Length bytes 83 00 10 00 give a value of 4096 and a header of 20, so the next packet is
        // 4116 bytes on.
        m_next += length + static_cast<int64_t>(header);
        if (m_next > m_limit) return 2;
    }
    return 2;
}

}  // namespace RawSpeed
