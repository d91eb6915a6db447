#pragma once
// The trim: a stretch skipped past in a failing area read back a sector at a time from one of its
// ends until a sector fails, so that only the failing area itself stays not read; a slow area's
// sectors are asked together. The stretches are the skip's own (notRead, in the node's sectors) until
// it ends. Templates over what takes the sectors read (the skip's caller keeps them), so they live in
// this header. Internal to the device reads.

#include <cstdint>
#include <vector>

#include "devices/CBadSectorMap.h"
#include "devices/DeviceFaultMap.h"
#include "devices/DeviceIoInternal.h"
#include "devices/DeviceRescue.h"

namespace deviceio_detail {

// The rest of a slow area next to a sector that answered slowly, in one request: the sectors still
// "not read" from at upwards (below high), or downwards below at (down to low), at most
// kSlowAreaSectors of them, to took(first, count, bytes). Returns how many read (0 when none were
// left or the request failed; they are then asked one at a time as ever).
template <typename Took>
uint64_t ReadRestOfSlowArea(ReadRequest& request, uint64_t at, uint64_t low, uint64_t high, bool upwards,
                            const CBadSectorMap& notRead, std::vector<uint8_t>& areaBytes, Took& took)
{
    DeviceFaults& faults = *request.faults;
    uint64_t count = 0;
    while (count < kSlowAreaSectors && (upwards ? at + count < high : at - count > low)) {
        if (!notRead.Contains(upwards ? at + count : at - count - 1)) break;
        ++count;
    }
    const uint64_t first = upwards ? at : at - count;
    areaBytes.resize(kSlowAreaSectors * faults.unit);
    if (count == 0 || !ReadSlowArea(request, areaBytes.data(), first, count)) return 0;
    took(first, count, areaBytes.data());
    return count;
}

// How a trim of a skipped stretch reads it, and how it ended.
struct TrimWay {
    bool upwards = true;        // from the low end up, or from the high end down
    bool slowAtStart = false;   // the read that ended at the starting edge answered slowly
    bool pastFailures = false;  // a sector that fails is passed over rather than ending the trim
};
enum class TrimEnd {
    kWhole,     // the trim went through the stretch
    kFailure,   // it stopped at a sector that fails
    kNoAnswer,  // a read neither answered nor failed with a medium error, or the read was given up on
};

// Reads the sectors of [low, high) still "not read" (in notRead) a sector at a time, upwards from low
// or downwards from high, until one fails (or a sector known to fail is met, unasked; a scrape goes on
// past them); a slow sector's neighbours in the same direction are asked together, once. Each sector
// that reads goes to took(sector, count, bytes), which takes it out of notRead; one that fails leaves
// it. Returns where the trim stopped (upwards the first sector not read, downwards the lowest read)
// and says why in *end.
template <typename Took>
uint64_t TrimSkippedStretch(ReadRequest& request, uint64_t low, uint64_t high, TrimWay way,
                            CBadSectorMap& notRead, Took& took, TrimEnd* end)
{
    DeviceFaults& faults = *request.faults;
    const bool upwards = way.upwards;
    std::vector<uint8_t> sectorBytes(faults.unit);
    std::vector<uint8_t> areaBytes;
    uint64_t at = upwards ? low : high;  // upwards: the next to read; downwards: the last read
    bool slow = way.slowAtStart;
    *end = TrimEnd::kWhole;
    while (upwards ? at < high : at > low) {
        if (request.abandoned.load()) {
            *end = TrimEnd::kNoAnswer;
            break;
        }
        if (!slow) {
            const uint64_t sector = upwards ? at : at - 1;
            // A sector another read found bad meanwhile is not asked again.
            if (notRead.Contains(sector) && faults.NextFailed(sector, sector + 1) == sector)
                notRead.Remove(sector, 1);
            if (!notRead.Contains(sector)) {  // read already, or known to fail
                if (faults.IsBad(sector) && !way.pastFailures) {
                    *end = TrimEnd::kFailure;
                    break;
                }
                at = upwards ? at + 1 : at - 1;
                continue;
            }
            bool other = false;
            const bool read = ReadOneSector(request, sectorBytes.data(), sector, &other, &slow);
            if (!read && other) {
                *end = TrimEnd::kNoAnswer;
                break;
            }
            if (!read) notRead.Remove(sector, 1);  // failed its own read: marked bad
            if (!read && !way.pastFailures) {
                *end = TrimEnd::kFailure;
                break;
            }
            if (read) took(sector, 1, sectorBytes.data());
            at = upwards ? at + 1 : at - 1;
            if (!slow) continue;
        }
        // The rest of a slow area in one request, up to a sector known to fail or read already.
        slow = false;
        const uint64_t count = ReadRestOfSlowArea(request, at, low, high, upwards, notRead, areaBytes, took);
        at = upwards ? at + count : at - count;
    }
    return at;
}

}  // namespace deviceio_detail
