#pragma once
// The older JPEG analyser: walks a picture on the device (through the sector window
// reader) when its tracker had to hand over, along its marker segments to the start
// of scan and then to the end-of-image marker. JFIF and Exif pictures also give
// their camera model and date.

#include <cstdint>
#include <string>

#include "raw/IRawFileAnalyser.h"

class CSectorWindowReader;

class FileJPGAnalyser final : public IRawFileAnalyser {
public:
    static constexpr uint64_t kJfifLimit = 0x1A000000;
    static constexpr uint64_t kExifLimit = 0xD000000;
    static constexpr uint64_t kPlainLimit = 0xD000000;
    // Segments walked before the start of scan: a real header holds a few dozen at most (a large
    // ICC profile or extended XMP some hundred of 64 KiB each).
    static constexpr uint32_t kMaxHeaderSegments = 1024;

    FileJPGAnalyser() : IRawFileAnalyser(kRawTypeJPG) {}

    bool FindFileEnd(CRawFileInfo* info, IStorageDevice* device) override;
    int MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info) override;
    std::string GetPrimaryTag() override { return m_primary; }
    std::string GetSecondaryTag() override { return m_secondary; }
    void GetGroup(int32_t* kind, std::string* name) const;

private:
    enum class Walk { kJfif, kExif, kPlain };
    bool WalkFile(CRawFileInfo* info, CSectorWindowReader& reader, Walk walk);
    void ReadMetadata(CRawFileInfo* info, CSectorWindowReader& reader, uint64_t lengthAt);
    uint64_t ScanForEndMarker(CSectorWindowReader& reader, uint64_t position, uint64_t limit) const;

    std::string m_primary;
    std::string m_secondary;
    int64_t m_sectorSize = 0;
    int32_t m_groupKind = -1;
    std::string m_groupName;
};
