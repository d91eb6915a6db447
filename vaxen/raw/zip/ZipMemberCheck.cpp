/*
 * Reads an archive back through the window reader and decides whether its members still match
 * their central directory records. CheckZipMembers has FindDirectory locate the directory from the
 * archive's end, steps through its records with ParseZipCentralEntry, and passes each member's
 * data to CheckStored or to an Inflater shared by the whole walk. The first member that fails ends
 * the walk with kFail, while one that can't be judged only rules out kHold. The take callback is
 * the shared work budget: a refusal leads to an unchecked result, not to a failure.
 */
#include "raw/zip/ZipMemberCheck.h"

#include <zlib.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "raw/CSectorWindowReader.h"

namespace {

constexpr uint32_t kLocalSignature = 0x04034B50;
constexpr uint32_t kCentralSignature = 0x02014B50;
constexpr uint32_t kEndSignature = 0x06054B50;
constexpr uint32_t kZip64EndSignature = 0x06064B50;
constexpr uint32_t kZip64LocatorSignature = 0x07064B50;
constexpr size_t kCentralFixed = 46;
constexpr size_t kLocalFixed = 30;
constexpr size_t kEndFixed = 22;
constexpr size_t kZip64EndFixed = 56;
constexpr size_t kZip64LocatorLength = 20;
constexpr uint16_t kMethodStored = 0;
constexpr uint16_t kMethodDeflated = 8;
// Traditional and strong encryption: the bytes stored are not the member's.
constexpr uint16_t kEncryptedFlags = 0x0041;
// The bytes inflated or summed in one step.
constexpr size_t kStep = 65536;

// kUnchecked keeps "could not tell" (a failed read, a refused budget, a zlib error not about the
// data) apart from kFails, which says the bytes are wrong.
enum class Member { kHolds, kFails, kUnchecked };

// Where the central directory lies: from its first record to the end record, or to the Zip64 end
// record that precedes it.
struct Directory {
    uint64_t offset = 0;
    uint64_t end = 0;
};

// The end record whose comment ends at `size`, and the directory it points at (which must end right
// before it, or before its Zip64 records). False when there is none such, a read failed or the
// budget does not give the comment's search.
bool FindDirectory(CSectorWindowReader& reader, uint64_t size, const std::function<bool(uint64_t)>& take,
                   Directory* directory)
{
    // Without this, the subtraction below would wrap for anything shorter than an end record.
    if (size < kEndFixed) return false;
    std::vector<uint8_t> tail(kEndFixed);
    uint64_t tailAt = size - kEndFixed;
    size_t at = 0;
    // Most archives have no comment: the record stands in the last 22 bytes.
    if (!reader.Copy(tailAt, tail.data(), kEndFixed)) return false;
    if (LoadLE32(tail.data()) != kEndSignature || LoadLE16(tail.data() + 20) != 0) {
        // The comment length is a 16-bit field, so the record starts at most 22 + 65535 = 65557
        // bytes before the end.
        const size_t tailLength = static_cast<size_t>(std::min<uint64_t>(size, kEndFixed + 0xFFFF));
        tailAt = size - tailLength;
        tail.resize(tailLength);
        if (!take(tailLength) || !reader.Copy(tailAt, tail.data(), tailLength)) return false;
        // Starts one past the last place a whole record fits, as the loop decrements before it
        // looks. With a tail of 100 bytes the first place tried is 78, and a record at 60 counts
        // only if its comment length is 18. Going backwards, the match nearest the end wins.
        size_t i = tailLength - kEndFixed + 1;
        bool found = false;
        while (!found && i-- > 0)
            found = LoadLE32(tail.data() + i) == kEndSignature &&
                    LoadLE16(tail.data() + i + 20) == tailLength - kEndFixed - i;
        if (!found) return false;
        at = i;
    }
    const uint8_t* end = tail.data() + at;
    const uint64_t endAt = tailAt + at;
    // One disk only.
    if (LoadLE16(end + 4) != 0 || LoadLE16(end + 6) != 0) return false;
    uint64_t offset = LoadLE32(end + 16);
    uint64_t length = LoadLE32(end + 12);
    uint64_t directoryEnd = endAt;
    uint8_t locator[kZip64LocatorLength];
    // With no locator here, the 32-bit fields read above stand.
    if (endAt >= kZip64LocatorLength && reader.Copy(endAt - kZip64LocatorLength, locator, sizeof locator) &&
        LoadLE32(locator) == kZip64LocatorSignature) {
        const uint64_t recordAt = LoadLE64(locator + 8);
        uint8_t record[kZip64EndFixed];
        // The first comparison keeps the subtraction in the second from wrapping; together they
        // make the 56-byte record end at or before the locator.
        if (recordAt > endAt - kZip64LocatorLength ||
            endAt - kZip64LocatorLength - recordAt < kZip64EndFixed ||
            !reader.Copy(recordAt, record, sizeof record) || LoadLE32(record) != kZip64EndSignature)
            return false;
        // The Zip64 values replace the 32-bit ones whatever those hold, and the directory must
        // then end where the Zip64 record starts.
        length = LoadLE64(record + 40);
        offset = LoadLE64(record + 48);
        directoryEnd = recordAt;
    }
    // The offset is compared first so that the difference can't wrap. With the directory ending at
    // 1000 and a length of 200, only an offset of 800 is accepted.
    if (offset > directoryEnd || length != directoryEnd - offset) return false;
    directory->offset = offset;
    directory->end = directoryEnd;
    return true;
}

// The member's bytes summed against its CRC-32.
Member CheckStored(CSectorWindowReader& reader, uint64_t at, const ZipCentralEntry& entry,
                   const std::function<bool(uint64_t)>& take)
{
    // Stored data is not compressed, so differing sizes settle it without a read.
    if (entry.compressedSize != entry.size) return Member::kFails;
    uLong crc = crc32_z(0, nullptr, 0);
    for (uint64_t done = 0; done < entry.size;) {
        const uint8_t* bytes = reader.GetData(at + done);
        if (!bytes) return Member::kUnchecked;
        // One step stays within the loaded window, the member and kStep: 150000 bytes in a large
        // enough window go as 65536, 65536 and 18928.
        const size_t n = static_cast<size_t>(
            std::min({reader.Available(at + done), entry.size - done, static_cast<uint64_t>(kStep)}));
        // A step of 0 bytes would repeat this loop forever.
        if (n == 0 || !take(n)) return Member::kUnchecked;
        crc = crc32_z(crc, bytes, n);
        done += n;
    }
    return crc == entry.crc ? Member::kHolds : Member::kFails;
}

// Owns one zlib stream and one output buffer, so that an archive of many deflated members sets
// them up once; Check resets the stream for each member.
class Inflater {
public:
    // Negative window bits select raw deflate, which is what ZIP holds: no zlib header or trailing
    // checksum.
    Inflater() { m_ready = inflateInit2(&m_stream, -MAX_WBITS) == Z_OK; }
    ~Inflater()
    {
        if (m_ready) inflateEnd(&m_stream);
    }
    // A copied z_stream would share zlib's internal state, and both destructors would end it.
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

    // The member's raw deflate stream inflated: it must end within its compressed bytes, give its
    // recorded size and sum to its CRC-32.
    Member Check(CSectorWindowReader& reader, uint64_t at, const ZipCentralEntry& entry,
                 const std::function<bool(uint64_t)>& take)
    {
        if (!m_ready || inflateReset(&m_stream) != Z_OK) return Member::kUnchecked;
        uLong crc = crc32_z(0, nullptr, 0);
        uint64_t fed = 0;
        uint64_t produced = 0;
        // inflateReset leaves the input fields alone, so input left over from an earlier member
        // must be dropped here.
        m_stream.avail_in = 0;
        for (;;) {
            if (m_stream.avail_in == 0 && fed < entry.compressedSize) {
                // The pointer stays valid while inflate reads it: no other window is loaded meanwhile.
                const uint8_t* bytes = reader.GetData(at + fed);
                if (!bytes) return Member::kUnchecked;
                const size_t n = static_cast<size_t>(std::min(
                    {reader.Available(at + fed), entry.compressedSize - fed, static_cast<uint64_t>(kStep)}));
                if (n == 0 || !take(n)) return Member::kUnchecked;
                m_stream.next_in = const_cast<Bytef*>(bytes);  // inflate only reads it
                m_stream.avail_in = static_cast<uInt>(n);
                fed += n;
            }
            // The buffer is filled from its start each round, so its bytes must be summed before
            // the next inflate call.
            m_stream.next_out = m_out.get();
            m_stream.avail_out = kStep;
            const int result = inflate(&m_stream, Z_NO_FLUSH);
            const size_t out = kStep - m_stream.avail_out;
            produced += out;
            // More than its recorded size: no need to inflate the rest (a bomb stops here too).
            if (produced > entry.size) return Member::kFails;
            // Output is charged after the call, since its amount is not known before.
            if (out != 0 && !take(out)) return Member::kUnchecked;
            crc = crc32_z(crc, m_out.get(), out);
            if (result == Z_STREAM_END) break;
            if (result == Z_DATA_ERROR || result == Z_NEED_DICT) return Member::kFails;
            // Z_BUF_ERROR only means that no progress was possible with the buffers given; the
            // test below or the next round deals with it. Other codes, such as lack of memory, say
            // nothing of the member's bytes.
            if (result != Z_OK && result != Z_BUF_ERROR) return Member::kUnchecked;
            // Every compressed byte was given and the stream wants more.
            if (m_stream.avail_in == 0 && fed == entry.compressedSize && m_stream.avail_out != 0)
                return Member::kFails;
        }
        return produced == entry.size && crc == entry.crc ? Member::kHolds : Member::kFails;
    }

private:
    z_stream m_stream{};
    bool m_ready = false;
    std::unique_ptr<uint8_t[]> m_out{new uint8_t[kStep]};
};

}  // namespace

// The entry is built in a local and copied out only when complete, so *out is untouched unless the
// result is kValid.
ParseResult ParseZipCentralEntry(std::span<const uint8_t> record, ZipCentralEntry* out)
{
    if (record.size() < kCentralFixed) return ParseResult::kError;
    const uint8_t* r = record.data();
    if (LoadLE32(r) != kCentralSignature) return ParseResult::kNotThisStructure;
    const size_t nameLength = LoadLE16(r + 28);
    const size_t extraLength = LoadLE16(r + 30);
    const size_t commentLength = LoadLE16(r + 32);
    if (record.size() - kCentralFixed < nameLength + extraLength) return ParseResult::kError;
    ZipCentralEntry entry;
    entry.flags = LoadLE16(r + 8);
    entry.method = LoadLE16(r + 10);
    entry.crc = LoadLE32(r + 16);
    entry.compressedSize = LoadLE32(r + 20);
    entry.size = LoadLE32(r + 24);
    entry.localOffset = LoadLE32(r + 42);
    // The comment counts here though its bytes may be absent from the span: name 8, extra 0 and
    // comment 10 give 64.
    entry.length = kCentralFixed + nameLength + extraLength + commentLength;
    // The Zip64 extra field holds, in this order, each of these whose own field is 0xFFFFFFFF.
    uint64_t* const deferred[] = {&entry.size, &entry.compressedSize, &entry.localOffset};
    if (std::any_of(std::begin(deferred), std::end(deferred),
                    [](const uint64_t* v) { return *v == 0xFFFFFFFF; })) {
        const uint8_t* extra = r + kCentralFixed + nameLength;
        const uint8_t* zip64 = nullptr;
        size_t zip64Length = 0;
        // Each extra block is a 2-byte id, a 2-byte data length and the data. A block that runs
        // past the field ends the search.
        for (size_t i = 0; i + 4 <= extraLength;) {
            const size_t length = LoadLE16(extra + i + 2);
            if (length > extraLength - i - 4) break;
            if (LoadLE16(extra + i) == 0x0001) {
                zip64 = extra + i + 4;
                zip64Length = length;
                break;
            }
            i += 4 + length;
        }
        // Only deferred values take up space in the field: if size and localOffset are deferred
        // but compressedSize is not, size is at byte 0 and localOffset at byte 8.
        size_t used = 0;
        for (uint64_t* value : deferred) {
            if (*value != 0xFFFFFFFF) continue;
            if (!zip64 || zip64Length - used < 8) return ParseResult::kError;
            *value = LoadLE64(zip64 + used);
            used += 8;
        }
    }
    *out = entry;
    return ParseResult::kValid;
}

ZipMembersVerdict CheckZipMembers(CSectorWindowReader& reader, uint64_t size,
                                  const std::function<bool(uint64_t)>& take)
{
    Directory directory;
    if (!FindDirectory(reader, size, take, &directory)) return ZipMembersVerdict::kUnchecked;
    std::unique_ptr<Inflater> inflater;
    bool allChecked = true;
    std::vector<uint8_t> record;
    for (uint64_t at = directory.offset; at < directory.end;) {
        uint8_t fixed[kCentralFixed];
        if (directory.end - at < kCentralFixed || !reader.Copy(at, fixed, sizeof fixed))
            return ZipMembersVerdict::kUnchecked;
        const size_t named = kCentralFixed + size_t{LoadLE16(fixed + 28)} + LoadLE16(fixed + 30);
        if (!take(named)) return ZipMembersVerdict::kUnchecked;
        record.resize(named);
        ZipCentralEntry entry;
        if (!reader.Copy(at, record.data(), named) ||
            ParseZipCentralEntry(record, &entry) != ParseResult::kValid || entry.length > directory.end - at)
            return ZipMembersVerdict::kUnchecked;
        // Moves on before the member is looked at, so that the continue below can't repeat a
        // record. A length is at least 46, so the walk ends.
        at += entry.length;
        if ((entry.flags & kEncryptedFlags) != 0 ||
            (entry.method != kMethodStored && entry.method != kMethodDeflated)) {
            allChecked = false;
            continue;
        }
        // Its local header stands where the directory says, and its data ends before the directory.
        uint8_t local[kLocalFixed];
        // Compared before subtracting, as the unsigned difference would wrap for an offset past
        // the directory.
        if (entry.localOffset > directory.offset || directory.offset - entry.localOffset < kLocalFixed)
            return ZipMembersVerdict::kFail;
        if (!take(kLocalFixed) || !reader.Copy(entry.localOffset, local, sizeof local))
            return ZipMembersVerdict::kUnchecked;
        if (LoadLE32(local) != kLocalSignature) return ZipMembersVerdict::kFail;
        // The local header's own name and extra lengths are used, as they may differ from the
        // directory's. A header at 1000 with name 8 and extra 4 puts the data at 1042.
        const uint64_t data = entry.localOffset + kLocalFixed + LoadLE16(local + 26) + LoadLE16(local + 28);
        if (data > directory.offset || entry.compressedSize > directory.offset - data)
            return ZipMembersVerdict::kFail;
        Member member = Member::kUnchecked;
        if (entry.method == kMethodStored) {
            member = CheckStored(reader, data, entry, take);
        } else {
            // Made at the first deflated member, so an archive of stored members sets up no zlib
            // stream.
            if (!inflater) inflater = std::make_unique<Inflater>();
            member = inflater->Check(reader, data, entry, take);
        }
        if (member == Member::kFails) return ZipMembersVerdict::kFail;
        allChecked = allChecked && member == Member::kHolds;
    }
    // An empty directory gives kHold, as no member was left unchecked.
    return allChecked ? ZipMembersVerdict::kHold : ZipMembersVerdict::kUnchecked;
}
