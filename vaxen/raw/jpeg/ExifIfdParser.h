#pragma once
// Reads the EXIF metadata of an APP1 "Exif" segment (the TIFF structure that
// follows the identifier) into a fixed record: camera maker and model, dates,
// orientation and the exposure values. It walks the first image directory, the
// directories it links to and the EXIF and interoperability sub-directories, and
// reads only the bytes it is handed. One parser per walk; a parser keeps its state
// for one parse at a time.

#include <cstdint>
#include <set>
#include <span>
#include <string>

#include "base/ByteOrder.h"

struct ExifImageRecord {
    uint32_t copyFlags = 0;  // kept for the record's layout; the carver copies nothing
    char exifVersion[5] = {};
    char cameraMaker[32] = {};
    char cameraModel[40] = {};
    char dateTaken[20] = {};
    char dateDigitized[20] = {};
    int32_t orientation = 0;  // 1..8, 0 when absent or out of range
    int32_t flashFired = 0;
    float focalLength = 0;
    float exposureTime = 0;
    float apertureNumber = 0;
    float subjectDistance = 0;
    float sensorWidth = 0;
    float exposureBias = 0;
    int32_t lightSource = 0;
    int32_t meteringMode = 0;
    int32_t exposureProgram = 0;
    int32_t isoSpeed = 0;
    int32_t compressionLevel = 0;
    float focalPlaneXResolution = 0;
    float focalPlaneYResolution = 0;
    float focalPlaneUnit = 0;
    float xResolution = 0;
    float yResolution = 0;
    float resolutionUnit = 0;
    float brightness = 0;
    char commentText[1000] = {};
    uint32_t userCommentLength = 0;
    uint64_t userCommentPosition = 0;  // offset of the value from the segment's length field + 4
    uint32_t makerNoteLength = 0;
    uint64_t makerNoteOffset = 0;  // offset of the value in the TIFF data
    uint64_t thumbnailPosition = 0;
    uint32_t thumbnailLength = 0;
};

class ExifIfdParser {
public:
    // The largest nesting of linked directories walked; deeper links are ignored.
    static constexpr int kMaxDepth = 16;

    // segment: the bytes from the "Exif" identifier to the end of the APP1 segment (or
    // of the bytes held, when fewer). kNotThisStructure: no "Exif\0\0", no II/MM mark,
    // no 42 or a first directory outside 8..16; kError: a directory or value outside
    // the bytes, a bad format code or a repeated directory. Fields read before a
    // failure stay in the record.
    ParseResult Parse(std::span<const uint8_t> segment, ExifImageRecord* record);
    const std::string& GetLastMessage() const { return m_message; }

private:
    bool WalkDirectory(uint64_t start, int depth);
    void StoreText(char* field, size_t capacity, uint64_t at, uint64_t count) const;
    bool Fail(const char* message);

    std::span<const uint8_t> m_tiff;
    ExifImageRecord* m_record = nullptr;
    bool m_little = true;
    double m_largestDimension = 0;
    std::set<uint64_t> m_visited;
    std::string m_message;
};
