#pragma once
// The JPEG tracker: follows a picture over the sectors the carving searcher feeds it.
// It reads the EXIF block and the frame header from the buffered sectors to learn
// the camera, the date and how large the picture may be. It follows the marker
// segments and the entropy-coded data and ends the file at its end-of-image marker,
// whatever follows; when that structure breaks it falls back to an end marker
// followed by zero fill, past the expected size or at its limit. On the way it decodes
// the scan data of a sequential picture: an end whose picture does not decode whole
// (a picture cut short, then another file's end marker) is marked as guessed.

#include <memory>
#include <vector>

#include "raw/CRawFileInfo.h"
#include "raw/jpeg/JpegAnalyzer.h"
#include "raw/jpeg/JpegScanDecoder.h"

class BruteForce::JpegAnalyzer::JpegRawFileInfo final : public CRawFileInfo {
public:
    static constexpr uint64_t kExifLimit = 52428800;   // 50 MiB
    static constexpr uint64_t kPlainLimit = 20971520;  // 20 MiB
    static constexpr uint32_t kMaxDirectories = 7;
    // The longest header segment kept for the scan decoder: four full Huffman tables of each class.
    static constexpr size_t kMaxKeptSegment = 4096;

    JpegRawFileInfo();

    bool IsIncremental() override { return true; }
    void EndTracking(std::span<const uint8_t> sector, int64_t sectorNumber) override;
    int FeedSector(std::span<const uint8_t> sector, int64_t sectorNumber, RawScanContext* context) override;

    int64_t ExpectedSize() const { return work0; }
    int64_t PixelCount() const { return m_pixels; }

private:
    void ReadExifHeader(uint64_t at);
    void WalkExifDirectory(uint64_t dir, uint64_t base, uint64_t limit);
    void WalkHeaderSegments();
    // One element of a number field as a whole number (0 when it is out of reach).
    int64_t ReadTiffInteger(uint64_t at, uint16_t type) const;
    // Adds a size the EXIF block gives to the expected size (positive sizes only, saturating).
    void GrowExpectedSize(int64_t bytes);
    void MakeNameStem(int64_t endSector);
    // Follows the marker structure over the sector from byte `from`: the offset just past the
    // end-of-image marker when it lies in this sector, else -1.
    int64_t FollowStructure(std::span<const uint8_t> sector, size_t from);
    // The walk found bytes where a marker, its code or its length must stand.
    void LoseHeader();
    // The segment just read in full (or too long to keep) goes to the decoder.
    void EndSegment();
    // An end marker found is not this picture's proven end: its segments broke before its scan
    // (what follows is not known to be its own), or its data does not decode whole.
    bool DecodeBroken() const
    {
        return m_headerBroken || (m_decoder && m_decoder->GetVerdict() == JpegScanDecoder::Verdict::kBroken);
    }

    enum class Structure : uint8_t {
        kMarker,
        kCode,
        kLengthHigh,
        kLengthLow,
        kSkip,
        kEntropy,
        kEntropyFF,
        kLost
    };

    int64_t m_pixels = 0;
    uint64_t m_limit = kExifLimit;
    int64_t m_walkPosition = 0;
    // The sector being fed: the readable bytes around it and where it lies in them.
    std::span<const uint8_t> m_window;
    uint64_t m_sectorOffset = 0;
    uint32_t m_sectorSize = 0;
    int64_t m_sectorNumber = 0;
    bool m_exif = false;
    bool m_little = true;
    uint32_t m_directories = 0;
    int64_t m_lastFed = 0;
    // Where a marker FF D9 followed by nothing but zeros ended the previous sector fed (bytes into
    // the file), or -1: a zero tail too short for the end rule does not let the picture run on.
    int64_t m_trailingMarkerEnd = -1;
    // The structure walk: its state, the segment being read and the last sector it saw.
    Structure m_structure = Structure::kMarker;
    uint8_t m_code = 0;
    uint32_t m_length = 0;
    uint64_t m_skip = 0;
    int64_t m_structureSector = -1;
    bool m_scanReached = false;  // the walk came to entropy-coded data
    // The segments before the first scan broke: the deferred walk would find no picture either.
    bool m_headerBroken = false;
    // The scan data's decoder, made at the first segment it reads; the segment being kept for it.
    std::unique_ptr<JpegScanDecoder> m_decoder;
    std::vector<uint8_t> m_segment;
    bool m_keepSegment = false;
};
