#pragma once
// One MFT FILE record: header check, update-sequence fixups and the walk of its attribute chain.
//
// Header:  0 "FILE"   4 u16 update-sequence offset   6 u16 update-sequence count (number included)
//          8 u64 $LogFile sequence number   20 u16 first attribute offset   22 u16 flags (1 in use,
//          2 directory)   24 u32 used size   28 u32 allocated size   32 u64 base record reference
//          42 u16 alignment (0 in the newer layout)   44 u32 record number (newer layout only)
// The last two bytes of every 512-byte stride of the record hold the sequence number on disk; the
// array after it keeps the bytes they replaced.
//
// The record is as long as its allocated size (1024 to 4096 bytes; 1024 when the field is 0) and never
// longer than the bytes held: fixups cover every stride of it and walks stop 8 bytes before its end,
// so 4096-byte records (4Kn disks, mkntfs -s 4096) read as whole as 1024-byte ones. No function here
// writes to bytes it was handed as const; checks work on a private copy.

#include <array>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "base/ByteOrder.h"

// Records below this number are kept for the volume's own files (16 to 23 reserved, with no name).
constexpr uint64_t kNTFSFirstUserRecord = 24;
constexpr uint32_t kNTFSAttrStandardInformation = 0x10;
constexpr uint32_t kNTFSAttrAttributeList = 0x20;
constexpr uint32_t kNTFSAttrFileName = 0x30;
constexpr uint32_t kNTFSAttrData = 0x80;
constexpr uint32_t kNTFSAttrIndexRoot = 0x90;
constexpr uint32_t kNTFSAttrIndexAllocation = 0xA0;
constexpr uint32_t kNTFSAttrEnd = 0xFFFFFFFF;

constexpr size_t kNTFSMinRecordSize = 1024;
constexpr size_t kNTFSMaxRecordSize = 4096;
constexpr uint16_t kNTFSRecordInUse = 0x0001;
constexpr uint16_t kNTFSRecordDirectory = 0x0002;

struct NTFSFileRecordHeader {
    uint16_t updateSequenceOffset = 0;
    uint16_t updateSequenceCount = 0;
    uint64_t logSequenceNumber = 0;
    uint16_t firstAttributeOffset = 0;
    uint16_t flags = 0;
    uint32_t usedSize = 0;
    uint32_t allocatedSize = 0;
    uint64_t baseReference = 0;
    uint16_t alignment = 0;
    uint32_t recordNumber = 0;
};

// kError: fewer than 48 bytes; kNotThisStructure: no "FILE" magic or a header rule fails (update-
// sequence count 1..16, allocated size 0 or a multiple of 1024 up to 4096, count - 1 at most
// allocated / 512, update-sequence offset 42..256).
ParseResult ParseFileRecordHeader(std::span<const uint8_t> record, NTFSFileRecordHeader* out);
bool IsValidFileRecordHeader(std::span<const uint8_t> record);

class CNTFSFileRecord {
public:
    // Bytes the record occupies inside record: its allocated size (1024 when 0), cut to the bytes held.
    static size_t RecordExtent(std::span<const uint8_t> record);
    // Every stride end of the record holds the sequence number (the bytes are as stored on disk).
    static bool FixupsPending(std::span<const uint8_t> record);
    // Puts the saved values back into the stride ends; false, with nothing changed, below 1024 bytes,
    // for a header that fails, or when a stride end does not hold the sequence number. A count of 1 has
    // nothing to fix (true).
    static bool ApplyFixups(std::span<uint8_t> record);
    // The reverse of ApplyFixups; false below 1024 bytes or for a header that fails.
    static bool RestoreFixups(std::span<uint8_t> record);
    // The attribute chain is well formed (each header inside the record, $FILE_NAME values whole and
    // without a character Windows forbids in names). Works on the bytes as they are.
    static bool CheckAttributes(std::span<const uint8_t> record);
    // Header check, fixups on a private copy when the stride ends hold the sequence number (a record
    // already fixed up in memory is judged as it is), then the attribute check.
    static bool IsValid(std::span<const uint8_t> record);
    // Mends the attribute chain of a record whose header holds (the bytes fixed up): an attribute
    // that fails its check becomes a filler of no type that lookups never find, keeping its place,
    // and the walk picks up at the next attribute that passes (one of a later or equal type on an
    // 8-byte boundary) or ends there. Every attribute that passes keeps its offset, so a resident
    // value is read from the record on disk where it lies. True when the chain now passes the check;
    // mended (may be null) says whether anything was changed.
    static bool MendAttributes(std::span<uint8_t> record, bool* mended);
    // A file's name and data: a $FILE_NAME and an unnamed $DATA that pass their checks.
    static bool HoldsNameAndData(std::span<const uint8_t> record);
    // No attributes: the end marker where the first attribute begins (a slot formatted and not yet
    // used). Any other record that gives no file lost its file to damage.
    static bool IsBlank(std::span<const uint8_t> record);

    // The index-th attribute (from 0) of type: its bytes from its start to its end (cut to the
    // record), or an empty span. offset receives its offset inside the record.
    static std::span<const uint8_t> FindAttribute(std::span<const uint8_t> record, uint32_t type,
                                                  uint32_t index, uint32_t* offset = nullptr);
    static int64_t FindAttributeOffset(std::span<const uint8_t> record, uint32_t type, uint32_t index);
    static uint32_t CountAttributes(std::span<const uint8_t> record, uint32_t type);

    static bool IsInUse(std::span<const uint8_t> record);
    static bool IsDirectory(std::span<const uint8_t> record);
    static uint64_t GetBaseRecordNumber(std::span<const uint8_t> record);
    // A base field set in a record without $STANDARD_INFORMATION (the one attribute that never
    // leaves the base record).
    static bool IsExtensionRecord(std::span<const uint8_t> record);
    // A base field set in a record that holds $STANDARD_INFORMATION: a base record, damaged.
    static bool HasDamagedBaseField(std::span<const uint8_t> record);
    static bool HasRecordNumberField(std::span<const uint8_t> record);
    static uint32_t GetRecordNumber(std::span<const uint8_t> record);
    static uint64_t GetLogSequenceNumber(std::span<const uint8_t> record);
    static uint32_t GetUsedSize(std::span<const uint8_t> record);
    static uint32_t GetAllocatedSize(std::span<const uint8_t> record);

    // The holder: a private, fixed-up copy of a valid record. Load fails (nothing loaded) for an
    // invalid record; the caller's bytes are never changed.
    bool Load(std::span<const uint8_t> record);
    // Load for a record whose attribute chain fails its check: the private copy is mended
    // (MendAttributes). True only when something was mended; Load's own answer is left to it.
    bool LoadMended(std::span<const uint8_t> record);
    // Keeps the buffer, so the next Load into this holder takes no memory.
    void Release()
    {
        m_bytes.clear();
        m_notedWhole = false;
        m_notedCount = 0;
    }
    bool IsLoaded() const { return !m_bytes.empty(); }
    CNTFSFileRecord() = default;
    // A holder moved from holds nothing (its lookups find nothing).
    CNTFSFileRecord(CNTFSFileRecord&& other) noexcept { *this = std::move(other); }
    CNTFSFileRecord& operator=(CNTFSFileRecord&& other) noexcept
    {
        if (this == &other) return *this;
        m_bytes.swap(other.m_bytes);
        m_fixupsApplied = other.m_fixupsApplied;
        m_notedWhole = other.m_notedWhole;
        m_notedCount = other.m_notedCount;
        m_noted = other.m_noted;
        other.Release();
        other.m_fixupsApplied = false;
        return *this;
    }
    std::span<const uint8_t> Bytes() const { return m_bytes; }
    // Whether Load applied the fixups to the copy (false for a record already fixed up).
    bool FixupsApplied() const { return m_fixupsApplied; }
    // FindAttribute and CountAttributes over Bytes(), answered from where Load's one walk of the chain
    // found each attribute (empty and 0 when nothing is loaded).
    std::span<const uint8_t> Attribute(uint32_t type, uint32_t index, uint32_t* offset = nullptr) const;
    uint32_t AttributeCount(uint32_t type) const;

private:
    // Records seldom hold more attributes than this; a longer chain is walked again at each lookup.
    static constexpr size_t kNotedAttributes = 24;
    struct Noted {
        uint32_t type = 0;
        uint16_t offset = 0;  // inside the record (at most 4096 bytes)
        uint16_t length = 0;  // cut to the record, as FindAttribute cuts it
    };

    std::vector<uint8_t> m_bytes;
    bool m_fixupsApplied = false;
    bool m_notedWhole = false;  // every attribute of the chain is in m_noted
    uint16_t m_notedCount = 0;
    std::array<Noted, kNotedAttributes> m_noted{};
};
