#include "raw/help/HelpAnalysers.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "base/ByteOrder.h"
#include "raw/CSectorWindowReader.h"
#include "raw/RawCarvingRoutines.h"

int FileCHMAnalyser::MatchHeader(std::span<const uint8_t> s, CRawFileInfo* info)
{
    static const uint8_t kFirst[16] = {0x10, 0xFD, 0x01, 0x7C, 0xAA, 0x7B, 0xD0, 0x11,
                                       0x9E, 0x0C, 0x00, 0xA0, 0xC9, 0x22, 0xE6, 0xEC};
    static const uint8_t kSecond[16] = {0x11, 0xFD, 0x01, 0x7C, 0xAA, 0x7B, 0xD0, 0x11,
                                        0x9E, 0x0C, 0x00, 0xA0, 0xC9, 0x22, 0xE6, 0xEC};
    if (s.size() < 120 || std::memcmp(s.data(), "ITSF", 4) != 0 || LoadLE32(s.data() + 8) != 96 ||
        std::memcmp(s.data() + 24, kFirst, 16) != 0 || std::memcmp(s.data() + 40, kSecond, 16) != 0 ||
        LoadLE32(s.data() + 96) != 0x1FE || LoadLE32(s.data() + 112) != 0 || LoadLE32(s.data() + 116) != 0)
        return 0;
    const uint64_t size = LoadLE64(s.data() + 104);
    // A length that does not fit a signed size is no length.
    if (size == 0 || size > INT64_MAX) return 0;
    info->typeId = kTypeId;
    info->size = static_cast<int64_t>(size);
    return 1;
}

int FileHLPAnalyser::MatchHeader(std::span<const uint8_t> s, CRawFileInfo* info)
{
    if (s.size() < 16) return 0;
    const uint32_t size = LoadLE32(s.data() + 12);
    if (size < 512 || size < LoadLE32(s.data() + 4)) return 0;
    info->typeId = kTypeId;
    info->size = size;
    return 1;
}

int FileWPDAnalyser::MatchHeader(std::span<const uint8_t> s, CRawFileInfo* info)
{
    static const struct {
        uint8_t at8[4];
        uint8_t at14[4];
        uint32_t type;
    } kKinds[] = {
        {{0x01, 0x0A, 0x02, 0x01}, {0x00, 0x02, 0x05, 0x00}, 68},
        {{0x01, 0x16, 0x02, 0x00}, {0x00, 0x00, 0x03, 0x00}, 69},
        {{0x0F, 0x0F, 0x01, 0x00}, {0x00, 0x00, 0x03, 0x00}, 61},
    };
    static const uint8_t kMagic[4] = {0xFF, 0x57, 0x50, 0x43};
    if (s.size() < 24 || std::memcmp(s.data(), kMagic, 4) != 0) return 0;
    for (const auto& kind : kKinds) {
        if (std::memcmp(s.data() + 8, kind.at8, 4) == 0 && std::memcmp(s.data() + 14, kind.at14, 4) == 0) {
            info->typeId = kind.type;
            info->size = LoadLE32(s.data() + 20);
            return 1;
        }
    }
    return 0;
}

int FileMboxAnalyser::MatchHeader(std::span<const uint8_t> s, CRawFileInfo* info)
{
    if (s.size() < 5 || std::memcmp(s.data(), "From ", 5) != 0) return 0;
    info->typeId = kTypeId;
    return 1;
}

bool FileMboxAnalyser::FindFileEnd(CRawFileInfo* info, IStorageDevice* device)
{
    if (!info || !device) return false;
    CSectorWindowReader reader;
    reader.Open(device, static_cast<uint64_t>(info->startSector));
    info->size = 0;
    // A mailbox is text: it ends at the first byte no mail holds (a NUL or a control character
    // other than tab, line feed, form feed, carriage return and escape).
    auto ends = [](uint8_t c) {
        return c == 0x7F || (c < 0x20 && c != 9 && c != 10 && c != 12 && c != 13 && c != 27);
    };
    uint64_t off = 0;
    while (off <= kWalkLimit) {
        const uint8_t* unit = reader.GetData(off);
        const uint64_t available = unit ? std::min<uint64_t>(reader.Available(off), 512) : 0;
        if (available == 0) break;
        for (uint64_t k = 0; k < available; ++k) {
            if (!ends(unit[k])) continue;
            // Zero fill to the end of the unit confirms the end; anything else after the text
            // leaves it a guess.
            bool zeroFill = true;
            for (uint64_t z = k; z < available && zeroFill; ++z) zeroFill = unit[z] == 0;
            info->size = ClampToDevice(static_cast<int64_t>(off + k), device, info->startSector);
            info->endGuessed = !zeroFill;
            return info->size > 0;
        }
        off += available;
    }
    // Text to the walk's limit or to the device's end: no end was found.
    info->size = ClampToDevice(static_cast<int64_t>(off), device, info->startSector);
    info->endGuessed = true;
    return info->size > 0;
}
