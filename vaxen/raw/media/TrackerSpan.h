#pragma once
// The readable bytes from a file offset on, for the audio and video trackers: how far the scan's
// window (previous block and current block) reaches from there. Nothing outside it is read.

#include <cstddef>
#include <cstdint>
#include <span>

#include "raw/RawScanContext.h"

// The bytes from the file offset to the end of the readable bytes (empty when the offset lies
// outside them), given that the fed sector starts at file offset sectorFileOffset.
inline std::span<const uint8_t> TrackerSpanFrom(std::span<const uint8_t> sector,
                                                const RawScanContext* context, int64_t sectorFileOffset,
                                                int64_t fileOffset)
{
    std::span<const uint8_t> bytes = sector;
    size_t at = 0;
    if (context && !context->window.empty() && context->sectorOffset < context->window.size()) {
        bytes = context->window;
        at = context->sectorOffset;
    }
    const int64_t delta = fileOffset - sectorFileOffset;
    if (delta < 0 && static_cast<uint64_t>(-delta) > at) return {};
    const uint64_t pos = static_cast<uint64_t>(static_cast<int64_t>(at) + delta);
    if (pos >= bytes.size()) return {};
    return bytes.subspan(static_cast<size_t>(pos));
}

// The first position of the pattern in the bytes (at most `positions` starts), -1 when none.
inline int64_t FindBytes(std::span<const uint8_t> bytes, const void* pattern, size_t length, size_t positions)
{
    const auto* p = static_cast<const uint8_t*>(pattern);
    if (length == 0 || bytes.size() < length) return -1;
    const size_t last = bytes.size() - length;
    for (size_t k = 0; k <= last && k < positions; ++k) {
        if (bytes[k] == p[0] && __builtin_memcmp(bytes.data() + k, p, length) == 0)
            return static_cast<int64_t>(k);
    }
    return -1;
}
