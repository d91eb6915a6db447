/*
 * Decides whether 32 raw bytes are a believable exFAT folder entry, decodes those that are, and
 * builds a file's record from its File, Stream Extension and File Name entries. The parsers hold
 * no state: they return kError for too few bytes and kNotThisStructure for a failed check, and
 * write their output only with kValid. ExFatEntrySetRecord holds the state between entries; a
 * caller gives it the File entry, then the stream entry, then the name pieces in disk order, and
 * calls Finish. ExFatEntrySetChecksum works apart from that record, on the raw bytes of the whole
 * set.
 */
#include "exfat/ExFatEntries.h"

#include <algorithm>
#include <bit>
#include <utility>

#include "base/DosTime.h"
#include "base/UnicodeConvert.h"

namespace {

constexpr uint8_t kTypeCategoryMask = 0x60;  // bits 5-6: 0 primary, 0x40 secondary; critical when bit 5 is 0
constexpr uint8_t kCriticalSecondary = 0x40;

// The top bit of a type is the in-use bit, cleared on deletion, so masking it lets both 0x85 and
// 0x05 pass as File entries. The three tests below work the same way.
bool IsFileType(uint8_t t)
{
    return (t & 0x7F) == (kExFatTypeFile & 0x7F);
}
bool IsStreamType(uint8_t t)
{
    return (t & 0x7F) == (kExFatTypeStream & 0x7F);
}
bool IsNameType(uint8_t t)
{
    return (t & 0x7F) == (kExFatTypeName & 0x7F);
}
bool IsLabelType(uint8_t t)
{
    return (t & 0x7F) == (kExFatTypeLabel & 0x7F);
}

// True for n = 0, which the label check relies on when a label fills all 11 units.
bool AllZero(const uint8_t* p, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (p[i] != 0) return false;
    return true;
}

// Clusters a length in bytes spans from its first cluster stay at or below the last cluster number.
bool FitsClusterRange(uint64_t length, uint32_t shift, uint32_t firstCluster)
{
    // The shift rounds down, so a partly filled last cluster is not counted: 70 MB at shift 25 (32
    // MB clusters) counts as 2. A shift of 64 or more would be undefined in C++, hence the guard.
    const uint64_t clusters = shift >= 64 ? 0 : length >> shift;
    return clusters + firstCluster <= kExFatMaxCluster;
}

ParseResult ParseSystemEntry(std::span<const uint8_t> entry, uint8_t type, const ExFatCheckLimits& limits,
                             ExFatSystemEntry* out)
{
    if (entry.size() < kExFatEntrySize) return ParseResult::kError;
    const uint8_t* d = entry.data();
    if (d[0] != type) return ParseResult::kNotThisStructure;
    ExFatSystemEntry e;
    e.firstCluster = LoadLE32(d + 20);
    e.dataLength = LoadLE64(d + 24);
    // Cluster numbers start at 2; 0 and 1 name no cluster in the heap.
    if (e.firstCluster < 2 || e.firstCluster > kExFatMaxCluster) return ParseResult::kNotThisStructure;
    // Shifting the length down, rather than the sector count up, cannot overflow. With 512-byte
    // sectors and a device of 1000 sectors, 511,999 bytes pass (999) and 512,000 are refused
    // (1000).
    if ((e.dataLength >> limits.sectorShift) >= limits.deviceSectors) return ParseResult::kNotThisStructure;
    // The cluster size is unknown here, so the largest one, 2^25 bytes, is assumed. It gives the
    // fewest clusters, so a length refused here would fit no smaller size either.
    if (!FitsClusterRange(e.dataLength, 25, e.firstCluster)) return ParseResult::kNotThisStructure;
    // The reserved bytes differ by type. A bitmap entry may hold anything in byte 1, its flags; an
    // up-case entry may hold anything in bytes 4 to 7, the table's checksum.
    if (type == kExFatTypeBitmap ? !AllZero(d + 2, 18) : !(AllZero(d + 1, 3) && AllZero(d + 8, 12)))
        return ParseResult::kNotThisStructure;
    if (out) *out = e;
    return ParseResult::kValid;
}

}  // namespace

// The date is in the high 16 bits and the time in the low 16, as in DOS. 0x58210000 reads as month
// 1, day 1, 00:00:00 and is valid; 0 is refused because its day is 0. Seconds are stored halved,
// so 29 means 58. The day is not compared with the month's length.
bool IsValidExFatTimestamp(uint32_t t)
{
    const uint32_t twoSeconds = t & 0x1F;
    const uint32_t minute = (t >> 5) & 0x3F;
    const uint32_t hour = (t >> 11) & 0x1F;
    const uint32_t day = (t >> 16) & 0x1F;
    const uint32_t month = (t >> 21) & 0x0F;
    return day != 0 && twoSeconds <= 29 && minute <= 59 && hour <= 23 && month >= 1 && month <= 12;
}

// Takes one UTF-16 unit, so surrogates pass without a check that they pair up. Zero is refused: a
// caller whose text may end early has to stop at the terminator first.
bool ExFatNameCharValid(uint16_t unit)
{
    if (unit >= 0x100) return true;
    if (unit < 0x1A || unit == 0xFF) return false;
    switch (unit) {
        case '"':
        case '*':
        case '/':
        case ':':
        case '<':
        case '>':
        case '?':
        case '\\':
        case '|':
            return false;
        default:
            return true;
    }
}

namespace {

// A File entry; with inFolder, a time, a 10 ms count or a reserved field out of range does not refuse
// it, and such a time reads as unknown (0).
ParseResult ParseFileEntry(std::span<const uint8_t> entry, bool inFolder, ExFatFileEntry* out)
{
    if (entry.size() < kExFatEntrySize) return ParseResult::kError;
    const uint8_t* d = entry.data();
    if (!IsFileType(d[0]) || d[1] < kExFatMinSecondaries || d[1] > kExFatMaxSecondaries)
        return ParseResult::kNotThisStructure;
    ExFatFileEntry e;
    e.type = d[0];
    e.secondaryCount = d[1];
    e.setChecksum = LoadLE16(d + 2);
    e.attributes = LoadLE16(d + 4);
    // The two 10 ms counts refine times stored in 2-second steps, so 199 (1.99 s) is their highest
    // value. Bytes 22 to 24, the UTC offsets, are left unchecked.
    bool fieldsInRange = d[20] <= 199 && d[21] <= 199 && LoadLE16(d + 6) == 0 && AllZero(d + 25, 7);
    // Times are judged one by one, so one damaged time does not cost the other two.
    for (const auto& [time, at] : {std::pair{&e.createTime, 8}, {&e.modifyTime, 12}, {&e.accessTime, 16}}) {
        const uint32_t value = LoadLE32(d + at);
        if (IsValidExFatTimestamp(value))
            *time = value;
        else
            fieldsInRange = false;
    }
    if (!fieldsInRange && !inFolder) return ParseResult::kNotThisStructure;
    // A null out is allowed and makes the call a plain test, as IsValidExFatFileEntry uses it.
    if (out) *out = e;
    return ParseResult::kValid;
}

}  // namespace

ParseResult ParseExFatFileEntry(std::span<const uint8_t> entry, ExFatFileEntry* out)
{
    return ParseFileEntry(entry, false, out);
}

ParseResult ParseExFatFileEntryInFolder(std::span<const uint8_t> entry, ExFatFileEntry* out)
{
    return ParseFileEntry(entry, true, out);
}

bool IsValidExFatFileEntry(std::span<const uint8_t> entry)
{
    return ParseExFatFileEntry(entry, nullptr) == ParseResult::kValid;
}

ParseResult ParseExFatStreamEntry(std::span<const uint8_t> entry, const ExFatCheckLimits& limits,
                                  ExFatStreamEntry* out)
{
    if (entry.size() < kExFatEntrySize) return ParseResult::kError;
    const uint8_t* d = entry.data();
    if (!IsStreamType(d[0]) || (d[0] & kTypeCategoryMask) != kCriticalSecondary)
        return ParseResult::kNotThisStructure;
    ExFatStreamEntry e;
    e.type = d[0];
    e.flags = d[1];
    e.nameLength = d[3];
    e.validDataLength = LoadLE64(d + 8);
    e.firstCluster = LoadLE32(d + 20);
    e.dataLength = LoadLE64(d + 24);
    // Bytes 4 and 5, the name hash, lie between these reserved fields and are not checked.
    if (d[2] != 0 || LoadLE16(d + 6) != 0 || LoadLE32(d + 16) != 0) return ParseResult::kNotThisStructure;
    // First cluster 0 is accepted: it marks a file with no clusters allocated, such as an empty
    // one.
    if (e.firstCluster == 1 || e.firstCluster > 0xFFFFFFF6) return ParseResult::kNotThisStructure;
    // This exit comes after the type, reserved-field and first-cluster checks, so the loose limits
    // forgive lengths only; an entry with another fault is still refused.
    if (limits.takeLengthsPastDevice) {
        // A length past any signed offset (its top bit set by bit rot, all ones) is as wrong as one
        // past the device: the set is kept with the largest length a file can have, and its copy,
        // cut at its clusters, is not whole.
        e.dataLength = std::min<uint64_t>(e.dataLength, INT64_MAX);
        e.validDataLength = std::min<uint64_t>(e.validDataLength, INT64_MAX);
        if (out) *out = e;
        return ParseResult::kValid;
    }
    const uint32_t sectorShift = limits.sectorShift < 64 ? limits.sectorShift : 63;
    if ((e.dataLength >> sectorShift) >= limits.deviceSectors ||
        (e.validDataLength >> sectorShift) >= limits.deviceSectors)
        return ParseResult::kNotThisStructure;
    // Only a contiguous file's last cluster follows from its first cluster and length. A
    // fragmented file's clusters come from the FAT, so its length says nothing about their
    // numbers.
    if (e.firstCluster != 0 && e.IsContiguous() &&
        (!FitsClusterRange(e.dataLength, limits.clusterShift, e.firstCluster) ||
         !FitsClusterRange(e.validDataLength, limits.clusterShift, e.firstCluster)))
        return ParseResult::kNotThisStructure;
    if (out) *out = e;
    return ParseResult::kValid;
}

ParseResult ParseExFatNameEntry(std::span<const uint8_t> entry)
{
    if (entry.size() < kExFatEntrySize) return ParseResult::kError;
    const uint8_t* d = entry.data();
    if (!IsNameType(d[0]) || (d[0] & kTypeCategoryMask) != kCriticalSecondary)
        return ParseResult::kNotThisStructure;
    if (d[1] != 0) return ParseResult::kNotThisStructure;
    // A name entry met on its own must bring at least one character, or blank bytes after a
    // matching type would pass.
    if (LoadLE16(d + 2) == 0) return ParseResult::kNotThisStructure;
    for (uint32_t i = 0; i < kExFatNameUnitsPerEntry; ++i) {
        const uint16_t unit = LoadLE16(d + 2 + 2 * i);
        // Units after the terminator are padding and are not judged.
        if (unit == 0) break;
        if (!ExFatNameCharValid(unit)) return ParseResult::kNotThisStructure;
    }
    return ParseResult::kValid;
}

bool IsExFatNameEntryFrame(std::span<const uint8_t> entry)
{
    if (entry.size() < kExFatEntrySize) return false;
    return IsNameType(entry[0]) && (entry[0] & kTypeCategoryMask) == kCriticalSecondary && entry[1] == 0;
}

ParseResult ParseExFatLabelEntry(std::span<const uint8_t> entry)
{
    if (entry.size() < kExFatEntrySize) return ParseResult::kError;
    const uint8_t* d = entry.data();
    if (!IsLabelType(d[0]) || (d[0] & kTypeCategoryMask) != 0) return ParseResult::kNotThisStructure;
    const uint8_t count = d[1];
    // Has to come before the zero check below, whose size 22 - 2 * count would go negative and
    // turn into a huge size_t.
    if (count > 11) return ParseResult::kNotThisStructure;
    for (uint32_t i = 0; i < count; ++i)
        if (!ExFatNameCharValid(LoadLE16(d + 2 + 2 * i))) return ParseResult::kNotThisStructure;
    // The unused units must be zero: a label of 5 units ends at byte 11, so bytes 12 to 23 are
    // checked, then the reserved bytes 24 to 31.
    if (!AllZero(d + 2 + 2 * count, 22 - 2 * count) || !AllZero(d + 24, 8))
        return ParseResult::kNotThisStructure;
    return ParseResult::kValid;
}

ParseResult ParseExFatBitmapEntry(std::span<const uint8_t> entry, const ExFatCheckLimits& limits,
                                  ExFatSystemEntry* out)
{
    return ParseSystemEntry(entry, kExFatTypeBitmap, limits, out);
}

ParseResult ParseExFatUpcaseEntry(std::span<const uint8_t> entry, const ExFatCheckLimits& limits,
                                  ExFatSystemEntry* out)
{
    return ParseSystemEntry(entry, kExFatTypeUpcase, limits, out);
}

// Expects the set's bytes from its File entry on, with entries at multiples of 32. One step, for
// value 1 and byte 2: the rotation gives 0x8000, the sum 0x8002. Carries past 16 bits are dropped.
bool ExFatEntrySetChecksum(std::span<const uint8_t> set, uint16_t expected)
{
    if (set.empty()) return expected == 0;
    // The sum skips the SetChecksum field itself (bytes 2 and 3 of the File entry).
    // ((value & 1) ? 0x8000 : 0) + (value >> 1) + b: a right rotation, then the byte.
    auto step = [](uint16_t value, uint8_t b) { return static_cast<uint16_t>(std::rotr(value, 1) + b); };
    uint16_t plain = set.size() > 1 ? step(step(0, set[0]), set[1]) : step(0, set[0]);
    for (size_t i = 4; i < set.size(); ++i) plain = step(plain, set[i]);
    if (plain == expected) return true;
    if (set[0] != (kExFatTypeFile & 0x7F)) return false;
    // A deleted set: its entries' types had the in-use bit when the checksum was written.
    uint16_t restored = set.size() > 1 ? step(step(0, kExFatTypeFile), set[1]) : step(0, kExFatTypeFile);
    // The original types are rebuilt from position: byte 32 counts as a Stream Extension type,
    // bytes 64, 96 and so on as File Name types. A deleted set with other kinds of secondary
    // entries therefore does not match here.
    for (size_t i = 4; i < set.size(); ++i) {
        uint8_t b = set[i];
        if (i % kExFatEntrySize == 0) b = i == kExFatEntrySize ? kExFatTypeStream : kExFatTypeName;
        restored = step(restored, b);
    }
    return restored == expected;
}

FILETIME ExFatTimestampToFileTime(uint32_t t)
{
    return DosTimeToFileTime(static_cast<uint16_t>(t >> 16), static_cast<uint16_t>(t));
}

// Clearing first drops any set left unfinished. State 1 means a File entry is held and its stream
// entry is awaited; state 2, set by TakeStream, means name pieces may follow.
void ExFatEntrySetRecord::TakeFile(const ExFatFileEntry& file, uint64_t position)
{
    Clear();
    state = 1;
    secondariesLeft = file.secondaryCount;
    set.inUse = (file.type & kExFatInUseBit) ? 1 : 0;
    set.attributes = file.attributes;
    set.createTime = file.createTime;
    set.modifyTime = file.modifyTime;
    set.accessTime = file.accessTime;
    set.position = position;
}

// Counts itself off secondariesLeft. The length-past-device mark is not set here; the scanner sets
// it after this call.
void ExFatEntrySetRecord::TakeStream(const ExFatStreamEntry& stream)
{
    state = 2;
    if (secondariesLeft) --secondariesLeft;
    set.dataLength = stream.dataLength;
    set.firstCluster = stream.firstCluster;
    set.contiguous = stream.IsContiguous() ? 1 : 0;
    set.nameLength = stream.nameLength;
}

// Unlike TakeStream, this leaves secondariesLeft to the caller, which has to lower it to learn
// when the set is complete. Zero padding is stored too, and units beyond the buffer are dropped.
void ExFatEntrySetRecord::AppendNamePiece(std::span<const uint8_t> entry)
{
    if (entry.size() < kExFatEntrySize) return;
    for (uint32_t i = 0; i < kExFatNameUnitsPerEntry; ++i) {
        if (nameUnitCount >= sizeof nameUnits / sizeof nameUnits[0]) return;
        nameUnits[nameUnitCount++] = LoadLE16(entry.data() + 2 + 2 * i);
    }
}

// Leaves the record as it was, so the caller clears it before the next set. A 20-unit name arrives
// as two pieces, 30 units, and is cut to 20 by NameLength; with NameLength 0, the first zero unit
// or the end of the stored units ends it.
ExFatSetEntry ExFatEntrySetRecord::Finish() const
{
    ExFatSetEntry out = set;
    // The stream entry's NameLength ends the name: units after it are no part of it (the rest of the
    // last name entry, whatever it holds).
    const uint32_t limit =
        set.nameLength != 0 ? std::min<uint32_t>(set.nameLength, nameUnitCount) : nameUnitCount;
    uint32_t length = 0;
    while (length < limit && nameUnits[length] != 0) ++length;
    // Most names are plain ASCII, whose UTF-8 is the same bytes.
    bool ascii = true;
    for (uint32_t i = 0; i < length && ascii; ++i) ascii = nameUnits[i] < 0x80;
    if (ascii) {
        out.name.resize(length);
        for (uint32_t i = 0; i < length; ++i) out.name[i] = static_cast<char>(nameUnits[i]);
    } else {
        out.name = Utf16ToUtf8(nameUnits, length);
    }
    return out;
}
