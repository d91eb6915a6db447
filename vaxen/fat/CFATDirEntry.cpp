#include "fat/CFATDirEntry.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "base/ByteOrder.h"
#include "base/UnicodeConvert.h"

namespace {

// A date word, when not zero, needs a day and a month from 1 to 12.
bool IsPlausibleDate(uint16_t date)
{
    if (date == 0) return true;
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

std::string TrimmedField(const uint8_t* bytes, size_t length, bool markDeleted)
{
    size_t end = length;
    while (end > 0 && bytes[end - 1] == ' ') --end;
    std::string text;
    for (size_t i = 0; i < end; ++i) {
        const uint8_t b = bytes[i];
        if (i == 0 && markDeleted && b == 0xE5) {
            text.push_back('#');
        } else {
            text.push_back(b >= 0x80 ? '_' : static_cast<char>(b));
        }
    }
    return text;
}

}  // namespace

bool CFATDirEntry::IsValid(bool skipClusterCheck) const
{
    const uint8_t attributes = GetAttributes();
    if (attributes == kFATAttrLongName) return true;
    if (attributes > 0x3F) return false;
    if (!skipClusterCheck) {
        const uint32_t cluster = GetStartCluster();
        const uint32_t size = GetSize();
        if (!IsDirectory()) {
            if ((size == 0) != (cluster == 0)) return false;
        } else if (size != 0 && LoadLE16(m_entry + 20) != 0) {
            return false;
        }
    }
    if (!IsPlausibleDate(GetCreateDate()) || !IsPlausibleDate(GetModifyDate()) ||
        !IsPlausibleDate(GetAccessDate())) {
        return false;
    }
    if (!IsPlausibleTime(GetCreateTime()) || !IsPlausibleTime(GetModifyTime())) return false;
    if (attributes & kFATAttrDevice) return false;
    if (attributes & kFATAttrVolumeLabel) return true;
    if (m_entry[0] == ' ') return false;
    for (size_t i = 0; i < 11; ++i) {
        const uint8_t b = m_entry[i];
        if (b >= 0x80) {
            ++i;  // the second byte of a double-byte character is not examined
            continue;
        }
        if (IsForbiddenNameByte(b)) return false;
    }
    return true;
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

void CFATDirEntry::SetStartCluster(uint32_t cluster)
{
    StoreLE16(m_entry + 20, static_cast<uint16_t>(cluster >> 16));
    StoreLE16(m_entry + 26, static_cast<uint16_t>(cluster));
}

std::string CFATDirEntry::FormatShortName(bool noDot) const
{
    std::string base = TrimmedField(m_entry, 8, true);
    std::string extension = TrimmedField(m_entry + 8, 3, false);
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
    if (extension.empty()) return base;
    return noDot ? base + extension : base + "." + extension;
}

std::vector<uint16_t> CFATDirEntry::GetLongNameUnits() const
{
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

namespace {

// The library's local-time conversion of a DOS date and time (the reference every shortcut must match).
int64_t DosTimeThroughMktime(uint16_t date, uint16_t time)
{
    std::tm parts{};
    parts.tm_sec = (time & 31) * 2;
    parts.tm_min = (time >> 5) & 63;
    parts.tm_hour = time >> 11;
    parts.tm_mday = date & 31;
    parts.tm_mon = ((date >> 5) & 15) - 1;
    parts.tm_year = (date >> 9) + 80;
    parts.tm_isdst = -1;
    const time_t result = std::mktime(&parts);
    return result == static_cast<time_t>(-1) ? INT64_MIN : static_cast<int64_t>(result);
}

// Days from 1970-01-01 to the first of (year, month 1..12), proleptic Gregorian.
int64_t DaysFromCivil(int64_t year, int month)
{
    year -= month <= 2;
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const int64_t yearOfEra = year - era * 400;
    const int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5;
    const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468;
}

// Seconds since 1970 of the date's midnight read as UTC, normalising day 0 and months 0 and 13..15 as
// mktime does (a month carries into the year, the day counts on from the first of the month).
int64_t DosDateMidnightAsUtc(uint16_t date)
{
    int64_t year = 1980 + (date >> 9);
    int month0 = ((date >> 5) & 15) - 1;  // -1..14
    if (month0 < 0) {
        month0 += 12;
        --year;
    } else if (month0 >= 12) {
        month0 -= 12;
        ++year;
    }
    return (DaysFromCivil(year, month0 + 1) + (date & 31) - 1) * 86400;
}

int DosTimeSeconds(uint16_t time)
{
    return (time >> 11) * 3600 + ((time >> 5) & 63) * 60 + (time & 31) * 2;
}

// Per thread, per date: the local zone's offset when it is the same over every moment a time word can name
// on that date, so that most entries need no time-zone lookup. Dates with a clock change keep calling mktime.
// Entries stay valid while TZ holds the same text (the library itself reads the zone again only then).
struct DateOffsetCache {
    struct Slot {
        uint16_t date = 0;
        bool filled = false;
        bool uniform = false;
        int64_t offset = 0;  // local minus UTC, in seconds
    };
    static constexpr size_t kSlots = 512;
    Slot slots[kSlots];
    std::string zone;
    bool zoneSet = false;
    bool started = false;

    void CheckZone()
    {
        const char* now = std::getenv("TZ");
        const bool set = now != nullptr;
        if (started && set == zoneSet && (!set || zone == now)) return;
        started = true;
        zoneSet = set;
        zone = set ? now : "";
        for (Slot& slot : slots) slot.filled = false;
    }

    const Slot& Lookup(uint16_t date)
    {
        Slot& slot = slots[date % kSlots];
        if (slot.filled && slot.date == date) return slot;
        slot.date = date;
        slot.filled = true;
        slot.uniform = false;
        const int64_t midnight = DosDateMidnightAsUtc(date);
        // Midnight, mid-span and the latest a time word names (hour 31, minute 63, second 62).
        const uint16_t probes[] = {0, 16 << 11, 0xFFFF};
        int64_t offset = 0;
        for (size_t i = 0; i < 3; ++i) {
            const int64_t local = DosTimeThroughMktime(date, probes[i]);
            if (local == INT64_MIN) return slot;
            const int64_t probeOffset = midnight + DosTimeSeconds(probes[i]) - local;
            if (i > 0 && probeOffset != offset) return slot;
            offset = probeOffset;
        }
        slot.uniform = true;
        slot.offset = offset;
        return slot;
    }
};

}  // namespace

uint64_t FATDosTimeToFileTime(uint16_t date, uint16_t time)
{
    thread_local DateOffsetCache cache;
    cache.CheckZone();
    const DateOffsetCache::Slot& slot = cache.Lookup(date);
    const int64_t local = slot.uniform ? DosDateMidnightAsUtc(date) + DosTimeSeconds(time) - slot.offset
                                       : DosTimeThroughMktime(date, time);
    if (local == INT64_MIN) return 0;
    const int64_t fileTime = local * 10000000 + 116444736000000000LL;
    return fileTime < 0 ? 0 : static_cast<uint64_t>(fileTime);
}
