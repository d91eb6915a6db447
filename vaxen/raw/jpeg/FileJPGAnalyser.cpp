#include "raw/jpeg/FileJPGAnalyser.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/ByteOrder.h"
#include "devices/IStorageDevice.h"
#include "raw/CSectorWindowReader.h"
#include "raw/RawCarvingRoutines.h"
#include "raw/jpeg/ExifIfdParser.h"
#include "raw/jpeg/JpegAnalyzer.h"
#include "raw/jpeg/JpegScanDecoder.h"

namespace {

// Copies n bytes of the candidate from offset; false when one cannot be read.
bool ReadBytes(CSectorWindowReader& reader, uint64_t offset, uint8_t* out, size_t n)
{
    size_t done = 0;
    while (done < n) {
        const uint8_t* p = reader.GetData(offset + done);
        if (!p) return false;
        const uint64_t available = reader.Available(offset + done);
        const size_t take = static_cast<size_t>(std::min<uint64_t>(available, n - done));
        if (take == 0) return false;
        std::memcpy(out + done, p, take);
        done += take;
    }
    return true;
}

bool LabelAt6(CSectorWindowReader& reader, const char* label, bool exact)
{
    uint8_t bytes[4];
    if (!ReadBytes(reader, 6, bytes, 4)) return false;
    for (int i = 0; i < 4; ++i) {
        uint8_t c = bytes[i];
        uint8_t l = static_cast<uint8_t>(label[i]);
        if (!exact) {
            if (c >= 'a' && c <= 'z') c = static_cast<uint8_t>(c - 32);
            if (l >= 'a' && l <= 'z') l = static_cast<uint8_t>(l - 32);
        }
        if (c != l) return false;
    }
    return true;
}

// Decodes the picture's scan data from its first segment up to `end`, just past its end marker.
JpegScanDecoder::Verdict DecodeScanData(CSectorWindowReader& reader, uint64_t end)
{
    // Frame headers, tables, the restart interval and scan headers are a few hundred bytes in
    // real pictures; a longer one reaches the decoder empty, which it cannot read.
    constexpr uint16_t kMaxKeptSegment = 4096;
    JpegScanDecoder decoder;
    std::vector<uint8_t> body;
    uint64_t pos = 2;
    bool inScan = false;
    uint8_t b[4];
    while (pos < end && !decoder.Decided()) {
        if (!inScan) {
            if (!ReadBytes(reader, pos, b, 2)) break;
            if (b[0] != 0xFF) {
                decoder.StructureBroken();
                break;
            }
            const uint8_t m = b[1];
            if (m == 0xFF) {  // a fill byte before the marker
                ++pos;
                continue;
            }
            if (m == 0xD9) {
                decoder.EndOfImage();
                break;
            }
            if (m == 0x01 || (m >= 0xD0 && m <= 0xD7)) {
                pos += 2;
                continue;
            }
            if (m < 0xC0 || m == 0xD8 || !ReadBytes(reader, pos, b, 4) || LoadBE16(&b[2]) < 2) {
                decoder.StructureBroken();
                break;
            }
            const uint16_t length = LoadBE16(&b[2]);
            if ((m >= 0xC0 && m <= 0xCF) || m == 0xDA || m == 0xDD) {
                body.resize(length <= kMaxKeptSegment ? length - 2u : 0u);
                if (!ReadBytes(reader, pos + 4, body.data(), body.size())) break;
                decoder.Segment(m, body);
            }
            pos += 2u + length;
            inScan = m == 0xDA;
            continue;
        }
        const uint8_t* data = reader.GetData(pos);
        const uint64_t available = data ? std::min<uint64_t>(reader.Available(pos), end - pos) : 0;
        if (available == 0) break;
        const auto* ff = static_cast<const uint8_t*>(std::memchr(data, 0xFF, available));
        const auto run = static_cast<size_t>(ff ? ff - data : static_cast<ptrdiff_t>(available));
        decoder.Data(std::span<const uint8_t>(data, run));
        pos += run;
        if (!ff) continue;
        if (!ReadBytes(reader, pos, b, 2)) break;
        const uint8_t c = b[1];
        if (c == 0x00) {
            static constexpr uint8_t kStuffed[1] = {0xFF};
            decoder.Data(kStuffed);
            pos += 2;
        } else if (c >= 0xD0 && c <= 0xD7) {
            decoder.Restart(c & 7);
            pos += 2;
        } else if (c == 0xFF) {
            ++pos;
        } else if (c == 0xD9) {
            decoder.EndOfImage();
            break;
        } else if (c < 0xC0 || c == 0xD8) {
            decoder.StructureBroken();
            break;
        } else {
            decoder.EndOfScan();
            inScan = false;
        }
    }
    return decoder.GetVerdict();
}

}  // namespace

int FileJPGAnalyser::MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info)
{
    if (!BruteForce::IsJpegHeader(sector)) return 0;
    if (info) info->typeId = kRawTypeJPG;
    return 1;
}

void FileJPGAnalyser::GetGroup(int32_t* kind, std::string* name) const
{
    if (kind) *kind = m_groupKind;
    if (name) *name = m_groupName;
}

bool FileJPGAnalyser::FindFileEnd(CRawFileInfo* info, IStorageDevice* device)
{
    m_primary.clear();
    m_secondary.clear();
    m_groupKind = -1;
    m_groupName.clear();
    m_sectorSize = 0;
    if (!info || !device || info->startSector < 0) return false;
    m_sectorSize = device->GetSectorSize();
    if (m_sectorSize <= 0) return false;
    CSectorWindowReader reader;
    reader.Open(device, static_cast<uint64_t>(info->startSector));
    if (!reader.GetData(0)) return false;
    if (LabelAt6(reader, "JFIF", false)) return WalkFile(info, reader, Walk::kJfif);
    if (LabelAt6(reader, "Exif", false)) return WalkFile(info, reader, Walk::kExif);
    return WalkFile(info, reader, Walk::kPlain);
}

void FileJPGAnalyser::ReadMetadata(CRawFileInfo* info, CSectorWindowReader& reader, uint64_t lengthAt)
{
    uint8_t field[2];
    if (!ReadBytes(reader, lengthAt, field, 2)) return;
    const uint16_t length = LoadBE16(field);
    if (length < 2) return;
    // The segment is copied out, so the parser sees exactly the bytes it may read.
    std::vector<uint8_t> segment(length - 2u);
    if (!ReadBytes(reader, lengthAt + 2, segment.data(), segment.size())) return;
    ExifImageRecord record;
    ExifIfdParser parser;
    if (parser.Parse(segment, &record) != ParseResult::kValid) return;
    std::string primary = record.cameraModel;
    if (primary.find('<') != std::string::npos) primary = record.cameraMaker;
    m_primary = SanitizeTagText(primary);
    if (!m_primary.empty()) {
        m_groupName = m_primary;
        m_groupKind = 1;
    }
    m_secondary = record.dateTaken;
    info->SetName(m_primary);
    info->timeText = m_secondary;
}

bool FileJPGAnalyser::WalkFile(CRawFileInfo* info, CSectorWindowReader& reader, Walk walk)
{
    const uint64_t limit = walk == Walk::kJfif ? kJfifLimit : walk == Walk::kExif ? kExifLimit : kPlainLimit;
    if (walk == Walk::kJfif) {
        if (!LabelAt6(reader, "JFIF", true)) return false;
        ReadMetadata(info, reader, 22);
    } else if (walk == Walk::kExif) {
        ReadMetadata(info, reader, 4);
    }
    uint8_t b[10];
    uint64_t pos = 2;
    if (!ReadBytes(reader, pos, b, 1) || b[0] != 0xFF) return false;
    IStorageDevice* device = reader.GetDevice();
    const uint64_t base = static_cast<uint64_t>(info->startSector) * static_cast<uint64_t>(m_sectorSize);
    bool frame = false;
    uint8_t components = 0;
    uint64_t width = 0;
    uint64_t height = 0;
    for (uint32_t segment = 0;; ++segment) {
        if (pos > limit) return false;
        if (pos == limit) {
            info->size = static_cast<int64_t>(pos);
            return true;
        }
        // The segments before the scan follow each other, each an FF, a marker code and (but for
        // the markers that stand alone) a length that covers itself. Bytes that are none of these
        // are no picture's header: followed on, zeros or repeated data would lead the walk to the
        // limit two bytes at a time.
        if (segment >= kMaxHeaderSegments) return false;
        if (!ReadBytes(reader, pos, b, 2) || b[0] != 0xFF) return false;
        const uint8_t m = b[1];
        if (m == 0xFF) {  // a fill byte before the marker
            ++pos;
            continue;
        }
        if (m == 0x01 || (m >= 0xD0 && m <= 0xD7)) {
            pos += 2;
            if (!ReadBytes(reader, pos, b, 1)) return false;
            continue;
        }
        if (m < 0xC0 || m == 0xD8 || m == 0xD9) return false;
        if (!ReadBytes(reader, pos, b, 4) || LoadBE16(&b[2]) < 2) return false;
        bool frameCode = false;
        if (walk == Walk::kJfif)
            frameCode = m == 0xC0 || (m == 0xC2 && width == 0 && height == 0);
        else if (walk == Walk::kExif)
            frameCode = m == 0xC0;
        else
            frameCode = m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
        if (frameCode) {
            if (!ReadBytes(reader, pos, b, 10)) return false;
            if (b[4] != 8) {
                if (walk == Walk::kPlain) info->size = 0;
                return false;
            }
            if (walk == Walk::kPlain && !BruteForce::IsPictureComponentCount(b[9])) return false;
            height = LoadBE16(&b[5]);
            width = LoadBE16(&b[7]);
            components = b[9];
            frame = true;
            pos += LoadBE16(&b[2]) + 2u;
        } else if (m == 0xDA) {
            if (!frame) {
                bool found = false;
                info->size = static_cast<int64_t>(ScanForEndMarker(reader, device, base, pos, limit, &found));
                info->endGuessed = !found;
                info->typeId = kRawTypeJPG;
                return true;
            }
            if (!ReadBytes(reader, pos, b, 5)) return false;
            if (walk == Walk::kPlain && b[4] != components) return false;
            pos += LoadBE16(&b[2]) + 2u;
            break;
        } else {
            pos += LoadBE16(&b[2]) + 2u;
        }
        if (!ReadBytes(reader, pos, b, 1)) return false;
    }
    if (!ReadBytes(reader, pos, b, 1)) return false;
    // In 64 bits: a 32-bit product of large dimensions wraps to a small limit.
    const uint64_t pictureLimit = width * height * std::max<uint64_t>(components, 3);
    bool found = false;
    const uint64_t end =
        ScanForEndMarker(reader, device, base, pos, pictureLimit != 0 ? pictureLimit : limit, &found);
    info->size = static_cast<int64_t>(end);
    // The end marker of a picture whose data does not decode whole is another file's.
    info->endGuessed = !found || DecodeScanData(reader, end) == JpegScanDecoder::Verdict::kBroken;
    info->typeId = kRawTypeJPG;
    return true;
}

bool FileJPGAnalyser::SameSearch(CSectorWindowReader& reader, const IStorageDevice* device,
                                 uint64_t base) const
{
    if (m_search.device != device || !device) return false;
    // A search that began inside this candidate's reach is checked against its bytes (a test or a
    // later scan may give another device at the same address); one that began before it is trusted.
    if (m_search.from < base) return true;
    uint8_t head[sizeof m_search.head] = {};
    if (!ReadBytes(reader, m_search.from - base, head, sizeof head)) return false;
    return std::memcmp(head, m_search.head, sizeof head) == 0;
}

uint64_t FileJPGAnalyser::ScanForEndMarker(CSectorWindowReader& reader, IStorageDevice* device, uint64_t base,
                                           uint64_t p, uint64_t limit, bool* found)
{
    *found = false;
    if (p >= limit) return p;
    if (base > UINT64_MAX - limit) return p;
    // In the entropy-coded data a 0xFF byte is always followed by 0x00, a restart code or a marker,
    // so the first FF D9 after the scan header is the picture's end whatever follows it on the disk.
    // A 0xFF followed by a reserved code (01-BF) or a second start of image is in no picture: the
    // picture's bytes stopped before it (a copy cut short meets other data there), and its end is
    // not known.
    auto foreign = [](uint8_t c) { return (c >= 0x01 && c <= 0xBF) || c == 0xD8; };
    bool previousFF = false;
    const uint64_t from = base + p;
    EndMarkerSearch& last = m_search;
    auto fresh = [&] {
        last = EndMarkerSearch{device, from, from, 0, false, false, {}};
        uint8_t head[sizeof last.head] = {};
        if (ReadBytes(reader, p, head, sizeof head)) std::memcpy(last.head, head, sizeof head);
    };
    if (SameSearch(reader, device, base) && last.from <= from) {
        if (last.found != 0 && last.found - 2 >= from) {
            // The marker the last search found is the first from here on too.
            if (last.found - base <= limit) {
                *found = true;
                return last.found - base;
            }
            return limit;
        }
        if (last.found == 0 && from <= last.reached) {
            // Searched up to `reached` already without a marker: on from there, unless the bytes
            // ended there (the device's end, an unreadable sector).
            if (last.reached - base >= limit) return limit;
            if (last.bytesEnded) return last.reached - base;
            previousFF = last.reached > from && last.lastFF;
            p = last.reached - base;
        } else {
            fresh();
        }
    } else {
        fresh();
    }
    while (p < limit) {
        const uint8_t* data = reader.GetData(p);
        const uint64_t available = data ? std::min<uint64_t>(reader.Available(p), limit - p) : 0;
        if (available == 0) {
            last.bytesEnded = true;
            break;
        }
        if (previousFF && data[0] == 0xD9) {
            last.found = base + p + 1;
            *found = true;
            return p + 1;
        }
        if (previousFF && foreign(data[0])) {
            last.reached = base + p - 1;
            last.bytesEnded = true;
            return p - 1;
        }
        for (uint64_t i = 0; i + 1 < available; ++i) {
            const auto* ff = static_cast<const uint8_t*>(std::memchr(data + i, 0xFF, available - 1 - i));
            if (!ff) break;
            i = static_cast<uint64_t>(ff - data);
            if (data[i + 1] == 0xD9) {
                m_searchedBytes += i + 2;
                last.found = base + p + i + 2;
                *found = true;
                return p + i + 2;
            }
            if (foreign(data[i + 1])) {
                m_searchedBytes += i + 2;
                last.reached = base + p + i;
                last.bytesEnded = true;
                return p + i;
            }
        }
        m_searchedBytes += available;
        previousFF = data[available - 1] == 0xFF;
        p += available;
        last.reached = base + p;
        last.lastFF = previousFF;
    }
    return p;
}
