/*
 * Accepts a mail file by the header text at byte 11 and sizes it from the number before it.
 */
#include "raw/markup/FileEMLXAnalyser.h"

#include <cstring>

int FileEMLXAnalyser::MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info)
{
    if (sector.size() < 21 || std::memcmp(&sector[11], "X-QQ-FEAT:", 10) != 0) return 0;
    size_t i = 0;
    while (i < 10 && sector[i] == ' ') ++i;
    int64_t number = 0;
    // Ten digits at most, so the number cannot overflow.
    for (; i < 10 && sector[i] >= '0' && sector[i] <= '9'; ++i) number = number * 10 + (sector[i] - '0');
    if (info) {
        info->typeId = kRawTypeEMLX;
        info->size = number + 402;
    }
    return 1;
}
