#pragma once
// exFAT directory entries: the 32-byte entries both exFAT searchers accept, the rules that decide
// whether an entry is plausible, the entry-set checksum, the record in which one file's entry set is
// assembled, and the conversion of names and timestamps. Every field is loaded from its offset in
// the caller's bytes; a span shorter than one entry is never a valid entry.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/ByteOrder.h"
#include "nodes/EngineTypes.h"

constexpr size_t kExFatEntrySize = 32;
constexpr uint8_t kExFatInUseBit = 0x80;

// Entry types as written for an entry in use; a deleted entry has bit 7 clear.
enum ExFatEntryType : uint8_t {
    kExFatTypeBitmap = 0x81,
    kExFatTypeUpcase = 0x82,
    kExFatTypeLabel = 0x83,
    kExFatTypeFile = 0x85,
    kExFatTypeStream = 0xC0,
    kExFatTypeName = 0xC1,
};

// A File entry has SecondaryCount 2 to 18: one stream and up to 17 name entries.
constexpr uint8_t kExFatMinSecondaries = 2;
constexpr uint8_t kExFatMaxSecondaries = 18;
constexpr uint32_t kExFatNameUnitsPerEntry = 15;
// Highest cluster number a FAT entry can name (0xFFFFFFF7 is the bad-cluster mark).
constexpr uint32_t kExFatMaxCluster = 0xFFFFFFF5;
constexpr uint16_t kExFatAttributeDirectory = 0x10;
constexpr uint8_t kExFatNoFatChain = 0x02;

// What the stream and bitmap checks need of the volume or device.
struct ExFatCheckLimits {
    uint32_t sectorShift = 9;    // log2 of the device's sector size
    uint32_t clusterShift = 25;  // log2 of the cluster size in bytes (25 when not known yet)
    uint64_t deviceSectors = 0;  // sectors of the device
    // A stream entry whose lengths pass the device is taken (any length up to 2^63 - 1): its set
    // stands in a folder of the volume, so the file is listed, and its copy ends where its clusters
    // do. Off, such an entry is not one (the deep scan's test of bytes that may be anything).
    bool takeLengthsPastDevice = false;
};

// Fields of a File entry (0x85 / 0x05).
struct ExFatFileEntry {
    uint8_t type = 0;
    uint8_t secondaryCount = 0;
    uint16_t setChecksum = 0;
    uint16_t attributes = 0;
    uint32_t createTime = 0;
    uint32_t modifyTime = 0;
    uint32_t accessTime = 0;
};

// Fields of a Stream Extension entry (0xC0 / 0x40).
struct ExFatStreamEntry {
    uint8_t type = 0;
    uint8_t flags = 0;
    uint8_t nameLength = 0;
    uint64_t validDataLength = 0;
    uint32_t firstCluster = 0;
    uint64_t dataLength = 0;
    bool IsContiguous() const { return (flags & kExFatNoFatChain) != 0; }
};

// Allocation Bitmap (0x81) or Up-case Table (0x82) entry.
struct ExFatSystemEntry {
    uint32_t firstCluster = 0;
    uint64_t dataLength = 0;
};

// Each parser: kError for fewer than 32 bytes, kNotThisStructure when the type or a plausibility
// rule rules the entry out; out is filled only on kValid.
// File entry: a File type in use or deleted, SecondaryCount 2-18, three valid timestamps, 10 ms
// increments at most 199, reserved bytes zero.
ParseResult ParseExFatFileEntry(std::span<const uint8_t> entry, ExFatFileEntry* out);
// The same for an entry met where a folder's entries are (not searched for among other bytes): a
// timestamp, a 10 ms count or a reserved field out of range does not refuse it (a bit flipped in a
// date must not cost a folder its files); those times read as unknown (0). The set's checksum then
// tells whether the entry was written so.
ParseResult ParseExFatFileEntryInFolder(std::span<const uint8_t> entry, ExFatFileEntry* out);
// Stream Extension: a critical secondary type, reserved fields zero, a first cluster that is not 1
// and at most 0xFFFFFFF6, lengths inside the device and, for a contiguous allocation, clusters that
// stay below 0xFFFFFFF6.
ParseResult ParseExFatStreamEntry(std::span<const uint8_t> entry, const ExFatCheckLimits& limits,
                                  ExFatStreamEntry* out);
// File Name: a critical secondary type, flags 0, a first character that is not 0, and no character
// ExFatNameCharValid refuses before the first 0.
ParseResult ParseExFatNameEntry(std::span<const uint8_t> entry);
// The frame of a File Name entry without the character rules: a critical secondary name type and
// flags 0. A name is a label to clean, never a reason to lose its file: the quick search, which
// reaches the entry through its folder, takes any characters (the recovery cleans them).
bool IsExFatNameEntryFrame(std::span<const uint8_t> entry);
// Volume Label (0x83 / 0x03): at most 11 valid characters, the rest of the entry zero.
ParseResult ParseExFatLabelEntry(std::span<const uint8_t> entry);
// Allocation Bitmap (0x81) and Up-case Table (0x82), as the complete search checks them.
ParseResult ParseExFatBitmapEntry(std::span<const uint8_t> entry, const ExFatCheckLimits& limits,
                                  ExFatSystemEntry* out);
ParseResult ParseExFatUpcaseEntry(std::span<const uint8_t> entry, const ExFatCheckLimits& limits,
                                  ExFatSystemEntry* out);

bool IsValidExFatFileEntry(std::span<const uint8_t> entry);
// True for a character code below 256 that a name may hold (0x1A-0x1F included); codes of 256 and
// up are always allowed.
bool ExFatNameCharValid(uint16_t unit);
// A raw exFAT timestamp's fields are in range (day 1-31, month 1-12, hour 0-23, minute 0-59, two
// seconds 0-29).
bool IsValidExFatTimestamp(uint32_t timestamp);

// The published SetChecksum over a whole entry set (bytes 2 and 3 of the File entry skipped). A
// deleted set also passes when the sum of its bytes with the in-use types restored (0x85, 0xC0,
// 0xC1) matches. An empty set passes only for an expected value of 0.
bool ExFatEntrySetChecksum(std::span<const uint8_t> set, uint16_t expected);

// A raw timestamp as FILETIME, through local time (the 10 ms and UTC-offset fields ignored); 0 when
// the C library cannot represent it.
FILETIME ExFatTimestampToFileTime(uint32_t timestamp);

// One finished entry set: what the searchers turn into a file node.
struct ExFatSetEntry {
    uint64_t dataLength = 0;
    uint32_t firstCluster = 0;
    uint8_t contiguous = 0;  // NoFatChain
    uint8_t inUse = 0;       // bit 7 of the File entry's type
    uint16_t attributes = 0;
    uint32_t createTime = 0;  // raw exFAT timestamps
    uint32_t modifyTime = 0;
    uint32_t accessTime = 0;
    uint64_t position = 0;       // device sector at the File entry (see the searchers)
    std::string name;            // UTF-8
    uint8_t nameLength = 0;      // as the stream entry says; never used to cut the name
    uint8_t checksumFailed = 0;  // the set's bytes do not give its SetChecksum: size or clusters may be wrong
    // The length runs past the device (the deep scan takes such a set inside a folder, so the
    // entries after it are read): the file's end is not known.
    uint8_t lengthPastDevice = 0;
    // Set where a contiguous file's length reaches the first cluster of another file of its folder:
    // that cluster, the first one the file cannot own (0: none).
    uint32_t overrunCluster = 0;

    bool IsDirectory() const { return (attributes & kExFatAttributeDirectory) != 0; }
};

// The working record in which one entry set is assembled.
struct ExFatEntrySetRecord {
    uint8_t state = 0;  // 0 idle, 1 File entry taken, 2 and up stream (and names) taken
    uint8_t secondariesLeft = 0;
    ExFatSetEntry set;
    uint16_t nameUnits[kExFatMaxSecondaries * kExFatNameUnitsPerEntry] = {};
    uint32_t nameUnitCount = 0;

    // The name units past nameUnitCount are never read, so they are left as they are: a deep scan
    // clears a record for nearly every entry it meets.
    void Clear()
    {
        state = 0;
        secondariesLeft = 0;
        set = ExFatSetEntry();
        nameUnitCount = 0;
    }
    // Starts a set from a parsed File entry.
    void TakeFile(const ExFatFileEntry& file, uint64_t position);
    void TakeStream(const ExFatStreamEntry& stream);
    // Appends the 15 characters of a File Name entry (its bytes 2-31).
    void AppendNamePiece(std::span<const uint8_t> entry);
    // The set with its name converted: the gathered UTF-16 units up to the first 0, surrogate pairs
    // joined and unpaired surrogates as U+FFFD.
    ExFatSetEntry Finish() const;
};
