#include "raw/cameraraw/FileMRWAnalyser.h"

#include "base/ByteOrder.h"

int FileMRWAnalyser::MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info)
{
    if (sector.size() < 33) return 0;
    // The header block's length, then the raw data: width x height x bits per pixel, in 32 bits.
    const uint32_t pixels = uint32_t{LoadBE16(&sector[24])} * LoadBE16(&sector[26]) * sector[32];
    const uint32_t size = LoadBE32(&sector[4]) + 8 + pixels / 8;
    if (info) {
        info->typeId = kRawTypeMRW;
        info->size = size;
    }
    return 1;
}
