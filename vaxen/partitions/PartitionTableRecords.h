#pragma once
// The on-disk records of the three partition schemes, each parsed by one checked function from the bytes
// read off the disk. A parser answers kValid, kNotThisStructure (a signature or a field says this is not
// such a record) or kError (the bytes held are too few to hold the record).
//
// MBR and extended boot record (one sector, little-endian):
//   446, 462, 478, 494  four 16-byte entries: boot flag @0, type @4, start LBA @8, sector count @12
//   510                  0x55 0xAA
// GPT entry (128 bytes, little-endian): type GUID @0, unique GUID @16, first LBA @32, last LBA @40.
// Apple driver descriptor (block 0, big-endian): "ER" @0, block size @2.
// Apple map entry (one per map block, big-endian): "PM" (or the older "TS") @0, entry count @4,
//   start block @8, block count @12, partition type text @48 (32 bytes).

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/ByteOrder.h"  // ParseResult

constexpr uint8_t kMbrTypeEmpty = 0x00;
constexpr uint8_t kMbrTypeExtendedChs = 0x05;
constexpr uint8_t kMbrTypeExtendedLba = 0x0f;
constexpr uint8_t kMbrTypeDynamicDisk = 0x42;
constexpr uint8_t kMbrTypeGptProtective = 0xee;
constexpr size_t kMbrSectorBytes = 512;

struct MbrSlot {
    bool allZero = true;  // all 16 bytes zero: an unused slot
    uint8_t bootFlag = 0;
    uint8_t type = 0;
    uint32_t startLba = 0;
    uint32_t sectorCount = 0;
};

struct MbrRecord {
    MbrSlot slots[4];
};

// True when bytes 510 and 511 are 0x55 0xAA (false for fewer than 512 bytes).
bool HasMbrSignature(std::span<const uint8_t> sector);
// The type byte of slot k (0-3), without checking anything else; 0 for short bytes or a bad slot.
uint8_t MbrSlotType(std::span<const uint8_t> sector, unsigned slot);

// An MBR or extended boot record: kNotThisStructure without 0x55 0xAA or when a slot's boot flag is
// neither 0x00 nor 0x80; kError for fewer than 512 bytes.
ParseResult ParseMbrRecord(std::span<const uint8_t> sector, MbrRecord& out);

// Checks on one slot that the readers do inline; kept for callers that hold one slot alone.
bool IsMbrSlotBootFlagValid(const MbrSlot& slot);
bool IsMbrSlotEmpty(const MbrSlot& slot);  // type 0
bool IsMbrSlotExtended(const MbrSlot& slot);
uint8_t GetMbrSlotType(const MbrSlot& slot);
// True when every slot of the record has a valid boot flag.
bool AreMbrBootFlagsValid(const MbrRecord& record);
// True when a logical partition [first, first + count) lies inside the extended partition
// [extFirst, extFirst + extCount) (all 64-bit, no wrap) and overlaps none of the `listed` ranges.
struct SectorRange {
    uint64_t first = 0;
    uint64_t count = 0;
};
bool IsLogicalInsideExtended(SectorRange logical, SectorRange extended, std::span<const SectorRange> listed);

struct GptEntry {
    uint8_t typeGuid[16] = {};
    uint8_t uniqueGuid[16] = {};
    uint64_t firstLba = 0;
    uint64_t lastLba = 0;
};
constexpr size_t kGptEntryBytes = 128;
constexpr unsigned kGptEntryCount = 128;

// kNotThisStructure for an unused entry (zero type GUID), kError for fewer than 128 bytes.
ParseResult ParseGptEntry(std::span<const uint8_t> bytes, GptEntry& out);

bool IsGuidNonZero(const uint8_t guid[16]);
bool IsSameGuid(const uint8_t a[16], const uint8_t b[16]);
// "%08X-%04X-%04X-" from the little-endian first three fields, then the last eight bytes as "%02X"
// pairs with a "-" after the second pair: 36 characters.
std::string FormatGuid(const uint8_t guid[16]);

struct AppleDriverDescriptor {
    uint16_t blockSize = 0;
};
// kNotThisStructure unless the bytes begin with "ER"; kError for fewer than 4 bytes.
ParseResult ParseAppleDriverDescriptor(std::span<const uint8_t> bytes, AppleDriverDescriptor& out);

struct AppleMapEntry {
    uint32_t mapEntryCount = 0;
    uint32_t startBlock = 0;
    uint32_t blockCount = 0;
    char type[32] = {};  // always zero-terminated (at most 31 characters)
};
constexpr size_t kAppleMapEntryBytes = 80;
// kNotThisStructure unless the bytes begin with "PM" or "TS"; kError for fewer than 80 bytes.
ParseResult ParseAppleMapEntry(std::span<const uint8_t> bytes, AppleMapEntry& out);
