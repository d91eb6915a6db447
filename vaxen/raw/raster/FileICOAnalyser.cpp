#include "raw/raster/FileICOAnalyser.h"

#include "base/ByteOrder.h"

int FileICOAnalyser::MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info)
{
    if (sector.size() < 6 + 16 * 16) return 0;
    const uint16_t kind = LoadLE16(&sector[2]);
    const uint16_t count = LoadLE16(&sector[4]);
    if ((kind != 1 && kind != 2) || count < 1 || count > 16) return 0;
    uint64_t size = 6;
    for (uint16_t i = 0; i < count; ++i) {
        const uint8_t* entry = &sector[6 + size_t{i} * 16];
        if (entry[3] != 0 || LoadLE16(entry + 6) > 256) return 0;
        const uint32_t imageSize = LoadLE32(entry + 8);
        if (imageSize > 0xA00000 || LoadLE32(entry + 12) > 0xA00000) return 0;
        size += uint64_t{imageSize} + 16;
    }
    if (size > 0x100000) return 0;
    if (info) {
        info->typeId = kind == 1 ? kRawTypeICO : kRawTypeCUR;
        info->size = static_cast<int64_t>(size);
    }
    return 1;
}
