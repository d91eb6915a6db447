#include "devices/CBadSectorMap.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "devices/DeviceIo.h"
#include "devices/IStorageDevice.h"

void CBadSectorMap::Add(uint64_t first, uint64_t count)
{
    if (count == 0 || first > UINT64_MAX - count) return;
    uint64_t end = first + count;
    // Runs that touch or overlap [first, end) are taken into it.
    auto it = m_ranges.upper_bound(first);
    if (it != m_ranges.begin()) {
        auto before = std::prev(it);
        if (before->second >= first) it = before;
    }
    while (it != m_ranges.end() && it->first <= end) {
        first = std::min(first, it->first);
        end = std::max(end, it->second);
        m_total -= it->second - it->first;
        it = m_ranges.erase(it);
    }
    m_ranges.emplace(first, end);
    m_total += end - first;
}

void CBadSectorMap::Remove(uint64_t first, uint64_t count)
{
    if (count == 0 || first > UINT64_MAX - count || m_ranges.empty()) return;
    const uint64_t end = first + count;
    auto it = m_ranges.upper_bound(first);
    if (it != m_ranges.begin() && std::prev(it)->second > first) it = std::prev(it);
    while (it != m_ranges.end() && it->first < end) {
        const uint64_t from = it->first, to = it->second;
        m_total -= to - from;
        it = m_ranges.erase(it);
        if (from < first) {
            m_ranges.emplace(from, first);
            m_total += first - from;
        }
        if (to > end) {
            m_ranges.emplace(end, to);
            m_total += to - end;
        }
    }
}

bool CBadSectorMap::Contains(uint64_t sector) const
{
    return RunEnd(sector) != sector;
}

uint64_t CBadSectorMap::RunEnd(uint64_t sector) const
{
    auto it = m_ranges.upper_bound(sector);
    if (it == m_ranges.begin()) return sector;
    --it;
    return sector < it->second ? it->second : sector;
}

uint64_t CBadSectorMap::NextBad(uint64_t from, uint64_t end) const
{
    if (Contains(from)) return from;
    auto it = m_ranges.upper_bound(from);
    return it == m_ranges.end() ? end : std::min(end, it->first);
}

uint64_t CBadSectorMap::CountIn(uint64_t first, uint64_t count) const
{
    if (count == 0 || m_ranges.empty()) return 0;
    const uint64_t end = first > UINT64_MAX - count ? UINT64_MAX : first + count;
    uint64_t n = 0;
    auto it = m_ranges.upper_bound(first);
    if (it != m_ranges.begin()) --it;
    for (; it != m_ranges.end() && it->first < end; ++it) {
        const uint64_t from = std::max(first, it->first);
        const uint64_t to = std::min(end, it->second);
        if (from < to) n += to - from;
    }
    return n;
}

std::vector<std::pair<uint64_t, uint64_t>> CBadSectorMap::Runs() const
{
    std::vector<std::pair<uint64_t, uint64_t>> runs;
    runs.reserve(m_ranges.size());
    for (const auto& [first, end] : m_ranges) runs.emplace_back(first, end - 1);
    return runs;
}

void CBadSectorMap::Clear()
{
    m_ranges.clear();
    m_total = 0;
}

std::chrono::milliseconds SlowAreaWait()
{
    // Not less: a read the device answers, however late, is data, and a busy machine runs a read
    // late without the sector being at fault.
    return GetDeviceReadTimeout();
}

std::string SlowAreaWaitText()
{
    const long long ms = static_cast<long long>(SlowAreaWait().count());
    char text[32];
    if (ms % 1000 == 0)
        std::snprintf(text, sizeof text, "%lld s", ms / 1000);
    else
        std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(ms) / 1000.0);
    return text;
}

namespace {

// The wait of a sector's second ask before it is called unanswered: twice the read timeout, where the
// user chose one shorter than the usual (never longer than that). A device that answers one request at
// a time holds the requests behind a slow one's for as long as that one takes, and a readable sector
// ran past a short wait only for that.
std::chrono::milliseconds AskAgainWait()
{
    return std::max(SlowAreaWait(), std::min(2 * SlowAreaWait(), kDefaultDeviceReadTimeout));
}

// The first steps of a re-read that is not known to stall: large enough that a read of good
// sectors costs little, small enough that the step holding a bad sector is read again quickly.
constexpr uint64_t kCoarseStepBytes = 64 * 1024;

struct Rescuer {
    IStorageDevice* device;
    uint8_t* out;
    uint64_t first;
    uint32_t sectorSize;
    CBadSectorMap* bad;
    bool slow;
    std::chrono::steady_clock::time_point deadline;
    RescueResult result;

    uint8_t* At(uint64_t sector) const { return out + (sector - first) * sectorSize; }

    // Sectors asked alone (or a step ended at) that gave no answer within the timeout, in a row;
    // any answer, data or error, ends the row.
    std::vector<uint64_t> unansweredRow{};
    // Coarse steps taken unasked after the last one that did not answer either (doubles while steps
    // go on not answering, as the scan's skip past a stalling area does).
    uint64_t hungSkipSteps = 0;
    // The end of the furthest sectors that answered (with data or an error).
    uint64_t answeredEnd = 0;
    // Sectors before end answered: the row of sectors that did not is broken.
    void Answered(uint64_t end)
    {
        unansweredRow.clear();
        hungSkipSteps = 0;
        answeredEnd = std::max(answeredEnd, end);
    }

    // What the device layer already knows unreadable (sectors that failed their own read, stretches
    // skipped past in a failing area), looked up again after each read this thread makes: its runs
    // are marked bad at once, a run at a time, never asked sector by sector (a dead area costs the
    // requests the device saw, not a call and a copy for every sector it holds). Not while scraping
    // the sectors not read: those are to be asked.
    CBadSectorMap known{};
    uint64_t knownAtCalls = UINT64_MAX;
    // The end of the known run that holds from, up to end; from when from is not known unreadable.
    uint64_t KnownUnreadableEnd(uint64_t from, uint64_t end)
    {
        if (ScrapingNotRead()) return from;
        const uint64_t calls = ThisThreadDeviceReads().calls;
        if (calls != knownAtCalls) {
            known.Clear();
            device->AddKnownUnreadable(&known);
            knownAtCalls = calls;
        }
        return known.Contains(from) ? std::min(end, known.RunEnd(from)) : from;
    }
    // Marks the known run at from bad and passes it; false when from is not known unreadable.
    bool PassKnownUnreadable(uint64_t& from, uint64_t end)
    {
        const uint64_t knownEnd = KnownUnreadableEnd(from, end);
        if (knownEnd <= from) return false;
        MarkBad(from, knownEnd - from);
        from = knownEnd;
        return true;
    }

    void MarkBad(uint64_t sector, uint64_t count)
    {
        std::memset(At(sector), 0, count * sectorSize);
        result.newlyBad += count - bad->CountIn(sector, count);
        bad->Add(sector, count);
    }
    // [sector, sector + count) is lost because it did not answer (asked, or taken with the hung
    // area it lies in), not because the device reported an error.
    void MarkUnanswered(uint64_t sector, uint64_t count)
    {
        result.unanswered += count - bad->CountIn(sector, count);
        result.unansweredSectors.Add(sector, count);
        MarkBad(sector, count);
    }
    // The same for sectors taken with a hung area without being asked: they are kept apart (passed),
    // to be asked after all once the device answers past them.
    void PassUnasked(uint64_t sector, uint64_t count)
    {
        const uint64_t end = sector + count;
        for (uint64_t at = sector; at < end;) {
            if (bad->Contains(at)) {
                at = std::min(end, bad->RunEnd(at));
                continue;
            }
            const uint64_t to = bad->NextBad(at, end);
            result.passed.Add(at, to - at);
            at = to;
        }
        MarkUnanswered(sector, count);
    }
    bool AreaHung() const { return unansweredRow.size() >= kUnansweredInARow; }
    // Each sector of the row of sectors that did not answer is asked again, which waits (at most the
    // timeout) for its read given up on and takes that read's late answer, kept when it came: a slow
    // area answers so, a hung one does not. The sectors that read now are data, not "did not answer",
    // and the row starts again. True when one did.
    bool RowAnsweredLate()
    {
        bool any = false;
        for (uint64_t sector : unansweredRow) {
            bool read;
            {
                ScopedDeviceReadMode brief(0, SlowAreaWait());
                read = device->ReadSectors(At(sector), static_cast<int64_t>(sector), 1);
            }
            if (!read || !bad->Contains(sector)) continue;
            bad->Remove(sector, 1);
            --result.newlyBad;
            --result.unanswered;
            result.unansweredSectors.Remove(sector, 1);
            any = true;
            answeredEnd = std::max(answeredEnd, sector + 1);
        }
        if (any) Answered(answeredEnd);
        return any;
    }
    // The sectors asked that gave no answer within a read timeout shorter than the usual one are each
    // asked once more, with a longer wait (AskAgainWait), before they are called unanswered. The ask
    // waits for the sector's own read given up on and takes its late answer, kept when it came (no new
    // request); one that fails is a failure, not "did not answer". The first that gives no answer
    // again ends it: the device does hold it, and a hung area costs one such wait, not one per sector.
    // With the usual wait or a longer one, nothing is asked again.
    void AskUnansweredAgain()
    {
        const std::chrono::milliseconds wait = AskAgainWait();
        if (wait <= SlowAreaWait() || result.unansweredSectors.Empty()) return;
        CBadSectorMap asked = result.unansweredSectors;
        for (const auto& [from, last] : result.passed.Runs()) asked.Remove(from, last - from + 1);
        for (const auto& [from, last] : asked.Runs()) {
            for (uint64_t sector = from; sector <= last; ++sector) {
                if (std::chrono::steady_clock::now() > deadline) return;
                if (!bad->Contains(sector)) continue;
                const uint64_t stallsBefore = ThisThreadDeviceReads().stalls;
                bool read;
                {
                    ScopedDeviceReadMode usual(0, wait);
                    read = device->ReadSectors(At(sector), static_cast<int64_t>(sector), 1);
                }
                if (ThisThreadDeviceReads().stalls != stallsBefore) {
                    std::memset(At(sector), 0, sectorSize);
                    return;
                }
                result.unansweredSectors.Remove(sector, 1);
                result.unanswered -= std::min<uint64_t>(result.unanswered, 1);
                if (!read) {
                    std::memset(At(sector), 0, sectorSize);  // failed: unreadable still
                } else {
                    bad->Remove(sector, 1);
                    result.newlyBad -= std::min<uint64_t>(result.newlyBad, 1);
                }
                Answered(sector + 1);
                answeredAgainFrom = std::min(answeredAgainFrom, sector);
            }
        }
    }
    // Sectors called unanswered that the device layer has since found unreadable: their own read,
    // given up on at the timeout, came back late with an error, or they lie in a failing area the
    // rescue of another read closed in on. The device answered them: they failed, they did not "not
    // answer" (a failing disk that answers slowly under load is no disk that stopped answering).
    void CountLateFailures()
    {
        if (result.unansweredSectors.Empty() || ScrapingNotRead()) return;
        CBadSectorMap known;
        device->AddKnownUnreadable(&known);
        for (const auto& [from, last] : known.Runs()) {
            for (uint64_t at = std::max(from, first); at <= last;) {
                const uint64_t next = result.unansweredSectors.NextBad(at, last + 1);
                if (next > last) break;
                const uint64_t end = std::min(last + 1, result.unansweredSectors.RunEnd(next));
                result.unansweredSectors.Remove(next, end - next);
                result.passed.Remove(next, end - next);
                result.unanswered -= std::min(result.unanswered, end - next);
                at = end;
            }
        }
    }
    // The lowest sector that answered when asked again (AskUnansweredAgain): the row of sectors that
    // did not answer before it was a slow area's, not a hang.
    uint64_t answeredAgainFrom = UINT64_MAX;
    // The runs passed unasked that sectors past them answered (in a later step), asked after all: the
    // hang ended within the range. So are those passed after a sector that answered when asked again:
    // what was taken for a hung area answers.
    void AskPassedBehindAnswers()
    {
        CBadSectorMap behind;
        for (const auto& [from, last] : result.passed.Runs())
            if (last + 1 < answeredEnd || from > answeredAgainFrom) behind.Add(from, last - from + 1);
        if (behind.Empty()) return;
        const CBadSectorMap answered = AskPassedAgain(device, out, first, bad, &behind, deadline);
        for (const auto& [from, last] : answered.Runs()) {
            const uint64_t count = last - from + 1;
            result.passed.Remove(from, count);
            result.unansweredSectors.Remove(from, count);
            result.unanswered -= std::min(result.unanswered, count);
            // Those that read are no longer unreadable; those that failed are, as failures.
            result.newlyBad -= std::min(result.newlyBad, count - bad->CountIn(from, count));
        }
    }

    struct Scraped {
        bool valid = false;  // the device's report covered the read
        bool stalled = false;
        bool held = false;      // ... and the device held the request that stalled for the wait
        uint64_t finalEnd = 0;  // sectors before it are read or known to fail
        std::vector<std::pair<uint64_t, uint64_t>> failed;  // [from, to), below finalEnd
    };

    // Reads [from, end) in steps of stepBytes, each step that fails left as zeros and listed. A
    // device that does not read a descriptor gives no report (valid false).
    Scraped Scrape(uint64_t from, uint64_t end, size_t stepBytes, std::chrono::milliseconds wait)
    {
        Scraped scraped;
        const uint64_t callsBefore = ThisThreadDeviceReads().calls;
        const uint64_t stallsBefore = ThisThreadDeviceReads().stalls;
        const uint64_t heldBefore = ThisThreadDeviceReads().heldStalls;
        bool ok;
        {
            ScopedDeviceReadMode mode(stepBytes, wait);
            ok = device->ReadSectors(At(from), static_cast<int64_t>(from), end - from);
        }
        const DeviceReadReport& report = ThisThreadDeviceReads();
        scraped.stalled = report.stalls != stallsBefore;
        scraped.held = report.heldStalls != heldBefore;
        if (scraped.stalled) result.stalled = true;
        if (ok) {
            scraped.valid = true;
            scraped.finalEnd = end;
            return scraped;
        }
        // One call of the aligned reader, or the report does not say what this read met.
        if (report.calls != callsBefore + 1) return scraped;
        scraped.valid = true;
        scraped.finalEnd = std::min(end, from + report.finalBytes / sectorSize);
        for (const auto& [a, b] : report.failed) {
            const uint64_t lo = from + a / sectorSize;
            const uint64_t hi = std::min(scraped.finalEnd, from + (b + sectorSize - 1) / sectorSize);
            if (lo < hi) scraped.failed.emplace_back(lo, hi);
        }
        if (!scraped.stalled && scraped.failed.empty()) scraped.valid = false;  // failed, but where?
        return scraped;
    }
    // A device without a read report: halves, down to single sectors.
    void Bisect(uint64_t from, uint64_t end)
    {
        if (from >= end) return;
        if (std::chrono::steady_clock::now() > deadline) {
            result.cutShort = true;
            MarkBad(from, end - from);
            return;
        }
        if (device->ReadSectors(At(from), static_cast<int64_t>(from), end - from)) return;
        if (end - from == 1) {
            MarkBad(from, 1);
            return;
        }
        const uint64_t mid = from + (end - from) / 2;
        Bisect(from, mid);
        Bisect(mid, end);
    }

    // A coarse step [from, end) failed, and the device stopped at from: the sector there is read
    // alone, then the rest of the step whole, which stops at the next bad sector, if any. So each
    // bad sector costs two reads, not one read for every sector from it to its step's end. A device
    // that did not stop at a bad sector (the sector at from reads alone), or a read that stalls, is
    // stepped through a sector at a time from there.
    void Narrow(uint64_t from, uint64_t end)
    {
        while (from < end) {
            if (std::chrono::steady_clock::now() > deadline) {
                result.cutShort = true;
                MarkBad(from, end - from);
                return;
            }
            // A run the device layer knows unreadable is passed as one bad sector is.
            if (!PassKnownUnreadable(from, end)) {
                Segment(from, from + 1, false, true);
                if (result.cutShort) {
                    // The deadline came: what is left is lost unread, as Segment leaves it.
                    if (from + 1 < end) MarkBad(from + 1, end - from - 1);
                    return;
                }
                if (!bad->Contains(from)) {
                    Segment(from + 1, end, false, true);
                    return;
                }
                ++from;
            }
            if (from >= end) return;
            const Scraped rest =
                Scrape(from, end, static_cast<size_t>(end - from) * sectorSize,
                       slow || result.stalled ? SlowAreaWait() : std::chrono::milliseconds(0));
            if (!rest.valid) {
                Bisect(from, end);
                return;
            }
            // Sectors before where it stopped answered: a row of sectors that did not is broken.
            if (!rest.stalled || rest.finalEnd > from) Answered(rest.stalled ? rest.finalEnd : end);
            if (rest.stalled) {
                Segment(rest.finalEnd, end, false, true);
                return;
            }
            if (rest.failed.empty()) return;
            from = rest.failed.front().first;
        }
    }

    // [from, end) holds no sector known to be bad. Read whole when it can be; else scraped in
    // coarse steps, and each step that fails in single sectors, so one read finds each bad
    // sector; a step that stalls is scraped in single sectors with SlowAreaWait, so that the
    // read that stalls is the slow sector's own, which is then marked and passed. A slow area (one
    // that stalled) is not read whole, and each of its steps is waited for SlowAreaWait; it too is
    // read in coarse steps, a sector at a time only in a step that stalls: a device that answers
    // beside the place where it stalled is not asked a sector at a time there (a step as wide as a
    // read given up on waits for that read's late answer, which serves it).
    void Segment(uint64_t from, uint64_t end, bool tryWhole, bool fineOnly)
    {
        if (tryWhole) {
            const uint64_t stallsBefore = ThisThreadDeviceReads().stalls;
            if (device->ReadSectors(At(from), static_cast<int64_t>(from), end - from)) return;
            if (ThisThreadDeviceReads().stalls != stallsBefore) result.stalled = true;
        }
        // Only the coarse step where a read stalled is read a sector at a time (up to fineEnd); the
        // steps after it are coarse again.
        const size_t coarse = std::max<size_t>(sectorSize, kCoarseStepBytes / sectorSize * sectorSize);
        uint64_t fineEnd = from;
        while (from < end) {
            if (std::chrono::steady_clock::now() > deadline) {
                result.cutShort = true;
                MarkBad(from, end - from);
                return;
            }
            if (PassKnownUnreadable(from, end)) continue;
            const bool stepping = !fineOnly && from < fineEnd;
            const bool fine = fineOnly || stepping;
            const uint64_t to = stepping ? std::min(end, fineEnd) : end;
            const Scraped scraped =
                Scrape(from, to, fine ? sectorSize : coarse,
                       slow || result.stalled ? SlowAreaWait() : std::chrono::milliseconds(0));
            if (!scraped.valid) {
                Bisect(from, to);
                from = to;
                continue;
            }
            for (const auto& [a, b] : scraped.failed) {
                if (fine)
                    MarkBad(a, b - a);
                else
                    Narrow(a, b);
            }
            if (!scraped.stalled) {
                Answered(to);
                from = to;
                continue;
            }
            // Sectors before the stall answered (with data or an error): the row starts again.
            if (scraped.finalEnd > from) Answered(scraped.finalEnd);
            from = scraped.finalEnd;
            if (from >= end) return;
            if (!fine) {
                const uint64_t coarseSectors = coarse / sectorSize;
                if (AreaHung()) {
                    // The step right after a hung area gave no answer either: the same area. It is
                    // passed unasked, and twice as much each time the step after that does not
                    // answer, so a hung area costs a wait per doubling, not one per step; what is
                    // passed past the area's end is never more than the area itself.
                    const uint64_t stepsLeft = (end - from) / coarseSectors;
                    hungSkipSteps = hungSkipSteps == 0 ? 1 : std::min(hungSkipSteps * 2, stepsLeft + 1);
                    const uint64_t skipEnd =
                        hungSkipSteps > stepsLeft ? end : from + hungSkipSteps * coarseSectors;
                    PassUnasked(from, skipEnd - from);
                    from = skipEnd;
                    continue;
                }
                fineEnd = std::min<uint64_t>(end, from + coarseSectors);
                continue;
            }
            // The device held the sector's own read for the wait: it is lost without a second
            // wait. The short wait may also have passed for another reason than the sector (a
            // busy machine ran the read late): then, asked alone once more, it is lost only when
            // it stalls or fails again.
            if (scraped.held) {
                MarkUnanswered(from, 1);
                unansweredRow.push_back(from);
            } else {
                const uint64_t stallsBefore = ThisThreadDeviceReads().stalls;
                bool read;
                {
                    ScopedDeviceReadMode brief(0, SlowAreaWait());
                    read = device->ReadSectors(At(from), static_cast<int64_t>(from), 1);
                }
                if (ThisThreadDeviceReads().stalls != stallsBefore) {
                    result.stalled = true;
                    MarkUnanswered(from, 1);
                    unansweredRow.push_back(from);
                } else {
                    if (!read) MarkBad(from, 1);
                    Answered(from + 1);
                }
            }
            ++from;
            if (AreaHung() && !RowAnsweredLate()) {
                // The rest of the stalled step (all of the range in an area known to stall) is
                // not asked: a hung area costs a few timeouts, not one per sector.
                const uint64_t hungEnd = stepping ? std::min(end, fineEnd) : end;
                if (from < hungEnd) PassUnasked(from, hungEnd - from);
                from = hungEnd;
            }
        }
    }
};

}  // namespace

RescueResult RescueSectors(IStorageDevice* device, uint8_t* out, uint64_t first, uint64_t count,
                           CBadSectorMap* bad, bool slow, bool knownFailing,
                           std::chrono::steady_clock::time_point deadline)
{
    RescueResult none;
    if (!device || !out || !bad || count == 0 || first > UINT64_MAX - count) return none;
    const uint32_t sectorSize = device->GetSectorSize();
    if (sectorSize == 0) return none;
    Rescuer rescuer{device, out, first, sectorSize, bad, slow, deadline, {}};
    const uint64_t end = first + count;
    uint64_t at = first;
    while (at < end) {
        if (bad->Contains(at)) {
            const uint64_t runEnd = std::min(end, bad->RunEnd(at));
            std::memset(rescuer.At(at), 0, (runEnd - at) * sectorSize);
            at = runEnd;
            continue;
        }
        const uint64_t segmentEnd = bad->NextBad(at, end);
        // A range read whole just now and failed is not asked for whole again, nor is an area
        // that stalls.
        const bool tryWhole = !slow && !(knownFailing && at == first && segmentEnd == end);
        rescuer.Segment(at, segmentEnd, tryWhole, false);
        at = segmentEnd;
    }
    rescuer.AskUnansweredAgain();
    rescuer.AskPassedBehindAnswers();
    rescuer.CountLateFailures();
    return rescuer.result;
}

CBadSectorMap AskPassedAgain(IStorageDevice* device, uint8_t* out, uint64_t first, CBadSectorMap* bad,
                             CBadSectorMap* passed, std::chrono::steady_clock::time_point deadline)
{
    CBadSectorMap answered;
    if (!device || !out || !bad || !passed) return answered;
    const uint32_t sectorSize = device->GetSectorSize();
    if (sectorSize == 0) return answered;
    const uint64_t coarse = std::max<uint64_t>(1, kCoarseStepBytes / sectorSize);
    // [from, to) answered with its bytes.
    auto tookRead = [&](uint64_t from, uint64_t to) {
        passed->Remove(from, to - from);
        answered.Add(from, to - from);
        bad->Remove(from, to - from);
    };
    const std::vector<std::pair<uint64_t, uint64_t>> runs = passed->Runs();
    for (auto run = runs.rbegin(); run != runs.rend(); ++run) {
        const auto [low, last] = *run;
        if (low < first || last > static_cast<uint64_t>(INT64_MAX)) continue;
        uint64_t high = last + 1;  // what is left of the run: [low, high)
        // Away from the hang (more than a coarse step past the run's start, where the sectors that gave
        // no answer lie) the run is asked in coarse steps from its end back: a device that answers
        // there is not asked a sector at a time. A step that does not come whole is asked a sector at
        // a time, as the first step of the run is.
        while (high > low + coarse) {
            if (std::chrono::steady_clock::now() > deadline) return answered;
            const uint64_t from = std::max(low + coarse, high - coarse);
            const uint64_t stallsBefore = ThisThreadDeviceReads().stalls;
            bool read;
            {
                ScopedDeviceReadMode brief(0, SlowAreaWait());
                read = device->ReadSectors(out + (from - first) * sectorSize, static_cast<int64_t>(from),
                                           high - from);
            }
            if (!read || ThisThreadDeviceReads().stalls != stallsBefore) {
                // What it left there is not data yet: the sectors not asked again stay zeros.
                std::memset(out + (from - first) * sectorSize, 0, (high - from) * sectorSize);
                break;
            }
            tookRead(from, high);
            high = from;
        }
        for (uint64_t sector = high; sector-- > low;) {
            if (std::chrono::steady_clock::now() > deadline) return answered;
            uint8_t* at = out + (sector - first) * sectorSize;
            const uint64_t stallsBefore = ThisThreadDeviceReads().stalls;
            bool read;
            {
                ScopedDeviceReadMode brief(0, SlowAreaWait());
                read = device->ReadSectors(at, static_cast<int64_t>(sector), 1);
            }
            if (ThisThreadDeviceReads().stalls != stallsBefore) break;  // the hang reaches here
            if (!read) {
                // A failing area, as a trim meets one: the rest of the run is not asked one at a time.
                passed->Remove(sector, 1);
                answered.Add(sector, 1);
                std::memset(at, 0, sectorSize);
                break;
            }
            tookRead(sector, sector + 1);
        }
    }
    return answered;
}

bool ReadSectorsAroundBad(IStorageDevice* device, uint8_t* out, uint64_t first, uint64_t count)
{
    if (!device || !out || count == 0 || first > static_cast<uint64_t>(INT64_MAX) ||
        count > static_cast<uint64_t>(INT64_MAX) - first)
        return false;
    if (device->ReadSectors(out, static_cast<int64_t>(first), count)) return true;
    const uint64_t filled = std::min(count, device->FilledWhenFailing(static_cast<int64_t>(first), count));
    if (filled == count) return false;
    // The rest, which the failed read may have left as zeros although parts of it read.
    CBadSectorMap bad;
    const uint32_t sectorSize = device->GetSectorSize();
    RescueSectors(device, out + filled * sectorSize, first + filled, count - filled, &bad, false,
                  filled == 0);
    return filled == 0 && bad.Empty();
}
