#pragma once
// The bytes a tracker may look at around the sector it is fed: the scan's window (the
// previous block and the rest of the current one) when the searcher gave one, else the
// sector alone. Offsets are file offsets of the candidate; nothing outside is read.

#include <cstddef>
#include <cstdint>
#include <span>

#include "raw/RawScanContext.h"

// n bytes at the file offset, given that the fed sector starts at file offset
// sectorFileOffset; null when they do not all lie in the readable bytes.
inline const uint8_t* TrackerBytesAt(std::span<const uint8_t> sector, const RawScanContext* context,
                                     int64_t sectorFileOffset, int64_t fileOffset, size_t n)
{
    std::span<const uint8_t> bytes = sector;
    size_t at = 0;
    if (context && !context->window.empty() && context->sectorOffset < context->window.size()) {
        bytes = context->window;
        at = context->sectorOffset;
    }
    const int64_t delta = fileOffset - sectorFileOffset;
    if (delta < 0 && static_cast<uint64_t>(-delta) > at) return nullptr;
    const uint64_t pos = static_cast<uint64_t>(static_cast<int64_t>(at) + delta);
    if (pos > bytes.size() || n > bytes.size() - pos) return nullptr;
    return bytes.data() + pos;
}
