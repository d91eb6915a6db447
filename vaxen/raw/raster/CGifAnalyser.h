#pragma once
// GIF pictures (type 30): the header check of "GIF8" sectors and the tracker that steps
// through the blocks sector by sector to the trailer. The carved file ends at the end of
// the sector that holds the trailer; there is no older walk.

#include <cstdint>
#include <memory>

#include "raw/IRawFileAnalyser.h"

namespace BruteForce {

class CGifAnalyser final : public IRawFileAnalyser {
public:
    static constexpr uint32_t kTypeId = kRawTypeGIF;
    static constexpr int64_t kSizeCap = 0xD000000;

    int MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info) override;
    CRawFileInfo* CreateRawFileInfo() override;
};

// Reads a picture's LZW codes as they come and counts the pixels they give, without keeping the
// pixels: codes no encoder writes (one past the next free table entry, a first code after a clear
// that is no colour) or fewer pixels than the picture has mean the data is not the picture's own.
// About 8 KiB of state; linear in the bytes.
class GifLzwCheck {
public:
    // A picture of `pixels` pixels whose codes start at the given minimum code size.
    void Start(uint8_t minimumCodeSize, uint64_t pixels);
    void Data(std::span<const uint8_t> bytes);
    // The picture's data ended (its zero-length sub-block): true when it was the picture whole.
    bool End() const { return !m_broken && m_pixels >= m_expected; }
    bool Broken() const { return m_broken; }

private:
    void Code(uint32_t code);

    std::unique_ptr<uint16_t[]> m_lengths;  // the string length of each table entry
    uint64_t m_expected = 0;
    uint64_t m_pixels = 0;
    uint32_t m_bits = 0;
    uint32_t m_bitCount = 0;
    uint32_t m_clear = 0;
    uint32_t m_next = 0;
    uint32_t m_codeSize = 0;
    int32_t m_previous = -1;
    uint8_t m_minimum = 0;
    bool m_ended = false;  // the end code was read: what follows in the sub-blocks is not looked at
    bool m_broken = false;
};

// The tracker: a walk position relative to the sector about to be fed; the size counts
// the bytes fed.
class CGifFileInfo final : public CRawFileInfo {
public:
    bool IsIncremental() override { return true; }
    int FeedSector(std::span<const uint8_t> sector, int64_t sectorNumber, RawScanContext* context) override;

private:
    int64_t m_position = 0;
    bool m_firstSector = true;
    bool m_inSubBlocks = false;  // m_position is a sub-block length byte
    // A picture's data is being read: its sub-blocks go to the check. Off when a sector was left
    // out or a byte the check needs could not be read (the picture is then not judged).
    bool m_inPicture = false;
    bool m_checking = true;
    uint32_t m_dataLeft = 0;       // bytes of the current sub-block that lie in the next sector
    int64_t m_lastSector = -1;     // the sector fed last
    bool m_pictureBroken = false;  // a picture's data did not decode whole
    std::unique_ptr<GifLzwCheck> m_check;
};

}  // namespace BruteForce
