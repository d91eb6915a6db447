#pragma once
// The deep searchers test a few bytes of every sector as they pass over a block held in
// memory; asking for those bytes of a sector a little further on keeps the tests from
// waiting for memory.

#include <cstddef>
#include <cstdint>

// How many sectors ahead a sector pass asks for the bytes it will test.
constexpr int64_t kSectorPrefetchDistance = 8;

// `sector` is sector `index` of `count` sectors of `sectorSize` bytes each, one after the
// other in memory: asks for the bytes at `offsets` of the sector kSectorPrefetchDistance
// further on, when that one is still among them.
template <typename... Offsets>
inline void PrefetchSectorAhead(const uint8_t* sector, int64_t index, int64_t count, size_t sectorSize,
                                Offsets... offsets)
{
    if (index + kSectorPrefetchDistance >= count) return;
    const uint8_t* later = sector + static_cast<size_t>(kSectorPrefetchDistance) * sectorSize;
    (__builtin_prefetch(later + offsets), ...);
}
