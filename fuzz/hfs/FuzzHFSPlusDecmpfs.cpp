// decmpfs of every kind and the LZVN decoder: the input is a decmpfs attribute (its type forced
// from the first byte) followed by the resource fork.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "HFSPlusLib/CHFSPlusCompressFileReader.h"
#include "HFSPlusLib/LzvnDecode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 20 || size > (1 << 20)) return 0;
    static const uint32_t kTypes[] = {3, 4, 7, 8, 12, 1};
    const uint32_t type = kTypes[data[0] % 6];
    const size_t split = 16 + (data[1] | (data[2] << 8)) % (size - 16);
    std::vector<uint8_t> attribute(data + 3, data + split);
    if (attribute.size() < 16) attribute.resize(16);
    for (int i = 0; i < 4; ++i) attribute[4 + i] = static_cast<uint8_t>(type >> (8 * i));
    // Uncompressed sizes under 1 MiB keep runs fast; the size cap itself is a unit test.
    attribute[11] = attribute[12] = attribute[13] = attribute[14] = attribute[15] = 0;
    attribute[10] &= 0x0F;
    std::vector<uint8_t> fork(data + split, data + size);
    std::vector<uint8_t> out;
    // A piece of the fork taken as unreadable, and the damaged output ranges: every range given back
    // lies inside the output, in order.
    const CHFSPlusCompressFileReader::DamagedRanges lost{{data[1], data[1] + uint64_t{data[2]}}};
    CHFSPlusCompressFileReader::DamagedRanges damaged;
    CHFSPlusCompressFileReader::Decompress(attribute, fork, &out, &damaged, &lost);
    uint64_t end = 0;
    for (const auto& [from, to] : damaged) {
        if (from < end || to <= from || to > out.size()) __builtin_trap();
        end = to;
    }
    std::vector<uint8_t> plain(1 << 16);
    LzvnDecode(plain.data(), plain.size(), data, size);
    return 0;
}
