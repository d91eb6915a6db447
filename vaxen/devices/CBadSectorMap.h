#pragma once
// The sectors of a device that could not be read, and the reading of a failing area down to them.
//
// A read of many sectors fails or stalls as a whole when one of them cannot be read. RescueSectors
// reads such a range again so that only the sectors that stay unreadable are lost: the parts
// between sectors known to be bad are read whole when they can be; a part that fails is read on in
// steps that tell how far each read came (descriptor devices, see ScopedDeviceReadMode), and a step
// that fails is narrowed from where the device stopped in it (that sector alone, the rest of the
// step whole). On a descriptor device these re-reads cost the device nothing for a bad sector: the
// device layer has already asked each sector of the failed read alone and never asks a sector that
// failed so again (HoldDeviceFaults). Once a read has stalled, the step where it stalled is read one
// sector at a time and the rest in steps, each waited for as long as the user's read timeout, so
// that a sector is lost only when it fails or does not answer in that time; once a few sectors in a
// row have not answered (nor given a late answer when asked again), the rest of that step is taken
// as not answering, unasked; once sectors past it answer, the hang ended within it, and that rest is
// asked after all, from its end back (AskPassedAgain).

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

class IStorageDevice;

class CBadSectorMap {
public:
    // Marks [first, first + count) unreadable (merged with what is marked around it).
    void Add(uint64_t first, uint64_t count);
    // Unmarks [first, first + count) (a run around it is cut).
    void Remove(uint64_t first, uint64_t count);
    bool Contains(uint64_t sector) const;
    // Unreadable sectors in [first, first + count).
    uint64_t CountIn(uint64_t first, uint64_t count) const;
    // The first unreadable sector in [from, end), or end.
    uint64_t NextBad(uint64_t from, uint64_t end) const;
    // Where the run of unreadable sectors holding sector ends (sector itself when it is readable).
    uint64_t RunEnd(uint64_t sector) const;
    uint64_t Total() const { return m_total; }
    bool Empty() const { return m_ranges.empty(); }
    // {first, last} of each run, in order.
    std::vector<std::pair<uint64_t, uint64_t>> Runs() const;
    void Clear();

private:
    std::map<uint64_t, uint64_t> m_ranges;  // first sector -> end (exclusive), disjoint, not touching
    uint64_t m_total = 0;
};

struct RescueResult {
    uint64_t newlyBad = 0;  // sectors found unreadable by this call
    bool stalled = false;   // a read of the range timed out
    // Of newlyBad, the sectors that gave no answer within the read timeout (rather than an error),
    // with those of a hung area taken with it unasked.
    uint64_t unanswered = 0;
    bool cutShort = false;  // the deadline came first: the rest was marked unreadable unread
    // Where those lie (with sectors of the hung runs that were unreadable before).
    CBadSectorMap unansweredSectors;
    // Of those, the sectors taken with a hung area without being asked (see AskPassedAgain).
    CBadSectorMap passed;
};

// Sectors in a row of a stalled step that may give no answer within the read timeout before the
// rest of that step is taken for a hung area and counted as not answering without being asked:
// each such sector costs the full timeout (30 s by default), and a hung area of a 4 MiB block,
// asked sector by sector, would cost days. One or two lone hung sectors are each still waited
// for, and the sectors after them read; a third in a row means the area does not answer, unless
// their late answers come when they are asked again (a slow area).
constexpr uint32_t kUnansweredInARow = 3;

// How long a re-read in an area that has already stalled waits for one step (a sector, when it
// steps a sector at a time): the device read timeout the user chose, never less. A sector is lost
// only when its own read fails, or does not answer within that time: a shorter wait took reads a
// busy machine ran late, and sectors that answer slowly, for unreadable ones.
std::chrono::milliseconds SlowAreaWait();
// SlowAreaWait in words, as the reports give it beside the sectors that did not answer: "30 s",
// "1.5 s".
std::string SlowAreaWaitText();

// Reads [first, first + count) of device into out (count sectors), sector-exactly. Sectors bad
// already holds are not asked again; sectors found unreadable are added to it. Unreadable sectors
// are zeros in out. slow: the area has stalled: it is read in 64 KiB steps (a sector at a time only
// in a step that stalls), not whole, each step waited for SlowAreaWait.
// knownFailing: a whole read of the range has just failed, do not ask for it whole again. Once
// deadline (steady clock) has passed, what is left is marked unreadable without being read.
RescueResult RescueSectors(
    IStorageDevice* device, uint8_t* out, uint64_t first, uint64_t count, CBadSectorMap* bad, bool slow,
    bool knownFailing,
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

// Asks the sectors a rescue took with a hung area without asking them (passed) after all, for when a
// read past them has answered since: the hang ended before they did. Each run from its end back, a
// sector at a time with SlowAreaWait, until one gives no answer or fails, as a trim of what a skip
// passed stops at its first failure (the sectors below it stay as they are: a hung area costs one
// wait more, a failing one a failed read more, not one per sector). Past the first 64 KiB of a run
// (next to its start, where the hang lies), where the device answers, the run is asked in 64 KiB steps,
// a sector at a time only from a step on that does not come whole. out holds the sectors from first
// on, and every run lies at or past first. A sector that reads goes to out and leaves bad; one that
// fails stays in bad (zeros in out). Each that answered leaves passed. Returns the sectors that
// answered, with data or an error: they are no longer "did not answer". Nothing is asked past
// deadline.
CBadSectorMap AskPassedAgain(
    IStorageDevice* device, uint8_t* out, uint64_t first, CBadSectorMap* bad, CBadSectorMap* passed,
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

// Reads [first, first + count) of device into out (count sectors) as a scan of a failing disk takes
// them: every sector that reads with its bytes, zeros in those that stay unreadable. One read when it
// succeeds; of one that fails, the sectors the device vouches for (FilledWhenFailing) are kept and the
// rest are read again down to their unreadable sectors (RescueSectors). True when every sector read.
bool ReadSectorsAroundBad(IStorageDevice* device, uint8_t* out, uint64_t first, uint64_t count);
