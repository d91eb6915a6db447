/*
 * Holds free functions without state of their own: text rules for carved names, byte and pattern
 * searches in a sector's data, and checks on a carved file's size and end. The memory routines
 * work on the caller's buffer and trust its stated length. Only the last one, which looks for
 * zeros, reads through a window reader, and so may move that reader's shared window.
 */
#include "raw/RawCarvingRoutines.h"

#include "devices/IStorageDevice.h"
#include "raw/CSectorWindowReader.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>

// Cuts the blanks first, then replaces characters one for one, so ".a/b " becomes "_a_b". A text
// of blanks alone comes out empty.
std::string SanitizeTagText(const std::string& text)
{
    std::string out = text;
    while (!out.empty() && out.back() == ' ') out.pop_back();
    for (char& c : out) {
        // Where char is signed, bytes from 0x80 up are negative and would pass the test below
        // 0x20; the cast keeps UTF-8 text unchanged.
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
            case '\\':
            case '/':
            case ':':
            case '?':
            case '"':
            case '<':
            case '>':
            case '|':
            case '*':
                c = '_';
                break;
            default:
                if (u < 0x20 || u == 0x7F) c = '_';
        }
    }
    if (!out.empty() && out[0] == '.') out[0] = '_';
    return out;
}

bool IsPlainTagText(const std::string& text)
{
    for (char c : text) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                           c == ' ' || c == ',' || c == '-' || c == '.' || c == '@' || c == '_';
        if (!plain) return false;
    }
    return true;
}

// The caller must have four readable bytes at p, at any alignment. Bytes 01 02 03 04 give
// 0x04030201 little-endian and 0x01020304 big-endian.
uint32_t RawReadU32(const uint8_t* p, bool littleEndian)
{
    if (littleEndian)
        return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

uint16_t RawReadU16(const uint8_t* p, bool littleEndian)
{
    return littleEndian ? static_cast<uint16_t>(p[0] | (p[1] << 8))
                        : static_cast<uint16_t>((p[0] << 8) | p[1]);
}

uint64_t FindSignatureBackward(const uint8_t* base, int32_t end, int32_t back, const uint8_t* pattern,
                               int32_t length)
{
    if (!base || !pattern || length < 1 || pattern[0] == 0) return 0;
    // The 64-bit subtraction cannot overflow, whatever the signs of end and back.
    const int64_t start = int64_t{end} - back;
    if (start < 0) return 0;
    // Every tracker searches every sector it is fed, most of them in vain: memrchr finds the
    // places of the first byte many bytes at a time.
    auto span = static_cast<size_t>(start) + 1;
    while (span > 0) {
        const auto* hit = static_cast<const uint8_t*>(memrchr(base, pattern[0], span));
        if (!hit) return 0;
        const auto pos = static_cast<size_t>(hit - base);
        // The rest of the pattern may lie beyond the start position, which is why bytes up to end
        // - back + length must be readable. With base "abcabc", end 6, back 3 and pattern "abc",
        // the hit at 3 returns 6.
        if (std::memcmp(hit + 1, pattern + 1, static_cast<size_t>(length - 1)) == 0) return pos + length;
        // Shrinks the search to the bytes before the failed hit, so each round moves down and the
        // loop ends.
        span = pos;
    }
    return 0;
}

int32_t FindZeroTail(const uint8_t* data, int32_t length)
{
    if (!data || length <= 0) return 0;
    // From the end, where the zero fill lies: eight bytes at a time, then byte by byte.
    int32_t n = length;
    while (n >= 8) {
        uint64_t word = 0;
        // The copy allows a word at any alignment. With 20 bytes whose last non-zero one is at
        // index 5, n drops from 20 to 12 here and then bytewise to 6.
        std::memcpy(&word, data + n - 8, sizeof word);
        if (word != 0) break;
        n -= 8;
    }
    while (n > 0 && data[n - 1] == 0) --n;
    return n;
}

bool IsGzipHeader(const uint8_t* bytes, size_t length)
{
    // The length test comes before the byte reads, so a short buffer is never read past its end.
    return bytes && length >= 10 && bytes[0] == 0x1F && bytes[1] == 0x8B && bytes[2] == 0x08 &&
           bytes[3] < 32 && (bytes[9] < 14 || bytes[9] == 255);
}

std::string CutUtf8(const std::string& text, size_t maxBytes)
{
    if (text.size() <= maxBytes) return text;
    // text[cut] is the first byte dropped, and it exists because the text is longer than maxBytes.
    // For "a" plus a two-byte character and a limit of 2, the cut moves from 2 to 1.
    size_t cut = maxBytes;
    // Step back over continuation bytes so the cut falls before a character's first byte.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return text.substr(0, cut);
}

int64_t ClampToDevice(int64_t size, IStorageDevice* device, int64_t startSector)
{
    if (!device || size <= 0 || startSector < 0) return size;
    const uint64_t count = device->GetSectorCount();
    // Testing this first keeps the subtraction below from wrapping. With 1000 sectors of 512 bytes
    // and start 998, the room is 1024 bytes.
    if (static_cast<uint64_t>(startSector) >= count) return 0;
    const uint64_t room = (count - static_cast<uint64_t>(startSector)) * device->GetSectorSize();
    return static_cast<uint64_t>(size) > room ? static_cast<int64_t>(room) : size;
}

void AgreeSectorRangeName(std::string* stem, size_t at, int64_t startSector, int64_t lastSector)
{
    if (!stem || at > stem->size() || startSector < 0 || lastSector < startSector) return;
    auto digit = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; };
    // The dash belongs to the comparison, so start 100 does not match a stem that begins "1000-".
    // For start 100 and last 120, "100-150" becomes "100-120".
    const std::string from = std::to_string(startSector) + "-";
    if (stem->compare(at, from.size(), from) != 0) return;
    const size_t first = at + from.size();
    size_t end = first;
    while (end < stem->size() && digit((*stem)[end])) ++end;
    if (end != first) stem->replace(first, end - first, std::to_string(lastSector));
}

bool EndsInZeroStretch(CSectorWindowReader* reader, uint64_t from, uint64_t to, uint64_t fileSize)
{
    constexpr uint64_t kLook = 512;
    const uint64_t stretch = std::max<uint64_t>(kZeroClaimFloor, fileSize / 8);
    if (!reader || to < from || to - from < stretch) return false;
    uint8_t look[kLook];
    for (uint64_t k = 0; k <= 8; ++k) {
        // Look 0 ends at `to` and look 8 begins at to - stretch, which is not before `from`. A
        // fileSize of 80000 gives a stretch of 10000 and looks 1186 bytes apart; bytes between the
        // looks are not examined.
        const uint64_t at = to - kLook - std::min(stretch - kLook, k * (stretch - kLook) / 8);
        if (!reader->Copy(at, look, kLook)) return false;
        for (const uint8_t b : look)
            if (b != 0) return false;
    }
    return true;
}
