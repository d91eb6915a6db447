/*
 * Tells MP4-family files from a candidate's first 32 bytes: the brand after "ftyp" selects the
 * type id, which is stored in the caller's info when one is given.
 */
#include "raw/mov/Mp4Analyzer.h"

#include <strings.h>

#include <cstring>
#include <string>

#include "raw/CRawFileInfo.h"

namespace BruteForce {

Mp4Analyzer::Mp4Analyzer() : MovAnalyzer(kTypeMp4, kTypeMp4) {}

int Mp4Analyzer::MatchHeader(std::span<const uint8_t> s, CRawFileInfo* info)
{
    // 32 bytes cover the furthest read below, the four at offset 28.
    if (s.size() < 32 || std::memcmp(s.data() + 4, "ftyp", 4) != 0) return 0;
    // Only each entry's own length is compared, so "ftypmp4" accepts both mp41 and mp42.
    for (const char* brand : {"ftypisom", "ftypmmp4", "ftypM4A", "ftypM4V", "ftypmp4", "ftypheic"}) {
        const size_t n = std::strlen(brand);
        bool equal = true;
        for (size_t i = 0; i < n && equal; ++i) {
            uint8_t a = s[4 + i], b = static_cast<uint8_t>(brand[i]);
            if (a >= 'A' && a <= 'Z') a = static_cast<uint8_t>(a + 32);
            if (b >= 'A' && b <= 'Z') b = static_cast<uint8_t>(b + 32);
            equal = a == b;
        }
        if (!equal) continue;
        const std::string matched(reinterpret_cast<const char*>(s.data() + 4), n);
        uint32_t type = kTypeMp4;
        if (matched.find("M4A") != std::string::npos) {
            type = kTypeM4a;
        } else if (matched.find("M4V") != std::string::npos) {
            type = kTypeM4v;
        } else if (matched.find("heic") != std::string::npos) {
            type = kTypeHeic;
        } else {
            // After a 24-byte ftyp box the next box starts at 24 and its type at 28, so "free"
            // here means a free box follows directly.
            const char* free = reinterpret_cast<const char*>(s.data() + 28);
            type = strncasecmp(free, "free", 4) == 0 ? kTypeTrec : kTypeMp4;
        }
        if (info) info->typeId = type;
        return 1;
    }
    return 0;
}

}  // namespace BruteForce
