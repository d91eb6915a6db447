#pragma once
// A view over one 32-byte FAT directory entry inside a caller's buffer. It owns
// nothing and can be re-pointed to another entry. All fields are read with
// little-endian loads from their offsets:
//   0  base name (8 bytes, blank-padded; 0xE5 first = deleted, 0x00 first = free)
//   8  extension (3 bytes)      11 attributes (0x0F exactly = long-name piece)
//   14 creation time  16 creation date  18 access date  20 first cluster, high word
//   22 modification time  24 modification date  26 first cluster, low word  28 size
// A long-name piece holds 13 UTF-16LE units at bytes 1-10, 14-25 and 28-31; the
// pieces of a name stand before its short entry, the piece with the name's end first.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr size_t kFATDirEntrySize = 32;

constexpr uint8_t kFATAttrVolumeLabel = 0x08;
constexpr uint8_t kFATAttrDirectory = 0x10;
constexpr uint8_t kFATAttrDevice = 0x40;
constexpr uint8_t kFATAttrLongName = 0x0F;

class CFATDirEntry {
public:
    CFATDirEntry() = default;
    // entry points at 32 bytes that outlive the view.
    explicit CFATDirEntry(uint8_t* entry) : m_entry(entry) {}
    void Attach(uint8_t* entry) { m_entry = entry; }
    const uint8_t* GetBytes() const { return m_entry; }

    // The entry's plausibility checks in their fixed order: a long-name piece is
    // valid; attributes above 0x3F are not; unless skipClusterCheck, sizes and
    // first clusters must agree; dates and times must be in range; the device
    // bit is refused; a volume label is valid; the name bytes must be legal.
    bool IsValid(bool skipClusterCheck) const;

    bool IsDeleted() const { return m_entry[0] == 0xE5; }
    bool IsFree() const { return m_entry[0] == 0x00; }
    bool IsDirectory() const { return (GetAttributes() & kFATAttrDirectory) != 0; }
    bool IsLongNamePiece() const { return GetAttributes() == kFATAttrLongName; }
    // A long-name piece whose attribute byte was changed (other bits set beside 0x0F): its type byte
    // and cluster zero, its order byte a piece's (1-20, with the last-piece bit, or deleted). Taken as
    // a piece only where its checksum ties it to its short entry.
    bool IsDamagedLongNamePiece() const;
    // A long-name piece's order byte and the checksum of its short entry's name.
    uint8_t GetLongNameOrder() const { return m_entry[0]; }
    uint8_t GetLongNameChecksum() const { return m_entry[13]; }
    // The checksum of this short entry's 11 name bytes, as its long-name pieces hold it.
    uint8_t ShortNameChecksum() const;
    bool IsVolumeLabel() const { return (GetAttributes() & kFATAttrVolumeLabel) != 0; }
    bool IsDotEntry() const;     // ".", blank extension, directory bit
    bool IsDotDotEntry() const;  // "..", blank extension, directory bit

    uint8_t GetAttributes() const { return m_entry[11]; }
    // (high word << 16) | low word.
    uint32_t GetStartCluster() const;
    uint32_t GetSize() const;
    uint16_t GetCreateTime() const;
    uint16_t GetCreateDate() const;
    uint16_t GetAccessDate() const;
    uint16_t GetModifyTime() const;
    uint16_t GetModifyDate() const;
    // Writes c back into bytes 20-21 and 26-27.
    void SetStartCluster(uint32_t cluster);

    // The 8.3 name: trailing blanks cut, bytes of 0x80 or more (a deleted entry's first byte
    // 0xE5 among them) as '_'; "base.ext", or "baseext" when noDot is set (labels).
    std::string FormatShortName(bool noDot) const;

    // The UTF-16 units of a long-name piece up to its first zero unit (at most 13).
    std::vector<uint16_t> GetLongNameUnits() const;
    // The piece's text in UTF-8; "_" when it is empty. Unpaired surrogates become U+FFFD.
    std::string ConvertLongNamePiece() const;

private:
    uint8_t* m_entry = nullptr;
};

// False for null or empty text and for text holding any of ? * | \ / : " < >.
bool IsValidLongName(const char* text);

// UTF-16 units to UTF-8; surrogate pairs are joined, unpaired surrogates become
// U+FFFD, so the result is always valid UTF-8.
std::string FATUtf16ToUtf8(const uint16_t* units, size_t count);
