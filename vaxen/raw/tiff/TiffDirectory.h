#pragma once
// The TIFF structure that EXIF blocks, TIFF pictures and the TIFF-based camera raws are built of:
// the tags this engine reads, by name, one directory entry read in either byte order and one
// element of a number field. A directory is a 16-bit entry count, that many 12-byte entries and a
// 32-bit link to the next directory (0 for none); a value of more than four bytes lies elsewhere
// and the entry holds its offset. Each reader keeps its own checks on counts and offsets: they
// differ with what it reads from (an EXIF segment, the carving window, the device).

#include <cstdint>

namespace TiffTag {
// Baseline and extended TIFF.
inline constexpr uint16_t kImageWidth = 256;
inline constexpr uint16_t kImageLength = 257;
inline constexpr uint16_t kMake = 271;
inline constexpr uint16_t kModel = 272;
inline constexpr uint16_t kStripOffsets = 273;
inline constexpr uint16_t kOrientation = 274;
inline constexpr uint16_t kStripByteCounts = 279;
inline constexpr uint16_t kXResolution = 282;
inline constexpr uint16_t kYResolution = 283;
inline constexpr uint16_t kResolutionUnit = 296;
inline constexpr uint16_t kDateTime = 306;
inline constexpr uint16_t kTileOffsets = 324;
inline constexpr uint16_t kTileByteCounts = 325;
inline constexpr uint16_t kSubIfds = 330;
inline constexpr uint16_t kJpegInterchangeFormat = 513;        // an embedded preview's offset
inline constexpr uint16_t kJpegInterchangeFormatLength = 514;  // and its length
inline constexpr uint16_t kIptcNaa = 33723;
inline constexpr uint16_t kExifIfd = 34665;
inline constexpr uint16_t kImageSourceData = 37724;  // Photoshop's layers
inline constexpr uint16_t kDngVersion = 50706;
inline constexpr uint16_t kDngPrivateData = 50740;
// EXIF.
inline constexpr uint16_t kExposureTime = 33434;
inline constexpr uint16_t kFNumber = 33437;
inline constexpr uint16_t kExposureProgram = 34850;
inline constexpr uint16_t kIsoSpeedRatings = 34855;
inline constexpr uint16_t kExifVersion = 36864;
inline constexpr uint16_t kDateTimeOriginal = 36867;
inline constexpr uint16_t kDateTimeDigitized = 36868;
inline constexpr uint16_t kCompressedBitsPerPixel = 37122;
inline constexpr uint16_t kBrightnessValue = 37379;
inline constexpr uint16_t kExposureBiasValue = 37380;
inline constexpr uint16_t kSubjectDistance = 37382;
inline constexpr uint16_t kMeteringMode = 37383;
inline constexpr uint16_t kLightSource = 37384;
inline constexpr uint16_t kFlash = 37385;
inline constexpr uint16_t kFocalLength = 37386;
inline constexpr uint16_t kMakerNote = 37500;
inline constexpr uint16_t kUserComment = 37510;
inline constexpr uint16_t kPixelXDimension = 40962;
inline constexpr uint16_t kPixelYDimension = 40963;
inline constexpr uint16_t kInteroperabilityIfd = 40965;
inline constexpr uint16_t kFocalPlaneXResolution = 41486;
inline constexpr uint16_t kFocalPlaneYResolution = 41487;
inline constexpr uint16_t kFocalPlaneResolutionUnit = 41488;
// Makers' own tags.
inline constexpr uint16_t kPanasonicJpgFromRaw = 46;   // in a Panasonic raw's first directory
inline constexpr uint16_t kOlympusPreviewImage = 640;  // in an Olympus maker note
}  // namespace TiffTag

// Bytes of one element of a TIFF field type (1 to 12), 0 for any other type.
uint32_t TiffTypeSize(uint32_t type);

struct TiffEntry {
    static constexpr uint64_t kSize = 12;

    uint16_t tag = 0;
    uint16_t type = 0;
    uint32_t count = 0;
    // The value field: the value itself when it fits in four bytes, else the offset of the value.
    uint32_t value = 0;
    uint32_t elementSize = 0;  // 0 for a type TIFF does not define
    uint64_t byteCount = 0;    // count × elementSize

    bool ValueInline() const { return byteCount <= 4; }
};

// The 12-byte entry at `entry`.
TiffEntry ReadTiffEntry(const uint8_t* entry, bool little);

// Where entry `i` of the directory at `directory` stands; with i the entry count, where the link
// to the next directory stands.
constexpr uint64_t TiffEntryOffset(uint64_t directory, uint64_t i)
{
    return directory + 2 + TiffEntry::kSize * i;
}

// One element of a number field at `p` (TiffTypeSize(type) bytes held): signed types as signed,
// rationals as their quotient (0 for a zero denominator), floats as read (0 when not finite), 0 for
// a type that holds no number.
double ReadTiffNumber(const uint8_t* p, uint16_t type, bool little);
