#pragma once
// One INDX block of a directory's $INDEX_ALLOCATION (usually 4096 bytes) and its index entries.
//
// Header:  0 "INDX"   4 u16 update-sequence offset (40..256)   6 u16 update-sequence count
//          8 u64 $LogFile sequence number   16 u64 VCN of the block   24 u32 first entry offset
//          (from 24)   28 u32 used size   32 u32 allocated size
// Entry:   0 u64 file reference   8 u16 length   10 u16 key length   12 u16 flags (1 sub-node,
//          2 last)   16.. key: a $FILE_NAME value (16 parent, 56 allocated, 64 real size, 80 name
//          length, 81 namespace, 82 name)

#include <cstdint>
#include <span>

#include "base/ByteOrder.h"

struct NTFSIndexRecordHeader {
    uint16_t updateSequenceOffset = 0;
    uint16_t updateSequenceCount = 0;
    uint64_t logSequenceNumber = 0;
    uint64_t vcn = 0;
    uint32_t firstEntryOffset = 0;
    uint32_t usedSize = 0;
    uint32_t allocatedSize = 0;
};

bool IsIndexRecordMagic(std::span<const uint8_t> block);
// kError: fewer than 40 bytes; kNotThisStructure: the magic or a header rule fails (allocated size
// within the block, used within allocated, count up to 16 and equal to 1 + (allocated + first entry
// offset) / 512, update-sequence offset 40..256 and the array inside the block).
ParseResult ParseIndexRecordHeader(std::span<const uint8_t> block, NTFSIndexRecordHeader* out);
bool IsValidIndexRecordHeader(std::span<const uint8_t> block);
// Every stride end must hold the sequence number; then each takes its saved value. False with nothing
// changed otherwise.
bool ApplyIndexRecordFixups(std::span<uint8_t> block);
// Entries of a fixed-up block: every keyed entry lies inside min(24 + first + used, block size), has
// its real size within its allocated size and names the first entry's parent (all 64 bits).
bool CheckIndexRecordEntries(std::span<const uint8_t> block);
// Header, fixups and entries, on a private copy: the block is never changed.
bool CheckIndexRecord(std::span<const uint8_t> block);
// The directory the block belongs to: low 32 bits of the first entry's parent reference; -1 when the
// block holds no entry.
int64_t GetIndexRecordOwner(std::span<const uint8_t> block);
