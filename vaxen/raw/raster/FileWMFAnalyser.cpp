#include "raw/raster/FileWMFAnalyser.h"

#include "base/ByteOrder.h"

int FileWMFAnalyser::MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info)
{
    if (sector.size() < 40) return 0;
    int64_t size = 0;
    if (LoadLE32(&sector[0]) == 0x90001) {
        if (LoadLE16(&sector[16]) != 0) return 0;
        size = static_cast<uint32_t>(2 * LoadLE32(&sector[6]));  // 32-bit, as the header counts
    } else if (LoadLE32(&sector[0]) == 0x9AC6CDD7) {
        // Placeable: a 22-byte header whose first ten words XOR to its checksum, then the
        // standard header.
        if (LoadLE16(&sector[4]) != 0 || LoadLE32(&sector[16]) != 0) return 0;
        uint16_t check = 0;
        for (size_t i = 0; i < 10; ++i) check ^= LoadLE16(&sector[2 * i]);
        if (check != LoadLE16(&sector[20])) return 0;
        if (LoadLE32(&sector[22]) != 0x90001 || LoadLE16(&sector[38]) != 0) return 0;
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
