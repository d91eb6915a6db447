#pragma once
// A stamped disk: every 512-byte sector holds its own number (64-bit little-endian,
// repeated), so a misplaced, stale or zero sector shows at once. The devices that
// read through another device read such bytes from a kvtest::MemoryDevice.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "devices/IStorageDevice.h"
#include "support/MemoryDevice.h"

namespace kvtest {

constexpr uint32_t kStampSector = 512;

inline void StampSector(uint8_t* sector, uint64_t number, uint32_t sectorSize = kStampSector)
{
    for (uint32_t i = 0; i + 8 <= sectorSize; i += 8) std::memcpy(sector + i, &number, 8);
}

inline std::vector<uint8_t> StampedBytes(uint64_t sectors, uint32_t sectorSize = kStampSector)
{
    std::vector<uint8_t> bytes(sectors * sectorSize);
    for (uint64_t s = 0; s < sectors; ++s) StampSector(bytes.data() + s * sectorSize, s, sectorSize);
    return bytes;
}

// What a read of count sectors at first should give: stamped sectors inside the
// disk, zeros outside it.
inline std::vector<uint8_t> ExpectedSectors(uint64_t diskSectors, int64_t first, uint64_t count,
                                            uint32_t sectorSize = kStampSector)
{
    std::vector<uint8_t> bytes(count * sectorSize, 0);
    for (uint64_t i = 0; i < count; ++i) {
        uint64_t s = static_cast<uint64_t>(first) + i;
        if (s < diskSectors) StampSector(bytes.data() + i * sectorSize, s, sectorSize);
    }
    return bytes;
}

// Describes the first sector that differs, or returns "" when the bytes are equal.
inline std::string FirstDifference(const std::vector<uint8_t>& got, const std::vector<uint8_t>& want,
                                   uint32_t sectorSize = kStampSector)
{
    if (got.size() != want.size()) return "sizes differ";
    for (size_t at = 0; at < got.size(); at += sectorSize)
        if (std::memcmp(got.data() + at, want.data() + at, std::min<size_t>(sectorSize, got.size() - at)) !=
            0) {
            uint64_t gotStamp = 0, wantStamp = 0;
            std::memcpy(&gotStamp, got.data() + at, 8);
            std::memcpy(&wantStamp, want.data() + at, 8);
            return "sector " + std::to_string(at / sectorSize) + " of the read holds " +
                   std::to_string(gotStamp) + ", expected " + std::to_string(wantStamp);
        }
    return "";
}

// Reads count sectors at first from a device into a fresh buffer pre-filled with 0xEE
// (so bytes the device leaves untouched show).
inline std::vector<uint8_t> ReadFrom(IStorageDevice& device, int64_t first, uint64_t count,
                                     bool* ok = nullptr)
{
    std::vector<uint8_t> bytes(count * device.GetSectorSize(), 0xEE);
    bool result = device.ReadSectors(bytes.data(), first, count);
    if (ok) *ok = result;
    return bytes;
}

}  // namespace kvtest
