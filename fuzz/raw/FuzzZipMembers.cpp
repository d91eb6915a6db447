// The read-back of a zip archive's members: the input is the archive (its end record ends the input),
// served by a memory device of 512-byte sectors; its central directory records are parsed, and its
// stored members summed and deflated ones inflated, within a budget of a few times its size.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "raw/CSectorWindowReader.h"
#include "raw/zip/ZipMemberCheck.h"
#include "support/MemoryDevice.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    constexpr size_t kSector = 512;
    if (size < 1 || size > (1u << 20)) return 0;
    ZipCentralEntry entry;
    (void)ParseZipCentralEntry({data, size}, &entry);
    std::vector<uint8_t> bytes(data, data + size);
    bytes.resize((bytes.size() + kSector - 1) / kSector * kSector, 0);
    kvtest::MemoryDevice device(bytes, kSector);
    CSectorWindowReader reader;
    reader.Open(&device, 0);
    uint64_t left = 4 * uint64_t{size} + (1u << 20);
    (void)CheckZipMembers(reader, size, [&](uint64_t n) {
        if (n > left) return false;
        left -= n;
        return true;
    });
    return 0;
}
