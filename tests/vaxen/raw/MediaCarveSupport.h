#pragma once
// What the media, mail and database carving tests share: the recording tree builder (by short
// names), a deep scan of a memory device through the real carving searcher, raw images with files
// at known sectors, a tracker fed a block directly, and a few byte writers for hand-built fixtures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "CarveImage.h"
#include "carver/CRAWFileNode.h"
#include "carver/CRAWSearchController.h"
#include "raw/CRawFileInfo.h"
#include "raw/RawScanContext.h"
#include "support/MemoryDevice.h"
#include "support/RecordingDoubles.h"
#include "support/TestSupport.h"

namespace media {

using Added = kvtest::AddedNode;
using Builder = kvtest::RecordingTreeBuilder;

using carving::Scan;

// The bytes placed at the sector into an image of the given size (zero filled).
inline void Place(std::vector<uint8_t>& image, const std::vector<uint8_t>& file, size_t sector,
                  size_t sectorSize = 512)
{
    const size_t at = sector * sectorSize;
    if (at >= image.size()) return;
    std::copy(file.begin(), file.begin() + static_cast<long>(std::min(file.size(), image.size() - at)),
              image.begin() + static_cast<long>(at));
}

// Feeds the tracker the sectors of a block that starts at its start sector; the index of the
// sector that finished it, -1 when none did.
inline int64_t FeedBlock(CRawFileInfo& tracker, const std::vector<uint8_t>& block, int64_t start,
                         size_t sectorSize = 512)
{
    tracker.startSector = start;
    const size_t count = block.size() / sectorSize;
    for (size_t i = 0; i < count; ++i) {
        RawScanContext context;
        context.window = block;
        context.sectorOffset = i * sectorSize;
        context.windowFirstSector = start;
        context.blockEndSector = start + static_cast<int64_t>(count);
        context.zeroTail = RawZeroTailBytes(&block[i * sectorSize], sectorSize);
        context.zeroHead = block[i * sectorSize] | block[i * sectorSize + 1] | block[i * sectorSize + 2] |
                                   block[i * sectorSize + 3]
                               ? 0
                               : 4;
        if (tracker.FeedSector(std::span<const uint8_t>(&block[i * sectorSize], sectorSize),
                               start + static_cast<int64_t>(i), &context) == 1)
            return static_cast<int64_t>(i);
    }
    return -1;
}

inline std::vector<uint8_t> WithZeros(const std::vector<uint8_t>& file, size_t extraSectors,
                                      size_t sectorSize = 512)
{
    std::vector<uint8_t> block(((file.size() + sectorSize - 1) / sectorSize + extraSectors) * sectorSize, 0);
    std::memcpy(block.data(), file.data(), file.size());
    return block;
}

inline void Put(std::vector<uint8_t>& out, const void* p, size_t n)
{
    const auto* b = static_cast<const uint8_t*>(p);
    out.insert(out.end(), b, b + n);
}
inline void Put(std::vector<uint8_t>& out, const char* text)
{
    Put(out, text, std::strlen(text));
}
inline void BE32(std::vector<uint8_t>& out, uint32_t v)
{
    const uint8_t b[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
    Put(out, b, 4);
}
inline void BE16(std::vector<uint8_t>& out, uint16_t v)
{
    const uint8_t b[2] = {uint8_t(v >> 8), uint8_t(v)};
    Put(out, b, 2);
}
inline void LE32(std::vector<uint8_t>& out, uint32_t v)
{
    const uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    Put(out, b, 4);
}
inline void SetBE32(std::vector<uint8_t>& out, size_t at, uint32_t v)
{
    out[at] = uint8_t(v >> 24), out[at + 1] = uint8_t(v >> 16), out[at + 2] = uint8_t(v >> 8),
    out[at + 3] = uint8_t(v);
}
inline void SetLE32(std::vector<uint8_t>& out, size_t at, uint32_t v)
{
    out[at] = uint8_t(v), out[at + 1] = uint8_t(v >> 8), out[at + 2] = uint8_t(v >> 16),
    out[at + 3] = uint8_t(v >> 24);
}
// Bytes that look like compressed data (no zero runs, no sync words by accident).
inline void Noise(std::vector<uint8_t>& out, size_t n, uint32_t seed)
{
    for (size_t i = 0; i < n; ++i) {
        seed = seed * 1103515245u + 12345u;
        out.push_back(static_cast<uint8_t>(((seed >> 16) % 200) + 20));
    }
}

// What follows a carved file on the disk: zero sectors (a fresh disk) or, right after its last
// byte, old data (a used one).
enum class Tail { kZeros, kRandom };

inline const char* TailName(Tail tail)
{
    return tail == Tail::kZeros ? "zeros" : "random";
}

// An image with the file at the 512-byte sector `sector` after zero sectors, and `after` bytes
// of the tail right behind its last byte; random bytes come from a fixed seed.
inline std::vector<uint8_t> ImageWithTail(const std::vector<uint8_t>& file, size_t sector, Tail tail,
                                          size_t after = 64 * 1024)
{
    std::vector<uint8_t> image(sector * 512, 0);
    image.insert(image.end(), file.begin(), file.end());
    uint32_t seed = 0x5EED1234u ^ static_cast<uint32_t>(file.size());
    for (size_t i = 0; i < after; ++i) {
        seed = seed * 1664525u + 1013904223u;
        image.push_back(tail == Tail::kZeros ? 0 : static_cast<uint8_t>(seed >> 24));
    }
    image.resize((image.size() + 4095) / 4096 * 4096, 0);
    return image;
}

}  // namespace media
