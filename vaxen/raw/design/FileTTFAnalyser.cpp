#include "raw/design/FileTTFAnalyser.h"

#include <algorithm>
#include <cstring>

#include "base/ByteOrder.h"
#include "raw/CSectorWindowReader.h"

int FileTTFAnalyser::MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info)
{
    static const char kKnown[25][5] = {"DSIG", "cmap", "glyf", "head", "hhea", "hmtx", "loca", "maxp", "name",
                                       "post", "OS/2", "cvt ", "EBDT", "EBLC", "EBSC", "fpgm", "gasp", "hdmx",
                                       "kern", "LTSH", "prep", "PCLT", "VDMX", "vhea", "vmtx"};
    if (sector.size() < 12) return 0;
    const uint32_t count = LoadBE16(&sector[4]);
    if (count < 1 || count > 31 || 12 + 16 * size_t{count} > sector.size()) return 0;
    uint32_t size = 12 + 16 * count;  // 32-bit, as the directory's lengths are
    uint32_t known = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* entry = &sector[12 + 16 * size_t{i}];
        for (const char* tag : kKnown) {
            if (std::memcmp(entry, tag, 4) == 0) {
                ++known;
                break;
            }
        }
        size += (LoadBE32(entry + 12) + 3) & ~uint32_t{3};
    }
    if (known * 2 < count) return 0;
    if (info) {
        info->typeId = kRawTypeTTF;
        info->size = size;
    }
    return 1;
}

namespace {

// The font's checksum of `length` bytes from `at`: big-endian words summed, the last padded with
// zeros; false when a byte cannot be read.
bool SumWords(CSectorWindowReader& reader, uint64_t at, uint64_t length, uint32_t* sum)
{
    uint8_t piece[4096];
    uint32_t total = 0;
    for (uint64_t done = 0; done < length;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(length - done, sizeof piece));
        if (!reader.Copy(at + done, piece, n)) return false;
        std::memset(piece + n, 0, (4 - n % 4) % 4);
        for (size_t i = 0; i < n; i += 4) total += LoadBE32(piece + i);
        done += n;
    }
    *sum = total;
    return true;
}

}  // namespace

void FileTTFAnalyser::ProveExtent(CRawFileInfo* info, IStorageDevice* device)
{
    if (!info || !device || info->size <= 0 || info->endGuessed || info->startSector < 0) return;
    CSectorWindowReader reader;
    reader.Open(device, static_cast<uint64_t>(info->startSector));
    const uint64_t size = static_cast<uint64_t>(info->size);
    uint8_t directory[12 + 16 * 31];
    if (!reader.Copy(0, directory, 12)) return;
    const uint32_t count = LoadBE16(directory + 4);
    if (count < 1 || count > 31 || !reader.Copy(12, directory + 12, 16 * size_t{count})) return;
    if (!m_budget.Take(info->startSector, reader.GetSectorSize(), size)) {
        info->endGuessed = true;  // not proven: too much to read for the bytes scanned so far
        return;
    }
    bool tablesHold = true;
    for (uint32_t i = 0; i < count && tablesHold; ++i) {
        const uint8_t* entry = directory + 12 + 16 * size_t{i};
        const uint64_t offset = LoadBE32(entry + 8);
        const uint64_t length = LoadBE32(entry + 12);
        if (offset > size || length > size - offset) {
            info->endGuessed = true;  // a table past the font's own size
            return;
        }
        uint32_t sum = 0;
        if (!SumWords(reader, offset, length, &sum)) {
            info->endGuessed = true;
            return;
        }
        uint8_t adjustment[4] = {};
        // The head table's checksum leaves out its own checkSumAdjustment (at 8).
        if (std::memcmp(entry, "head", 4) == 0 && length >= 12 && reader.Copy(offset + 8, adjustment, 4))
            sum -= LoadBE32(adjustment);
        tablesHold = sum == LoadBE32(entry + 4);
    }
    if (tablesHold) return;
    // Some fonts' tools leave a table's checksum stale; the whole font's, which its head table's
    // adjustment sets, then tells.
    constexpr uint32_t kWholeFontSum = 0xB1B0AFBA;
    uint32_t whole = 0;
    if (!m_budget.Take(info->startSector, reader.GetSectorSize(), size) ||
        !SumWords(reader, 0, size, &whole) || whole != kWholeFontSum)
        info->endGuessed = true;
}
