#include "raw/raster/FileWMFAnalyser.h"

#include "base/ByteOrder.h"

namespace {

// The standard header at `at`: a version Windows writes (1.0 or 3.0), and a largest record no
// larger than the file. Bytes of another file that begin as "01 00 09 00" (a spreadsheet's, a
// movie's) state sizes of many megabytes.
bool StandardHeaderHolds(std::span<const uint8_t> sector, size_t at)
{
    const uint16_t version = LoadLE16(&sector[at + 4]);
    return (version == 0x0100 || version == 0x0300) &&
           LoadLE32(&sector[at + 12]) <= LoadLE32(&sector[at + 6]);
}

}  // namespace

int FileWMFAnalyser::MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info)
{
    if (sector.size() < 40) return 0;
    int64_t size = 0;
    if (LoadLE32(&sector[0]) == 0x90001) {
        if (LoadLE16(&sector[16]) != 0 || !StandardHeaderHolds(sector, 0)) return 0;
        size = static_cast<uint32_t>(2 * LoadLE32(&sector[6]));  // 32-bit, as the header counts
    } else if (LoadLE32(&sector[0]) == 0x9AC6CDD7) {
        // Placeable: a 22-byte header whose first ten words XOR to its checksum, then the
        // standard header.
        if (LoadLE16(&sector[4]) != 0 || LoadLE32(&sector[16]) != 0) return 0;
        uint16_t check = 0;
        for (size_t i = 0; i < 10; ++i) check ^= LoadLE16(&sector[2 * i]);
        if (check != LoadLE16(&sector[20])) return 0;
        if (LoadLE32(&sector[22]) != 0x90001 || LoadLE16(&sector[38]) != 0 ||
            !StandardHeaderHolds(sector, 22))
            return 0;
        size = 22 + int64_t{static_cast<uint32_t>(2 * LoadLE32(&sector[28]))};
    } else {
        return 0;
    }
    if (info) {
        info->typeId = kRawTypeWMF;
        info->size = size;
    }
    return 1;
}
