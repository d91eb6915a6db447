/*
 * Validates INDX blocks in three stages: the header rules, the update-sequence fixups, then a walk
 * over the entries. The later stages parse the header again, so each can be called alone, but the
 * entry walk expects a block whose stride ends already hold their saved values. CheckIndexRecord
 * runs all three in that order and stops at the first failure.
 */
#include "ntfs/NTFSIndexRecord.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

constexpr size_t kHeaderBytes = 40;
constexpr size_t kStride = 512;
constexpr size_t kEntriesBase = 24;
constexpr size_t kKeyedEntryBytes = 16 + 66;  // entry header + $FILE_NAME up to its name

}  // namespace

bool IsIndexRecordMagic(std::span<const uint8_t> block)
{
    return block.size() >= 4 && std::memcmp(block.data(), "INDX", 4) == 0;
}

ParseResult ParseIndexRecordHeader(std::span<const uint8_t> block, NTFSIndexRecordHeader* out)
{
    if (block.size() < kHeaderBytes) return ParseResult::kError;
    if (!IsIndexRecordMagic(block)) return ParseResult::kNotThisStructure;
    const uint8_t* p = block.data();
    NTFSIndexRecordHeader h;
    h.updateSequenceOffset = LoadLE16(p + 4);
    h.updateSequenceCount = LoadLE16(p + 6);
    h.logSequenceNumber = LoadLE64(p + 8);
    h.vcn = LoadLE64(p + 16);
    h.firstEntryOffset = LoadLE32(p + 24);
    h.usedSize = LoadLE32(p + 28);
    h.allocatedSize = LoadLE32(p + 32);
    if (h.allocatedSize > block.size() || h.usedSize > h.allocatedSize) return ParseResult::kNotThisStructure;
    // Zero must be refused here, because the next checks subtract 1 from the count and would wrap.
    if (h.updateSequenceCount == 0 || h.updateSequenceCount > 16) return ParseResult::kNotThisStructure;
    // Keeps the stride ends that ApplyIndexRecordFixups reads and writes inside the block.
    if (size_t{h.updateSequenceCount} - 1 > block.size() / kStride) return ParseResult::kNotThisStructure;
    // Allocated size 4072 with first entry offset 40 gives 4112 / 512 = 8 strides, so the count
    // must be 9: the sequence number plus one saved value per stride.
    const uint64_t strides = (uint64_t{h.allocatedSize} + h.firstEntryOffset) / kStride;
    if (uint64_t{h.updateSequenceCount} - 1 != (strides & 0xFFFF)) return ParseResult::kNotThisStructure;
    if (h.updateSequenceOffset < 40 || h.updateSequenceOffset > 256) return ParseResult::kNotThisStructure;
    if (size_t{h.updateSequenceOffset} + 2 * size_t{h.updateSequenceCount} > block.size())
        return ParseResult::kNotThisStructure;
    if (out) *out = h;
    return ParseResult::kValid;
}

bool IsValidIndexRecordHeader(std::span<const uint8_t> block)
{
    return ParseIndexRecordHeader(block, nullptr) == ParseResult::kValid;
}

bool ApplyIndexRecordFixups(std::span<uint8_t> block)
{
    NTFSIndexRecordHeader h;
    if (ParseIndexRecordHeader(block, &h) != ParseResult::kValid) return false;
    const size_t strides = h.updateSequenceCount - 1u;
    const uint8_t* array = block.data() + h.updateSequenceOffset;
    const uint16_t usn = LoadLE16(array);
    // All stride ends are compared before the first write, so a mismatch in the last stride still
    // leaves the block untouched.
    for (size_t i = 0; i < strides; ++i) {
        if (LoadLE16(block.data() + kStride * i + kStride - 2) != usn) return false;
    }
    // Element 0 of the array is the sequence number itself, so stride 0 (bytes 510 and 511) takes
    // element 1.
    for (size_t i = 0; i < strides; ++i)
        std::memcpy(block.data() + kStride * i + kStride - 2, array + 2 * (i + 1), 2);
    return true;
}

bool CheckIndexRecordEntries(std::span<const uint8_t> block)
{
    NTFSIndexRecordHeader h;
    if (ParseIndexRecordHeader(block, &h) != ParseResult::kValid) return false;
    const uint64_t start = kEntriesBase + uint64_t{h.firstEntryOffset};
    const uint64_t bound = std::min<uint64_t>(start + h.usedSize, block.size());
    if (start + 16 > bound) return true;  // no entry header fits: nothing to check
    const uint64_t parent = start + 24 <= bound ? LoadLE64(block.data() + start + 16) : 0;
    uint64_t p = start;
    while (p + 16 <= bound) {
        const uint8_t* e = block.data() + p;
        const uint16_t length = LoadLE16(e + 8);
        const uint16_t flags = LoadLE16(e + 12);
        if (flags & 0x0002) return true;
        // A zero length would keep p in place forever, so it ends the walk as the last-entry flag
        // does.
        if (length == 0) return true;
        if (flags != 0x0001) {
            if (p + kKeyedEntryBytes > bound) return false;
            if (static_cast<int64_t>(LoadLE64(e + 64)) > static_cast<int64_t>(LoadLE64(e + 56))) return false;
            if (LoadLE64(e + 16) != parent) return false;
        }
        // The length is not checked here: p is 64 bits wide and cannot wrap, and the loop
        // condition stops a step past bound.
        p += length;
    }
    return true;
}

bool CheckIndexRecord(std::span<const uint8_t> block)
{
    // Tested first so that a block with a bad header costs no copy.
    if (!IsValidIndexRecordHeader(block)) return false;
    std::vector<uint8_t> copy(block.begin(), block.end());
    if (!ApplyIndexRecordFixups(copy)) return false;
    return CheckIndexRecordEntries(copy);
}

int64_t GetIndexRecordOwner(std::span<const uint8_t> block)
{
    NTFSIndexRecordHeader h;
    if (ParseIndexRecordHeader(block, &h) != ParseResult::kValid) return -1;
    const uint64_t at = kEntriesBase + uint64_t{h.firstEntryOffset} + 16;
    if (at + 4 > block.size()) return -1;
    // The 32-bit value widens without a sign, so it cannot be mistaken for -1.
    return LoadLE32(block.data() + at);
}
