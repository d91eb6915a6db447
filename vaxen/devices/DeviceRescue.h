#pragma once
// The rescue of a failing area, as the I/O thread runs it once a call failed with a medium error:
// the failed call read again sector by sector (DeviceRescue.cpp), the skip past a failure
// (DeviceSkipPass.cpp), the trim of what was skipped (DeviceTrimPass.h), and the scrape, a recovery's
// last pass over the sectors still not read (DeviceScrapePass.cpp). What they find goes to the
// fault map (DeviceFaultMap.h). Internal to the device reads.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "devices/DeviceIoInternal.h"

namespace deviceio_detail {

// Sectors read together after a slow one (a slow area of a failing disk spans a few).
constexpr uint64_t kSlowAreaSectors = 16;

// The steps in which a failing device is read near its known failures. Each sector of a step that
// fails is then asked alone (the step touched them all once, and a second wider read would touch a bad
// one again), so the step bounds what a lone bad sector costs: 128 one-sector reads here, as in
// ddrescue's 64 KiB clusters, against 1024 in a step of kAlignedReadStep. Only near a sector known to
// fail or not read (kNearFailureBytes on either side), where the next failure is likely (bad sectors
// come in areas): one request of 64 KiB at a time past the page cache reads far slower than one of
// 512 KiB on a fast disk (a fifth of the speed measured on a virtual disk), so the rest of a failing
// device is read in the usual steps.
constexpr size_t kFailedDeviceStep = 64u << 10;
constexpr uint64_t kNearFailureBytes = 16u << 20;

// One read of the rescue and its answer (DeviceRescue.cpp).
bool NoteRescueAnswer(ReadRequest& request, const uint8_t* bytes, size_t n, uint64_t offset,
                      std::chrono::steady_clock::time_point start);
bool ReadSlowArea(ReadRequest& request, uint8_t* dest, uint64_t first, uint64_t count);
bool ReadOneSector(ReadRequest& request, uint8_t* sectorBytes, uint64_t sector, bool* other, bool* slow);

// A failed call read again (DeviceRescue.cpp).
ssize_t ReadSectorBySector(ReadRequest& request, uint8_t* dest, size_t n, uint64_t offset);
ssize_t ReadPastShortCachedRead(ReadRequest& request, uint8_t* dest, uint64_t from, size_t n);
void AskRestOfFailedPages(ReadRequest& request, uint64_t offset, size_t n);
ssize_t ReadFirstFailureInSteps(ReadRequest& request, uint8_t* dest, size_t n, uint64_t offset);

// The skip past a sector that failed (DeviceSkipPass.cpp).
uint64_t SkipPastFailure(ReadRequest& request, uint64_t failed, uint64_t rangeEnd, uint8_t* dest,
                         uint64_t offset);

// The scrapes (DeviceScrapePass.cpp): of sectors not read (ScopedScrapeOfNotRead), and a read in
// steps that goes on past a failing one (ScopedDeviceReadMode).
extern thread_local bool t_scrapingNotRead;
bool ScrapeMayAsk(int fd, uint64_t offset, uint64_t length, ReadSettings* settings);
ssize_t TakeScrapedSector(ReadRequest& request, const uint8_t* bytes, size_t n, uint64_t offset, ssize_t got,
                          std::chrono::steady_clock::time_point start);
void RunScrape(ReadRequest& request);
bool NoteFailedSteps(const ReadRequest& request, size_t final);

}  // namespace deviceio_detail
