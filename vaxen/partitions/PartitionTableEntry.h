#pragma once
// One partition found in a disk's partition table, in device sectors of the disk.

#include <cstdint>

// Index of the one entry that stands for a disk without any table entry (made by the enumeration).
constexpr uint32_t kWholeDiskPartitionIndex = 0xffffffffu;

struct PartitionTableEntry {
    // MBR: primary slots 1-4, logical partitions 5, 6, ... in chain order; GPT: 1-based slot in the
    // entry array; Apple map: 1-based map block number.
    uint32_t index = 0;
    uint64_t firstSector = 0;
    uint64_t sectorCount = 0;
    // GPT entries only, in the byte order of the entry on disk; zero for MBR and Apple entries.
    uint8_t typeGuid[16] = {};
    uint8_t uniqueGuid[16] = {};
    // Apple map entries only: the map entry's partition type text, zero-terminated; else empty.
    char appleType[32] = {};
};
