/*
 * Turns an EXIF segment into a flat record. Parse checks the identifier, byte order mark, magic
 * number and first offset, then WalkDirectory visits the directories recursively and writes each
 * known tag into the record. The record pointer, byte order, visited set and largest dimension are
 * members shared by the whole recursion, so Parse has to set them before a walk starts. Offsets
 * count from the TIFF header, six bytes into the segment. A failure in the first directory fails
 * the parse, while one inside a linked directory ends only that branch.
 */
#include "raw/jpeg/ExifIfdParser.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "raw/tiff/TiffDirectory.h"

namespace {

// A tag's number taken as an offset or byte count: no such value inside an EXIF block
// passes 32 bits, so larger ones stop there (still past every block held), and negative
// numbers and NaN count as 0; converting them unchecked would be undefined.
uint64_t ByteCount(double value)
{
    // Negated because a comparison with NaN is false, which sends NaN into this return as well.
    if (!(value > 0.0)) return 0;
    if (value >= 4294967296.0) return 4294967296ull;
    return static_cast<uint64_t>(value);
}

// Gives the length of a resolution unit in inches: code 3 is a centimetre (1 / 2.54 = 0.3937008),
// 4 a millimetre, 5 a micrometre. Code 1, no absolute unit, counts like the inch of code 2.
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
    // Both bounds are exact as doubles, so the cast below sees only values that fit; for others it
    // would be undefined.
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
    // Apart from these two fields the record is not cleared: a tag that is absent leaves what the
    // caller passed in.
    record->commentText[0] = 0;
    record->flashFired = 0;
    m_largestDimension = 0;
    m_visited.clear();
    // 14 is the 6-byte identifier plus the 8-byte TIFF header, so the header reads below stay
    // inside the segment.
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
        // Pixels times inches per unit, divided by pixels per unit, gives inches: 6000 pixels at
        // 2540 per centimetre are 6000 * 0.3937008 / 2540 = 0.93. With no unit tag a fresh record
        // has unit 0 and the width is 0.
        record->sensorWidth =
            static_cast<float>(m_largestDimension * record->focalPlaneUnit / record->focalPlaneXResolution);
    }
    return ParseResult::kValid;
}

// Cuts the text to the field and always terminates it; a 5-byte field takes 4 characters. The
// caller must have checked that count bytes from at lie in the TIFF data, since only the field's
// capacity is checked here.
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
    // The offset of entry n, one past the last, is where the entries end, so this one check covers
    // every entry read in the loop. In TIFF's layout 3 entries at start 8 end at 8 + 2 + 3 * 12 =
    // 46.
    if (TiffEntryOffset(start, n) > limit) return Fail("Illegally sized directory");

    ExifImageRecord& r = *m_record;
    uint64_t thumbOffset = 0;
    uint64_t thumbLength = 0;
    for (uint16_t i = 0; i < n; ++i) {
        const uint64_t entry = TiffEntryOffset(start, i);
        const TiffEntry e = ReadTiffEntry(&m_tiff[entry], m_little);
        if (e.type >= 13) return Fail("Illegal format code in EXIF dir");
        const uint64_t bytes = e.byteCount;
        // The last four bytes of an entry hold the value itself when it fits, otherwise its
        // offset.
        uint64_t value = entry + 8;
        if (!e.ValueInline()) {
            // Added in 64 bits, as a 32-bit sum could wrap round to a small number and pass.
            if (uint64_t{e.value} + bytes > limit) return Fail("Illegal pointer offset value in EXIF.");
            value = e.value;
        }
        // Numbers need their whole element inside the bytes held.
        const bool number = bytes >= e.elementSize && e.elementSize > 0;
        // A value shorter than one element reads as 0, and that 0 is still stored in the field.
        auto num = [&]() { return number ? ReadTiffNumber(&m_tiff[value], e.type, m_little) : 0.0; };
        switch (e.tag) {
            case TiffTag::kExifVersion:
                StoreText(r.exifVersion, sizeof r.exifVersion, value, bytes);
                break;
            case TiffTag::kMake:
                StoreText(r.cameraMaker, sizeof r.cameraMaker, value, bytes);
                break;
            case TiffTag::kModel:
                StoreText(r.cameraModel, sizeof r.cameraModel, value, bytes);
                break;
            case TiffTag::kDateTimeOriginal:
                StoreText(r.dateTaken, sizeof r.dateTaken, value, bytes);
                break;
            case TiffTag::kDateTimeDigitized:
                StoreText(r.dateDigitized, sizeof r.dateDigitized, value, bytes);
                break;
            case TiffTag::kOrientation: {
                const int32_t o = ToInt32(num());
                if (o < 1 || o > 8) {
                    m_message = "Undefined rotation value";
                    r.orientation = 0;
                } else {
                    r.orientation = o;
                }
                break;
            }
            case TiffTag::kFlash:
                // Any of the low three bits counts: 25 (binary 11001) gives 1, 24 (11000) gives 0.
                r.flashFired = (ToInt32(num()) & 7) != 0 ? 1 : 0;
                break;
            case TiffTag::kFocalLength:
                r.focalLength = static_cast<float>(num());
                break;
            case TiffTag::kExposureTime:
                r.exposureTime = static_cast<float>(num());
                break;
            case TiffTag::kFNumber:
                r.apertureNumber = static_cast<float>(num());
                break;
            case TiffTag::kSubjectDistance:
                r.subjectDistance = static_cast<float>(num());
                break;
            case TiffTag::kExposureBiasValue:
                r.exposureBias = static_cast<float>(num());
                break;
            case TiffTag::kLightSource:
                r.lightSource = ToInt32(num());
                break;
            case TiffTag::kMeteringMode:
                r.meteringMode = ToInt32(num());
                break;
            case TiffTag::kExposureProgram:
                r.exposureProgram = ToInt32(num());
                break;
            case TiffTag::kIsoSpeedRatings: {
                // Small numbers are taken as given in steps of 200; the product is made in 64 bits
                // (a number near INT32_MIN would overflow 32) and clamped back.
                int64_t iso = ToInt32(num());
                // So 2 becomes 400 and 49 becomes 9800, while 50 stays 50.
                if (iso < 50) iso *= 200;
                r.isoSpeed = static_cast<int32_t>(std::clamp<int64_t>(iso, INT32_MIN, INT32_MAX));
                break;
            }
            case TiffTag::kCompressedBitsPerPixel:
                r.compressionLevel = ToInt32(num());
                break;
            case TiffTag::kFocalPlaneXResolution:
                r.focalPlaneXResolution = static_cast<float>(num());
                break;
            case TiffTag::kFocalPlaneYResolution:
                r.focalPlaneYResolution = static_cast<float>(num());
                break;
            case TiffTag::kFocalPlaneResolutionUnit:
                r.focalPlaneUnit = UnitLength(num(), r.focalPlaneUnit);
                break;
            case TiffTag::kXResolution:
                r.xResolution = static_cast<float>(num());
                break;
            case TiffTag::kYResolution:
                r.yResolution = static_cast<float>(num());
                break;
            case TiffTag::kResolutionUnit:
                r.resolutionUnit = UnitLength(num(), r.resolutionUnit);
                break;
            case TiffTag::kBrightnessValue:
                r.brightness = static_cast<float>(num());
                break;
            case TiffTag::kUserComment:
                r.userCommentLength = static_cast<uint32_t>(bytes);
                // The 6 puts back the identifier that Parse cut off, so a value at 100 is stored
                // as 110; makerNoteOffset below stays relative to the TIFF data.
                r.userCommentPosition = value + 6 + 4;
                break;
            case TiffTag::kMakerNote:
                r.makerNoteLength = static_cast<uint32_t>(bytes);
                r.makerNoteOffset = value;
                break;
            case TiffTag::kJpegInterchangeFormat:
                // Offset and length may come in either order, so they are only joined after the
                // loop.
                thumbOffset = ByteCount(num());
                break;
            case TiffTag::kJpegInterchangeFormatLength:
                thumbLength = ByteCount(num());
                break;
            case TiffTag::kPixelXDimension:
            case TiffTag::kPixelYDimension:
                // The maximum runs over all directories walked, and Parse uses it once the walk is
                // over.
                m_largestDimension = std::max(m_largestDimension, num());
                break;
            case TiffTag::kExifIfd:
            case TiffTag::kInteroperabilityIfd: {
                if (!number) break;
                const uint32_t sub = u32(value);
                if (sub > limit) return Fail("Illegal subdirectory link");
                // The result is dropped on purpose of the flow here: a broken sub-directory loses
                // its remaining fields, and this directory goes on with its next entry.
                WalkDirectory(sub, depth + 1);
                break;
            }
            default:
                break;
        }
    }
    const uint64_t linkAt = TiffEntryOffset(start, n);
    // Data that stops before the four-byte link counts as the end of the chain, as a link of 0
    // does.
    if (linkAt + 4 <= limit) {
        const uint32_t next = u32(linkAt);
        if (next != 0) {
            if (next > limit) return Fail("Illegal subdirectory link");
            // Chained directories go one level deeper too, so kMaxDepth bounds the chain as well
            // as the nesting.
            WalkDirectory(next, depth + 1);
        }
    }
    // Linked directories are finished by now, so a pair found here replaces theirs. ByteCount
    // keeps both numbers within 2^32, so the sum cannot wrap.
    if (thumbOffset != 0 && thumbLength != 0 && thumbOffset + thumbLength <= limit) {
        r.thumbnailPosition = thumbOffset + 6 + 4;
        r.thumbnailLength = static_cast<uint32_t>(thumbLength);
    }
    return true;
}
