/*
 * Pulls author, title, producer and date texts out of raw sector bytes into the caller's
 * DocumentTags. FindInfo is the way in: a sector that passes a cheap sampling test and holds "obj"
 * goes to ParseInfo, which finds the keys, cuts out each value with ExtractValue and filters it.
 * The reader keeps no state itself, so tags set by one call stay there for the next.
 */
#include "raw/pdf/PdfInfoReader.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/UnicodeConvert.h"

namespace {

int64_t Find(std::span<const uint8_t> bytes, const char* pattern)
{
    // memmem: every tracked PDF looks at every sector until it has its dictionary, so this runs
    // for each of them on every sector of a disk full of PDF headers.
    const void* hit = memmem(bytes.data(), bytes.size(), pattern, std::strlen(pattern));
    return hit ? static_cast<const uint8_t*>(hit) - bytes.data() : -1;
}

bool IsAsciiLetter(uint8_t c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

bool PdfInfoReader::LooksLikeText(std::span<const uint8_t> sector)
{
    // For 512 bytes q is 128 and the samples are bytes 0, 127, 255 and 383; one plausible text
    // byte, zero included, is enough.
    const size_t q = sector.size() / 4;
    if (q == 0) return false;
    for (size_t at : {size_t{0}, q - 1, 2 * q - 1, 3 * q - 1}) {
        const uint8_t c = sector[at];
        if (IsAsciiLetter(c) || (c >= '1' && c <= '9') || c == '\r' || c == ' ' || c == 0 || c == 0xFE ||
            c == 0xFF || std::strchr("()-./:<>", c))
            return true;
    }
    return false;
}

bool PdfInfoReader::FindInfo(std::span<const uint8_t> sector, std::span<const uint8_t> toBlockEnd, bool more,
                             DocumentTags* tags)
{
    if (!tags || !LooksLikeText(sector)) return false;
    const int64_t obj = Find(sector, "obj");
    if (obj < 0) return false;
    // With more set, the range runs one sector length further, to reach a dictionary that crosses
    // the boundary: "obj" at 100 of 512 gives 412 + 512 = 924 bytes.
    uint64_t length = sector.size() - static_cast<uint64_t>(obj) + (more ? sector.size() : 0);
    // toBlockEnd must begin at the sector's first byte and reach past obj, or this unsigned
    // subtraction wraps.
    length = std::min<uint64_t>(length, toBlockEnd.size() - static_cast<uint64_t>(obj));
    return ParseInfo(toBlockEnd.subspan(static_cast<size_t>(obj), static_cast<size_t>(length)), tags);
}

std::string PdfInfoReader::ExtractValue(std::span<const uint8_t> fromKey)
{
    uint8_t copy[513] = {};
    const size_t n = std::min<size_t>(fromKey.size(), 512);
    std::memcpy(copy, fromKey.data(), n);
    int64_t open = -1, close = -1;
    for (size_t i = 0; i < n; ++i) {
        if (copy[i] == '(' && open < 0) open = static_cast<int64_t>(i) + 1;
        if (copy[i] == ')' && close < 0) close = static_cast<int64_t>(i);
        // The keys are searched without their slash, so the first '/' met comes after this key;
        // stopping there keeps a key without a bracketed value from taking the next key's.
        if (copy[i] == '/') break;
    }
    if (open < 0 || close < 0 || close < open) return {};
    const std::span<const uint8_t> value(copy + open, static_cast<size_t>(close - open));
    if (value.size() < 2 || value[0] != 0xFE || value[1] != 0xFF) {
        const auto zero = std::find(value.begin(), value.end(), 0);
        return std::string(value.begin(), zero);
    }
    // UTF-16BE after its byte-order mark.
    std::vector<uint16_t> units;
    // Pairs only, so an odd last byte is dropped: FE FF 00 41 gives "A".
    for (size_t i = 2; i + 1 < value.size(); i += 2)
        units.push_back(static_cast<uint16_t>(value[i] << 8 | value[i + 1]));
    std::string text = Utf16ToUtf8(units.data(), units.size());
    return text.substr(0, text.find('\0'));
}

bool PdfInfoReader::IsPlainValue(const std::string& value)
{
    if (value.size() < 2) return false;
    for (unsigned char c : value)
        if (!(IsAsciiLetter(c) || (c >= '0' && c <= '9') || c == ' ' || c == '(' || c == '-' || c == '.' ||
              c == '_'))
            return false;
    return true;
}

bool PdfInfoReader::ParseInfo(std::span<const uint8_t> from, DocumentTags* tags)
{
    static const char* const kKeys[6] = {"Author", "Creator", "CreationDate", "ModDate", "Producer", "Title"};
    int64_t at[6];
    for (int i = 0; i < 6; ++i) at[i] = Find(from, kKeys[i]);
    const bool author = at[0] >= 0, creator = at[1] >= 0, creation = at[2] >= 0, mod = at[3] >= 0;
    // These words also occur in ordinary data, so one key alone is not enough: Author needs
    // Creator or CreationDate beside it, and without Author, CreationDate needs Creator or
    // ModDate.
    if (!((author && (creator || creation)) || (!author && creation && (creator || mod)))) return false;
    for (int i = 0; i < 6; ++i) {
        if (at[i] < 0) continue;
        std::string value = ExtractValue(from.subspan(static_cast<size_t>(at[i])));
        // The cut to 25 bytes still leaves the 17 that PdfDateToText needs.
        if (value.size() >= 26) value.resize(25);
        if (i == 2 || i == 3) {
            (i == 2 ? tags->created : tags->modified) = PdfDateToText(value);
            continue;
        }
        while (!value.empty() && value.back() == ' ') value.pop_back();
        // strchr also matches its terminator, hence the test for zero. Replaced characters become
        // '_', which IsPlainValue accepts.
        for (char& c : value)
            if (std::strchr("\x01\\/:?\"<>|*\r\n", c) && c != 0) c = '_';
        if (!IsPlainValue(value)) continue;
        switch (i) {
            case 0:
                tags->lastAuthor = value;
                break;
            case 1:
                tags->author = value;
                break;
            case 4:
                tags->producer = value;
                break;
            case 5:
                // A title with any digit is stored as empty, so BuildName falls back to other
                // tags.
                tags->title =
                    std::any_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })
                        ? std::string()
                        : value;
                break;
            default:
                break;
        }
    }
    // Producer or title alone does not count as success, though both stay stored.
    return !tags->author.empty() || !tags->created.empty() || !tags->lastAuthor.empty() ||
           !tags->modified.empty();
}

std::string PdfDateToText(const std::string& value)
{
    if (value.size() < 17) return {};
    // Positions 2 to 15 hold the fourteen digits: "D:20240131120000Z" becomes "2024-01-31
    // 12-00-00".
    for (size_t i = 2; i <= 15; ++i)
        if (value[i] < '0' || value[i] > '9') return {};
    return value.substr(2, 4) + "-" + value.substr(6, 2) + "-" + value.substr(8, 2) + " " +
           value.substr(10, 2) + "-" + value.substr(12, 2) + "-" + value.substr(14, 2);
}
