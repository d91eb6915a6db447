#include "raw/raster/FileBMPAnalyser.h"

#include "base/ByteOrder.h"

int FileBMPAnalyser::MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info)
{
    if (sector.size() < 18 || sector[0] != 'B' || sector[1] != 'M') return 0;
    if (LoadLE16(&sector[6]) != 0 || LoadLE16(&sector[8]) != 0) return 0;
    const uint32_t headerSize = LoadLE32(&sector[14]);
    if (headerSize != 40 && headerSize != 124) return 0;
    if (info) {
        info->typeId = kRawTypeBMP;
        info->size = LoadLE32(&sector[2]);
    }
    return 1;
}
