/*
 * Recognises the document by two fixed spots in its first sector and leaves finding the end to a
 * zero-fill tracker bounded by kLimit.
 */
#include "raw/vector/CFH11Analyser.h"

#include <cstring>

#include "raw/CZeroEndRawFileInfo.h"

namespace BruteForce {

int CFH11Analyser::MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info)
{
    static const uint8_t kRun[12] = {0x02, 0x00, 0x04, 0x1C, 0x01, 0x14, 0x00, 0x02, 0x00, 0x14, 0x1C, 0x01};
    // 36 bytes are needed because offset 35 is the last one read.
    if (sector.size() < 36 || std::memcmp(&sector[4], kRun, sizeof kRun) != 0 || sector[34] != '1' ||
        sector[35] != '1')
        return 0;
    if (info) info->typeId = kTypeId;
    return 1;
}

CRawFileInfo* CFH11Analyser::CreateRawFileInfo()
{
    return new CZeroEndRawFileInfo(kLimit, 4);
}

}  // namespace BruteForce
