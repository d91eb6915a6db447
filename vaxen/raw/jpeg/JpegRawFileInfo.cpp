#include "raw/jpeg/JpegRawFileInfo.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "base/ByteOrder.h"
#include "raw/RawCarvingRoutines.h"
#include "raw/RawScanContext.h"
#include "raw/jpeg/FileJPGAnalyser.h"
#include "raw/tiff/TiffDirectory.h"

using JpegRawFileInfo = BruteForce::JpegAnalyzer::JpegRawFileInfo;

namespace {

// The sector's length up to its last non-zero byte, found once per sector for all trackers.
int32_t DataEnd(std::span<const uint8_t> sector, RawScanContext* context)
{
    if (context && context->dataEndOf == sector.data()) return context->dataEnd;
    const int32_t end = FindZeroTail(sector.data(), static_cast<int32_t>(sector.size()));
    if (context) {
        context->dataEndOf = sector.data();
        context->dataEnd = end;
    }
    return end;
}

// The offset just past the last FF D9 that starts before the sector's zero tail of z bytes; 0 when
// there is none. Found once per sector for all trackers.
uint64_t EndMarkerPast(std::span<const uint8_t> sector, uint32_t z, RawScanContext* context)
{
    if (context && context->endMarkerOf == sector.data()) return context->endMarkerPast;
    static constexpr uint8_t kEnd[2] = {0xFF, 0xD9};
    const uint64_t past =
        FindSignatureBackward(sector.data(), static_cast<int32_t>(sector.size() - z), 0, kEnd, 2);
    if (context) {
        context->endMarkerOf = sector.data();
        context->endMarkerPast = past;
    }
    return past;
}

std::string UpperAscii(std::string text)
{
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return text;
}

}  // namespace

JpegRawFileInfo::JpegRawFileInfo()
{
    typeId = BruteForce::JpegAnalyzer::kTypeId;
    work0 = 1024;  // expected size
    work1 = 0;
}

void JpegRawFileInfo::EndTracking(std::span<const uint8_t>, int64_t)
{
    auto* owner = dynamic_cast<BruteForce::JpegAnalyzer*>(analyser);
    // The walk on the device follows the same segments and would stop where they broke, with no
    // file: it is not made (over a disk of such headers, one walk for every one).
    analyser = owner && !m_headerBroken ? owner->GetOlderAnalyser() : nullptr;
}

void JpegRawFileInfo::LoseHeader()
{
    m_structure = Structure::kLost;
    if (!m_scanReached) m_headerBroken = true;
    if (m_decoder) m_decoder->StructureBroken();
}

void JpegRawFileInfo::EndSegment()
{
    if (!m_keepSegment) return;
    m_keepSegment = false;
    if (!m_decoder) m_decoder = std::make_unique<JpegScanDecoder>();
    // A segment too long to keep reaches the decoder empty, which it cannot read.
    m_decoder->Segment(m_code, m_segment.size() == m_length - 2u ? std::span<const uint8_t>(m_segment)
                                                                 : std::span<const uint8_t>());
    m_segment.clear();
}

void JpegRawFileInfo::GrowExpectedSize(int64_t bytes)
{
    // A hostile block may add thousands of numbers near 2^53: the sum stops at the largest.
    if (bytes > 0) work0 = bytes > INT64_MAX - work0 ? INT64_MAX : work0 + bytes;
}

int64_t JpegRawFileInfo::ReadTiffInteger(uint64_t at, uint16_t type) const
{
    const double d = ReadTiffNumber(m_window.data() + at, type, m_little);
    return d > -9.0e15 && d < 9.0e15 ? static_cast<int64_t>(d) : 0;
}

void JpegRawFileInfo::ReadExifHeader(uint64_t at)
{
    // at: the "Exif" identifier; its segment's length field stands just before it.
    const uint64_t end = m_window.size();
    if (at < 2 || at + 14 > end) return;
    const uint64_t tiff = at + 6;
    if (m_window[tiff] == 'I' && m_window[tiff + 1] == 'I') {
        m_little = true;
    } else if (m_window[tiff] == 'M' && m_window[tiff + 1] == 'M') {
        m_little = false;
    } else {
        return;
    }
    const uint16_t magic = m_little ? LoadLE16(&m_window[at + 8]) : LoadBE16(&m_window[at + 8]);
    if (magic != 42) return;
    const uint64_t limit = LoadBE16(&m_window[at - 2]);
    const uint32_t first = m_little ? LoadLE32(&m_window[at + 10]) : LoadBE32(&m_window[at + 10]);
    if (first < 8 || first > 16) return;
    WalkExifDirectory(tiff + first, tiff, limit);
}

void JpegRawFileInfo::WalkExifDirectory(uint64_t dir, uint64_t base, uint64_t limit)
{
    if (m_directories++ >= kMaxDirectories) return;
    const uint64_t end = m_window.size();  // nothing at or after the block end is read
    if (dir + 2 > end) return;
    auto u16 = [&](uint64_t at) { return m_little ? LoadLE16(&m_window[at]) : LoadBE16(&m_window[at]); };
    auto u32 = [&](uint64_t at) { return m_little ? LoadLE32(&m_window[at]) : LoadBE32(&m_window[at]); };
    const uint16_t n = u16(dir);
    if (n < 1 || n > 512 || 12ull * n > limit) return;

    bool makerGiven = false;
    int64_t width = 0;
    uint64_t entry = dir + 2;
    bool entriesEnded = false;
    for (uint16_t i = 0; i < n; ++i, entry += 12) {
        if (entry + 12 > end) {
            entriesEnded = true;
            break;
        }
        const TiffEntry e = ReadTiffEntry(&m_window[entry], m_little);
        if (e.type > 12 || e.count < 1 || e.count > limit) return;
        const uint64_t bytes = e.byteCount;
        uint64_t value = entry + 8;
        if (!e.ValueInline()) {
            if (uint64_t{e.value} + bytes > limit) return;
            value = base + e.value;
            // The value must lie wholly in the buffered bytes.
            if (value + bytes > end) {
                entriesEnded = true;
                break;
            }
        }
        auto text = [&](size_t most) {
            std::string out;
            for (uint64_t k = 0; k < bytes && k < most && m_window[value + k]; ++k)
                out.push_back(static_cast<char>(m_window[value + k]));
            return out;
        };
        switch (e.tag) {
            case TiffTag::kMake: {
                const std::string maker = UpperAscii(text(39));
                if (IsPlainTagText(maker)) SetGroup(kRawGroupCamera, maker);
                makerGiven = true;
                SetName(text(39));
                break;
            }
            case TiffTag::kModel: {
                const std::string model = text(39);
                SetName(model);
                if (!makerGiven) {
                    const std::string upper = UpperAscii(model);
                    if (IsPlainTagText(upper)) SetGroup(kRawGroupCamera, upper);
                }
                break;
            }
            case TiffTag::kDateTimeOriginal:
                timeText = text(19);
                break;
            case TiffTag::kImageWidth:
            case TiffTag::kPixelXDimension:
                if (bytes >= e.elementSize) width = ReadTiffInteger(value, e.type);
                break;
            case TiffTag::kImageLength:
            case TiffTag::kPixelYDimension: {
                const int64_t height = bytes >= e.elementSize ? ReadTiffInteger(value, e.type) : 0;
                if (height >= 400 && width != 0 && width > 0 && width < (int64_t{1} << 31) &&
                    height < (int64_t{1} << 31)) {
                    m_pixels = width * height;
                    work0 = m_pixels / 8;
                    return;
                }
                break;
            }
            case TiffTag::kJpegInterchangeFormat:
            case TiffTag::kJpegInterchangeFormatLength:
                if (bytes >= e.elementSize) GrowExpectedSize(ReadTiffInteger(value, e.type));
                break;
            case TiffTag::kExifIfd:
            case TiffTag::kInteroperabilityIfd: {
                if (bytes < 4) break;
                const uint32_t v = u32(value);
                if (v > 0) {
                    GrowExpectedSize(int64_t{v} + 40960);
                    if (base + v < end) WalkExifDirectory(base + v, base, limit);
                }
                break;
            }
            default:
                break;
        }
    }
    (void)entriesEnded;
    const uint64_t linkAt = TiffEntryOffset(dir, n);
    if (linkAt + 4 <= end) {
        const uint32_t link = u32(linkAt);
        if (link != 0 && base + link < end) WalkExifDirectory(base + link, base, limit);
    }
}

void JpegRawFileInfo::WalkHeaderSegments()
{
    const uint64_t end = m_window.size();
    const uint64_t sectorEnd = m_sectorOffset + m_sectorSize;
    uint64_t p = m_sectorOffset + static_cast<uint64_t>(m_walkPosition) % m_sectorSize;
    if (p >= end) return;
    while (p + 1 < end && m_window[p] == 0xFF && m_window[p + 1] >= 0xC0 && m_window[p + 1] <= 0xFE) {
        const uint8_t m = m_window[p + 1];
        if (m == 0xC0 && p + 9 <= end && m_window[p + 4] == 8 && m_pixels == 0) {
            const int64_t height = LoadBE16(&m_window[p + 5]);
            const int64_t width = LoadBE16(&m_window[p + 7]);
            if (height >= 401) {
                m_pixels = width * height;
                work0 += m_pixels / 8;
            }
        }
        uint64_t length = 0;
        if (m != 0xD8) {
            if (p + 4 > end) return;
            length = LoadBE16(&m_window[p + 2]);
            if (m == 0xE1 && p + 8 <= end && std::memcmp(&m_window[p + 4], "Exif", 4) == 0)
                ReadExifHeader(p + 4);
        }
        p += length + 2;
        m_walkPosition += static_cast<int64_t>(length) + 2;
        if (p >= sectorEnd || p >= end) return;  // goes on when the sector holding it is fed
    }
    m_walkPosition = 0;
}

void JpegRawFileInfo::MakeNameStem(int64_t endSector)
{
    if (!IsPlainTagText(nameStem))
        nameStem.clear();
    else if (!IsPlainTagText(groupName))
        groupName.clear();
    char buffer[160];
    const auto a = static_cast<long long>(startSector);
    const auto b = static_cast<long long>(endSector);
    if (!nameStem.empty() && !groupName.empty())
        std::snprintf(buffer, sizeof buffer, "%s_%s_%lld-%lld", groupName.c_str(), nameStem.c_str(), a, b);
    else if (!nameStem.empty())
        std::snprintf(buffer, sizeof buffer, "%s_%lld-%lld", nameStem.c_str(), a, b);
    else if (!groupName.empty())
        std::snprintf(buffer, sizeof buffer, "%s_%lld-%lld", groupName.c_str(), a, b);
    else
        std::snprintf(buffer, sizeof buffer, "%lld-%lld", a, b);
    nameStem = buffer;
}

int64_t JpegRawFileInfo::FollowStructure(std::span<const uint8_t> sector, size_t i)
{
    const size_t s = sector.size();
    while (i < s) {
        switch (m_structure) {
            case Structure::kMarker:
                if (sector[i++] != 0xFF) {
                    LoseHeader();
                    return -1;
                }
                m_structure = Structure::kCode;
                break;
            case Structure::kCode: {
                const uint8_t c = sector[i++];
                if (c == 0xFF) break;  // fill byte
                if (c == 0xD9) {
                    if (m_decoder) m_decoder->EndOfImage();
                    return static_cast<int64_t>(i);
                }
                if (c == 0x01 || (c >= 0xD0 && c <= 0xD7)) {
                    m_structure = Structure::kMarker;
                } else if (c < 0xC0 || c == 0xD8) {
                    LoseHeader();
                    return -1;
                } else {
                    m_code = c;
                    m_structure = Structure::kLengthHigh;
                }
                break;
            }
            case Structure::kLengthHigh:
                m_length = uint32_t{sector[i++]} << 8;
                m_structure = Structure::kLengthLow;
                break;
            case Structure::kLengthLow:
                m_length |= sector[i++];
                if (m_length < 2) {
                    LoseHeader();
                    return -1;
                }
                m_skip = m_length - 2;
                // Frame headers, tables, the restart interval and scan headers are kept for the
                // decoder (a few hundred bytes in real pictures).
                m_keepSegment = (!m_decoder || !m_decoder->Decided()) &&
                                ((m_code >= 0xC0 && m_code <= 0xCF) || m_code == 0xDA || m_code == 0xDD);
                if (m_skip == 0) EndSegment();
                m_structure = m_skip != 0 ? Structure::kSkip
                                          : (m_code == 0xDA ? Structure::kEntropy : Structure::kMarker);
                break;
            case Structure::kSkip: {
                const uint64_t take = std::min<uint64_t>(m_skip, s - i);
                if (m_keepSegment && m_segment.size() + take <= kMaxKeptSegment)
                    m_segment.insert(m_segment.end(), sector.begin() + static_cast<ptrdiff_t>(i),
                                     sector.begin() + static_cast<ptrdiff_t>(i + take));
                i += take;
                m_skip -= take;
                if (m_skip == 0) {
                    EndSegment();
                    m_structure = m_code == 0xDA ? Structure::kEntropy : Structure::kMarker;
                }
                break;
            }
            case Structure::kEntropy: {
                m_scanReached = true;
                const auto* ff = static_cast<const uint8_t*>(std::memchr(sector.data() + i, 0xFF, s - i));
                const size_t stop = ff ? static_cast<size_t>(ff - sector.data()) : s;
                if (m_decoder) m_decoder->Data(sector.subspan(i, stop - i));
                if (!ff) return -1;
                i = stop + 1;
                m_structure = Structure::kEntropyFF;
                break;
            }
            case Structure::kEntropyFF: {
                // Stuffed zero and restart codes stay in the scan; another marker (tables, the
                // next scan of a progressive picture) is read as a segment.
                const uint8_t c = sector[i++];
                if (c == 0xD9) {
                    if (m_decoder) m_decoder->EndOfImage();
                    return static_cast<int64_t>(i);
                }
                if (c == 0x00) {
                    static constexpr uint8_t kStuffed[1] = {0xFF};
                    if (m_decoder) m_decoder->Data(kStuffed);
                    m_structure = Structure::kEntropy;
                } else if (c >= 0xD0 && c <= 0xD7) {
                    if (m_decoder) m_decoder->Restart(c & 7);
                    m_structure = Structure::kEntropy;
                } else if (c == 0xFF) {
                } else if (c < 0xC0 || c == 0xD8) {
                    if (m_decoder) m_decoder->StructureBroken();
                    m_structure = Structure::kLost;
                    return -1;
                } else {
                    if (m_decoder) m_decoder->EndOfScan();
                    m_code = c;
                    m_structure = Structure::kLengthHigh;
                }
                break;
            }
            case Structure::kLost:
                return -1;
        }
    }
    return -1;
}

int JpegRawFileInfo::FeedSector(std::span<const uint8_t> sector, int64_t n, RawScanContext* context)
{
    const auto s = static_cast<uint32_t>(sector.size());
    if (s < 32) return 2;
    if (context && !context->window.empty() && context->sectorOffset + s <= context->window.size()) {
        m_window = context->window;
        m_sectorOffset = context->sectorOffset;
    } else {
        m_window = sector;
        m_sectorOffset = 0;
    }
    m_sectorSize = s;
    m_sectorNumber = n;

    if (n == startSector) {
        if (std::memcmp(&sector[6], "JFIF", 4) == 0) {
            ReadExifHeader(m_sectorOffset + 24);
        } else if (std::memcmp(&sector[6], "Exif", 4) == 0) {
            m_exif = true;
            ReadExifHeader(m_sectorOffset + 6);
        }
        if (work0 <= 1024) m_walkPosition = 2;
    }
    if (m_walkPosition != 0 && n - startSector == m_walkPosition / s) WalkHeaderSegments();

    const int64_t before = (n - startSector) * int64_t{s};
    if (m_structure != Structure::kLost) {
        // A sector left out breaks the walk: it cannot know what that sector held.
        int64_t end = -1;
        if (n == startSector && sector[0] == 0xFF && sector[1] == 0xD8)
            end = FollowStructure(sector, 2);
        else if (n != startSector && n == m_structureSector + 1)
            end = FollowStructure(sector, 0);
        else
            m_structure = Structure::kLost;
        m_structureSector = n;
        if (end >= 0) {
            m_lastFed = n;
            MakeNameStem(n);
            size = before + end;
            // The end marker of a picture whose data does not decode whole is another file's.
            endGuessed = DecodeBroken();
            typeId = BruteForce::JpegAnalyzer::kTypeId;
            return 1;
        }
    }
    // While the walk holds, an end marker it has not reached lies inside a segment (a thumbnail).
    const bool walking = m_structure != Structure::kLost;
    const uint32_t z = context ? context->zeroTail : 0;
    const bool search = !walking && (m_exif ? (z >= 9 && before > work0) : z >= 8);
    int64_t t = s - z;
    bool found = false;
    if (search) {
        const uint64_t past = EndMarkerPast(sector, z, context);
        if (past != 0) {
            t = static_cast<int64_t>(past);
            found =
                sector[past] == 0 && sector[past + 1] == 0 && sector[past + 2] == 0 && sector[past + 3] == 0;
        } else if (m_lastFed != 0 && m_lastFed >= (context ? context->windowFirstSector : n) &&
                   m_sectorOffset >= 1 && m_window[m_sectorOffset - 1] == 0xFF && sector[0] == 0xD9) {
            // The marker straddles the boundary with the previous sector.
            t = 1;
            found = sector[1] == 0 && sector[2] == 0 && sector[3] == 0 && sector[4] == 0;
        } else {
            t = 0;
        }
    } else if (!walking && z == 0 && sector[s - 2] == 0xFF && sector[s - 1] == 0xD9 &&
               (!m_exif || before > work0)) {
        // A picture that fills its last sector to the end: its marker is the sector's last bytes.
        t = s;
        found = true;
    }
    if (!found && !walking && m_trailingMarkerEnd >= 0 && m_lastFed == n - 1 && sector[0] == 0 &&
        sector[1] == 0 && sector[2] == 0 && sector[3] == 0) {
        // The previous sector ended in the marker and a few zeros, this one starts with zeros: the
        // picture ended there, however short that zero tail was.
        size = m_trailingMarkerEnd;
        if (DecodeBroken()) endGuessed = true;
        MakeNameStem(n - 1);
        typeId = BruteForce::JpegAnalyzer::kTypeId;
        m_lastFed = n;
        return 1;
    }
    // The last non-zero bytes of this sector: a marker there may end the picture (see above).
    m_trailingMarkerEnd = -1;
    {
        const auto last = static_cast<uint32_t>(DataEnd(sector, context));
        if (last >= 2 && last < s && sector[last - 2] == 0xFF && sector[last - 1] == 0xD9 &&
            (!m_exif || before > work0))
            m_trailingMarkerEnd = before + last;
    }
    m_lastFed = n;

    if (!m_exif) m_limit = kPlainLimit;
    // The pixel count bounds a picture whose structure was lost; while the walk holds, its end
    // marker ends it (a small picture at a high quality takes more bytes than it has pixels).
    const bool pastPixels = !walking && m_pixels != 0 && before > m_pixels;
    const bool pastLimit = before > static_cast<int64_t>(m_limit);
    if (!found && !pastPixels && !pastLimit) return 2;
    MakeNameStem(n);
    size = pastLimit ? static_cast<int64_t>(m_limit) : before + t;
    // Past its limit or its pixels with no end marker in sight, the picture's end is not known.
    if (!found || DecodeBroken()) endGuessed = true;
    typeId = BruteForce::JpegAnalyzer::kTypeId;
    return 1;
}
