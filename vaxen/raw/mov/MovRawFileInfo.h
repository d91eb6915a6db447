#pragma once
// The QuickTime/ISO media tracker: counts the top-level boxes as the sectors go by and ends the
// file at the first box it does not know; reads the recording device's make, model and date
// from an Exif directory in the "moov" box, or an "iPhone "/"iPad " text near the end.

#include <cstdint>
#include <span>
#include <string>

#include "raw/CRawFileInfo.h"
#include "raw/mov/MovAnalyzer.h"

class BruteForce::MovAnalyzer::MovRawFileInfo final : public CRawFileInfo {
public:
    static constexpr int kBoxesPerSector = 1025;

    explicit MovRawFileInfo(uint32_t type) { typeId = type; }

    bool IsIncremental() override { return true; }
    void EndTracking(std::span<const uint8_t> sector, int64_t sectorNumber) override;
    int FeedSector(std::span<const uint8_t> sector, int64_t sectorNumber, RawScanContext* context) override;

    // Ends the file with the boxes counted (none with fewer than two): type, device, name.
    void Finish(std::span<const uint8_t> sector, int64_t sectorNumber, RawScanContext* context);
    void FindDeviceName(std::span<const uint8_t> sector, int64_t sectorNumber, RawScanContext* context);
    // The Exif Make, Model and DateTime of the moov box whose bytes begin the span.
    void ReadExifTags(std::span<const uint8_t> box);

    uint32_t GetBoxCount() const { return m_boxCount; }

private:
    int64_t m_nextBox = 0;
    uint32_t m_moovCount = 0;
    uint32_t m_iso = 0;
    uint32_t m_boxCount = 0;
    uint8_t m_littleEndian = 0;
    std::string m_make;
    std::string m_model;
};
