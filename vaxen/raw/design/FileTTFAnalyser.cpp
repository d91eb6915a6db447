#include "raw/design/FileTTFAnalyser.h"

#include <cstring>

#include "base/ByteOrder.h"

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
