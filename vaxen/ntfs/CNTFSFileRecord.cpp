/*
 * Checks, mends and searches NTFS file records: a 48-byte header followed by a chain of
 * attributes. On disk the last two bytes of each 512-byte stride are replaced by a sequence number
 * and kept in an array, so ApplyFixups has to run before the chain is read. The static functions
 * work on the caller's bytes. Load and LoadMended keep their own copy with the fixups applied,
 * which Attribute and AttributeCount then search. Load refuses a bad chain; LoadMended accepts
 * only a record that needed mending and passes the check after it.
 */
#include "ntfs/CNTFSFileRecord.h"

#include <algorithm>
#include <cstring>

#include "ntfs/NTFSAttributes.h"

namespace {

constexpr size_t kHeaderBytes = 48;
constexpr size_t kStride = 512;

size_t StrideCount(std::span<const uint8_t> record, uint16_t count)
{
    // The array's first entry is the sequence number itself, so a count of 3 covers two strides.
    // For a 1024-byte record the result is min(2, 1024 / 512) = 2; a span that ends early gives
    // fewer.
    if (count < 2) return 0;
    return std::min<size_t>(count - 1, CNTFSFileRecord::RecordExtent(record) / kStride);
}

// Walks the attribute chain: calls visit(offset, type, length) for each attribute until it returns
// false, the end marker, a length of 0 or the end of the record.
template <typename Visit>
void WalkAttributes(std::span<const uint8_t> record, Visit visit)
{
    if (record.size() < kHeaderBytes) return;
    const size_t extent = CNTFSFileRecord::RecordExtent(record);
    if (extent < 16) return;
    const size_t limit = extent - 8;  // an attribute needs its type and length
    size_t p = LoadLE16(record.data() + 20);
    // The start offset comes unchecked from the record, and this test bounds it: with an extent of
    // 1024 the limit is 1016, so the eight bytes read at p stay inside. An offset of 0xFFFF just
    // visits nothing.
    while (p < limit) {
        const uint32_t type = LoadLE32(record.data() + p);
        if (type == kNTFSAttrEnd) return;
        const uint32_t length = LoadLE32(record.data() + p + 4);
        if (length == 0) return;
        if (!visit(p, type, length)) return;
        // The attribute has been visited by now, so one with an oversized length is still seen, as
        // the last. Smaller lengths are above 0 here, so p grows on each turn and the loop ends.
        if (length >= extent) return;
        p += length;
    }
}

// The attribute check of CheckAttributes; note(offset, type, length cut to the record) sees every
// attribute that passes it.
template <typename Note>
bool CheckChain(std::span<const uint8_t> record, Note note)
{
    if (record.size() < kHeaderBytes) return false;
    const size_t extent = CNTFSFileRecord::RecordExtent(record);
    bool ok = true;
    // Only visited attributes are judged: a chain that is empty or stops at a length of 0 passes.
    WalkAttributes(record, [&](size_t p, uint32_t type, uint32_t length) {
        const std::span<const uint8_t> attribute = record.subspan(p, extent - p);
        if (!CheckAttributeHeader(attribute) ||
            (type == kNTFSAttrFileName && !CheckFileNameAttribute(attribute))) {
            // The attributes before the bad one have already gone to note, so a caller that
            // collects them must drop them when the result is false.
            ok = false;
            return false;
        }
        note(p, type, std::min<size_t>(length, extent - p));
        return true;
    });
    return ok;
}

}  // namespace

ParseResult ParseFileRecordHeader(std::span<const uint8_t> record, NTFSFileRecordHeader* out)
{
    if (record.size() < kHeaderBytes) return ParseResult::kError;
    const uint8_t* p = record.data();
    if (std::memcmp(p, "FILE", 4) != 0) return ParseResult::kNotThisStructure;
    NTFSFileRecordHeader h;
    h.updateSequenceOffset = LoadLE16(p + 4);
    h.updateSequenceCount = LoadLE16(p + 6);
    h.logSequenceNumber = LoadLE64(p + 8);
    h.firstAttributeOffset = LoadLE16(p + 20);
    h.flags = LoadLE16(p + 22);
    h.usedSize = LoadLE32(p + 24);
    h.allocatedSize = LoadLE32(p + 28);
    h.baseReference = LoadLE64(p + 32);
    h.alignment = LoadLE16(p + 42);
    h.recordNumber = LoadLE32(p + 44);
    if (h.updateSequenceCount == 0 || h.updateSequenceCount > 16) return ParseResult::kNotThisStructure;
    if (h.allocatedSize > kNTFSMaxRecordSize || h.allocatedSize % 1024 != 0)
        return ParseResult::kNotThisStructure;
    // One saved value is needed per stride, so 1024 bytes allow a count of 3 at most. An allocated
    // size of 0 passes the test above, but then only a count of 1 gets past this one.
    if (uint32_t{h.updateSequenceCount} - 1 > h.allocatedSize / 512) return ParseResult::kNotThisStructure;
    if (h.updateSequenceOffset < 42 || h.updateSequenceOffset > 256) return ParseResult::kNotThisStructure;
    // The fixup functions index the array without a test of their own and rely on this one. An
    // array at 48 with a count of 3 ends at 54.
    if (size_t{h.updateSequenceOffset} + 2 * size_t{h.updateSequenceCount} > record.size())
        return ParseResult::kNotThisStructure;
    if (out) *out = h;
    return ParseResult::kValid;
}

bool IsValidFileRecordHeader(std::span<const uint8_t> record)
{
    return ParseFileRecordHeader(record, nullptr) == ParseResult::kValid;
}

size_t CNTFSFileRecord::RecordExtent(std::span<const uint8_t> record)
{
    if (record.size() < kHeaderBytes) return record.size();
    uint32_t allocated = LoadLE32(record.data() + 28);
    // Callers may pass a record whose header was not checked, so a size that cannot be right
    // counts as 1024. The result is then cut to the bytes given, which keeps walks inside the
    // span.
    if (allocated == 0 || allocated > kNTFSMaxRecordSize || allocated % 1024 != 0) allocated = 1024;
    return std::min<size_t>(allocated, record.size());
}

bool CNTFSFileRecord::FixupsPending(std::span<const uint8_t> record)
{
    NTFSFileRecordHeader h;
    if (record.size() < kNTFSMinRecordSize || ParseFileRecordHeader(record, &h) != ParseResult::kValid)
        return false;
    const uint16_t usn = LoadLE16(record.data() + h.updateSequenceOffset);
    const size_t strides = StrideCount(record, h.updateSequenceCount);
    for (size_t i = 0; i < strides; ++i) {
        // One stride that ends in something else is enough for false: the fixups were applied
        // before, or the strides do not belong together. With a count of 1 there is nothing to
        // compare and the result is true.
        if (LoadLE16(record.data() + kStride * i + kStride - 2) != usn) return false;
    }
    return true;
}

bool CNTFSFileRecord::ApplyFixups(std::span<uint8_t> record)
{
    NTFSFileRecordHeader h;
    if (record.size() < kNTFSMinRecordSize || ParseFileRecordHeader(record, &h) != ParseResult::kValid)
        return false;
    // All strides are compared before the first is written, so a record is either restored whole
    // or left untouched.
    if (!FixupsPending(record)) return false;
    const size_t strides = StrideCount(record, h.updateSequenceCount);
    uint8_t* array = record.data() + h.updateSequenceOffset;
    for (size_t i = 0; i < strides; ++i) {
        // Entry 0 is the sequence number, hence i + 1: stride 0 gets entry 1 in bytes 510 and 511,
        // stride 1 gets entry 2 in bytes 1022 and 1023.
        std::memcpy(record.data() + kStride * i + kStride - 2, array + 2 * (i + 1), 2);
    }
    return true;
}

bool CNTFSFileRecord::RestoreFixups(std::span<uint8_t> record)
{
    NTFSFileRecordHeader h;
    if (record.size() < kNTFSMinRecordSize || ParseFileRecordHeader(record, &h) != ParseResult::kValid)
        return false;
    const size_t strides = StrideCount(record, h.updateSequenceCount);
    uint8_t* array = record.data() + h.updateSequenceOffset;
    for (size_t i = 0; i < strides; ++i) {
        uint8_t* end = record.data() + kStride * i + kStride - 2;
        // The real bytes must be saved before the sequence number overwrites them. The record has
        // to be one with its fixups applied; otherwise the sequence number would be saved as if it
        // were data.
        std::memcpy(array + 2 * (i + 1), end, 2);
        std::memcpy(end, array, 2);
    }
    return true;
}

bool CNTFSFileRecord::CheckAttributes(std::span<const uint8_t> record)
{
    return CheckChain(record, [](size_t, uint32_t, size_t) {});
}

bool CNTFSFileRecord::IsValid(std::span<const uint8_t> record)
{
    if (record.size() < kNTFSMinRecordSize || !IsValidFileRecordHeader(record)) return false;
    const size_t extent = RecordExtent(record);
    // The header test admits allocated sizes up to kNTFSMaxRecordSize, and RecordExtent does not
    // go beyond the allocated size it accepts, so the copy fits.
    uint8_t copy[kNTFSMaxRecordSize];
    std::memcpy(copy, record.data(), extent);
    const std::span<uint8_t> work(copy, extent);
    // The result is ignored on purpose: a record whose fixups were applied earlier returns false
    // here and is judged by its attributes as they stand.
    ApplyFixups(work);
    return CheckAttributes(work);
}

bool CNTFSFileRecord::MendAttributes(std::span<uint8_t> record, bool* mended)
{
    // Two separate answers: mended says whether bytes were changed, the return value whether the
    // chain passes afterwards. An intact record gives false and true.
    if (mended) *mended = false;
    if (record.size() < kHeaderBytes || !IsValidFileRecordHeader(record)) return false;
    const size_t extent = RecordExtent(record);
    if (extent < kHeaderBytes + 8) return false;
    const size_t limit = extent - 8;
    // Stricter than the walk: a length of 0 counts as damage here, while WalkAttributes takes it
    // as the end of the chain.
    auto passes = [&](size_t p) {
        const std::span<const uint8_t> attribute = std::span<const uint8_t>(record).subspan(p, extent - p);
        const uint32_t type = LoadLE32(record.data() + p);
        return LoadLE32(record.data() + p + 4) != 0 && CheckAttributeHeader(attribute) &&
               (type != kNTFSAttrFileName || CheckFileNameAttribute(attribute));
    };
    size_t p = LoadLE16(record.data() + 20);
    // Without a usable start there is no point to mend from. The search below moves in steps of 8
    // from p, so the start must be a multiple of 8.
    if (p < kHeaderBytes || p % 8 != 0 || p >= limit) return false;
    uint32_t lastType = 0;
    while (p < limit) {
        const uint32_t type = LoadLE32(record.data() + p);
        if (type == kNTFSAttrEnd) break;
        if (passes(p)) {
            lastType = type;
            p += LoadLE32(record.data() + p + 4);
            continue;
        }
        // The next attribute that passes: a known type (0x10 to 0x100), in the chain's order.
        size_t next = p + 8;
        // The damaged attribute's own length cannot be relied on, so the search tries each 8-byte
        // step behind it.
        for (; next < limit; next += 8) {
            const uint32_t t = LoadLE32(record.data() + next);
            if (t == kNTFSAttrEnd) break;
            // Types rise along the chain and may repeat: after 0x30, another 0x30 or a 0x80 is
            // accepted, but a 0x10 is not.
            if (t >= 0x10 && t <= 0x100 && t % 0x10 == 0 && t >= lastType && passes(next)) break;
        }
        if (mended) *mended = true;
        // With nothing usable behind the damage, or a gap too small for a 24-byte header, the
        // chain is cut at p. For p = 152 and next = 168 the gap is 16, so the attribute at 168 is
        // given up as well.
        if (next >= limit || LoadLE32(record.data() + next) == kNTFSAttrEnd || next - p < 24) {
            StoreLE32(record.data() + p, kNTFSAttrEnd);
            break;
        }
        // A resident attribute of type 0 with an empty value, as long as the gap.
        std::memset(record.data() + p, 0, 24);
        // The length leads the walk straight to the next good attribute, which stays where it is:
        // p = 152 and next = 256 give 104. Damaged bytes behind the first 24 are left in place.
        StoreLE32(record.data() + p + 4, static_cast<uint32_t>(next - p));
        // The value offset of a resident attribute; 24 points just behind the header, and the
        // value length at 16 is 0 from the memset.
        StoreLE16(record.data() + p + 20, 24);
        p = next;
    }
    // The mended chain has to pass the same check as an untouched one, fillers included.
    return CheckAttributes(record);
}

bool CNTFSFileRecord::HoldsNameAndData(std::span<const uint8_t> record)
{
    bool name = false, data = false;
    WalkAttributes(record, [&](size_t p, uint32_t type, uint32_t) {
        const std::span<const uint8_t> attribute = record.subspan(p);
        NTFSAttributeHeader h;
        if (type == kNTFSAttrFileName && CheckFileNameAttribute(attribute)) name = true;
        // A named $DATA is an alternate stream and does not count as the file's data.
        if (type == kNTFSAttrData && ParseAttributeHeader(attribute, &h) == ParseResult::kValid &&
            !h.IsNamed())
            data = true;
        return !(name && data);
    });
    return name && data;
}

bool CNTFSFileRecord::IsBlank(std::span<const uint8_t> record)
{
    if (record.size() < kHeaderBytes) return false;
    const size_t p = LoadLE16(record.data() + 20);
    // Only the marker's four bytes must fit, as it needs no length. Found at the first attribute's
    // offset, it means the record has no attributes.
    return p + 4 <= RecordExtent(record) && LoadLE32(record.data() + p) == kNTFSAttrEnd;
}

std::span<const uint8_t> CNTFSFileRecord::FindAttribute(std::span<const uint8_t> record, uint32_t type,
                                                        uint32_t index, uint32_t* offset)
{
    std::span<const uint8_t> found;
    uint32_t seen = 0;
    const size_t extent = RecordExtent(record);
    WalkAttributes(record, [&](size_t p, uint32_t t, uint32_t length) {
        if (t != type) return true;
        // Counts attributes of the wanted type only, from 0: index 1 lets the first one go by and
        // takes the second.
        if (seen++ != index) return true;
        found = record.subspan(p, std::min<size_t>(length, extent - p));
        // Written only on a find; otherwise the caller's value stays as it was.
        if (offset) *offset = static_cast<uint32_t>(p);
        return false;
    });
    return found;
}

int64_t CNTFSFileRecord::FindAttributeOffset(std::span<const uint8_t> record, uint32_t type, uint32_t index)
{
    uint32_t offset = 0;
    // A found attribute is never empty, because the walk does not visit a length of 0 and p lies
    // more than 8 bytes before the extent. An empty span therefore means not found.
    return FindAttribute(record, type, index, &offset).empty() ? -1 : int64_t{offset};
}

uint32_t CNTFSFileRecord::CountAttributes(std::span<const uint8_t> record, uint32_t type)
{
    uint32_t count = 0;
    WalkAttributes(record, [&](size_t, uint32_t t, uint32_t) {
        if (t == type) ++count;
        return true;
    });
    return count;
}

bool CNTFSFileRecord::IsInUse(std::span<const uint8_t> record)
{
    return record.size() >= kHeaderBytes && (LoadLE16(record.data() + 22) & kNTFSRecordInUse) != 0;
}

bool CNTFSFileRecord::IsDirectory(std::span<const uint8_t> record)
{
    return record.size() >= kHeaderBytes && (LoadLE16(record.data() + 22) & kNTFSRecordDirectory) != 0;
}

uint64_t CNTFSFileRecord::GetBaseRecordNumber(std::span<const uint8_t> record)
{
    // The low 48 bits are the record number and the top 16 a sequence number: 0x0005000000000023
    // gives 0x23.
    return record.size() >= kHeaderBytes ? (LoadLE64(record.data() + 32) & 0xFFFFFFFFFFFFull) : 0;
}

bool CNTFSFileRecord::IsExtensionRecord(std::span<const uint8_t> record)
{
    // $STANDARD_INFORMATION never leaves a file's base record: a record that holds it is a base
    // record whatever its base field says (a damaged field would otherwise hide the file).
    return record.size() >= kHeaderBytes && LoadLE64(record.data() + 32) != 0 && !HasDamagedBaseField(record);
}

bool CNTFSFileRecord::HasDamagedBaseField(std::span<const uint8_t> record)
{
    return record.size() >= kHeaderBytes && LoadLE64(record.data() + 32) != 0 &&
           !FindAttribute(record, kNTFSAttrStandardInformation, 0).empty();
}

bool CNTFSFileRecord::HasRecordNumberField(std::span<const uint8_t> record)
{
    // The number fills bytes 44 to 47, so it is there only when the update sequence array starts
    // at 48 or later. GetRecordNumber does not test this and would return array bytes for an array
    // at 42.
    return record.size() >= kHeaderBytes && LoadLE16(record.data() + 4) >= 48 &&
           LoadLE16(record.data() + 42) == 0;
}

uint32_t CNTFSFileRecord::GetRecordNumber(std::span<const uint8_t> record)
{
    return record.size() >= kHeaderBytes ? LoadLE32(record.data() + 44) : 0;
}

uint64_t CNTFSFileRecord::GetLogSequenceNumber(std::span<const uint8_t> record)
{
    return record.size() >= kHeaderBytes ? LoadLE64(record.data() + 8) : 0;
}

uint32_t CNTFSFileRecord::GetUsedSize(std::span<const uint8_t> record)
{
    return record.size() >= kHeaderBytes ? LoadLE32(record.data() + 24) : 0;
}

uint32_t CNTFSFileRecord::GetAllocatedSize(std::span<const uint8_t> record)
{
    return record.size() >= kHeaderBytes ? LoadLE32(record.data() + 28) : 0;
}

bool CNTFSFileRecord::Load(std::span<const uint8_t> record)
{
    Release();
    m_fixupsApplied = false;
    // As IsValid judges it, on the holder's own copy: one copy and one fixup pass per record.
    if (record.size() < kNTFSMinRecordSize || !IsValidFileRecordHeader(record)) return false;
    m_bytes.assign(record.begin(), record.begin() + static_cast<std::ptrdiff_t>(RecordExtent(record)));
    // False does not fail the load; it only records that the bytes were taken as they came.
    m_fixupsApplied = ApplyFixups(m_bytes);
    // The check's walk notes where each attribute lies, for the lookups that follow.
    m_notedWhole = true;
    const bool valid = CheckChain(m_bytes, [this](size_t p, uint32_t type, size_t length) {
        // When the table is full the walk still goes on, because the rest of the chain has to be
        // checked. Lookups then walk m_bytes instead of using the notes.
        if (m_notedCount == kNotedAttributes) {
            m_notedWhole = false;
            return;
        }
        m_noted[m_notedCount++] = Noted{type, static_cast<uint16_t>(p), static_cast<uint16_t>(length)};
    });
    if (!valid) {
        // Attributes ahead of the bad one may already be noted, hence a second Release.
        Release();
        m_fixupsApplied = false;
        return false;
    }
    return true;
}

bool CNTFSFileRecord::LoadMended(std::span<const uint8_t> record)
{
    Release();
    m_fixupsApplied = false;
    if (record.size() < kNTFSMinRecordSize || !IsValidFileRecordHeader(record)) return false;
    m_bytes.assign(record.begin(), record.begin() + static_cast<std::ptrdiff_t>(RecordExtent(record)));
    m_fixupsApplied = ApplyFixups(m_bytes);
    bool mended = false;
    // A record that needed no mending is refused too, so success here means that the held bytes
    // differ from those given.
    if (!MendAttributes(m_bytes, &mended) || !mended) {
        Release();
        m_fixupsApplied = false;
        return false;
    }
    // The lookups walk the mended chain each time (a rare record).
    m_notedWhole = false;
    return true;
}

std::span<const uint8_t> CNTFSFileRecord::Attribute(uint32_t type, uint32_t index, uint32_t* offset) const
{
    if (!m_notedWhole) return FindAttribute(m_bytes, type, index, offset);
    for (uint16_t i = 0; i < m_notedCount; ++i) {
        const Noted& n = m_noted[i];
        // The type test comes first, so index drops only on a match: index 1 becomes 0 at the
        // first match, and the second is returned.
        if (n.type != type || index-- != 0) continue;
        if (offset) *offset = n.offset;
        // The span points into m_bytes and is good only until the next Load or LoadMended. Its
        // length was cut to the record when it was noted.
        return std::span<const uint8_t>(m_bytes).subspan(n.offset, n.length);
    }
    return {};
}

uint32_t CNTFSFileRecord::AttributeCount(uint32_t type) const
{
    // An incomplete table would give too low a count, so the chain is walked instead.
    if (!m_notedWhole) return CountAttributes(m_bytes, type);
    uint32_t count = 0;
    for (uint16_t i = 0; i < m_notedCount; ++i) count += m_noted[i].type == type ? 1 : 0;
    return count;
}
