/*
 * Sizes Monkey's Audio, ADTS and Ogg files from their headers and frame chains while sectors are
 * fed in order. A matching analyser creates a tracker whose FeedSector returns 2 to ask for the
 * next sector and 1 once it has finished, with the result left in size. The ADTS and Ogg trackers
 * remember the file offset of the next frame or page, so a header split between sectors is retried
 * later. Two globals tie separate candidates together: one holds back new Ogg matches while a
 * stream is followed, the other makes a short ADTS chain fail.
 */
#include "raw/audio/AudioStreamAnalysers.h"

#include <algorithm>
#include <cstring>

#include "raw/CSectorWindowReader.h"
#include "raw/RawCarvingRoutines.h"
#include "raw/RawScanContext.h"
#include "raw/audio/AudioAnalysers.h"
#include "raw/media/TrackerSpan.h"

int64_t OggActiveStart = 0;
uint8_t AdtsShortCheck = 0;

namespace BruteForce {

// ---- Monkey's Audio ------------------------------------------------------------------------

int CAPEAnalyser::MatchHeader(std::span<const uint8_t> s, CRawFileInfo* info)
{
    // The magic itself is the registry row's key, so only the length is tested here.
    if (s.size() < 4) return 0;
    if (info) info->typeId = kRawTypeAPE;
    return 1;
}

CRawFileInfo* CAPEAnalyser::CreateRawFileInfo()
{
    return new CAPERawFileInfo();
}

// Reads the header of either layout. 0 lets FeedSector carry on, 1 ends the tracker with whatever
// size is set, and 2 asks for another sector.
int CAPERawFileInfo::StartSector(std::span<const uint8_t> sector, int64_t sectorNumber,
                                 RawScanContext* context)
{
    const uint32_t s = static_cast<uint32_t>(sector.size());
    const uint8_t* d = sector.data();
    if (m_version >= 3980) {
        // The descriptor and header, read from the file's start as far as memory holds them
        // (in a later block's window when they run past this one).
        const int64_t here = (sectorNumber - startSector) * int64_t{s};
        const std::span<const uint8_t> head = TrackerSpanFrom(sector, context, here, 0);
        if (head.size() < 36) return 2;
        const uint32_t descriptor = RawReadU32(head.data() + 8, true);
        if (descriptor < 1 || descriptor > 0x10000) return 1;
        if (uint64_t{descriptor} + 24 >= head.size()) return 2;
        const uint8_t* header = head.data() + descriptor;
        const uint32_t channels = RawReadU16(header + 18, true);
        const uint32_t bits = RawReadU16(header + 16, true);
        // Bytes per sample block, the unit EndInZeroTail rounds to: 16-bit stereo gives 16 / 8 * 2
        // = 4.
        m_blockAlign = static_cast<int32_t>(bits / 8 * channels);
        if ((channels != 1 && channels != 2) || m_blockAlign == 0) return 1;
        uint64_t total = 0;
        // The file length is the sum of section lengths kept in the descriptor, starting with the
        // descriptor's own length at 8.
        for (size_t at : {8, 12, 16, 20, 24, 32}) total += RawReadU32(head.data() + at, true);
        size = static_cast<int64_t>(total);
        if (size == 0) return 1;
        // A total beyond the bytes fed ends tracking at once with the stated size. Only when the
        // file already lies within the fed sectors is the zero tail examined for a tag.
        return m_fed >= total ? 0 : 1;
    }
    const uint32_t flags = RawReadU16(d + 8, true);
    const uint32_t channels = RawReadU16(d + 10, true);
    m_blockAlign = static_cast<int32_t>(channels * ((flags & 1) ? 1 : (flags & 8) ? 3 : 2));
    if (channels != 1 && channels != 2) return 1;
    // Optional header parts push the seek table back: with flags 4 and 16 set and a nonzero word
    // at 16 it starts at 32 + 4 + 4 + 44 = 84.
    m_seekStart = 32 + ((flags & 4) ? 4 : 0) + ((flags & 16) ? 4 : 0) + (RawReadU32(d + 16, true) ? 44 : 0);
    if (m_seekStart + 4 > s) return 1;
    const uint32_t first = RawReadU32(d + m_seekStart, true);
    // A first frame offset out of range is no seek table: nothing can size this file.
    if (first < 1 || first > 0x81FFFFFF) return 1;
    // Frame data begins at the first entry's offset, so that offset serves as the bound on the
    // bytes to scan.
    m_seekLeft = first;
    if (m_version <= 3800) {
        const size_t at = (flags & 16) ? ((flags & 4) ? 36 : 32) : 24;
        const uint32_t less = RawReadU32(d + at, true);
        // Checked before the subtraction, which would otherwise wrap the unsigned count.
        if (less > m_seekLeft) return 1;
        m_seekLeft -= less;
    }
    return 0;
}

// Scans one sector's share of the table and keeps the largest offset. With 1200 bytes left,
// 512-byte sectors and a table at 76, the first call reads (512 - 76) / 4 = 109 entries and leaves
// 688, the second leaves 176, and the third reads 44 entries and sets the size.
int CAPERawFileInfo::ScanSeekTable(const uint8_t* from, uint32_t sectorSize, uint64_t offsetInSector)
{
    const uint64_t room = sectorSize - offsetInSector;
    const uint64_t entries = std::min<uint64_t>(std::min<uint64_t>(m_seekLeft, sectorSize), room) / 4;
    for (uint64_t i = 0; i < entries; ++i) {
        const uint32_t entry = RawReadU32(from + i * 4, true);
        if (entry == 0 || entry > 0x81FFFFFF) break;
        m_largest = std::max<uint64_t>(m_largest, entry);
    }
    // Testing for 4 first keeps the unsigned subtraction from wrapping.
    if (m_seekLeft >= 4 && m_seekLeft - 4 > sectorSize) {
        m_seekLeft -= sectorSize;
        return 2;
    }
    // The largest offset is where the last listed frame starts, so this is a lower bound.
    // FeedSector waits until that much has been fed, then EndInZeroTail moves the end outward.
    size = static_cast<int64_t>(m_largest);
    return 0;
}

// Settles the end once the fed bytes cover the known size, using the zero fill in this sector and
// an APE tag in front of it.
int CAPERawFileInfo::EndInZeroTail(std::span<const uint8_t> sector, RawScanContext* context)
{
    const int32_t s = static_cast<int32_t>(sector.size());
    if (!context || context->zeroTail == 0) {
        if (m_version < 3980) {
            // The old layout states no total, so the size follows the fed bytes sector by sector
            // until one with a zero tail arrives.
            size = static_cast<int64_t>(m_fed);
            return 2;
        }
        return 1;
    }
    const int32_t data = FindZeroTail(sector.data(), s);
    const int64_t zeros = s - data;
    // The APE tag: "APETAGEX" with a sane size and item count, the last one before the zero fill.
    int64_t tagStart = -1, tagLength = 0;
    for (int32_t k = data - 8; k >= 0 && data >= 8; --k) {
        if (std::memcmp(sector.data() + k, "APETAGEX", 8) != 0 || k + 24 > s) continue;
        const uint32_t tagSize = RawReadU32(sector.data() + k + 12, true);
        const uint32_t items = RawReadU32(sector.data() + k + 16, true);
        if (tagSize >= 0x1000021 || items >= 0x10000) continue;
        const uint32_t flags = RawReadU32(sector.data() + k + 20, true);
        tagLength = int64_t{tagSize} + ((flags & 0x80000000u) ? 32 : 0);
        // The flag tells a tag header from a footer. For a footer at 300 with tag size 200 and a
        // header present, the length is 232 and the start 300 + 32 - 232 = 100.
        tagStart = (flags & 0x20000000u) ? k : int64_t{k} + 32 - tagLength;
        break;
    }
    const int64_t align = m_blockAlign > 0 ? m_blockAlign : 4;
    if (tagStart < 0) {
        const int64_t end = static_cast<int64_t>(m_fed) - zeros;
        // Rounds up and adds one more block, which leaves some of the zeros in the file in case
        // the audio itself ends in zero bytes: 10138 with a block of 4 becomes 10140 + 4 = 10144.
        size = (end + align - 1) / align * align + align;
    } else if (m_version >= 3980) {
        size = (size + tagLength) / align * align + align;
    } else {
        // The offset of this sector in the file plus the tag's end within it, with no rounding.
        size = static_cast<int64_t>(m_fed) - s + tagStart + tagLength;
    }
    return 1;
}

int CAPERawFileInfo::FeedSector(std::span<const uint8_t> sector, int64_t sectorNumber,
                                RawScanContext* context)
{
    const uint32_t s = static_cast<uint32_t>(sector.size());
    // The fixed-offset header reads here and in StartSector rely on these 64 bytes.
    if (s < 64) return 1;
    if (!m_started) {
        m_version = RawReadU16(sector.data() + 4, true);
        if (m_version < 1000 || m_version > 9999) {
            size = 0;
            return 1;
        }
    }
    m_fed += s;
    if (m_fed >= kLimit || static_cast<uint64_t>(size) >= kLimit) {
        // A stated size past the cap is cut to it: the file's end lies beyond what was followed.
        endGuessed = static_cast<uint64_t>(size) >= kLimit;
        size = std::min<int64_t>(size, static_cast<int64_t>(kLimit));
        return 1;
    }
    const bool first = !m_started;
    m_started = 1;
    // The old header is parsed from the first sector alone, since its fields are read straight
    // from that sector. The newer one is tried again on later sectors until enough of it is in
    // memory; m_seekLeft stays 0 for that layout.
    if (size == 0 && (first || (m_version >= 3980 && m_seekLeft == 0))) {
        const int r = StartSector(sector, sectorNumber, context);
        if (r == 1 && size == 0) return 1;
        if (r == 1) return 1;
        if (r == 2) return 2;
        if (m_version >= 3980 && size == 0) return 1;
    }
    if (size == 0 && m_version < 3980) {
        // Later sectors continue the table from their first byte.
        const uint64_t from = first ? m_seekStart : 0;
        if (ScanSeekTable(sector.data() + from, s, from) == 2) return 2;
        if (size == 0) return 1;
    }
    if (m_fed < static_cast<uint64_t>(size)) return 2;
    return EndInZeroTail(sector, context);
}

// ---- AAC in ADTS frames ----------------------------------------------------------------------

uint32_t AdtsFrameLength(const uint8_t* p)
{
    const uint32_t sync = RawReadU16(p, false);
    // The two masked bits are the layer field, which is zero in ADTS: 0xFFF1 passes, while 0xFFFB,
    // an MP3 sync, does not.
    if (sync < 0xFFF0 || (sync & 6) != 0) return 0;
    // A 13-bit length that counts the header too, so adding it leads to the next header. Bytes
    // 0x80, 0x2E, 0x7F give 0 + 46 * 8 + 3 = 371.
    return (uint32_t{p[3] & 3u} << 11) | (uint32_t{p[4]} << 3) | (p[5] >> 5);
}

int CADTSAnalyser::MatchHeader(std::span<const uint8_t>, CRawFileInfo* info)
{
    if (info) info->typeId = kType;
    return 1;
}

CRawFileInfo* CADTSAnalyser::CreateRawFileInfo()
{
    return new CADTSRawFileInfo();
}

int CADTSAnalyser::MatchHeaderInBlock(std::span<const uint8_t> toBlockEnd, CRawFileInfo* info,
                                      uint32_t sectorSize, int64_t sectorNumber, int64_t,
                                      int64_t blockEndSector)
{
    // Negative sector numbers are clamped so that they cannot turn into huge unsigned offsets.
    const uint64_t blockEnd = uint64_t(std::max<int64_t>(blockEndSector, 0)) * sectorSize;
    const uint64_t here = uint64_t(std::max<int64_t>(sectorNumber, 0)) * sectorSize;
    if (here + 9 > blockEnd) return 0;
    const uint64_t available = std::min<uint64_t>(toBlockEnd.size(), blockEnd - here);
    uint64_t offset = 0;
    // Two sync bytes are weak evidence, so five chained headers are wanted. With 371-byte frames
    // the fifth is read at 1484. A block that ends sooner still matches, but raises the flag that
    // the tracker consults at its end.
    for (int frame = 0; frame < 5; ++frame) {
        if (offset + 9 > available) {
            AdtsShortCheck = 1;
            if (info) info->typeId = kType;
            return 1;
        }
        const uint32_t length = AdtsFrameLength(toBlockEnd.data() + offset);
        if (length == 0) return 0;
        offset += length;
    }
    if (info) info->typeId = kType;
    return 1;
}

CADTSRawFileInfo::~CADTSRawFileInfo()
{
    AdtsShortCheck = 1;
}

int CADTSRawFileInfo::FeedSector(std::span<const uint8_t> sector, int64_t sectorNumber,
                                 RawScanContext* context)
{
    const int64_t s = static_cast<int64_t>(sector.size());
    const int64_t here = (sectorNumber - startSector) * s;
    m_fed += static_cast<uint64_t>(s);
    // Goes on from m_position, which may lie beyond this sector when a frame spans several; the
    // loop then does nothing and more is asked for. The count bounds the work of one call, and the
    // next call resumes where it stopped.
    for (int n = 0; n < 4096 && m_position < m_fed; ++n) {
        const std::span<const uint8_t> frame =
            TrackerSpanFrom(sector, context, here, static_cast<int64_t>(m_position));
        if (frame.size() < 7) return 2;  // read once the next block is in memory
        const uint32_t length = AdtsFrameLength(frame.data());
        if (length == 0) {
            // The frames stop here: the stream ends after its last whole frame, whatever follows
            // (a short chain only before zero fill).
            const bool inThis = m_position >= static_cast<uint64_t>(here);
            const bool zeroFill = inThis && context && context->zeroTail > 0;
            size = zeroFill || m_frames >= 5 ? static_cast<int64_t>(m_position) : 0;
            // The flag overrides the zero-fill allowance: three 371-byte frames before zero fill
            // give 1113 when it is clear and 0 when it is set. It is used up by this rejection.
            if (AdtsShortCheck && m_frames <= 4) {
                size = 0;
                AdtsShortCheck = 0;
            }
            return 1;
        }
        m_position += length;
        ++m_frames;
    }
    return 2;
}

}  // namespace BruteForce

// ---- Ogg ---------------------------------------------------------------------------------------

int CFileOggAnalyser::MatchHeader(std::span<const uint8_t>, CRawFileInfo* info)
{
    if (info) info->typeId = kTypeId;
    return 1;
}

bool CFileOggAnalyser::FindFileEnd(CRawFileInfo* info, IStorageDevice* device)
{
    if (!info || !device) return false;
    CSectorWindowReader reader;
    reader.Open(device, static_cast<uint64_t>(info->startSector));
    uint64_t offset = 0;
    // Room for the fixed page header and the largest possible segment table.
    uint8_t page[27 + 255];
    while (offset <= kWalkLimit && reader.Copy(offset, page, 27) && std::memcmp(page, "OggS", 4) == 0) {
        const uint32_t segments = page[26];
        uint64_t length = 27 + segments;
        if (segments) {
            // Leaving before offset moves keeps a page with an unreadable segment table out of the
            // size.
            if (!reader.Copy(offset + 27, page + 27, segments)) break;
            // The lacing values add up to the page body: two segments of 255 and 10 give 27 + 2 +
            // 265 = 294.
            for (uint32_t k = 0; k < segments; ++k) length += page[27 + k];
        }
        offset += length;
    }
    info->typeId = kTypeId;
    // The last page's body is never read, so its stated end may lie past the device.
    info->size = ClampToDevice(static_cast<int64_t>(offset), device, info->startSector);
    return true;
}

namespace Tolvik {

OGGAnalyser::OGGAnalyser() : IRawFileAnalyser(kRawTypeOGG), m_older(std::make_unique<CFileOggAnalyser>()) {}
OGGAnalyser::~OGGAnalyser() = default;

int OGGAnalyser::MatchHeader(std::span<const uint8_t>, CRawFileInfo* info)
{
    // Every page starts with the same magic, so without this test a page of the followed stream
    // that falls on a sector start would open a candidate of its own.
    if (OggActiveStart != 0) return 0;
    if (info) info->typeId = kRawTypeOGG;
    return 1;
}

CRawFileInfo* OGGAnalyser::CreateRawFileInfo()
{
    return new OGGRawFileInfo();
}

OGGAnalyser::OGGRawFileInfo::~OGGRawFileInfo()
{
    // The comparison keeps a tracker from releasing a claim that belongs to another stream.
    if (OggActiveStart == startSector) OggActiveStart = 0;
}

void OGGAnalyser::OGGRawFileInfo::EndTracking(std::span<const uint8_t>, int64_t)
{
    // A stream pushed out or open at the scan's end lets the next stream in.
    if (OggActiveStart == startSector) OggActiveStart = 0;
    // Passes the candidate to the analyser whose FindFileEnd walks the device; the one here just
    // returns false. The older analyser belongs to the OGGAnalyser, which must therefore outlive
    // this use of the pointer.
    auto* owner = dynamic_cast<OGGAnalyser*>(analyser);
    analyser = owner ? static_cast<IRawFileAnalyser*>(owner->GetOlderAnalyser()) : nullptr;
}

int OGGAnalyser::OGGRawFileInfo::End(int64_t sectorNumber, int64_t rel, int64_t sectorSize)
{
    if (m_nextPage != 0) {
        // Normally the end of the last page. A stream still running after ten times the cap,
        // 2097152000 bytes, is cut to the cap of 209715200.
        size = rel * sectorSize >= static_cast<int64_t>(10 * kSizeCap) ? static_cast<int64_t>(kSizeCap)
                                                                       : static_cast<int64_t>(m_nextPage);
        SetSectorRangeName(this, sectorNumber);
        typeId = kRawTypeOGG;
    }
    if (OggActiveStart == startSector) OggActiveStart = 0;
    return 1;
}

int OGGAnalyser::OGGRawFileInfo::FeedSector(std::span<const uint8_t> sector, int64_t sectorNumber,
                                            RawScanContext* context)
{
    const int64_t s = static_cast<int64_t>(sector.size());
    const int64_t rel = sectorNumber - startSector;
    m_fedEnd = static_cast<uint64_t>(rel + 1) * static_cast<uint64_t>(s);
    if (rel == 0) OggActiveStart = startSector;
    // The current page's body runs past this sector, so there is no header to look at yet.
    if (m_nextPage != 0 && m_fedEnd < m_nextPage) return 2;
    if (rel * s >= static_cast<int64_t>(10 * kSizeCap)) return End(sectorNumber, rel, s);
    // A page accepted here has at least one segment and so takes 28 bytes or more; about 146 fit
    // in a 4096-byte sector, far below this bound.
    for (int pages = 0; pages < 513; ++pages) {
        if (m_nextPage >= m_fedEnd) return 2;
        const std::span<const uint8_t> page =
            TrackerSpanFrom(sector, context, rel * s, static_cast<int64_t>(m_nextPage));
        // m_nextPage has not moved, so the same page is tried again with the next sector.
        if (page.size() < 4) return 2;
        if (std::memcmp(page.data(), "OggS", 4) != 0) return End(sectorNumber, rel, s);
        if (page.size() < 27) return 2;
        const uint32_t segments = page[26];
        // A page without segments ends the stream here, whereas the device walk steps over it.
        if (segments == 0) return End(sectorNumber, rel, s);
        // The lacing values are read once they are all in memory (the next block, at worst).
        if (page.size() < 27 + segments) return 2;
        uint64_t length = 27 + segments;
        for (uint32_t k = 0; k < segments; ++k) length += page[27 + k];
        m_nextPage += length;
    }
    return End(sectorNumber, rel, s);
}

}  // namespace Tolvik
