// LZNT1: a unit of chunks into a 64 KiB output and one chunk into 4 KiB, from inputs of exactly the
// input's length.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "ntfs/NTFSLznt1.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::span<const uint8_t> in(data, size);
    std::vector<uint8_t> unit(64 * 1024, 0);
    if (DecompressLznt1Unit(in, unit) > unit.size()) __builtin_trap();
    std::vector<uint8_t> chunk(kLznt1ChunkBytes, 0);
    if (DecompressLznt1Chunk(in, chunk) > chunk.size()) __builtin_trap();
    return 0;
}
