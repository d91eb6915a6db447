/*
 * Matches HTML pages by their opening tag and finds their end by a text search on the device.
 */
#include "raw/markup/FileHTMAnalyser.h"

#include <cstring>

#include "devices/IStorageDevice.h"
#include "raw/markup/HTMLAnalyser.h"
#include "raw/markup/TextEndSearch.h"

bool FileHTMAnalyser::FindFileEnd(CRawFileInfo* info, IStorageDevice* device)
{
    if (!info || !device) return false;
    TextEndPattern pattern;
    std::memcpy(pattern.pattern, "</html>", 8);
    // The copy above takes the terminating zero too, but only seven characters are searched for.
    pattern.length = 7;
    pattern.limit = 1048576;
    FindTextEnd(info, device, &pattern, 0);
    const int64_t step = device->GetSectorSize();
    // With 512-byte sectors, 1300 becomes 1536 and 1536 stays.
    if (step > 0 && info->size % step != 0) info->size += step - info->size % step;
    return true;
}

int FileHTMAnalyser::MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info)
{
    if (!RawSpeed::IsHtmlTagHeader(sector)) return 0;
    if (info) info->typeId = kRawTypeHTM;
    return 1;
}
