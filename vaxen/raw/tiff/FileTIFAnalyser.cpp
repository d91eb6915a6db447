/*
 * Measures a TIFF or camera-raw file by reading its directories from the device and keeping the
 * furthest byte they refer to. FindFileEnd starts WalkFile, which resets the state, reads the
 * header, follows the main chain through WalkDirectory and turns the result into a size.
 * WalkDirectory hands nested directories to WalkSubDirectory, which can call itself. They share
 * m_extent, the byte order used by the integer readers, and m_rafBase, which shifts stored offsets
 * inside a RAF. Entries are handled in file order, so camera flags and strip offsets must come
 * before the entries that use them.
 */
#include "raw/tiff/FileTIFAnalyser.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "devices/IStorageDevice.h"
#include "raw/CSectorWindowReader.h"
#include "raw/RawCarvingRoutines.h"
#include "raw/jpeg/ExifIfdParser.h"
#include "raw/tiff/TiffCameraType.h"
#include "raw/tiff/TiffDirectory.h"

namespace {

constexpr char kRafMagic[] = "FUJIFILMCCD-RAW ";

}  // namespace

// Turns away sectors under 16 bytes and those that begin with FUJI but lack the full 16-byte
// magic. Any other start matches; the TIFF byte-order mark is not read here.
int FileTIFAnalyser::MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info)
{
    if (sector.size() < 16) return 0;
    if (std::memcmp(sector.data(), "FUJI", 4) == 0 && std::memcmp(sector.data(), kRafMagic, 16) != 0)
        return 0;
    // A provisional type: WalkFile replaces it once the header and the camera are known.
    if (info) info->typeId = kRawTypeTIF;
    return 1;
}

// The byte order comes from m_bigEndian, so WalkFile has to read the TIFF header before the first
// call. On failure the output keeps its old value.
bool FileTIFAnalyser::ReadU32(CSectorWindowReader& reader, uint64_t offset, uint32_t* out)
{
    uint8_t b[4];
    if (!reader.Copy(offset, b, 4)) return false;
    *out = RawReadU32(b, !m_bigEndian);
    return true;
}

bool FileTIFAnalyser::ReadU16(CSectorWindowReader& reader, uint64_t offset, uint16_t* out)
{
    uint8_t b[2];
    if (!reader.Copy(offset, b, 2)) return false;
    *out = RawReadU16(b, !m_bigEndian);
    return true;
}

// Fails only when the first byte cannot be read. An empty text is a success, so callers must go by
// the result and not by the text.
bool FileTIFAnalyser::ReadText(CSectorWindowReader& reader, uint64_t offset, std::string* out)
{
    uint8_t b[64] = {};
    out->clear();
    if (!reader.Copy(offset, b, 1)) return false;
    // Up to 63 characters; bytes past a readable end count as the end of the text.
    for (size_t i = 0; i < 63; ++i) {
        // Single-byte reads let a short text at the very end of the readable data come through,
        // where one 64-byte read would fail.
        if (!reader.Copy(offset + i, &b[i], 1) || b[i] == 0) break;
        out->push_back(static_cast<char>(b[i]));
    }
    return true;
}

// Reads the last item of an array whose stored offset is value. The result is the item as stored:
// base is used to find the array but is not added to the item, which callers do themselves when it
// is an offset.
bool FileTIFAnalyser::LastElement(CSectorWindowReader& reader, uint32_t value, uint32_t count,
                                  uint32_t elementSize, uint64_t base, uint64_t* out)
{
    // A count of zero would wrap in count - 1, and items wider than 4 bytes do not fit the integer
    // readers.
    if (count == 0 || elementSize == 0 || elementSize > 4) return false;
    // For value 1000, base 160, count 3 and 4-byte items this reads at 1000 + 160 + 8 = 1168.
    const uint64_t at = uint64_t{value} + base + uint64_t{count - 1} * elementSize;
    if (elementSize == 4) {
        uint32_t v = 0;
        if (!ReadU32(reader, at, &v)) return false;
        *out = v;
    } else if (elementSize == 2) {
        uint16_t v = 0;
        if (!ReadU16(reader, at, &v)) return false;
        *out = v;
    } else {
        uint8_t v = 0;
        if (!reader.Copy(at, &v, 1)) return false;
        *out = v;
    }
    return true;
}

// Walks a nested directory and the chain linked from it, adding base to the offsets it follows.
// Problems end or thin out the walk without failing the file: whatever was added to m_extent up to
// then stays.
void FileTIFAnalyser::WalkSubDirectory(CSectorWindowReader& reader, uint64_t offset, uint64_t base)
{
    // The counter starts at 1 for a file and is shared by all nested calls, so at most 14
    // sub-directories are tried per file. This also bounds the recursion when a directory refers
    // back to itself.
    while (m_subWalks++ < 15) {
        uint16_t n = 0;
        if (offset > kOffsetLimit || !ReadU16(reader, offset, &n) || n > 512) return;
        for (uint32_t i = 0; i < n; ++i) {
            uint8_t e[12];
            // An unreadable entry is passed over here, whereas in WalkDirectory it fails the whole
            // file.
            if (!reader.Copy(offset + 2 + 12 * uint64_t{i}, e, 12)) continue;
            const TiffEntry entry = ReadTiffEntry(e, !m_bigEndian);
            const uint32_t elementSize = entry.elementSize;
            const uint32_t count = entry.count;
            const uint32_t value = entry.value;
            const uint64_t byteCount = entry.byteCount;
            if (byteCount > 4) Grow(uint64_t{value} + byteCount);
            switch (entry.tag) {
                case TiffTag::kIptcNaa:
                case TiffTag::kOlympusPreviewImage:
                    Grow(uint64_t{value} + base + byteCount);
                    break;
                case TiffTag::kExifIfd:
                    Grow(uint64_t{value} + base + byteCount);
                    WalkSubDirectory(reader, uint64_t{value} + base, base);
                    break;
                case TiffTag::kDateTimeOriginal:
                    // Only fills a gap: a date already taken from the main directory or an earlier
                    // sub-directory is kept.
                    if (m_date.empty()) ReadText(reader, uint64_t{value} + base, &m_date);
                    break;
                case TiffTag::kMakerNote:
                    WalkSubDirectory(reader, uint64_t{value} + base, m_nikon ? 18 : m_epson ? 8 : 0);
                    break;
                case TiffTag::kDngVersion:
                    m_dng = true;
                    break;
                case TiffTag::kStripOffsets:
                case TiffTag::kJpegInterchangeFormat:
                    // An offset of all ones counts as no strip. A single offset is stored in the
                    // entry itself; with more, the entry points to an array and the last strip is
                    // taken as the one that reaches furthest.
                    if (value == UINT32_MAX) {
                        m_lastStrip = 0;
                    } else if (count == 1) {
                        m_lastStrip = uint64_t{value} + base;
                    } else if (!LastElement(reader, value, count, elementSize, base, &m_lastStrip)) {
                        m_lastStrip = 0;
                    } else {
                        m_lastStrip += base;
                    }
                    break;
                case TiffTag::kStripByteCounts:
                case TiffTag::kJpegInterchangeFormatLength:
                    if (count == 1)
                        m_lastStripCount = value;
                    else if (!LastElement(reader, value, count, elementSize, base, &m_lastStripCount))
                        m_lastStripCount = 0;
                    // Needs the offset from the matching earlier entry: a last strip at 8000 with
                    // 500 bytes moves the extent to at least 8500.
                    if (m_lastStrip && m_lastStripCount) Grow(m_lastStrip + m_lastStripCount);
                    break;
                case TiffTag::kTileOffsets:
                    m_tileOffsets = value;
                    m_tileCount = count;
                    m_tileElement = elementSize;
                    m_tileBytes = byteCount;
                    Grow(uint64_t{value} + base + byteCount);
                    break;
                case TiffTag::kTileByteCounts:
                    Grow(uint64_t{value} + base + byteCount);
                    break;
                default:
                    break;
            }
        }
        uint32_t link = 0;
        // A directory is a 2-byte count, n entries of 12 bytes and a 4-byte link. With 10 entries
        // at offset 8 the link lies at 8 + 2 + 120 = 130 and the directory ends at 134.
        const uint64_t linkAt = offset + 2 + 12 * uint64_t{n};
        if (!ReadU32(reader, linkAt, &link)) return;
        Grow(linkAt + 4);
        // Repeated after the entries, so that the pair also counts when the length came before the
        // offset.
        if (m_lastStrip && m_lastStripCount) Grow(m_lastStrip + m_lastStripCount);
        if (link == 0) return;
        const uint64_t next = uint64_t{link} + base + m_rafBase;
        if (next <= offset) return;  // a chain that runs backwards
        offset = next;
    }
}

// Reads the entries of one main directory in order, taking camera, date and extent from them. The
// caller has checked that n lies between 1 and 512, and it follows the link to the next directory
// itself.
bool FileTIFAnalyser::WalkDirectory(CSectorWindowReader& reader, CRawFileInfo* info, uint64_t offset,
                                    uint32_t n)
{
    for (uint32_t i = 0; i < n; ++i) {
        uint8_t e[12];
        if (!reader.Copy(offset + 2 + 12 * uint64_t{i}, e, 12)) return false;
        const TiffEntry entry = ReadTiffEntry(e, !m_bigEndian);
        const uint16_t tag = entry.tag;
        const uint32_t elementSize = entry.elementSize;
        const uint32_t count = entry.count;
        const uint32_t raw = entry.value;
        const uint64_t byteCount = entry.byteCount;
        // Offsets inside a RAF's TIFF structure count from its start.
        using namespace TiffTag;
        // These tags hold an offset even when the value fits in the entry, so they need the RAF
        // base too: with a base of 160 a stored 1000 becomes 1160. Other inline values are plain
        // numbers and must stay unshifted. In a plain TIFF the base is 0 and both cases agree.
        const bool isOffset = !entry.ValueInline() || tag == kMake || tag == kModel || tag == kDateTime ||
                              tag == kSubIfds || tag == kExifIfd || tag == kStripOffsets ||
                              tag == kJpegInterchangeFormat || tag == kTileOffsets;
        const uint64_t value = isOffset ? uint64_t{raw} + m_rafBase : raw;
        if (byteCount > 4) Grow(value + byteCount);
        std::string text;
        switch (tag) {
            case TiffTag::kMake: {
                if (!ReadText(reader, value, &text)) return false;
                // Upper case makes the maker searches here and in WalkFile independent of how the
                // camera wrote its name.
                for (char& c : text)
                    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
                text = SanitizeTagText(text);
                // A maker with unexpected characters or more than 30 of them is dropped, which
                // leaves the model to supply the group.
                m_maker = IsPlainTagText(text) && text.size() <= 30 ? text : std::string();
                if (!m_maker.empty()) {
                    m_groupKind = kRawGroupCamera;
                    info->SetGroup(kRawGroupCamera, m_maker);
                }
                if (m_maker.find("EPSON") != std::string::npos) m_epson = true;
                Grow(value + byteCount);
                break;
            }
            case TiffTag::kModel:
                if (!ReadText(reader, value, &text)) return false;
                m_name = text.size() > 40 ? std::string() : SanitizeTagText(text);
                if (!IsPlainTagText(m_name)) m_name.clear();
                if (m_maker.empty() && !m_name.empty()) info->SetGroup(kRawGroupCamera, m_name);
                // rfind with position 0 is a starts-with test. The flags steer later entries, such
                // as the base for a maker note and the handling of sub-directories, so the model
                // has to be read before them.
                m_nikon = m_name.rfind("NIKON", 0) == 0;
                m_a100 = m_name.rfind("DSLR-A100", 0) == 0;
                // A RAF's TIFF structure adds nothing past its camera model.
                if (m_raf) return true;
                break;
            case TiffTag::kStripOffsets:
            case TiffTag::kJpegInterchangeFormat:
                // Same choice as in WalkSubDirectory. LastElement gets the unshifted value because
                // it adds the base itself, and the offset it returns then needs the base once
                // more.
                if (raw == UINT32_MAX)
                    m_lastStrip = 0;
                else if (count == 1)
                    m_lastStrip = value;
                else if (!LastElement(reader, raw, count, elementSize, m_rafBase, &m_lastStrip))
                    m_lastStrip = 0;
                else
                    m_lastStrip += m_rafBase;
                // Drops the length of an earlier directory's strip, which would otherwise be
                // paired with this new offset.
                m_lastStripCount = 0;
                break;
            case TiffTag::kStripByteCounts:
            case TiffTag::kJpegInterchangeFormatLength:
                if (count == 1)
                    m_lastStripCount = raw;
                else if (!LastElement(reader, raw, count, elementSize, m_rafBase, &m_lastStripCount))
                    m_lastStripCount = 0;
                if (m_lastStrip && m_lastStripCount) Grow(m_lastStrip + m_lastStripCount);
                break;
            case TiffTag::kDateTime:
                // Replaces a date from an earlier directory, while the original date in a
                // sub-directory is used only when none is set.
                if (!ReadText(reader, value, &m_date)) return false;
                Grow(value + byteCount);
                break;
            case TiffTag::kTileOffsets:
                m_tileOffsets = static_cast<uint32_t>(value);
                m_tileCount = count;
                m_tileElement = elementSize;
                m_tileBytes = byteCount;
                Grow(value + byteCount);
                break;
            case TiffTag::kTileByteCounts:
                Grow(value + byteCount);
                // The last offset belongs to the last length only if both arrays have the same
                // shape, so a mismatch in count or byte size leaves the tiles out.
                if (byteCount == m_tileBytes && count == m_tileCount && count >= 1) {
                    if (count == 1) {
                        m_extent = uint64_t{m_tileOffsets} + raw;
                    } else {
                        // The last tile's offset and its byte count.
                        uint64_t lastOffset = 0;
                        uint64_t lastCount = 0;
                        // m_tileOffsets was stored with the base already added. It is taken off
                        // again because LastElement adds it; the offset read from the array is
                        // unshifted and gets the base in Grow.
                        if (LastElement(reader, m_tileOffsets - static_cast<uint32_t>(m_rafBase), count,
                                        m_tileElement, m_rafBase, &lastOffset) &&
                            LastElement(reader, raw, count, elementSize, m_rafBase, &lastCount))
                            Grow(lastOffset + m_rafBase + lastCount);
                    }
                }
                break;
            case TiffTag::kSubIfds:
                Grow(value + byteCount);
                // For this camera the value is only kept: the private data entry adds it to an
                // offset of its own. Tag 330 precedes tag 50740 in a directory sorted by tag, so
                // it is there in time.
                if (m_a100) {
                    m_a100SubValue = value;
                } else if (count <= 512) {
                    for (uint32_t s = 0; s < count; ++s) {
                        uint32_t sub = raw;
                        // Several offsets are stored as an array of 4-byte items: three of them at
                        // 500 are read from 500, 504 and 508. A single one is the entry's value
                        // itself. The first unreadable item ends the list.
                        if (byteCount > 4 && !ReadU32(reader, value + 4 * uint64_t{s}, &sub)) break;
                        WalkSubDirectory(reader, uint64_t{sub} + m_rafBase, m_rafBase);
                    }
                }
                break;
            case TiffTag::kExifIfd:
                Grow(value + byteCount);
                WalkSubDirectory(reader, value, m_rafBase);
                break;
            case TiffTag::kImageSourceData:
                Grow(value + byteCount);
                break;
            case TiffTag::kIptcNaa: {
                // Kodak DCS Pro SLR files give this tag no size; the length before the data
                // at its value says how far it reaches.
                const uint64_t at = uint64_t{raw} + m_rafBase;
                uint32_t length = 0;
                if (byteCount == 0 && m_maker.find("KODAK") != std::string::npos &&
                    m_name.find("DCS Pro SLR") != std::string::npos && ReadU32(reader, at, &length))
                    Grow(at + length);
                Grow(value + byteCount);
                break;
            }
            case TiffTag::kDngPrivateData: {
                // The A100's private block: a 16-bit length at 4, then (little-endian) the
                // offset of the private data.
                const uint64_t at = uint64_t{raw} + m_rafBase;
                uint16_t skip = 0;
                uint8_t b[4];
                // With the block at 1000 and a length of 16, the offset is read at 1000 + 4 + 16 =
                // 1020. The length follows the file's byte order, the offset does not.
                if (m_a100 && ReadU16(reader, at + 4, &skip) && reader.Copy(at + 4 + skip, b, 4)) {
                    m_a100Private = RawReadU32(b, true);
                    Grow(m_a100Private + m_a100SubValue);
                }
                break;
            }
            case TiffTag::kPanasonicJpgFromRaw: {
                // An embedded JPEG (Panasonic): its Exif TIFF header lies 12 bytes in, and the
                // first directory of that structure counts its offsets from there.
                const uint64_t at = uint64_t{raw} + m_rafBase;
                uint8_t b[4];
                // The inner header starts at 12 and keeps its first directory's offset 4 bytes in,
                // hence 16. For a JPEG at 5000 with a stored offset of 8, the walk starts at 5020
                // and counts from 5012.
                if (reader.Copy(at + 16, b, 4))
                    WalkSubDirectory(reader, uint64_t{RawReadU32(b, true)} + at + 12, at + 12);
                Grow(value + byteCount);
                break;
            }
            case TiffTag::kDngVersion:
                m_dng = true;
                break;
            default:
                break;
        }
    }
    return true;
}

// Returns the file's size in bytes, or 0 when the header, the RAF preview's start, a main
// directory's entry or one of its camera or date texts cannot be read, or the sector size is
// unusable.
uint64_t FileTIFAnalyser::WalkFile(CRawFileInfo* info, IStorageDevice* device)
{
    // Grow can only raise m_extent, so a value left over from an earlier file would stretch this
    // one; stale camera flags would likewise change how its entries are read.
    m_bigEndian = m_raf = m_dng = m_nikon = m_epson = m_iiu = false;
    m_lastStrip = m_lastStripCount = m_extent = m_tileBytes = 0;
    m_tileOffsets = m_tileCount = m_tileElement = 0;
    m_name.clear();
    m_date.clear();
    m_maker.clear();
    m_groupKind = kRawGroupCamera;
    m_rafBase = 0;
    m_a100 = false;
    m_a100Private = m_a100SubValue = 0;
    m_subWalks = 1;
    CSectorWindowReader reader;
    reader.Open(device, static_cast<uint64_t>(info->startSector));
    uint8_t head[16];
    if (!reader.GetData(0) || !reader.Copy(0, head, sizeof head)) return 0;
    if (std::memcmp(head, kRafMagic, 16) == 0) {
        info->typeId = kRawTypeRAF;
        m_raf = true;
        // 136 bytes reach just past the last header field used, the 4 bytes at 132.
        uint8_t raf[136];
        if (!reader.Copy(0, raf, sizeof raf)) return 0;
        // The RAF header's own numbers are big-endian, whatever order the TIFF structure inside
        // uses.
        auto be = [&](size_t at) { return uint64_t{RawReadU32(raf + at, false)}; };
        const uint64_t jpeg = be(84);
        const uint64_t jpegLength = be(88);
        if (jpeg > 0x80000 && (jpeg > kOffsetLimit || jpegLength > kOffsetLimit)) return 0;
        // Camera, model and date from the embedded preview's Exif segment, copied out of the
        // shared window first so the parser reads only bytes it holds.
        uint8_t app1[4];
        // Skips the JPEG's 2-byte start marker and reads the next marker with its length. That
        // length includes its own two bytes, so a length of 4096 leaves 4094 bytes of data, which
        // begin at jpeg + 6.
        if (!reader.Copy(jpeg + 2, app1, sizeof app1)) return 0;
        const size_t segmentLength = RawReadU16(app1 + 2, false);
        std::vector<uint8_t> segment(segmentLength > 2 ? segmentLength - 2 : 0);
        ExifImageRecord record;
        if (!segment.empty() && reader.Copy(jpeg + 6, segment.data(), segment.size()) &&
            ExifIfdParser().Parse(segment, &record) != ParseResult::kNotThisStructure) {
            // strnlen stops at the array's size, in case a text fills it without a terminator.
            const std::string model(record.cameraModel,
                                    strnlen(record.cameraModel, sizeof record.cameraModel));
            const std::string maker(record.cameraMaker,
                                    strnlen(record.cameraMaker, sizeof record.cameraMaker));
            m_name = SanitizeTagText(model);
            m_maker = SanitizeTagText(maker.empty() ? m_name : maker);
            m_date.assign(record.dateTaken, strnlen(record.dateTaken, sizeof record.dateTaken));
            info->SetName(m_name);
            info->timeText = m_date;
            if (!m_maker.empty()) info->SetGroup(kRawGroupCamera, m_maker);
        }
        // Three pairs of offset and length describe the areas of the file, and the one that ends
        // last sets the extent: ends at 600148, 640000 and 25000000 give 25000000.
        m_extent = std::max({jpeg + jpegLength, be(92) + be(96), be(100) + be(104)});
        if (be(132) != 0) m_extent += be(132);
        m_rafBase = 160;
    }
    uint8_t tiff[8];
    if (!reader.Copy(m_rafBase, tiff, sizeof tiff)) return 0;
    m_bigEndian = tiff[0] == 0x4D && tiff[1] == 0x4D && tiff[2] == 0x00 && tiff[3] == 0x2A;
    // The type set here is replaced after the walk, but m_iiu is kept and passed to
    // TiffCameraType.
    if (tiff[0] == 0x49 && tiff[1] == 0x49 && tiff[2] == 0x55 && tiff[3] == 0x00) {
        info->typeId = kRawTypeRAW;
        m_iiu = true;
    }
    uint64_t offset = uint64_t{RawReadU32(tiff + 4, !m_bigEndian)} + m_rafBase;
    uint64_t areaEnd = 0;
    bool rafWalked = false;
    // The chain must move forward, so it cannot loop, and 1024 rounds cap it. A bad count or an
    // unreadable link just ends the chain with what was found; a failure inside a directory gives
    // up the file.
    for (int chain = 0; chain < 1024; ++chain) {
        uint16_t n = 0;
        if (offset > kOffsetLimit || !ReadU16(reader, offset, &n)) break;
        if (n < 1 || n > 512) break;
        if (!WalkDirectory(reader, info, offset, n)) return 0;
        const uint64_t linkAt = offset + 2 + 12 * uint64_t{n};
        // The directories' own ends are collected apart from m_extent, because the RAF return
        // below does not take them into account.
        areaEnd = std::max(areaEnd, linkAt + 4);
        if (m_raf) {
            rafWalked = true;
            break;
        }
        uint32_t link = 0;
        if (!ReadU32(reader, linkAt, &link) || link == 0) break;
        const uint64_t next = uint64_t{link} + m_rafBase;
        if (next <= offset) break;
        areaEnd = std::max(areaEnd, next);
        offset = next;
    }
    // A RAF's size comes from its header areas and the few entries read up to the model, and is
    // returned to the byte, without the rounding and tail search below.
    if (m_raf && rafWalked) {
        info->typeId = kRawTypeRAF;
        const std::string name = m_maker.empty() ? m_name : m_name.empty() ? m_maker : m_maker + "_" + m_name;
        info->SetName(name);
        info->timeText = m_date;
        if (m_maker.empty()) info->groupKind = kRawGroupNone;
        return m_extent;
    }
    Grow(areaEnd);
    // The DNG tag outranks the camera, whose maker and model decide the type otherwise.
    info->typeId = m_dng ? kRawTypeDNG : TiffCameraType(m_maker, m_name, false, m_iiu, 64);
    if (!m_dng && !m_iiu && m_maker.find("LEICA") != std::string::npos) info->typeId = kRawTypeTIF;
    m_name = SanitizeTagText(m_name);
    if (m_name.empty())
        m_name = m_maker;
    else if (!m_maker.empty())
        m_name = m_maker + "_" + m_name;
    info->SetName(m_name);
    info->timeText = m_date;
    if (m_maker.empty()) {
        m_groupKind = kRawGroupNone;
        // Without a maker the group set from the model in WalkDirectory stays; only a file with
        // neither is left ungrouped.
        if (m_name.empty()) info->groupKind = kRawGroupNone;
    } else {
        info->SetGroup(kRawGroupCamera, m_maker);
    }
    uint64_t extent = m_extent;
    // Only a RAF in which no directory could be walked still gets here.
    if (m_raf) extent += 160;
    // An extent of 9000, for example, is below the lower bound, so the fixed length replaces it
    // and the end is flagged as guessed.
    if (extent < 10240 || extent > kOffsetLimit) {
        // Directories that give no extent, or one no picture has (counts of a billion): the
        // picture's end is not known, and what is taken for it is marked.
        extent = kUnknownExtent;
        info->endGuessed = true;
    }
    // Zero would divide by zero below, and larger sectors exceed what the reader supports.
    const uint64_t sectorSize = device->GetSectorSize();
    if (sectorSize == 0 || sectorSize > CSectorWindowReader::kMaxSectorSize) return 0;
    // Rounds up to whole sectors: 10241 bytes with 512-byte sectors become 21 sectors, or 10752.
    uint64_t size = (extent + sectorSize - 1) / sectorSize * sectorSize;
    // For results under 1 MiB the data itself is checked. With an extent of 20000 and 512-byte
    // sectors, the sector at 19968 is tested first; if its last 16 bytes are not all zero, the
    // sectors from 20480 on follow, and a zero tail in the one at 20992 gives a size of 20992.
    if (size < 0x100000) {
        // Find the last sector: the one holding the extent's end, or before the first zero-ended one.
        std::vector<uint8_t> tail(16);
        uint64_t at = (extent - 1) / sectorSize * sectorSize;
        if (reader.Copy(at + sectorSize - 16, tail.data(), 16) &&
            std::all_of(tail.begin(), tail.end(), [](uint8_t b) { return b == 0; }))
            return size;
        for (at += sectorSize; at < 0x299999A; at += sectorSize) {
            // An unreadable sector also ends the file, just before it. If neither is met, the
            // search stops at the first sector start not below the limit.
            if (!reader.Copy(at + sectorSize - 16, tail.data(), 16)) return at;
            if (std::all_of(tail.begin(), tail.end(), [](uint8_t b) { return b == 0; })) return at;
        }
        return at;
    }
    return size;
}

// True means that the walk was made, not that it succeeded: a failed walk leaves info->size at 0.
// The start sector must not be negative, since WalkFile converts it to an unsigned number.
bool FileTIFAnalyser::FindFileEnd(CRawFileInfo* info, IStorageDevice* device)
{
    if (!info || !device || info->startSector < 0) return false;
    m_name.clear();
    m_date.clear();
    info->endGuessed = false;
    info->size = static_cast<int64_t>(WalkFile(info, device));
    return true;
}
