// The skip: past a sector that failed its own read, the reads step ahead as ddrescue's first pass does,
// doubling the step while it lands on sectors that fail; where a step lands on a sector that reads, the
// stretch before it is trimmed back (DeviceTrimPass.h), and what the trims leave between failures is
// "not read" in the fault map.

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>
#include <vector>

#include "devices/CBadSectorMap.h"
#include "devices/DeviceFaultMap.h"
#include "devices/DeviceIoInternal.h"
#include "devices/DeviceRescue.h"
#include "devices/DeviceTrimPass.h"

namespace deviceio_detail {

namespace {

// The device's end in sectors of unit bytes: a block device's size, an image file's; 0 when unknown.
uint64_t DeviceEndSectors(const ReadRequest& request, uint64_t unit)
{
    if (request.faults->deviceBytes != 0) return request.faults->deviceBytes / unit;
    struct stat st {};
    if (fstat(request.fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        return static_cast<uint64_t>(st.st_size) / unit;
    return 0;
}

// Stretches left between failures that are read a sector at a time at once (see SkipPastFailure).
constexpr uint64_t kScrapeNowBytes = 256u << 10;

}  // namespace

// Sector `failed` failed its own read in a read of [.., rangeEnd) into dest (which starts at byte
// offset). Skips ahead as ddrescue's first pass does: the stretch after it is passed unread and the
// sector where the step lands is read alone; while that fails too, the next step is twice as long (up
// to the larger of 64 KiB and a hundredth of the device, at most 1 GiB; the device's last sector is
// the last landing). Where a step lands on a sector that reads, the stretch before it is trimmed from
// that end back, a sector at a time, until one fails: readable sectors next to a failure are read,
// only a failing area stays not read; the stretches skipped before it, between steps that failed, are
// trimmed from both ends, as are those of a failing area that reaches the device's end.
// (The part of that stretch past the read that failed, which no read has asked yet, is asked in
// requests of its own first, once the sector after the last failure reads alone: past a lone bad
// sector, or two close together, it reads, and costs no one-sector reads.)
// The stretches passed are the skip's own while it runs. Only what its trims closed in on from both
// sides (sectors between two failures) goes to the fault map as "not read"; what a skip given up on
// part-way (or one whose reads stopped answering) never asked stays unmarked, for the reads that come
// to ask: a sector the device was never asked is not taken for unreadable.
// Returns the first sector the caller goes on with (failed + 1 when nothing was skipped).
uint64_t SkipPastFailure(ReadRequest& request, uint64_t failed, uint64_t rangeEnd, uint8_t* dest,
                         uint64_t offset)
{
    DeviceFaults& faults = *request.faults;
    const uint64_t unit = faults.unit;
    const uint64_t deviceEnd = DeviceEndSectors(request, unit);
    if (deviceEnd == 0 || failed + 1 >= deviceEnd) return failed + 1;
    const uint64_t first = offset / unit;
    const uint64_t capBytes = std::min<uint64_t>(deviceEnd * unit / 100, uint64_t{1} << 30);
    std::vector<uint8_t> sectorBytes(unit);
    std::vector<uint8_t> areaBytes(kSlowAreaSectors * unit);
    std::vector<uint8_t> stretchBytes;
    auto inRange = [&](uint64_t sector) { return sector >= first && sector < rangeEnd; };
    // The sectors skipped past and not read yet, those that failed their own read left out.
    CBadSectorMap notRead;
    auto pass = [&](uint64_t low, uint64_t high) {
        for (uint64_t at = low; at < high;) {
            const uint64_t bad = faults.NextFailed(at, high);
            if (bad > at) notRead.Add(at, bad - at);
            at = bad + 1;
        }
    };
    // [low, high) closed in on from both ends, down to failures: what is left of it is not read.
    auto keepNotRead = [&](uint64_t low, uint64_t high) {
        if (high <= low) return;
        for (const auto& [from, last] : notRead.Runs()) {
            const uint64_t a = std::max(from, low), z = std::min(last + 1, high);
            if (a < z) faults.MarkSkipped(a, z - a);
        }
        notRead.Remove(low, high - low);
    };
    // Sectors of the stretch that read: no longer "not read", and their bytes to dest where it holds them.
    auto tookRead = [&](uint64_t sector, uint64_t count, const uint8_t* bytes) {
        notRead.Remove(sector, count);
        faults.MarkRead(sector, count);
        for (uint64_t at = sector; at < sector + count; ++at)
            if (inRange(at)) std::memcpy(dest + (at - first) * unit, bytes + (at - sector) * unit, unit);
    };
    // The stretches skipped before steps that landed on sectors that fail: [first, end) each.
    std::vector<std::pair<uint64_t, uint64_t>> passed;
    // Once the failing area ended: each stretch passed, between two sectors that failed, is trimmed
    // from both ends, as ddrescue trims what its first pass skipped. Two failures close together leave
    // readable sectors between them, which are read so; in a failing area each trim stops at its first
    // failure, and only the middle stays not read.
    auto trimPassed = [&](TrimEnd end) {
        for (const auto& [low, high] : passed) {
            if (end == TrimEnd::kNoAnswer) return;  // given up on, or the device stopped answering
            const uint64_t up = TrimSkippedStretch(request, low, high, {}, notRead, tookRead, &end);
            if (up >= high || end == TrimEnd::kNoAnswer) continue;
            const uint64_t down =
                TrimSkippedStretch(request, up, high, {.upwards = false}, notRead, tookRead, &end);
            if (end != TrimEnd::kNoAnswer) keepNotRead(up, down);
        }
    };
    uint64_t from = failed + 1;  // the stretch skipped starts here
    bool firstLanding = true;    // no step has landed on a sector that fails yet
    while (from < deviceEnd && !request.abandoned.load()) {
        const uint64_t step = std::max<uint64_t>(1, faults.shared->NextSkipBytes(capBytes) / unit);
        const uint64_t landing = std::min(deviceEnd - 1, from + step);
        pass(from, landing);
        if (faults.NextFailed(landing, landing + 1) == landing) {
            passed.emplace_back(from, landing);
            from = landing + 1;  // known to fail already: the step doubles past it
            firstLanding = false;
            continue;
        }
        bool other = false, slow = false;
        if (!ReadOneSector(request, sectorBytes.data(), landing, &other, &slow)) {
            if (other) return std::min(rangeEnd, landing);
            passed.emplace_back(from, landing);
            from = landing + 1;
            firstLanding = false;
            continue;
        }
        // The step landed on a sector that reads: the failing area ended within the stretch.
        faults.shared->SkipAnswered();
        tookRead(landing, 1, sectorBytes.data());
        uint64_t back = landing;
        bool slowBelow = false;  // the read that ended at back answered slowly
        // The part of the stretch past the read that failed has not been asked by any read yet, so it
        // is asked in requests of its own first, from the landing back (a bad sector in it then costs
        // such a request and its own, as in any read that fails); only from a request that fails on is
        // it trimmed a sector at a time. Not after a read through the page cache (the kernel's
        // read-ahead may have asked past its end), nor past a run of bad sectors: the sector after the
        // last one that failed is asked alone first (it is asked alone in any case, by the trim or the
        // reading of a short stretch), and when it fails too, the run goes on as a rule, and the
        // stretch is trimmed as ever. The first step past a lone bad sector, as a rule, reads so; a
        // later one (after a step that landed on a sector that fails: two failures within a step of
        // each other) as well, once the sector after the last failure reads.
        const uint64_t untouched = std::max(from, rangeEnd);
        bool wholeStretch = !request.failedThroughCache && landing > untouched + 1 &&
                            faults.NextFailed(untouched, landing) == landing &&
                            (!firstLanding || landing - untouched <= SharedFaults::kFirstSkipBytes / unit);
        uint64_t wholeFrom = untouched;  // the part asked so: [wholeFrom, landing)
        if (wholeStretch && (from < untouched || !firstLanding) && notRead.Contains(from)) {
            if (!ReadOneSector(request, sectorBytes.data(), from, &other, &slow)) {
                if (!other) notRead.Remove(from, 1);
                wholeStretch = false;
            } else {
                tookRead(from, 1, sectorBytes.data());
                wholeFrom = std::max(untouched, from + 1);
                if (slow) {
                    // A slow area begins there: the sectors after it together, and the rest trimmed
                    // as ever.
                    wholeStretch = false;
                    ReadRestOfSlowArea(request, from + 1, from, landing, true, notRead, areaBytes, tookRead);
                }
            }
        }
        // In requests of at most a failing device's step near its failures, so that one that fails
        // costs no more one-sector reads than such a step does.
        const uint64_t pieceSectors = std::max<uint64_t>(1, kFailedDeviceStep / unit);
        while (wholeStretch && back > wholeFrom && !request.abandoned.load()) {
            const uint64_t count = std::min(back - wholeFrom, pieceSectors);
            const uint64_t low = back - count;
            const size_t bytes = static_cast<size_t>(count * unit);
            if (stretchBytes.size() < bytes) stretchBytes.resize(bytes);
            const auto start = std::chrono::steady_clock::now();
            ssize_t got;
            do got = RawRead(request, stretchBytes.data(), bytes, low * unit);
            while (got < 0 && errno == EINTR);
            if (got != static_cast<ssize_t>(bytes)) {
                // The sectors below back were asked just now: none is asked together with others
                // again, slow area or not (a bad one among them would be asked a third time).
                slowBelow = false;
                break;
            }
            slowBelow = NoteRescueAnswer(request, stretchBytes.data(), bytes, low * unit, start);
            tookRead(low, count, stretchBytes.data());
            back = low;
        }
        // The stretch is trimmed from the landing back until a sector fails; a slow answer of the
        // read that ended at back has the slow area below it asked together first.
        TrimEnd end = TrimEnd::kWhole;
        back = TrimSkippedStretch(request, from, back, {.upwards = false, .slowAtStart = slowBelow}, notRead,
                                  tookRead, &end);
        // What is left between the failures, when it is short (the stretch past a bad run, two
        // runs close together), is read a sector at a time now: each of its bad sectors then costs
        // the request that failed over it and its own, and no readable sector beside a bad run is
        // left unread. A longer stretch lies between the sector that failed before it and the one
        // the trim stopped at: a failing area, not read.
        const bool shortStretch = back > from && back - from <= kScrapeNowBytes / unit;
        if (shortStretch && end != TrimEnd::kNoAnswer)
            TrimSkippedStretch(request, from, back, {.pastFailures = true}, notRead, tookRead, &end);
        else if (end == TrimEnd::kFailure)
            keepNotRead(from, back);
        trimPassed(end);
        return std::min(rangeEnd, landing + 1);
    }
    // The failing area reaches the device's end (its last sector failed too), or the read was given
    // up on.
    trimPassed(request.abandoned.load() ? TrimEnd::kNoAnswer : TrimEnd::kWhole);
    return rangeEnd;
}

}  // namespace deviceio_detail
