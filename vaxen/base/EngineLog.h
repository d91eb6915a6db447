#pragma once
// The engine log: one line per call, "HH:MM:SS " and the caller's text, appended to "kestrova.log"
// (never printed: standard output and error belong to the program that runs the engine). The file is opened
// and closed for every line, so it may be removed or read while the engine runs. Where the file lives:
//   - as root: /var/log/kestrova (folder 0700 owned by root, file 0600), never a folder a user can write;
//   - otherwise: $XDG_STATE_HOME/kestrova, else ~/.local/state/kestrova;
//   - or the folder given to SetEngineLogFolder (tests).
// The file is always opened with O_NOFOLLOW, so a planted symbolic link only loses the file copy.
// A failure that repeats (a dying disk, one line per sector) keeps the lines that show how it began:
//   - of each kind of line (the same text but for its numbers) the first 100 are written; the rest
//     are counted, and every 1 000 of them, when the kind has been quiet for ten minutes and when
//     the process ends, one line says how many were left out and shows the latest;
//   - at 4 MiB the log becomes the one old copy "kestrova.log.1" and a new log starts; when it fills
//     again in the same run, the old copy (which holds the run's first lines) stays and the log
//     starts over with a line saying how many lines it left out.

#include <cstdint>
#include <ctime>
#include <string>

// Local time broken into its parts; fields in this order, all unsigned 16-bit.
struct SystemTimeRecord {
    uint16_t year;       // four digits
    uint16_t month;      // 1-12
    uint16_t dayOfWeek;  // 0 Sunday
    uint16_t day;        // day of the month, 1-31
    uint16_t hour;
    uint16_t minute;
    uint16_t second;
    uint16_t millisecond;
};

// Writes one log line (printf-style). The caller's text is cut to 1999 bytes; control characters other
// than tab, CR and LF are shown as '?', so text taken from a disk cannot forge lines or drive a terminal.
// Returns the number of bytes in the line (time prefix included). Never fails its caller: a file that
// cannot be opened only loses the file copy; the first failed write of a run says "WriteLog failed with
// <error>" on standard error, later ones nothing.
// Any thread may log, also from inside a log call (the log's lock is recursive).
uint32_t WriteLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Fills the record with the local time now: 0, or -1 for a null record.
int32_t GetLocalSystemTime(SystemTimeRecord* record);

// Milliseconds of the wall clock, wrapping at 2^32: use differences of two readings.
uint32_t GetMilliseconds();

// Breaks seconds since 1970 into local time with millisecond 0: 0, or -1 for a null record or a time
// the C library cannot break down.
int32_t SecondsToSystemTime(time_t seconds, SystemTimeRecord* record);

// Points the log file at another folder (made 0700 when missing); an empty text restores the default.
// Meant for tests and for the application's start-up; takes effect from the next line.
void SetEngineLogFolder(const std::string& folder);
// The full path of the log file the next line goes to ("" when no folder could be found).
std::string GetEngineLogPath();
