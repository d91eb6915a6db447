#pragma once
// Builders of exFAT on-disk bytes for the tests: a boot sector and the entries of one entry set,
// with the set checksum computed the published way.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/ByteOrder.h"

namespace exfattest {

struct BootFields {
    uint64_t volumeLength = 131072;  // 64 MiB of 512-byte sectors
    uint32_t fatOffset = 2048;
    uint32_t fatLength = 128;
    uint32_t heapOffset = 4096;
    uint32_t clusterCount = 15872;
    uint32_t rootCluster = 4;
    uint8_t sectorShift = 9;
    uint8_t clusterShift = 3;
    uint8_t fatCount = 1;
};

inline std::vector<uint8_t> MakeBootSector(const BootFields& f, size_t size = 512)
{
    std::vector<uint8_t> s(size, 0);
    s[0] = 0xEB;
    s[1] = 0x76;
    s[2] = 0x90;
    std::memcpy(&s[3], "EXFAT   ", 8);
    StoreLE64(&s[72], f.volumeLength);
    StoreLE32(&s[80], f.fatOffset);
    StoreLE32(&s[84], f.fatLength);
    StoreLE32(&s[88], f.heapOffset);
    StoreLE32(&s[92], f.clusterCount);
    StoreLE32(&s[96], f.rootCluster);
    s[104] = 0;
    s[105] = 1;
    s[108] = f.sectorShift;
    s[109] = f.clusterShift;
    s[110] = f.fatCount;
    s[510] = 0x55;
    s[511] = 0xAA;
    return s;
}

// Puts a boot sector at the start of image and seals its region: sector 11 holds the checksum of
// sectors 0-10 (VolumeFlags and PercentInUse left out) in every word, as formatters write it.
inline void PutBootRegion(std::vector<uint8_t>& image, const std::vector<uint8_t>& boot, size_t sector = 512)
{
    std::copy(boot.begin(), boot.end(), image.begin());
    uint32_t sum = 0;
    for (size_t i = 0; i < 11 * sector; ++i) {
        if (i == 106 || i == 107 || i == 112) continue;
        sum = ((sum & 1) ? 0x80000000u : 0u) + (sum >> 1) + image[i];
    }
    for (size_t i = 11 * sector; i < 12 * sector; i += 4) StoreLE32(&image[i], sum);
}

// 2022-05-17 13:45:30 as an exFAT timestamp.
constexpr uint32_t kSomeTime = (42u << 25) | (5u << 21) | (17u << 16) | (13u << 11) | (45u << 5) | 15u;

inline uint16_t SetChecksum(const std::vector<uint8_t>& set)
{
    uint16_t sum = 0;
    for (size_t i = 0; i < set.size(); ++i) {
        if (i == 2 || i == 3) continue;
        sum = static_cast<uint16_t>(((sum & 1) ? 0x8000 : 0) + (sum >> 1) + set[i]);
    }
    return sum;
}

// A whole entry set for a name of UTF-16 units, in use; with deleted, the type bytes lose bit 7
// after the checksum was computed (as a file system leaves a deleted set).
inline std::vector<uint8_t> MakeEntrySet(const std::u16string& name, uint32_t firstCluster, uint64_t length,
                                         bool contiguous, uint16_t attributes = 0x20, bool deleted = false)
{
    const size_t nameEntries = (name.size() + 14) / 15;
    std::vector<uint8_t> set(32 * (2 + nameEntries), 0);
    set[0] = 0x85;
    set[1] = static_cast<uint8_t>(1 + nameEntries);
    StoreLE16(&set[4], attributes);
    StoreLE32(&set[8], kSomeTime);
    StoreLE32(&set[12], kSomeTime);
    StoreLE32(&set[16], kSomeTime);
    uint8_t* stream = &set[32];
    stream[0] = 0xC0;
    stream[1] = static_cast<uint8_t>(0x01 | (contiguous ? 0x02 : 0));
    stream[3] = static_cast<uint8_t>(name.size());
    StoreLE64(stream + 8, length);
    StoreLE32(stream + 20, firstCluster);
    StoreLE64(stream + 24, length);
    for (size_t i = 0; i < nameEntries; ++i) {
        uint8_t* entry = &set[64 + 32 * i];
        entry[0] = 0xC1;
        for (size_t c = 0; c < 15 && i * 15 + c < name.size(); ++c)
            StoreLE16(entry + 2 + 2 * c, static_cast<uint16_t>(name[i * 15 + c]));
    }
    StoreLE16(&set[2], SetChecksum(set));
    if (deleted)
        for (size_t i = 0; i < set.size(); i += 32) set[i] &= 0x7F;
    return set;
}

}  // namespace exfattest
