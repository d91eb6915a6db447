#pragma once
// DOS dates and times (FAT directory entries, and exFAT timestamps, whose high half is a DOS date and
// low half a DOS time) as FILETIMEs.

#include <cstdint>

// A DOS date and time word, taken as local time, as a FILETIME (100 ns units since 1601-01-01); 0 when
// the library cannot convert it. Date 0 is not special: it comes out as 30 November 1979. Fields out of
// range carry as mktime carries them. Most dates need no time-zone lookup: per thread and date, the
// zone's offset is kept when it is the same all day.
uint64_t DosTimeToFileTime(uint16_t date, uint16_t time);
