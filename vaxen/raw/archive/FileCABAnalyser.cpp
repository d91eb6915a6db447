/*
 * Checks a cabinet header's fixed fields, not its signature letters, and takes the size.
 */
#include "raw/archive/FileCABAnalyser.h"

#include "base/ByteOrder.h"

int FileCABAnalyser::MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info)
{
    info->size = 0;
    // The last field read, the version at 24, ends at byte 26.
    if (sector.size() < 26) return 0;
    const uint8_t* p = sector.data();
    info->typeId = kTypeId;
    if (LoadLE32(p + 4) != 0 || LoadLE32(p + 12) != 0 || LoadLE32(p + 20) != 0 || LoadLE16(p + 24) != 0x0103)
        return 0;
    info->size = LoadLE32(p + 8);
    return info->size != 0 ? 1 : 0;
}
