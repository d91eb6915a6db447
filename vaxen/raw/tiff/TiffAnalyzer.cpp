/*
 * Follows a TIFF's directories while its sectors are fed in ascending order, and decides at which
 * sector the picture ends. MatchHeader recognises the start and CreateRawFileInfo makes the object
 * that tracks one file. Its FeedSector reads the header from the first sector, then walks each
 * directory through TrackDirectory and TrackEntry when its sector arrives; m_next and m_pending
 * hold those still ahead. Where the window does not show enough, tracking stops without a size,
 * and EndTracking selects the older analyser, which reads from the device.
 */
#include "raw/tiff/TiffAnalyzer.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "raw/RawCarvingRoutines.h"
#include "raw/TrackerWindow.h"
#include "raw/tiff/FileTIFAnalyser.h"
#include "raw/tiff/TiffCameraType.h"
#include "raw/tiff/TiffDirectory.h"

namespace BruteForce {

namespace {

constexpr char kRafMagic[] = "FUJIFILMCCD-RAW ";

}  // namespace

// Holds the tracking state of one file, with offsets counted from the file's first byte. m_owner
// is a plain pointer used by EndTracking, so the analyser must outlive the object.
class TiffAnalyzer::TiffRawFileInfo final : public CRawFileInfo {
public:
    explicit TiffRawFileInfo(TiffAnalyzer* owner) : m_owner(owner) { typeId = kTypeId; }

    bool IsIncremental() override { return true; }
    void EndTracking(std::span<const uint8_t>, int64_t) override { analyser = m_owner->GetOlderAnalyser(); }
    int FeedSector(std::span<const uint8_t> sector, int64_t sectorNumber, RawScanContext* context) override;

private:
    // The file's bytes at an offset, while they lie in the scan window.
    const uint8_t* At(int64_t offset, size_t n) const
    {
        // A null result means that the bytes are not in view, so each caller has to choose between
        // waiting, skipping and giving up.
        if (offset < 0) return nullptr;
        return TrackerBytesAt(m_sector, m_context, m_sectorFileOffset, offset, n);
    }
    uint32_t U32(const uint8_t* p) const { return RawReadU32(p, m_little); }
    uint16_t U16(const uint8_t* p) const { return RawReadU16(p, m_little); }
    // For ends that the file states. Estimates raise m_extent alone, which keeps m_lastByte fit to
    // serve as an exact size.
    void Grow(int64_t end)
    {
        m_extent = std::max(m_extent, end);
        m_lastByte = std::max(m_lastByte, end);
    }

    bool TrackHeader();
    void TrackDirectory(int64_t offset);
    void TrackEntry(uint16_t tag, uint32_t elementSize, uint32_t count, uint32_t value, int64_t byteCount,
                    uint32_t scalar);
    void TrackSubDirectories(uint32_t count, uint32_t value, uint32_t elementSize, int64_t byteCount);
    void Queue(int64_t offset);
    // The n bytes at the offset run on past the window: the directory there is queued for the
    // next block's first sector.
    bool WaitForNextBlock(int64_t offset, size_t n);
    std::string TextAt(uint32_t value) const;

    TiffAnalyzer* m_owner;
    bool m_little = false;
    // Negative until a size of at least 400 by 600 is seen, so that the comparison with m_extent
    // in FeedSector fails before then.
    int64_t m_pixels = INT32_MIN;
    int64_t m_walks = 0;
    bool m_giveUp = false;
    // Offset of the next directory to walk, 0 for none; it is set to 1 when tracking is given up.
    int64_t m_next = 0;
    int64_t m_extent = 8192;
    int64_t m_lastByte = 8;  // past the last directory, value or strip seen (m_extent starts at a guess)
    int64_t m_lastStrip = 0;
    int64_t m_current = 0;
    std::map<uint32_t, uint32_t> m_pending;  // directory offset -> sector number
    uint32_t m_lastStripCount = 0;
    bool m_iiu = false;
    bool m_dng = false;
    std::string m_maker;
    std::string m_model;
    bool m_valid = false;
    // A directory was read: without one (the header points past the bytes of a copy cut short)
    // the picture's extent is not known.
    bool m_anyDirectory = false;
    uint64_t m_preview = 0;
    int64_t m_width = 0;
    int64_t m_height = 0;
    uint32_t m_tileOffsets = 0;
    uint32_t m_tileCount = 0;
    uint32_t m_tileElement = 0;
    int64_t m_tileBytes = 0;
    int64_t m_tileEnd = 0;
    bool m_byteCountsSeen = false;
    int64_t m_sectorSize = 512;
    bool m_makerRead = false;
    bool m_modelRead = false;
    // Last Exif or maker note offset met in the current directory; TrackDirectory clears it for
    // each one.
    int64_t m_lastSubDirectory = 0;
    // The sector being fed, for the reads of one call.
    std::span<const uint8_t> m_sector;
    const RawScanContext* m_context = nullptr;
    int64_t m_sectorFileOffset = 0;
};

// False ends tracking at the first sector: for the 49 49 55 00 header, for a RAF, and for a first
// directory more than 4 MiB into the file.
bool TiffAnalyzer::TiffRawFileInfo::TrackHeader()
{
    const std::span<const uint8_t> d = m_sector;
    if (d[0] == 0x49 && d[1] == 0x49 && d[2] == 0x55 && d[3] == 0x00) {
        typeId = kRawTypeRAW;
        m_iiu = true;
        return false;
    }
    if (std::memcmp(d.data(), kRafMagic, 16) == 0) return false;
    m_little = d[0] == 0x49 && d[1] == 0x49;
    const int64_t first = U32(&d[4]);
    m_next = first;
    // A directory further in is left to FeedSector: with 512-byte sectors, one at 5000 is walked
    // when sector 9 of the file arrives.
    if (first > m_sectorSize) {
        m_extent = first;
        return first <= 0x400000;
    }
    m_current = first;
    TrackDirectory(first);
    return true;
}

void TiffAnalyzer::TiffRawFileInfo::Queue(int64_t offset)
{
    if (offset <= 0 || offset > UINT32_MAX) return;
    const auto key = static_cast<uint32_t>(offset);
    // An offset already queued keeps its sector, so one that waits for the next block is not moved
    // back. With 512-byte sectors and a start at sector 100, offset 5000 is due at sector 109.
    if (!m_pending.count(key)) m_pending[key] = static_cast<uint32_t>(offset / m_sectorSize + startSector);
}

// Needs 64 bytes in view, even for a short text. Callers test that first, since an empty result
// could also be an empty text.
std::string TiffAnalyzer::TiffRawFileInfo::TextAt(uint32_t value) const
{
    const uint8_t* p = At(value, 64);
    std::string text;
    if (!p) return text;
    for (size_t i = 0; i < 63 && p[i]; ++i) text.push_back(static_cast<char>(p[i]));
    return text;
}

bool TiffAnalyzer::TiffRawFileInfo::WaitForNextBlock(int64_t offset, size_t n)
{
    // Only bytes that start in the window and run on past its end (into the next block) come
    // into sight later: with the next block, this one is the block before it.
    if (offset <= 0 || offset > UINT32_MAX || !m_context || m_context->window.empty() ||
        m_context->blockEndSector <= 0 || !At(offset, 1) || At(offset, n))
        return false;
    // Overwrites the sector Queue may have stored: the directory's own sector will be over by the
    // time its remaining bytes are visible.
    m_pending[static_cast<uint32_t>(offset)] = static_cast<uint32_t>(m_context->blockEndSector);
    // Raising the extent past the awaited bytes keeps the end from being declared before they are
    // read.
    Grow(offset + static_cast<int64_t>(n));
    if (m_next == offset) m_next = 0;  // walked from the pending ones
    return true;
}

// Walks one directory, then sets m_next to what should follow. One that is not fully in view and
// cannot be waited for is dropped without giving up, and the chain ends there.
void TiffAnalyzer::TiffRawFileInfo::TrackDirectory(int64_t offset)
{
    {
        // A directory (or the count before it) that runs on over the block's end is walked
        // when the next block comes.
        const uint8_t* head = At(offset, 2);
        const uint32_t n = head ? U16(head) : 0;
        // Bytes to have in view: 2 for the count alone, or the whole directory with its link, so 2
        // + 240 + 4 = 246 for 20 entries. A count out of range gives 0, as waiting would not help.
        const size_t need = !head ? 2 : n >= 1 && n <= 512 ? 2 + 12 * size_t{n} + 4 : 0;
        if (need != 0 && WaitForNextBlock(offset, need)) return;
    }
    // At most 11 directories are walked per file, which also stops links that lead in a circle.
    // Waiting returns before this point and so uses up no walk.
    if (m_walks++ >= 11) {
        m_giveUp = true;
        return;
    }
    m_valid = false;
    m_lastSubDirectory = 0;
    const uint8_t* head = At(offset, 2);
    const uint32_t n = head ? U16(head) : 0;
    // The whole directory, its link included, must lie in the window.
    const uint8_t* dir = n >= 1 && n <= 512 ? At(offset, 2 + 12 * size_t{n} + 4) : nullptr;
    if (!dir) {
        m_next = 0;
        return;
    }
    m_valid = true;
    m_anyDirectory = true;
    Grow(offset + 12 * int64_t{n} + 6);  // with the link to the next directory
    for (uint32_t i = 0; i < n && !m_giveUp; ++i) {
        const uint8_t* e = dir + TiffEntryOffset(0, i);
        const TiffEntry entry = ReadTiffEntry(e, m_little);
        const auto byteCount = static_cast<int64_t>(entry.byteCount);
        if (!entry.ValueInline()) Grow(int64_t{entry.value} + byteCount);
        const uint32_t elementSize = entry.elementSize;
        if (elementSize == 1 || elementSize == 2 || elementSize == 4) {
            // A 16-bit value sits in the first two bytes of the field: big-endian 00 64 00 00
            // means 100, while read as one 32-bit number it would be 6553600.
            const uint32_t scalar = elementSize == 4 ? entry.value : elementSize == 2 ? U16(e + 8) : 0;
            TrackEntry(entry.tag, elementSize, entry.count, entry.value, byteCount, scalar);
        }
    }
    typeId = TiffCameraType(m_maker, m_model, m_dng, m_iiu, typeId);
    if (m_width >= 400 && m_height >= 600) m_pixels = m_width * m_height;
    // The tile end may be an estimate, so it goes around Grow and leaves m_lastByte alone.
    if (m_tileEnd > m_extent) m_extent = m_tileEnd;
    const int64_t link = U32(dir + TiffEntryOffset(0, n));
    if (link != 0) {
        m_next = link;
        // Queued as well as stored in m_next, because a later entry or directory can overwrite
        // m_next.
        Queue(link);
    } else {
        m_next = m_lastSubDirectory != 0 && m_next <= m_lastSubDirectory ? m_lastSubDirectory : 0;
    }
    if (m_giveUp) m_next = 1;
    // The file cannot end before a directory that is still to come.
    if (m_valid && m_extent < m_next) m_extent = m_next;
}

// Walks the sub-directories at once instead of queueing them, so their offsets and starts must be
// in view. If not, tracking is given up and the older analyser takes over.
void TiffAnalyzer::TiffRawFileInfo::TrackSubDirectories(uint32_t count, uint32_t value, uint32_t elementSize,
                                                        int64_t byteCount)
{
    if (count > 512 || byteCount == 0) {
        m_giveUp = true;
        return;
    }
    int64_t s = 0;
    for (uint32_t i = 0; i < count && !m_giveUp; ++i) {
        if (byteCount <= 4) {
            s = value;
        } else {
            const uint8_t* p = At(int64_t{value} + int64_t{i} * elementSize, 4);
            if (!p) {
                m_giveUp = true;
                return;
            }
            s = U32(p);
        }
        Grow(s);
        if (s == 1 || !At(s, 2)) {
            m_giveUp = true;
            return;
        }
        // TrackDirectory sets m_next for the chain it walks, so the main chain's value is saved
        // around the call.
        const int64_t next = m_next;
        m_current = s;
        TrackDirectory(s);
        m_next = next;  // the main chain goes on after the sub-directories
    }
    if (m_next == 0 || m_next < s) m_next = s;
    Queue(s);
}

void TiffAnalyzer::TiffRawFileInfo::TrackEntry(uint16_t tag, uint32_t elementSize, uint32_t count,
                                               uint32_t value, int64_t byteCount, uint32_t scalar)
{
    // Reads the last array item: for value 200, five items of 4 bytes put it at 216. False when it
    // is out of view.
    auto lastElement = [&](int64_t* out) {
        const uint8_t* p = At(int64_t{value} + int64_t{count - 1} * elementSize, elementSize);
        if (!p) return false;
        *out = elementSize == 4 ? U32(p) : elementSize == 2 ? U16(p) : p[0];
        return true;
    };
    switch (tag) {
        case TiffTag::kExifIfd:
        case TiffTag::kMakerNote:
            if (tag == TiffTag::kExifIfd) Grow(int64_t{value} + byteCount);
            // m_next moves to the furthest such directory; nearer ones are still reached through
            // the queue.
            if (m_next == 0 || m_next < value) m_next = value;
            Queue(value);
            m_lastSubDirectory = value;
            break;
        case TiffTag::kImageSourceData:
        case TiffTag::kPanasonicJpgFromRaw:
            Grow(int64_t{value} + byteCount);
            break;
        case TiffTag::kImageWidth:
            m_width = scalar;
            break;
        case TiffTag::kImageLength:
            m_height = scalar;
            break;
        case TiffTag::kDngVersion:
            m_dng = true;
            break;
        case TiffTag::kMake:
            // The flag is set only when the text is in view, so a later directory can still supply
            // the maker if this one cannot.
            if (!m_makerRead && At(value, 64)) {
                m_makerRead = true;
                std::string text = TextAt(value);
                for (char& c : text)
                    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
                text = SanitizeTagText(text);
                if (IsPlainTagText(text) && !text.empty() && text.size() <= 30) {
                    m_maker = text;
                    SetGroup(kRawGroupCamera, m_maker);
                }
                Grow(int64_t{value} + byteCount);
            }
            break;
        case TiffTag::kModel:
            if (!m_modelRead && At(value, 64)) {
                m_modelRead = true;
                const std::string text = SanitizeTagText(TextAt(value));
                m_model = IsPlainTagText(text) ? text : std::string();
                if (m_maker.empty() && !m_model.empty()) SetGroup(kRawGroupCamera, m_model);
            }
            break;
        case TiffTag::kDateTime:
            if (At(value, 64)) {
                const std::string text = TextAt(value);
                // Ten characters are the least a date such as 2011:05:14 takes.
                if (text.size() >= 10 && text.size() <= 40) timeText = text;
            }
            break;
        case TiffTag::kStripOffsets:
            if (value != UINT32_MAX) {
                if (count == 1) {
                    m_lastStrip = value;
                } else if (!lastElement(&m_lastStrip)) {
                    // Without the last strip the end cannot be known, so the file is left to the
                    // older analyser.
                    m_giveUp = true;
                }
            }
            break;
        case TiffTag::kStripByteCounts:
            if (scalar != UINT32_MAX) {
                int64_t last = value;
                if (count != 1 && !lastElement(&last)) {
                    m_giveUp = true;
                    break;
                }
                m_lastStripCount = static_cast<uint32_t>(last);
                const int64_t sum = m_lastStrip + m_lastStripCount;
                if (m_lastStrip >= 1 && m_lastStripCount >= 1 && sum > m_extent) m_extent = sum;
                if (m_lastStrip >= 1 && m_lastStripCount >= 1) m_lastByte = std::max(m_lastByte, sum);
                m_byteCountsSeen = true;
                // Within one sector the strip's end replaces a larger value: with 512-byte
                // sectors, 20400 and 20000 both fall in sector 39, so the extent becomes 20000.
                if (m_extent / m_sectorSize == sum / m_sectorSize) m_extent = sum;
            }
            break;
        case TiffTag::kJpegInterchangeFormat:
            if (value != UINT32_MAX) m_preview = value;
            // Kept for the length entry, which needs it to work out where the preview ends.
            break;
        case TiffTag::kJpegInterchangeFormatLength:
            if (value != UINT32_MAX) {
                Grow(static_cast<int64_t>(m_preview) + value);
                m_byteCountsSeen = true;
            }
            break;
        case TiffTag::kTileOffsets:
            Grow(int64_t{value} + byteCount);
            m_tileOffsets = value;
            m_tileCount = count;
            m_tileElement = elementSize;
            m_tileBytes = byteCount;
            break;
        case TiffTag::kTileByteCounts:
            Grow(int64_t{value} + byteCount);
            // As in the older analyser, offsets and lengths are paired only if both arrays have
            // the same shape.
            if (byteCount == m_tileBytes && count == m_tileCount && count >= 1) {
                const int64_t estimate = count == 1 ? int64_t{m_tileOffsets} + value
                                                    : (int64_t{elementSize} + 1024) * (count - 1) + value;
                m_tileEnd = std::max(m_tileEnd, estimate);
            }
            break;
        case TiffTag::kSubIfds:
            Grow(int64_t{value} + byteCount);
            TrackSubDirectories(count, value, elementSize, byteCount);
            break;
        default:
            break;
    }
}

// Returns 2 while more sectors are needed and 1 when tracking is over. In the second case a size
// is set only if the end was found; the other returns of 1 leave the file to the older analyser.
int TiffAnalyzer::TiffRawFileInfo::FeedSector(std::span<const uint8_t> sector, int64_t sectorNumber,
                                              RawScanContext* context)
{
    const auto sectorSize = static_cast<int64_t>(sector.size());
    // TrackHeader reads the first 16 bytes unchecked and relies on this minimum.
    if (sectorSize < 32 || sectorNumber < startSector) return 2;
    const int64_t k = sectorNumber - startSector;
    m_sector = sector;
    m_context = context;
    m_sectorFileOffset = k * sectorSize;
    if (k == 0) {
        m_sectorSize = sectorSize;
        if (!TrackHeader()) return 1;
    } else {
        const int64_t before = m_next;
        int walks = 0;
        // TrackDirectory moves m_next, so several directories that start in the same sector are
        // walked in one call. Each is taken off the queue first, or it would be walked a second
        // time below.
        while (m_next != 0 && m_next / sectorSize == k && !m_giveUp && walks++ < 1024) {
            m_pending.erase(static_cast<uint32_t>(m_next));
            m_current = m_next;
            TrackDirectory(m_next);
            if (walks > 1 && m_valid && m_extent < m_next) m_extent = m_next;
        }
        // The chain has turned back to a sector that may already be gone, which tracking forward
        // cannot follow.
        if (m_next != 0 && m_next < before) return 1;
        if (m_giveUp) return 1;
    }
    for (auto it = m_pending.begin(); it != m_pending.end() && !m_giveUp;) {
        if (it->second != static_cast<uint32_t>(sectorNumber)) {
            ++it;
            continue;
        }
        m_current = it->first;
        const int64_t offset = it->first;
        it = m_pending.erase(it);
        TrackDirectory(offset);
        // The walk may have queued new directories right behind this one, which the iterator from
        // erase would pass over, so the position is looked up again.
        it = m_pending.lower_bound(static_cast<uint32_t>(offset));
    }
    if (m_giveUp) return 1;
    if (m_extent < m_pixels && m_pixels <= 0xC7FFFFF && !m_byteCountsSeen) m_extent = m_pixels;
    const uint32_t z = context ? context->zeroTail : 0;
    const int64_t b = (k + 1) * sectorSize;
    // A plain picture whose directories are all walked and whose strips have their byte counts:
    // its last directory, value or strip is its last byte, whatever follows.
    const bool walked = m_next == 0 && m_pending.empty() && m_byteCountsSeen && m_tileBytes == 0;
    const bool exact = walked && typeId == kTypeId && m_lastByte <= b;
    // Without an exact end, zeroTail decides. At 32 the file ends once this sector reaches beyond
    // m_extent; below 16 it ends only for extents over 10 MiB; from 16 to 31 tracking goes on.
    bool ends = exact;
    if (exact)
        ;
    else if (z == 32)
        ends = b > m_extent;
    else if (z < 16)
        ends = m_extent > 0xA00000 && b >= m_extent;
    if (!ends) return 2;
    // The name carries the first and last sector, as in 2048-2099; snprintf cuts it to fit the
    // buffer.
    char stem[256];
    if (!m_maker.empty())
        std::snprintf(stem, sizeof stem, "%s_%s_%" PRId64 "-%" PRId64 "_", m_maker.c_str(), m_model.c_str(),
                      startSector, sectorNumber);
    else
        std::snprintf(stem, sizeof stem, "%s_%" PRId64 "-%" PRId64 "_", m_model.c_str(), startSector,
                      sectorNumber);
    SetName(stem);
    size = exact ? m_lastByte : b;
    // A small file of another type that ends in this sector gets its extent as size instead of the
    // sector's end.
    if (m_extent < 0x100000 && m_extent / sectorSize == k && typeId != kTypeId) size = m_extent;
    endGuessed = !m_anyDirectory;
    return 1;
}

TiffAnalyzer::TiffAnalyzer() : IRawFileAnalyser(kTypeId), m_older(std::make_unique<FileTIFAnalyser>()) {}

TiffAnalyzer::~TiffAnalyzer() = default;

// The two byte-order letters are not enough: the next two bytes must form one of the listed
// variants, unless the sector starts with the full RAF magic.
int TiffAnalyzer::MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info)
{
    if (sector.size() < 16) return 0;
    const uint8_t* d = sector.data();
    bool match = std::memcmp(d, kRafMagic, 16) == 0;
    if (d[0] == 0x4D && d[1] == 0x4D)
        match |= (d[2] == 0x00 && d[3] == 0x2A) || (d[2] == 0x4F && d[3] == 0x52);
    if (d[0] == 0x49 && d[1] == 0x49)
        match |= (d[2] == 0x2A && d[3] == 0x00) || (d[2] == 0x55 && d[3] == 0x00) ||
                 (d[2] == 0x52 && d[3] == 0x4F) || (d[2] == 0x52 && d[3] == 0x53);
    if (!match) return 0;
    if (info) info->typeId = kTypeId;
    return 1;
}

CRawFileInfo* TiffAnalyzer::CreateRawFileInfo()
{
    // The analyser keeps no pointer to the new object, so releasing it falls to the caller.
    return new TiffRawFileInfo(this);
}

}  // namespace BruteForce
