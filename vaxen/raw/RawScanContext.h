#pragma once
// What the carving searcher tells a tracker about the sector it feeds: where the
// readable bytes around it lie, how the sector starts and ends, and whether another
// file starts at this very sector.

#include <cstddef>
#include <cstdint>
#include <span>

class CRawFileInfo;

struct RawScanContext {
    int64_t windowFirstSector = 0;  // first sector of the previous block (of this block at sector 0)
    int64_t blockEndSector = 0;     // first sector after the current block
    uint32_t zeroHead = 0;          // 4 when the sector's first four bytes are zero
    uint32_t zeroTail = 0;          // zero bytes at the sector's end in 4-byte words, 0..32
    CRawFileInfo* newTracker = nullptr;
    // The readable bytes: from windowFirstSector to blockEndSector. The fed sector lies at
    // sectorOffset in it; trackers never read outside this span.
    std::span<const uint8_t> window;
    size_t sectorOffset = 0;
    // What every JPEG tracker asks of the sector, found by the first that asks (a disk of picture
    // headers keeps many of them busy at once), each kept with the sector it was found for: the
    // length up to the last non-zero byte, and the offset just past the last FF D9 before the
    // zero tail (0: none).
    const uint8_t* dataEndOf = nullptr;
    int32_t dataEnd = 0;
    const uint8_t* endMarkerOf = nullptr;
    uint64_t endMarkerPast = 0;
};

// The zero-tail measure of a sector: among its last eight 4-byte words, counted from the end,
// 4 x k when the last k words are zero and the one before is not (k 0..7), 32 when all eight are.
inline uint32_t RawZeroTailBytes(const uint8_t* sector, size_t size)
{
    if (size < 32) return 0;
    const uint8_t* word = sector + size - 4;
    uint32_t zero = 0;
    for (int k = 0; k < 8; ++k, word -= 4) {
        if (word[0] | word[1] | word[2] | word[3]) break;
        zero += 4;
    }
    return zero;
}
