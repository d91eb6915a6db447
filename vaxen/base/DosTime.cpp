#include "base/DosTime.h"

#include <cstdlib>
#include <ctime>
#include <string>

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

uint64_t DosTimeToFileTime(uint16_t date, uint16_t time)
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
