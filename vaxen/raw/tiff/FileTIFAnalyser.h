#pragma once
// The older TIFF and camera-raw analyser: walks a file's directory chain and sub-directories
// on the device when the tracker handed over (and every FUJIFILM RAF file), grows the extent
// from the offsets it reads, types, names and groups the file by its camera and rounds the
// size to whole sectors.

#include <cstdint>
#include <string>

#include "raw/IRawFileAnalyser.h"

class CSectorWindowReader;

class FileTIFAnalyser final : public IRawFileAnalyser {
public:
    static constexpr uint64_t kOffsetLimit = 0x4E000000;
    static constexpr uint64_t kUnknownExtent = 0x7CCCCCC;

    FileTIFAnalyser() : IRawFileAnalyser(kRawTypeTIF) {}

    bool FindFileEnd(CRawFileInfo* info, IStorageDevice* device) override;
    int MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info) override;
    std::string GetPrimaryTag() override { return m_name; }
    std::string GetSecondaryTag() override { return m_date; }

private:
    uint64_t WalkFile(CRawFileInfo* info, IStorageDevice* device);
    // One main directory; false when an entry or a text could not be read (no file).
    bool WalkDirectory(CSectorWindowReader& reader, CRawFileInfo* info, uint64_t offset, uint32_t count);
    void WalkSubDirectory(CSectorWindowReader& reader, uint64_t offset, uint64_t base);
    bool ReadU32(CSectorWindowReader& reader, uint64_t offset, uint32_t* out);
    bool ReadU16(CSectorWindowReader& reader, uint64_t offset, uint16_t* out);
    bool ReadText(CSectorWindowReader& reader, uint64_t offset, std::string* out);
    bool LastElement(CSectorWindowReader& reader, uint32_t value, uint32_t count, uint32_t elementSize,
                     uint64_t base, uint64_t* out);
    void Grow(uint64_t end) { m_extent = end > m_extent ? end : m_extent; }

    bool m_bigEndian = false;
    uint64_t m_lastStrip = 0;
    uint64_t m_extent = 0;
    uint64_t m_lastStripCount = 0;
    uint32_t m_tileOffsets = 0;
    uint32_t m_tileCount = 0;
    uint32_t m_tileElement = 0;
    uint64_t m_tileBytes = 0;
    bool m_raf = false;
    bool m_dng = false;
    bool m_nikon = false;
    bool m_epson = false;
    bool m_iiu = false;
    std::string m_name;
    std::string m_date;
    int32_t m_groupKind = kRawGroupCamera;
    std::string m_maker;
    // Sony DSLR-A100 files keep their raw data behind a private block (tag 50740) whose
    // offset, added to the sub-directory value of tag 330, gives the file's end.
    bool m_a100 = false;
    uint64_t m_a100Private = 0;
    uint64_t m_a100SubValue = 0;
    uint64_t m_rafBase = 0;
    int m_subWalks = 1;
};
