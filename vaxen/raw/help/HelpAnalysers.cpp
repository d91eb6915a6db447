#include "raw/help/HelpAnalysers.h"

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
    auto unitAt = [&](uint64_t off) -> const uint8_t* {
        const uint8_t* p = reader.GetData(off);
        return p && reader.Available(off) >= 512 ? p : nullptr;
    };
    uint64_t off = 0;
    const uint8_t* unit = unitAt(0);
    if (!unit) {
        info->size = 0;
        return true;
    }
    while (true) {
        if (LoadLE32(unit + 508) == 0) {
            int64_t end = -1;
            uint64_t after = 0;
            for (uint32_t k = 0; k <= 508 && end < 0; ++k)
                if (std::memcmp(unit + k, "--\n\n", 4) == 0) end = off + k + 4, after = k + 4;
            for (uint32_t k = 0; k <= 505 && end < 0; ++k)
                if (std::memcmp(unit + k, ".com>\n\n", 7) == 0) end = off + k + 7, after = k + 7;
            if (end >= 0) {
                if (after + 2 <= 512 && unit[after] == '\n' && unit[after + 1] == '\n') end += 2;
                info->size = ClampToDevice(end, device, info->startSector);
                return true;
            }
        }
        off += 512;
        if (off > kWalkLimit || !(unit = unitAt(off))) {
            info->size = ClampToDevice(static_cast<int64_t>(off), device, info->startSector);
            return true;
        }
    }
}
