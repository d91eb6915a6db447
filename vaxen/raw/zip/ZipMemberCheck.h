#pragma once
// The members of an archive carved whole, read back against what its central directory records of
// them: each stored member's bytes against its CRC-32, each deflated member inflated (its stream ends
// within its compressed size, gives its recorded size and sums to its CRC-32). Old data written over
// a piece of a member leaves the local headers and the directory as they were: only the member's own
// bytes tell.

#include <cstdint>
#include <functional>
#include <span>

#include "base/ByteOrder.h"

class CSectorWindowReader;

// One central directory record: 46 bytes, then its name, extra field and comment.
struct ZipCentralEntry {
    uint16_t flags = 0;
    uint16_t method = 0;
    uint32_t crc = 0;
    uint64_t compressedSize = 0;
    uint64_t size = 0;
    uint64_t localOffset = 0;
    uint64_t length = 0;  // the record's own length: where the next record starts
};

// The central directory record at the start of `record` (its name and extra field must be in it; the
// comment need not be). Sizes and the offset come from the Zip64 extra field where the record's own
// field holds 0xFFFFFFFF. kError: the record runs past the bytes given, or a Zip64 value it defers to
// is missing.
ParseResult ParseZipCentralEntry(std::span<const uint8_t> record, ZipCentralEntry* out);

enum class ZipMembersVerdict {
    kHold,       // every member was read back and holds
    kFail,       // a member's bytes are not its own, or its local header is not where the directory says
    kUnchecked,  // none failed, but not all were checked: no directory found before the end, a method
                 // other than store and deflate, encryption, an unreadable sector or the budget
};

// Reads back the members of the archive that `reader` serves from its start and whose end record (and
// comment) ends at `size`. take(bytes) is asked for each piece of work (the bytes read, and those
// inflated); false stops the check there, with what was not looked at unchecked.
ZipMembersVerdict CheckZipMembers(CSectorWindowReader& reader, uint64_t size,
                                  const std::function<bool(uint64_t)>& take);
