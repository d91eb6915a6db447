/*
 * Turns raw sector bytes into MBR, GPT and Apple map records and answers questions about their
 * slots and GUIDs. Each parser checks the length first, then the identifying bytes, and writes the
 * caller's output only once those checks pass, so a refused input leaves it untouched. Nothing is
 * kept between calls.
 */
#include "partitions/PartitionTableRecords.h"

#include <cstdio>
#include <cstring>

#include "base/ByteOrder.h"

namespace {

constexpr size_t kMbrSlotOffset = 446;
constexpr size_t kMbrSlotBytes = 16;
constexpr size_t kMbrSignatureOffset = 510;

MbrSlot LoadSlot(const uint8_t* p)
{
    MbrSlot slot;
    // Kept apart from type 0: a slot with type 0 but a non-zero start counts as empty in
    // IsMbrSlotEmpty, yet is not allZero.
    slot.allZero = true;
    for (size_t i = 0; i < kMbrSlotBytes; ++i) {
        if (p[i] != 0) slot.allZero = false;
    }
    slot.bootFlag = p[0];
    slot.type = p[4];
    slot.startLba = LoadLE32(p + 8);
    slot.sectorCount = LoadLE32(p + 12);
    return slot;
}

}  // namespace

bool HasMbrSignature(std::span<const uint8_t> sector)
{
    return sector.size() >= kMbrSectorBytes && sector[kMbrSignatureOffset] == 0x55 &&
           sector[kMbrSignatureOffset + 1] == 0xaa;
}

uint8_t MbrSlotType(std::span<const uint8_t> sector, unsigned slot)
{
    if (slot >= 4 || sector.size() < kMbrSectorBytes) return 0;
    // Slot 2, for example, has its type byte at 446 + 2 * 16 + 4 = 482.
    return sector[kMbrSlotOffset + slot * kMbrSlotBytes + 4];
}

ParseResult ParseMbrRecord(std::span<const uint8_t> sector, MbrRecord& out)
{
    if (sector.size() < kMbrSectorBytes) return ParseResult::kError;
    if (!HasMbrSignature(sector)) return ParseResult::kNotThisStructure;
    MbrRecord record;
    for (unsigned k = 0; k < 4; ++k)
        record.slots[k] = LoadSlot(sector.data() + kMbrSlotOffset + k * kMbrSlotBytes);
    // The two signature bytes also end boot sectors that hold no partition table, so the flags
    // serve as a second test. One bad flag refuses the whole record, not just its slot.
    if (!AreMbrBootFlagsValid(record)) return ParseResult::kNotThisStructure;
    out = record;
    return ParseResult::kValid;
}

bool IsMbrSlotBootFlagValid(const MbrSlot& slot)
{
    return slot.bootFlag == 0x00 || slot.bootFlag == 0x80;
}

bool IsMbrSlotEmpty(const MbrSlot& slot)
{
    return slot.type == kMbrTypeEmpty;
}

bool IsMbrSlotExtended(const MbrSlot& slot)
{
    return slot.type == kMbrTypeExtendedChs || slot.type == kMbrTypeExtendedLba;
}

uint8_t GetMbrSlotType(const MbrSlot& slot)
{
    return slot.type;
}

bool AreMbrBootFlagsValid(const MbrRecord& record)
{
    for (const MbrSlot& slot : record.slots) {
        if (!IsMbrSlotBootFlagValid(slot)) return false;
    }
    return true;
}

// Ranges are half-open, so a logical partition may end exactly where the extended one ends. A
// logical or extended range whose end would wrap past 64 bits is refused.
bool IsLogicalInsideExtended(SectorRange logical, SectorRange extended, std::span<const SectorRange> listed)
{
    uint64_t logicalEnd = 0;
    uint64_t extendedEnd = 0;
    if (!CheckedAdd(logical.first, logical.count, &logicalEnd)) return false;
    if (!CheckedAdd(extended.first, extended.count, &extendedEnd)) return false;
    if (logical.first < extended.first || logicalEnd > extendedEnd) return false;
    for (const SectorRange& other : listed) {
        uint64_t otherEnd = 0;
        // A listed range that wraps is stretched to the maximum instead of ignored, so it still
        // blocks what lies after its start.
        if (!CheckedAdd(other.first, other.count, &otherEnd)) otherEnd = UINT64_MAX;
        // Touching ranges pass: against a listed 100 to 200, a start of 200 is accepted, while 199
        // with count 10 overlaps.
        if (logical.first < otherEnd && other.first < logicalEnd) return false;
    }
    return true;
}

ParseResult ParseGptEntry(std::span<const uint8_t> bytes, GptEntry& out)
{
    if (bytes.size() < kGptEntryBytes) return ParseResult::kError;
    GptEntry entry;
    std::memcpy(entry.typeGuid, bytes.data(), 16);
    // The type GUID alone decides whether the entry is in use, so the rest is read only after it.
    if (!IsGuidNonZero(entry.typeGuid)) return ParseResult::kNotThisStructure;
    std::memcpy(entry.uniqueGuid, bytes.data() + 16, 16);
    entry.firstLba = LoadLE64(bytes.data() + 32);
    // The last LBA is inclusive: 40 to 49 is ten sectors. Both values are copied as stored,
    // without comparing them.
    entry.lastLba = LoadLE64(bytes.data() + 40);
    out = entry;
    return ParseResult::kValid;
}

bool IsGuidNonZero(const uint8_t guid[16])
{
    for (int i = 0; i < 16; ++i) {
        if (guid[i] != 0) return true;
    }
    return false;
}

bool IsSameGuid(const uint8_t a[16], const uint8_t b[16])
{
    return std::memcmp(a, b, 16) == 0;
}

std::string FormatGuid(const uint8_t guid[16])
{
    char text[40];
    // The first three fields are stored little-endian, so leading bytes 01 02 03 04 print as
    // 04030201; the last eight print in stored order. The 36 characters and the terminator fit in
    // 40 bytes.
    std::snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", LoadLE32(guid),
                  LoadLE16(guid + 4), LoadLE16(guid + 6), guid[8], guid[9], guid[10], guid[11], guid[12],
                  guid[13], guid[14], guid[15]);
    return text;
}

ParseResult ParseAppleDriverDescriptor(std::span<const uint8_t> bytes, AppleDriverDescriptor& out)
{
    if (bytes.size() < 4) return ParseResult::kError;
    if (bytes[0] != 'E' || bytes[1] != 'R') return ParseResult::kNotThisStructure;
    // Big-endian, so bytes 02 00 give 512. The value is passed on without a range check.
    out.blockSize = LoadBE16(bytes.data() + 2);
    return ParseResult::kValid;
}

ParseResult ParseAppleMapEntry(std::span<const uint8_t> bytes, AppleMapEntry& out)
{
    if (bytes.size() < kAppleMapEntryBytes) return ParseResult::kError;
    const bool pm = bytes[0] == 'P' && bytes[1] == 'M';
    const bool ts = bytes[0] == 'T' && bytes[1] == 'S';
    if (!pm && !ts) return ParseResult::kNotThisStructure;
    // The type text starts zeroed and the copy below stops at index 30, so the last byte stays
    // zero and terminates it.
    AppleMapEntry entry;
    entry.mapEntryCount = LoadBE32(bytes.data() + 4);
    entry.startBlock = LoadBE32(bytes.data() + 8);
    entry.blockCount = LoadBE32(bytes.data() + 12);
    // The type text ends at its first zero byte; a text that fills all 32 bytes keeps 31 of them.
    for (size_t i = 0; i + 1 < sizeof entry.type && bytes[48 + i] != 0; ++i) {
        entry.type[i] = static_cast<char>(bytes[48 + i]);
    }
    out = entry;
    return ParseResult::kValid;
}
