#pragma once
// JPEG pictures (type 35, JPG): the header check of FF D8 FF E0/E1/DB/EE sectors, the
// in-block check of headers without a JFIF or Exif label, and the tracker that
// follows a picture sector by sector, reads its EXIF maker, model and date on the
// way and ends it at the end-of-image marker. A tracker that has to hand over
// leaves the walk to the owned FileJPGAnalyser.

#include <cstdint>
#include <memory>

#include "raw/IRawFileAnalyser.h"
#include "raw/ISpecialRawFileAnalyser.h"

class FileJPGAnalyser;

namespace BruteForce {

class JpegAnalyzer final : public IRawFileAnalyser, public ISpecialRawFileAnalyser {
public:
    static constexpr uint32_t kTypeId = kRawTypeJPG;

    class JpegRawFileInfo;

    JpegAnalyzer();
    ~JpegAnalyzer() override;

    bool FindFileEnd(CRawFileInfo*, IStorageDevice*) override { return false; }
    int MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info) override;
    CRawFileInfo* CreateRawFileInfo() override;
    ISpecialRawFileAnalyser* GetSpecialAnalyser() override { return this; }
    int MatchHeaderInBlock(std::span<const uint8_t> toBlockEnd, CRawFileInfo* info, uint32_t sectorSize,
                           int64_t sectorNumber, int64_t windowFirstSector, int64_t blockEndSector) override;

    FileJPGAnalyser* GetOlderAnalyser() const { return m_older.get(); }

private:
    std::unique_ptr<FileJPGAnalyser> m_older;
};

// The header check both JPEG analysers share: "JFIF" or "Exif" at offset 6 in any
// ASCII case, or an FF D8 FF DB / FF D8 FF EE start.
bool IsJpegHeader(std::span<const uint8_t> sector);
// Whether the marker segments from offset 2 reach a start of scan inside the bytes,
// with an 8-bit frame of three or four components (colour, or CMYK as Adobe writes it) before
// it, and a first scan that holds all of them.
bool JpegCheckSegmentsInBlock(std::span<const uint8_t> toBlockEnd);
// A frame's component count an unlabelled picture may have: colour, or CMYK (as Adobe writes it).
bool IsPictureComponentCount(uint8_t count);

}  // namespace BruteForce
