// A call that failed with a medium error read again: sector by sector (each sector once, a slow area's
// sectors together), in short steps when a large block is the device's first failure, past a read
// through the page cache that came back short, and the rest of the pages the kernel asked twice. The
// single-sector reads the skip and the trim are made of are here too.

#include <errno.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "devices/DeviceFaultMap.h"
#include "devices/DeviceIoInternal.h"
#include "devices/DeviceRescue.h"

namespace deviceio_detail {

// Takes the answer of a rescue's read of [offset, offset + n) that began at start: timed, and kept
// when it was slow (later reads of it then take it unasked). A read given up on meanwhile is not
// timed (its wait says nothing of the device's usual speed), but its answer is kept all the same:
// the area it lies in is read again later. True when it was slow.
bool NoteRescueAnswer(ReadRequest& request, const uint8_t* bytes, size_t n, uint64_t offset,
                      std::chrono::steady_clock::time_point start)
{
    DeviceFaults& faults = *request.faults;
    if (request.abandoned.load()) {
        faults.KeepLate(bytes, n, offset);
        return false;
    }
    return faults.NoteCall(bytes, n, offset, std::chrono::steady_clock::now() - start);
}

// [first, first + count) of a slow area, next to a sector of it that answered slowly, in one request
// (each of its sectors asked alone would cost the delay again), into dest; its answer is kept. The
// range holds no sector known to fail. True when all of it read.
bool ReadSlowArea(ReadRequest& request, uint8_t* dest, uint64_t first, uint64_t count)
{
    const uint64_t unit = request.faults->unit;
    const size_t length = static_cast<size_t>(count * unit);
    const auto start = std::chrono::steady_clock::now();
    ssize_t got;
    do got = RawRead(request, dest, length, first * unit);
    while (got < 0 && errno == EINTR);
    if (got != static_cast<ssize_t>(length)) return false;
    NoteRescueAnswer(request, dest, length, first * unit, start);
    return true;
}

// One sector alone, for the skip: true when it read (its bytes into sectorBytes; *slow when it
// answered slowly, then its answer is kept), false when it failed with a medium error (then marked
// bad); *other when it neither read nor failed so.
bool ReadOneSector(ReadRequest& request, uint8_t* sectorBytes, uint64_t sector, bool* other, bool* slow)
{
    DeviceFaults& faults = *request.faults;
    const uint64_t unit = faults.unit;
    *other = false;
    *slow = false;
    const auto start = std::chrono::steady_clock::now();
    ssize_t got;
    do got = RawRead(request, sectorBytes, unit, sector * unit);
    while (got < 0 && errno == EINTR);
    if (got == static_cast<ssize_t>(unit)) {
        *slow = NoteRescueAnswer(request, sectorBytes, unit, sector * unit, start);
        return true;
    }
    if (got < 0 && (errno == EIO || errno == ENODATA)) {
        faults.MarkBad(sector);
        return false;
    }
    *other = true;
    return false;
}

// A read of [offset, offset + n) failed with a medium error: every sector of it is asked alone,
// so that the one read that failed and the sector's own read are the only ones that ever touch a
// bad sector (a wider read over a sector not yet asked alone would touch it once more, and halving
// the range touches it at every step). The sectors that fail alone join the device's map. The bytes
// of every sector that read go to dest; returns those before the first bad one, or -1 (EIO) when
// that is the first. Stops once abandoned.
ssize_t ReadSectorBySector(ReadRequest& request, uint8_t* dest, size_t n, uint64_t offset)
{
    DeviceFaults& faults = *request.faults;
    const uint64_t unit = faults.unit;
    if (offset % unit != 0 || n % unit != 0 || n == 0) {
        errno = EIO;
        return -1;
    }
    size_t prefix = 0;
    bool metBad = false;
    for (size_t at = 0; at < n; at += unit) {
        if (request.abandoned.load()) break;
        const uint64_t sector = (offset + at) / unit;
        if (faults.IsBad(sector)) {
            metBad = true;
            continue;
        }
        size_t clip = unit;
        if (faults.FromKept(dest + at, unit, offset + at, &clip) == unit) {
            if (!metBad) prefix += unit;
            continue;
        }
        const auto start = std::chrono::steady_clock::now();
        ssize_t got;
        do got = RawRead(request, dest + at, unit, offset + at);
        while (got < 0 && errno == EINTR);
        if (got == static_cast<ssize_t>(unit)) {
            const bool slow = NoteRescueAnswer(request, dest + at, unit, offset + at, start);
            if (!metBad) prefix += unit;
            if (!slow) continue;
            // A slow sector: the area around it is slow too, as a rule, and each of its sectors asked
            // alone would cost the delay again. The sectors after it are asked together, once; only
            // when that read fails are they asked alone.
            const uint64_t areaEnd = std::min<uint64_t>(faults.NextBad(sector + 1, (offset + n) / unit),
                                                        sector + 1 + kSlowAreaSectors);
            if (areaEnd <= sector + 1 ||
                !ReadSlowArea(request, dest + at + unit, sector + 1, areaEnd - sector - 1))
                continue;
            const size_t length = static_cast<size_t>((areaEnd - sector - 1) * unit);
            if (!metBad) prefix += length;
            at += length;
            continue;
        }
        if (got < 0 && (errno == EIO || errno == ENODATA)) {
            faults.MarkBad(sector);
            metBad = true;
            // Past a sector that failed, the reads skip ahead: a failing area is not asked sector
            // by sector (each failed read costs a failing drive seconds and wear). What is skipped
            // is "not read"; the read where a skip lands tells whether the area goes on.
            const uint64_t resume = SkipPastFailure(request, sector, (offset + n) / unit, dest, offset);
            if (resume > sector + 1) at = std::min<uint64_t>(n, (resume - offset / unit) * unit) - unit;
            continue;
        }
        break;  // the end of the device, or an answer that is not a medium error: stop here
    }
    if (prefix == 0) {
        errno = EIO;
        return -1;
    }
    return static_cast<ssize_t>(prefix);
}

namespace {

// The first page of [from, end) that the page cache does not hold read (up to date), from the
// block device's own cache; `from` when that cannot be told.
uint64_t FirstPageNotHeld(int fd, uint64_t from, uint64_t end, uint64_t page)
{
    const uint64_t start = from / page * page;
    const uint64_t stop = std::min(end, start + kAlignedReadPiece);
    if (stop <= start) return from;
    const size_t bytes = static_cast<size_t>((stop - start + page - 1) / page * page);
    void* memory = mmap(nullptr, bytes, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(start));
    if (memory == MAP_FAILED) return from;
    std::vector<unsigned char> held(bytes / page);
    uint64_t first = from;
    if (mincore(memory, bytes, held.data()) == 0) {
        size_t i = 0;
        while (i < held.size() && (held[i] & 1) != 0) ++i;
        first = std::max(from, start + i * page);
    }
    munmap(memory, bytes);
    return std::min(first, end);
}

}  // namespace

// The rest [from, from + n) of a read of a block device through the page cache that came back short
// before the device's end: the kernel met a page that failed, after asking for it twice (its
// read-ahead, then that page alone), and gave back what it had copied, which may stop pages before
// the failed one. The pages it read since are held by the cache, the failed ones are not (a failed
// group of pages, which the kernel reads and drops together, may be larger than a page): the held
// ones are read past the cache in one request, the rest of the read a sector at a time, as a failed
// request is (another request over the failed group, through the cache or past it, would ask for
// its bad sector a third time).
// The device has been marked failed, so reads go past the cache. Bytes read from `from` on, up to the
// first bad sector; -1 when none.
ssize_t ReadPastShortCachedRead(ReadRequest& request, uint8_t* dest, uint64_t from, size_t n)
{
    DeviceFaults& faults = *request.faults;
    const uint64_t unit = faults.unit;
    if (from % unit != 0 || n % unit != 0 || n == 0) return -1;
    const uint64_t page = std::max<uint64_t>(unit, static_cast<uint64_t>(sysconf(_SC_PAGESIZE)));
    const uint64_t end = from + n;
    uint64_t failedPage = FirstPageNotHeld(request.fd, from, end, page);
    failedPage -= failedPage % unit;
    size_t done = 0;
    if (failedPage > from) {
        const size_t held = static_cast<size_t>(failedPage - from);
        ssize_t got;
        do got = RawRead(request, dest, held, from);
        while (got < 0 && errno == EINTR);
        if (got < 0 && (errno == EIO || errno == ENODATA))
            return ReadSectorBySector(request, dest, held, from);
        if (got != static_cast<ssize_t>(held)) return got;
        done = held;
    }
    if (end <= failedPage || request.abandoned.load()) return static_cast<ssize_t>(done);
    const ssize_t more =
        ReadSectorBySector(request, dest + done, static_cast<size_t>(end - failedPage), failedPage);
    if (more > 0) done += static_cast<size_t>(more);
    return done > 0 ? static_cast<ssize_t>(done) : -1;
}

// A read of [offset, offset + n) through the page cache failed: the kernel asked the device for the
// whole pages around it, twice (its read, then each page alone). The other sectors of those pages are
// asked alone now (their bytes are not wanted), so that a bad one among them costs no further read
// over it: it has had its three requests, the kernel's two and its own.
void AskRestOfFailedPages(ReadRequest& request, uint64_t offset, size_t n)
{
    DeviceFaults& faults = *request.faults;
    const uint64_t unit = faults.unit;
    const uint64_t page = std::max<uint64_t>(unit, static_cast<uint64_t>(sysconf(_SC_PAGESIZE)));
    if (n == 0 || offset % unit != 0 || n % unit != 0 || page % unit != 0) return;
    const uint64_t pageStart = offset / page * page;
    uint64_t pageEnd = (offset + n + page - 1) / page * page;
    if (faults.deviceBytes != 0) pageEnd = std::min(pageEnd, faults.deviceBytes);
    std::vector<uint8_t> sectorBytes(unit);
    auto ask = [&](uint64_t from, uint64_t to) {
        for (uint64_t sector = from / unit; sector < to / unit && !request.abandoned.load(); ++sector) {
            if (faults.IsBad(sector)) continue;
            bool other = false, slow = false;
            ReadOneSector(request, sectorBytes.data(), sector, &other, &slow);
            if (other) return;
        }
    };
    ask(pageStart, offset);
    ask(offset + n, pageEnd);
}

// A call of [offset, offset + n), larger than a step of kAlignedReadStep, failed with a medium error
// on a device that had not failed before: a block read past the page cache at once (a deep scan's
// 4 MiB block: a healthy device is asked for it whole). Asked again a sector at a time it would cost
// a request per sector (8192 for the block). It is read again in steps of kFailedDeviceStep, as the
// reads near a known failure are, up to the first step that fails, which is then read a sector at a
// time: the first bad sector costs what a later one does, and is asked three times (by the call, by
// its step and alone, as the first bad sector met through the page cache is). The sectors past that
// step were asked by the call already: the skip past a bad sector in it asks them one at a time,
// never in one request. The bytes of each step that read go to dest; returns those before the first
// bad sector, or -1 (EIO) when it lies at offset. The call's caller goes on from there as after any
// failure.
ssize_t ReadFirstFailureInSteps(ReadRequest& request, uint8_t* dest, size_t n, uint64_t offset)
{
    size_t done = 0;
    while (done < n && !request.abandoned.load()) {
        const size_t step = std::min(kFailedDeviceStep, n - done);
        const auto start = std::chrono::steady_clock::now();
        ssize_t got;
        do got = RawRead(request, dest + done, step, offset + done);
        while (got < 0 && errno == EINTR);
        if (got == static_cast<ssize_t>(step)) {
            NoteRescueAnswer(request, dest + done, step, offset + done, start);
            done += step;
            continue;
        }
        if (got >= 0) {
            done += static_cast<size_t>(got);  // the end of the device
            break;
        }
        if (errno != EIO && errno != ENODATA) break;
        // The kernel's read-ahead is not the only read that may have asked past a call's end.
        request.failedThroughCache = true;
        const ssize_t more = ReadSectorBySector(request, dest + done, step, offset + done);
        request.failedThroughCache = false;
        if (more > 0) done += static_cast<size_t>(more);
        break;
    }
    if (done == 0) {
        errno = EIO;
        return -1;
    }
    return static_cast<ssize_t>(done);
}

}  // namespace deviceio_detail
