/*
 * Computes a document's size from two header fields.
 */
#include "raw/ole/FileLowDocAnalyser.h"

#include "base/ByteOrder.h"

int FileLowDocAnalyser::MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info)
{
    if (sector.size() < 298) return 0;
    // Widened to 64 bits so the sum cannot wrap.
    const uint64_t length = uint64_t{LoadLE32(sector.data() + 292)} + LoadLE16(sector.data() + 296);
    info->typeId = kTypeId;
    // 513 gives 1024; 512 stays.
    info->size = static_cast<int64_t>((length + 511) / 512 * 512);
    return 1;
}
