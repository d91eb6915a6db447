/*
 * Accepts a sector that opens with the signature and a length from 1 to 0xA66666, which it reports
 * as the file's size.
 */
#include "raw/raster/FileICNSAnalyser.h"

#include <cstring>

#include "base/ByteOrder.h"

int FileICNSAnalyser::MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info)
{
    if (sector.size() < 8 || std::memcmp(sector.data(), "icns", 4) != 0) return 0;
    const uint32_t length = LoadBE32(&sector[4]);
    if (length < 1 || length > 0xA66666) return 0;
    if (info) {
        info->typeId = kRawTypeICNS;
        info->size = length;
    }
    return 1;
}
