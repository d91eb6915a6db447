/*
 * Reads, checks and rewrites the fields of a 32-byte FAT directory entry in place, in a buffer
 * that the caller owns. The getters load little-endian words at fixed offsets, and the validity
 * checks, name formatting and cluster repair are built on them. An entry must be attached first,
 * since no method tests the pointer. The same bytes mean different things in a short entry and a
 * long-name piece, so the attribute byte decides which methods make sense.
 */
#include "fat/CFATDirEntry.h"

#include <cstdint>
#include <cstring>
#include <string>

#include "base/ByteOrder.h"
#include "base/UnicodeConvert.h"

namespace {

// A date word, when not zero, needs a day and a month from 1 to 12.
bool IsPlausibleDate(uint16_t date)
{
    if (date == 0) return true;
    // Bits 0-4 hold the day and bits 5-8 the month: 0x5A4F gives day 15, month 2.
    const uint32_t day = date & 31;
    const uint32_t month = (date >> 5) & 15;
    return day != 0 && month >= 1 && month <= 12;
}

// A time word, when not zero, needs seconds / 2 <= 29, minutes <= 59 and hours <= 23.
bool IsPlausibleTime(uint16_t time)
{
    if (time == 0) return true;
    if ((time & 0x001E) == 0x001E) return false;  // seconds / 2 of 30 or 31
    if ((time & 0x0780) == 0x0780) return false;  // minutes of 60 or more
    // The hour fills the top five bits, so hour 24 would start at 24 << 11 = 0xC000; 23:59:58 is
    // 0xBF7D and passes.
    return time <= 0xBFFF;                        // hours of 24 or more
}

bool IsForbiddenNameByte(uint8_t b)
{
    if (b < 0x1A) return true;
    switch (b) {
        case '"':
        case '*':
        case '/':
        case ':':
        case '<':
        case '>':
        case '?':
        case '\\':
        case '|':
            return true;
        default:
            return false;
    }
}

// A deleted entry's lost first character (0xE5) comes out as '_', as every byte of 0x80 or more.
std::string TrimmedField(const uint8_t* bytes, size_t length)
{
    size_t end = length;
    while (end > 0 && bytes[end - 1] == ' ') --end;
    std::string text;
    for (size_t i = 0; i < end; ++i) text.push_back(bytes[i] >= 0x80 ? '_' : static_cast<char>(bytes[i]));
    return text;
}

}  // namespace

bool CFATDirEntry::IsValid(bool skipClusterCheck) const
{
    const uint8_t attributes = GetAttributes();
    // This must come before the date and cluster checks, because a piece keeps name units at those
    // offsets.
    if (attributes == kFATAttrLongName) return true;
    if (attributes > 0x3F) return false;
    if (!skipClusterCheck) {
        const uint32_t cluster = GetStartCluster();
        const uint32_t size = GetSize();
        if (!IsDirectory()) {
            // A file has both a size and a first cluster, or neither. ParseEntries asks again with
            // skipClusterCheck to see whether a file of size 0 failed on this alone.
            if ((size == 0) != (cluster == 0)) return false;
        } else if (size != 0 && LoadLE16(m_entry + 20) != 0) {
            // A folder with a non-zero size is still accepted while its high cluster word is zero.
            return false;
        }
    }
    if (!IsPlausibleDate(GetCreateDate()) || !IsPlausibleDate(GetModifyDate()) ||
        !IsPlausibleDate(GetAccessDate())) {
        return false;
    }
    if (!IsPlausibleTime(GetCreateTime()) || !IsPlausibleTime(GetModifyTime())) return false;
    if (attributes & kFATAttrDevice) return false;
    // Labels leave here, so the name rules below do not apply to them.
    if (attributes & kFATAttrVolumeLabel) return true;
    if (m_entry[0] == ' ') return false;
    for (size_t i = 0; i < 11; ++i) {
        const uint8_t b = m_entry[i];
        if (b >= 0x80) {
            // In Shift-JIS, for example, 0x83 0x5C is one character whose second byte equals a
            // backslash.
            ++i;  // the second byte of a double-byte character is not examined
            continue;
        }
        if (IsForbiddenNameByte(b)) return false;
    }
    return true;
}

bool CFATDirEntry::IsDamagedLongNamePiece() const
{
    const uint8_t attributes = GetAttributes();
    if (attributes == kFATAttrLongName || (attributes & kFATAttrLongName) != kFATAttrLongName) return false;
    if (m_entry[12] != 0 || LoadLE16(m_entry + 26) != 0) return false;
    const uint8_t order = m_entry[0];
    if (order == 0xE5) return true;
    // Bit 0x40 marks the last piece and may be set: 0x43 is piece 3 and the last, while 0x15 (21)
    // is refused.
    return (order & 0xA0) == 0 && (order & 0x1F) >= 1 && (order & 0x1F) <= 20;
}

uint8_t CFATDirEntry::ShortNameChecksum() const
{
    uint8_t sum = 0;
    // Rotates the sum right by one bit, then adds the next byte modulo 256: 0x01 becomes 0x80, and
    // adding 'A' (0x41) gives 0xC1.
    for (size_t i = 0; i < 11; ++i) sum = static_cast<uint8_t>(((sum & 1) << 7) + (sum >> 1) + m_entry[i]);
    return sum;
}

bool CFATDirEntry::IsDotEntry() const
{
    return std::memcmp(m_entry, ".          ", 11) == 0 && IsDirectory();
}

bool CFATDirEntry::IsDotDotEntry() const
{
    return std::memcmp(m_entry, "..         ", 11) == 0 && IsDirectory();
}

uint32_t CFATDirEntry::GetStartCluster() const
{
    // The high word is widened before the shift to keep it out of signed int: words 0x0003 and
    // 0x0005 give 0x00030005.
    return (uint32_t{LoadLE16(m_entry + 20)} << 16) | LoadLE16(m_entry + 26);
}

uint32_t CFATDirEntry::GetSize() const
{
    return LoadLE32(m_entry + 28);
}
uint16_t CFATDirEntry::GetCreateTime() const
{
    return LoadLE16(m_entry + 14);
}
uint16_t CFATDirEntry::GetCreateDate() const
{
    return LoadLE16(m_entry + 16);
}
uint16_t CFATDirEntry::GetAccessDate() const
{
    return LoadLE16(m_entry + 18);
}
uint16_t CFATDirEntry::GetModifyTime() const
{
    return LoadLE16(m_entry + 22);
}
uint16_t CFATDirEntry::GetModifyDate() const
{
    return LoadLE16(m_entry + 24);
}

// Changes the caller's buffer, so later reads of the entry see the new number. ParseEntries relies
// on this after the repair, and writes the old number back if the entry would become its own
// parent.
void CFATDirEntry::SetStartCluster(uint32_t cluster)
{
    StoreLE16(m_entry + 20, static_cast<uint16_t>(cluster >> 16));
    StoreLE16(m_entry + 26, static_cast<uint16_t>(cluster));
}

std::string CFATDirEntry::FormatShortName(bool noDot) const
{
    std::string base = TrimmedField(m_entry, 8);
    std::string extension = TrimmedField(m_entry + 8, 3);
    // Byte 12 keeps the case of a short name that no long name spells: Windows and
    // Linux store "readme.txt" as README  TXT with 0x08 (base) and 0x10 (extension).
    // Labels (noDot) have no such byte.
    const uint8_t caseBits = noDot ? 0 : m_entry[12];
    auto lower = [](std::string& text) {
        for (char& c : text)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    };
    if (caseBits & 0x08) lower(base);
    if (caseBits & 0x10) lower(extension);
    // No dot is added without an extension: "README", not "README.".
    if (extension.empty()) return base;
    return noDot ? base + extension : base + "." + extension;
}

std::vector<uint16_t> CFATDirEntry::GetLongNameUnits() const
{
    // The gaps skip bytes 11-13 (attributes, type, checksum) and the cluster word at 26.
    static constexpr size_t kOffsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
    std::vector<uint16_t> units;
    for (size_t offset : kOffsets) {
        const uint16_t unit = LoadLE16(m_entry + offset);
        if (unit == 0) break;
        units.push_back(unit);
    }
    return units;
}

std::string CFATDirEntry::ConvertLongNamePiece() const
{
    // Each piece is converted alone, so a surrogate pair split between two pieces gives U+FFFD in
    // both.
    const std::vector<uint16_t> units = GetLongNameUnits();
    std::string text = FATUtf16ToUtf8(units.data(), units.size());
    return text.empty() ? std::string("_") : text;
}

bool IsValidLongName(const char* text)
{
    if (!text || !*text) return false;
    return std::strpbrk(text, "?*|\\/:\"<>") == nullptr;
}

std::string FATUtf16ToUtf8(const uint16_t* units, size_t count)
{
    return Utf16ToUtf8(units, count);
}
