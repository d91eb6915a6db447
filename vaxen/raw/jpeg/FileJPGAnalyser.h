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
    // Bytes the end-marker searches have looked at since this analyser was made.
    uint64_t GetSearchedBytes() const { return m_searchedBytes; }

private:
    enum class Walk { kJfif, kExif, kPlain };
    bool WalkFile(CRawFileInfo* info, CSectorWindowReader& reader, Walk walk);
    void ReadMetadata(CRawFileInfo* info, CSectorWindowReader& reader, uint64_t lengthAt);
    // The offset just past the first FF D9 from position on, before limit; else where the bytes or
    // the limit ended (*found false).
    uint64_t ScanForEndMarker(CSectorWindowReader& reader, IStorageDevice* device, uint64_t base,
                              uint64_t position, uint64_t limit, bool* found);

    // What the last search for an end marker learnt, in device bytes: pictures that follow each
    // other (or headers without a picture, over a whole disk) search the same bytes, and each
    // byte is searched once.
    struct EndMarkerSearch {
        const IStorageDevice* device = nullptr;
        uint64_t from = 0;        // where it began
        uint64_t reached = 0;     // no marker ends in [from, reached) but the one found
        uint64_t found = 0;       // just past the first marker from `from` on, 0 when none
        bool lastFF = false;      // the byte before `reached` is FF
        bool bytesEnded = false;  // nothing could be read at `reached`
        uint8_t head[16] = {};    // the bytes at `from`: the same device object may hold other bytes later
    };
    bool SameSearch(CSectorWindowReader& reader, const IStorageDevice* device, uint64_t base) const;
    EndMarkerSearch m_search;
    uint64_t m_searchedBytes = 0;

    std::string m_primary;
    std::string m_secondary;
    int64_t m_sectorSize = 0;
    int32_t m_groupKind = -1;
    std::string m_groupName;
};
