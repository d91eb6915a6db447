/*
 * Recognises a file by its first sector, then finds its size by following offsets stored inside
 * it: header to table, the table's last entry to a record, and that record to two closing words. A
 * failed read on the way returns false and leaves the size untouched.
 */
#include "raw/raster/FileCPTAnalyser.h"

#include <cstring>

#include "base/ByteOrder.h"
#include "raw/CSectorWindowReader.h"

int FileCPTAnalyser::MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info)
{
    if (sector.size() < 56 || std::memcmp(&sector[4], "FILE", 4) != 0 || LoadLE32(&sector[52]) != 316)
        return 0;
    if (info) info->typeId = kRawTypeCPT;
    return 1;
}

bool FileCPTAnalyser::FindFileEnd(CRawFileInfo* info, IStorageDevice* device)
{
    if (!info || !device || info->startSector < 0) return false;
    CSectorWindowReader reader;
    reader.Open(device, static_cast<uint64_t>(info->startSector));
    // Widens each value to 64 bits, so sums of offsets below cannot wrap at 32.
    auto u32 = [&](uint64_t at, uint64_t* out) {
        uint8_t b[4];
        if (!reader.Copy(at, b, 4)) return false;
        *out = LoadLE32(b);
        return true;
    };
    uint64_t table = 0;
    uint64_t count = 0;
    uint64_t probe = 0;
    if (!u32(52, &table) || !u32(40, &count) || !u32(table, &probe)) return false;
    if (count == 0) return false;  // no last entry to read
    uint64_t last = 0;
    // Entries take 8 bytes: a table at 316 with 3 entries is read at 332.
    if (!u32(table + 8 * count - 8, &last)) return false;
    uint64_t a = 0;
    uint64_t check = 0;
    if (!u32(last + 32, &a) || !u32(last + 60, &check)) return false;
    // A non-zero value repeated at +60 is a length to skip: 40 gives last + 100.
    const uint64_t position = (a != 0 && check == a) ? last + 60 + a : last + 60;
    uint64_t x = 0;
    uint64_t y = 0;
    if (!u32(position, &x) || !u32(position + 4, &y)) return false;
    if (x != 0 && y != 0) {
        // Keeps x - 8 from wrapping below zero.
        if (x < 8) return false;
        uint64_t first = 0;
        uint64_t second = 0;
        if (!u32(x - 8, &first) || !u32(x - 4, &second)) return false;
        info->size = static_cast<int64_t>(first + second);
    } else {
        info->size = static_cast<int64_t>(last);
    }
    return true;
}
