#pragma once
// Builders for hand-made partition tables in memory, and a compact form of the reader's results.

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "base/ByteOrder.h"
#include "partitions/IPartitionTableAnalyze.h"

namespace kvtest {

struct MbrSlotSpec {
    uint8_t bootFlag;
    uint8_t type;
    uint32_t startLba;
    uint32_t sectorCount;
};

// Writes an MBR or extended boot record (four slots and 0x55 0xAA) into sector `sector` of disk.
inline void PutMbrRecord(std::vector<uint8_t>& disk, uint64_t sector, const std::vector<MbrSlotSpec>& slots,
                         bool signature = true)
{
    uint8_t* p = disk.data() + sector * 512;
    for (size_t k = 0; k < slots.size() && k < 4; ++k) {
        uint8_t* e = p + 446 + 16 * k;
        e[0] = slots[k].bootFlag;
        e[4] = slots[k].type;
        StoreLE32(e + 8, slots[k].startLba);
        StoreLE32(e + 12, slots[k].sectorCount);
    }
    if (signature) {
        p[510] = 0x55;
        p[511] = 0xaa;
    }
}

using EntryTuple = std::tuple<uint32_t, uint64_t, uint64_t>;  // index, first sector, sector count

inline std::vector<EntryTuple> Tuples(const std::vector<PartitionTableEntry>& entries)
{
    std::vector<EntryTuple> out;
    for (const auto& e : entries) out.emplace_back(e.index, e.firstSector, e.sectorCount);
    return out;
}

}  // namespace kvtest
