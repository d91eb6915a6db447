#include "raw/jpeg/ExifIfdParser.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// Bytes per element of the TIFF field types 1..12.
uint32_t TiffTypeSize(uint16_t type)
{
    static constexpr uint32_t kSizes[13] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8};
    return type < 13 ? kSizes[type] : 0;
}

// A tag's number taken as an offset or byte count: no such value inside an EXIF block
// passes 32 bits, so larger ones stop there (still past every block held), and negative
// numbers and NaN count as 0; converting them unchecked would be undefined.
uint64_t ByteCount(double value)
{
    if (!(value > 0.0)) return 0;
    if (value >= 4294967296.0) return 4294967296ull;
    return static_cast<uint64_t>(value);
}

float UnitLength(double value, float unchanged)
{
    // Only units 1 to 5 mean anything; anything else (NaN or far out of range too) changes nothing.
    if (!(value >= 0.0 && value < 16.0)) return unchanged;
    switch (static_cast<int>(value)) {
        case 1:
        case 2:
            return 1.0f;
        case 3:
            return 0.3937008f;
        case 4:
            return 0.03937008f;
        case 5:
            return 0.00003937008f;
        default:
            return unchanged;
    }
}

// A double as an int32: truncated toward zero, NaN and values out of range clamped.
int32_t ToInt32(double v)
{
    if (std::isnan(v)) return 0;
    if (v >= 2147483647.0) return INT32_MAX;
    if (v <= -2147483648.0) return INT32_MIN;
    return static_cast<int32_t>(v);
}

}  // namespace

bool ExifIfdParser::Fail(const char* message)
{
    m_message = message;
    return false;
}

ParseResult ExifIfdParser::Parse(std::span<const uint8_t> segment, ExifImageRecord* record)
{
    if (!record) return ParseResult::kError;
    m_record = record;
    record->commentText[0] = 0;
    record->flashFired = 0;
    m_largestDimension = 0;
    m_visited.clear();
    if (segment.size() < 14 || std::memcmp(segment.data(), "Exif\0\0", 6) != 0) {
        m_message = "Incorrect Exif header";
        return ParseResult::kNotThisStructure;
    }
    m_tiff = segment.subspan(6);
    if (m_tiff[0] == 'I' && m_tiff[1] == 'I') {
        m_little = true;
    } else if (m_tiff[0] == 'M' && m_tiff[1] == 'M') {
        m_little = false;
    } else {
        m_message = "Invalid Exif alignment marker.";
        return ParseResult::kNotThisStructure;
    }
    const uint16_t magic = m_little ? LoadLE16(&m_tiff[2]) : LoadBE16(&m_tiff[2]);
    if (magic != 42) {
        m_message = "Invalid Exif start (1)";
        return ParseResult::kNotThisStructure;
    }
    const uint32_t first = m_little ? LoadLE32(&m_tiff[4]) : LoadBE32(&m_tiff[4]);
    if (first < 8 || first > 16) {
        m_message = "Suspicious offset of first IFD value";
        return ParseResult::kNotThisStructure;
    }
    if (!WalkDirectory(first, 0)) return ParseResult::kError;
    if (record->focalPlaneXResolution != 0) {
        record->sensorWidth = static_cast<float>(m_largestDimension * record->focalPlaneUnit /
                                                 record->focalPlaneXResolution);
    }
    return ParseResult::kValid;
}

double ExifIfdParser::ReadNumber(uint64_t at, uint16_t type) const
{
    const uint8_t* p = m_tiff.data() + at;
    auto u16 = [&](const uint8_t* q) { return m_little ? LoadLE16(q) : LoadBE16(q); };
    auto u32 = [&](const uint8_t* q) { return m_little ? LoadLE32(q) : LoadBE32(q); };
    switch (type) {
        case 1:
            return p[0];
        case 3:
            return u16(p);
        case 4:
            return u32(p);
        case 5: {
            const uint32_t den = u32(p + 4);
            return den == 0 ? 0.0 : static_cast<double>(u32(p)) / den;
        }
        case 10: {
            const auto num = static_cast<int32_t>(u32(p));
            const auto den = static_cast<int32_t>(u32(p + 4));
            return den == 0 ? 0.0 : static_cast<double>(num) / den;
        }
        case 6:
            return static_cast<int8_t>(p[0]);
        case 8:
            return static_cast<int16_t>(u16(p));
        case 9:
            return static_cast<int32_t>(u32(p));
        case 11: {
            float f;
            std::memcpy(&f, p, 4);
            return std::isfinite(f) ? f : 0.0;
        }
        case 12: {
            double d;
            std::memcpy(&d, p, 8);
            return std::isfinite(d) ? d : 0.0;
        }
        default:
            return 0;
    }
}

void ExifIfdParser::StoreText(char* field, size_t capacity, uint64_t at, uint64_t count) const
{
    const size_t n = static_cast<size_t>(std::min<uint64_t>(count, capacity - 1));
    std::memcpy(field, m_tiff.data() + at, n);
    field[n] = 0;
}

bool ExifIfdParser::WalkDirectory(uint64_t start, int depth)
{
    // A directory met twice in one parse (a loop of links) ends that branch.
    if (depth > kMaxDepth || !m_visited.insert(start).second) return Fail("Illegally sized directory");
    const uint64_t limit = m_tiff.size();
    if (start + 2 > limit) return Fail("Illegally sized directory");
    auto u16 = [&](uint64_t at) { return m_little ? LoadLE16(&m_tiff[at]) : LoadBE16(&m_tiff[at]); };
    auto u32 = [&](uint64_t at) { return m_little ? LoadLE32(&m_tiff[at]) : LoadBE32(&m_tiff[at]); };
    const uint16_t n = u16(start);
    if (start + 2 + 12ull * n > limit) return Fail("Illegally sized directory");

    ExifImageRecord& r = *m_record;
    uint64_t thumbOffset = 0;
    uint64_t thumbLength = 0;
    for (uint16_t i = 0; i < n; ++i) {
        const uint64_t entry = start + 2 + 12ull * i;
        const uint16_t tag = u16(entry);
        const uint16_t type = u16(entry + 2);
        const uint32_t count = u32(entry + 4);
        if (type >= 13) return Fail("Illegal format code in EXIF dir");
        const uint64_t bytes = uint64_t{count} * TiffTypeSize(type);
        uint64_t value = entry + 8;
        if (bytes >= 5) {
            const uint32_t offset = u32(entry + 8);
            if (uint64_t{offset} + bytes > limit) return Fail("Illegal pointer offset value in EXIF.");
            value = offset;
        }
        // Numbers need their whole element inside the bytes held.
        const bool number = bytes >= TiffTypeSize(type) && TiffTypeSize(type) > 0;
        auto num = [&]() { return number ? ReadNumber(value, type) : 0.0; };
        switch (tag) {
            case 36864:
                StoreText(r.exifVersion, sizeof r.exifVersion, value, bytes);
                break;
            case 271:
                StoreText(r.cameraMaker, sizeof r.cameraMaker, value, bytes);
                break;
            case 272:
                StoreText(r.cameraModel, sizeof r.cameraModel, value, bytes);
                break;
            case 36867:
                StoreText(r.dateTaken, sizeof r.dateTaken, value, bytes);
                break;
            case 36868:
                StoreText(r.dateDigitized, sizeof r.dateDigitized, value, bytes);
                break;
            case 274: {
                const int32_t o = ToInt32(num());
                if (o < 1 || o > 8) {
                    m_message = "Undefined rotation value";
                    r.orientation = 0;
                } else {
                    r.orientation = o;
                }
                break;
            }
            case 37385:
                r.flashFired = (ToInt32(num()) & 7) != 0 ? 1 : 0;
                break;
            case 37386:
                r.focalLength = static_cast<float>(num());
                break;
            case 33434:
                r.exposureTime = static_cast<float>(num());
                break;
            case 33437:
                r.apertureNumber = static_cast<float>(num());
                break;
            case 37382:
                r.subjectDistance = static_cast<float>(num());
                break;
            case 37380:
                r.exposureBias = static_cast<float>(num());
                break;
            case 37384:
                r.lightSource = ToInt32(num());
                break;
            case 37383:
                r.meteringMode = ToInt32(num());
                break;
            case 34850:
                r.exposureProgram = ToInt32(num());
                break;
            case 34855: {
                int32_t iso = ToInt32(num());
                if (iso < 50) iso *= 200;
                r.isoSpeed = iso;
                break;
            }
            case 37122:
                r.compressionLevel = ToInt32(num());
                break;
            case 41486:
                r.focalPlaneXResolution = static_cast<float>(num());
                break;
            case 41487:
                r.focalPlaneYResolution = static_cast<float>(num());
                break;
            case 41488:
                r.focalPlaneUnit = UnitLength(num(), r.focalPlaneUnit);
                break;
            case 282:
                r.xResolution = static_cast<float>(num());
                break;
            case 283:
                r.yResolution = static_cast<float>(num());
                break;
            case 296:
                r.resolutionUnit = UnitLength(num(), r.resolutionUnit);
                break;
            case 37379:
                r.brightness = static_cast<float>(num());
                break;
            case 37510:
                r.userCommentLength = static_cast<uint32_t>(bytes);
                r.userCommentPosition = value + 6 + 4;
                break;
            case 37500:
                r.makerNoteLength = static_cast<uint32_t>(bytes);
                r.makerNoteOffset = value;
                break;
            case 513:
                thumbOffset = ByteCount(num());
                break;
            case 514:
                thumbLength = ByteCount(num());
                break;
            case 40962:
            case 40963:
                m_largestDimension = std::max(m_largestDimension, num());
                break;
            case 34665:
            case 40965: {
                if (!number) break;
                const uint32_t sub = u32(value);
                if (sub > limit) return Fail("Illegal subdirectory link");
                WalkDirectory(sub, depth + 1);
                break;
            }
            default:
                break;
        }
    }
    const uint64_t linkAt = start + 2 + 12ull * n;
    if (linkAt + 4 <= limit) {
        const uint32_t next = u32(linkAt);
        if (next != 0) {
            if (next > limit) return Fail("Illegal subdirectory link");
            WalkDirectory(next, depth + 1);
        }
    }
    if (thumbOffset != 0 && thumbLength != 0 && thumbOffset + thumbLength <= limit) {
        r.thumbnailPosition = thumbOffset + 6 + 4;
        r.thumbnailLength = static_cast<uint32_t>(thumbLength);
    }
    return true;
}
