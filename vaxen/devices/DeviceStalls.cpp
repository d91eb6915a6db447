// Stalls and late answers: a read given up on at its deadline stays listed with its device while its
// call still waits there. The reads that come wait for it, go beside it or are given up on unasked
// (AwaitStuckRead), and a narrower read of its area takes its answer when that comes late.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "devices/CBadSectorMap.h"
#include "devices/DeviceFaultMap.h"
#include "devices/DeviceIo.h"
#include "devices/DeviceIoInternal.h"

namespace deviceio_detail {

namespace {

thread_local bool t_rereading = false;  // ScopedRereadOfStalledAreas

// The requests given up on that still wait in the line's device: a request whose call has come back
// no longer holds it, though its thread may not have taken it off the list yet.
std::vector<std::shared_ptr<ReadRequest>> StillStuck(DeviceLine& line)
{
    std::lock_guard<std::mutex> guard(line.lock);
    std::erase_if(line.stuck, [](const auto& held) { return held->finished.load(); });
    return line.stuck;
}

// Requests given up on that may still wait in one device's kernel queue at once while it has not
// answered since the latest of them: past these a read waits for one of them to come back (at most its
// own timeout) and is given up on unasked when none does, so that a device that stopped answering holds
// a few threads, not one for every read (with the default timeout, the silence window stops its reads
// long before). Room for the wide read that stalled, its step, the row of single sectors read until
// the area counts as hung, and as many again beside them; a pass that returns to areas left for later
// keeps its own count.
constexpr size_t kMaxStuckCalls = 2 * (kUnansweredInARow + 1);
// The same for a read of a place that answered before: it is asked beside more of them (it answers, as
// a rule: a disk that hangs past some point answers before it), though not beside any number.
constexpr size_t kMaxStuckCallsBesideAnswered = 2 * kMaxStuckCalls;
// The same for any read while the device answers beside the reads it holds (it answered after the
// latest of them was given up on): a disk that hangs at a few places answers everywhere else, and each
// of those places holds a handful of reads. Each is a thread waiting in the kernel with its buffer, so
// their number stays bounded all the same; past it, reads wait for one to come back as above.
constexpr size_t kMaxStuckCallsWhileAnswering = 8 * kMaxStuckCalls;
// Calls given up on less than this apart ask for one place of the device (one area): the reads of one
// 64 KiB step that stalled, read again a sector at a time, its ends first.
constexpr uint64_t kAreaGap = 64u << 10;
// A probe of a device that stays silent waits twice as long as the one before, up to this many
// doublings of the silence window.
constexpr uint32_t kMaxProbeDoublings = 5;
// A probe waits this part of the silence window for its answer (at least a second, at most the read
// timeout): 5 s of the default 45.
constexpr int kProbeWaitsInAWindow = 9;

// Whether a read of a place no read given up on holds is asked of a device called silent, as its
// probe (one at a time): the first once the device is called silent, the next a window after it, and
// twice as long after each further probe that went unanswered; again a window after the device
// answers. A device that hangs everywhere is asked one read more now and then, never more than
// kMaxStuckCallsWhileAnswering held at once; one that hung at one place and answers elsewhere is
// silent no longer once the probe answers, and its reads are asked again.
bool TakeProbe(DeviceLine& line, size_t held)
{
    if (held >= kMaxStuckCallsWhileAnswering) return false;
    const int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
    int64_t last = line.probeTicks.load();
    uint32_t unanswered = line.probesUnanswered.load();
    if (line.lastAnswerTicks.load() > last) unanswered = 0;  // answered since the last probe
    const auto wait = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        DeviceSilenceWindow() * (int64_t{1} << std::min(unanswered, kMaxProbeDoublings)));
    if (last != 0 && now - last < wait.count()) return false;
    if (!line.probeTicks.compare_exchange_strong(last, now)) return false;
    line.probesUnanswered.store(unanswered + 1);
    return true;
}

}  // namespace

// Before a request for [offset, offset + length) of the line's device, while reads given up on at
// the timeout still wait for it. True when the request may go to the device; false when it is given
// up on without asking (its area is left for later like one that stalled):
// - A read of part of the area of one given up on (the sector-by-sector reading of a step that
//   stalled, the rest of a wide read past the place where it stalled) is asked at once while there is
//   room: the sectors beside the one that does not answer are read, and only that one is lost. So is
//   any read of a pass that returns to areas left for later.
// - A read of all of that area again (as wide or wider) is not asked again at once: it waits for the
//   read given up on, whose late answer is kept and serves it, and is given up on unasked when that
//   does not come within its own timeout.
// - A read elsewhere goes at once once the device has answered since the last read was given up
//   on (however many places it hung at before, up to kMaxStuckCallsWhileAnswering reads held);
//   otherwise it first waits for the reads given up on (a late answer frees the device), then goes
//   beside them when those given up on since its last answer lie in one area: a device that hangs on
//   two areas without an answer between them answers no third.
// - A device that holds reads of two such areas and has been silent for the silence window has
//   stopped answering: its reads are given up on at once, not each after a wait of its own, until it
//   answers again; but now and then a read of another place is asked as a probe (TakeProbe), so that
//   a device that hung at one place and answers elsewhere is found to answer.
bool AwaitStuckRead(DeviceLine* line, uint64_t offset, uint64_t length, std::chrono::milliseconds* shortened)
{
    const std::chrono::milliseconds wait = *shortened;
    if (!line) return true;
    auto current = [line] { return StillStuck(*line); };
    std::vector<std::shared_ptr<ReadRequest>> stuck = current();
    if (stuck.empty()) return true;
    if (t_listing) return false;
    auto range = [](const std::shared_ptr<ReadRequest>& held) {
        return std::pair<uint64_t, uint64_t>{held->callOffset.load(), held->callLength.load()};
    };
    auto overlaps = [&](const std::shared_ptr<ReadRequest>& held) {
        const auto [from, n] = range(held);
        return from < offset + length && offset < from + n;
    };
    // The areas the requests hold: requests whose calls overlap or lie close together (the narrower
    // reading of a step given up on, a row of sectors that did not answer, the ends of a step read
    // first) hold one area. A wide call beside another, overlapping none, holds one of its own: two
    // blocks of a scan, one after the other, that both went unanswered are two places.
    auto areas = [&](const std::vector<std::shared_ptr<ReadRequest>>& held) {
        std::vector<std::pair<uint64_t, uint64_t>> calls;
        for (const auto& one : held) {
            const auto [from, n] = range(one);
            calls.emplace_back(from, from + n);
        }
        std::sort(calls.begin(), calls.end());
        size_t count = 0;
        uint64_t end = 0;
        for (const auto& [from, to] : calls) {
            if (count == 0 || from >= end + kAreaGap || (from >= end && to - from > kAreaGap)) {
                ++count;
                end = to;
            } else {
                end = std::max(end, to);
            }
        }
        return count;
    };
    // The requests given up on since the device last answered: those of places where it hung before
    // and answered elsewhere since do not say it stopped answering (a disk that hangs at a few places
    // answers everywhere else), and they do not keep reads of other places from being asked.
    auto sinceAnswer = [line](std::vector<std::shared_ptr<ReadRequest>> held) {
        const int64_t answered = line->lastAnswerTicks.load();
        std::erase_if(held, [answered](const auto& one) { return one->givenUp.load() <= answered; });
        return held;
    };
    // A place that answered before is still asked, with its wait, while the device holds reads
    // elsewhere (a disk that hangs past some point answers before it), as long as there is room; not
    // once the device has answered nothing at all for two silence windows (a stick whose queue holds
    // every read answers no place better than another).
    const bool answeredHere = line->lastAnswerTicks.load() > line->answeredStallTicks.load() &&
                              SilenceOf(*line) < 2 * DeviceSilenceWindow() &&
                              line->AnsweredBefore(offset, length);
    // Silent: reads elsewhere are given up on at once, but for a probe now and then of a place no
    // read given up on holds. When the device answers again (a probe, or the reads it held coming
    // back), it is not silent any more, and every read is asked again. A device is silent only once
    // it has held reads of two areas without an answer between them, or more reads of one than its
    // reading a sector at a time asks: one that hung at one place, read so for longer than the window,
    // is next asked elsewhere as any device is.
    const std::vector<std::shared_ptr<ReadRequest>> unansweredNow = sinceAnswer(stuck);
    if (stuck.size() >= 2 && SilenceOf(*line) >= DeviceSilenceWindow() &&
        (areas(unansweredNow) >= 2 || unansweredNow.size() >= kMaxStuckCalls) &&
        (!answeredHere || stuck.size() >= kMaxStuckCallsBesideAnswered)) {
        if (std::any_of(stuck.begin(), stuck.end(), overlaps) || !TakeProbe(*line, stuck.size()))
            return false;
        // A place that answers does so at once; a device that hangs everywhere costs the probe less.
        *shortened = std::min(
            wait, std::max<std::chrono::milliseconds>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                          DeviceSilenceWindow() / kProbeWaitsInAWindow),
                                                      std::chrono::seconds(1)));
        return true;
    }

    const auto deadline = std::chrono::steady_clock::now() + wait;
    // Waits until ready() holds or the deadline passes, looking again whenever the oldest request
    // comes back, and every little while for the others.
    auto waitFor = [&](auto ready) {
        for (;;) {
            const std::vector<std::shared_ptr<ReadRequest>> held = current();
            if (ready(held)) return true;
            const auto now = std::chrono::steady_clock::now();
            if (held.empty() || now >= deadline) return false;
            const auto until = std::min(deadline, now + std::chrono::milliseconds(20));
            held.front()->progress.WaitUntil(until, [&] { return held.front()->finished.load(); });
        }
    };
    // Whether the read asks for all that a read given up on asks: only then is it that read again.
    auto covers = [&](const std::shared_ptr<ReadRequest>& held) {
        const auto [from, n] = range(held);
        return offset <= from && from + n <= offset + length;
    };
    const bool narrower = std::any_of(stuck.begin(), stuck.end(),
                                      [&](const auto& held) { return overlaps(held) && !covers(held); });
    const bool sameArea = std::any_of(stuck.begin(), stuck.end(),
                                      [&](const auto& held) { return overlaps(held) && covers(held); });
    auto roomy = [&](const std::vector<std::shared_ptr<ReadRequest>>& held) {
        return sinceAnswer(held).size() < kMaxStuckCalls && held.size() < kMaxStuckCallsWhileAnswering;
    };
    if (t_rereading) return true;
    if (narrower && !sameArea) return waitFor(roomy);
    if (sameArea) {
        return waitFor([&](const std::vector<std::shared_ptr<ReadRequest>>& held) {
            return std::none_of(held.begin(), held.end(), overlaps);
        });
    }
    // Answered since the latest read was given up on: it answers beside the reads it holds.
    const bool answeredSince = sinceAnswer(stuck).empty();
    if ((answeredSince && stuck.size() < kMaxStuckCallsWhileAnswering) ||
        (answeredHere && stuck.size() < kMaxStuckCallsBesideAnswered))
        return true;
    // Not known to answer since: the reads given up on may free it within the wait. Then the read goes
    // beside them when those given up on since its last answer lie in one area.
    waitFor([](const std::vector<std::shared_ptr<ReadRequest>>& held) { return held.empty(); });
    const std::vector<std::shared_ptr<ReadRequest>> held = current();
    const std::vector<std::shared_ptr<ReadRequest>> unanswered = sinceAnswer(held);
    return held.empty() || (areas(unanswered) < 2 && unanswered.size() <= kMaxStuckCalls &&
                            held.size() < kMaxStuckCallsWhileAnswering);
}

// A request given up on at the timeout: reads of its device wait for it from now on.
void NoteStuckRead(const std::shared_ptr<ReadRequest>& request)
{
    if (!request->line) return;
    request->givenUp.store(std::chrono::steady_clock::now().time_since_epoch().count());
    // Of a read that answered nothing: one that stalled part-way met a place past what answered.
    if (request->done.load() == 0 &&
        request->line->AnsweredBefore(request->callOffset.load(), request->callLength.load()))
        request->line->answeredStallTicks.store(request->givenUp.load());
    std::lock_guard<std::mutex> guard(request->line->lock);
    if (!request->finished.load()) request->line->stuck.push_back(request);
}

// A request given up on whose call still asks for all of [offset, offset + length), or null: a
// narrower read of its area asked meanwhile takes its late answer when that comes first.
std::shared_ptr<ReadRequest> CoveringStuckRead(DeviceLine* line, uint64_t offset, uint64_t length)
{
    if (!line) return nullptr;
    std::lock_guard<std::mutex> guard(line->lock);
    for (const auto& held : line->stuck) {
        const uint64_t from = held->callOffset.load(), n = held->callLength.load();
        if (!held->finished.load() && from <= offset && offset + length <= from + n && length < n)
            return held;
    }
    return nullptr;
}

namespace {

DeviceLine* LineOf(int fd)
{
    AlignedReader& reader = Reader();
    std::lock_guard<std::mutex> guard(reader.devicesLock);
    auto found = reader.devices.find(KeyOf(fd));
    return found == reader.devices.end() || !found->second ? nullptr : &found->second->line;
}

}  // namespace

}  // namespace deviceio_detail

using namespace deviceio_detail;

bool HasUnansweredReads(int fd)
{
    DeviceLine* line = LineOf(fd);
    return line && !StillStuck(*line).empty();
}

bool DeviceAnsweredSince(int fd, std::chrono::steady_clock::time_point since)
{
    DeviceLine* line = LineOf(fd);
    return line && line->lastAnswerTicks.load() > since.time_since_epoch().count();
}

std::chrono::milliseconds LongestUnansweredRead(int fd, int64_t* lastAnswer)
{
    DeviceLine* line = LineOf(fd);
    if (!line) return std::chrono::milliseconds(0);
    if (lastAnswer) *lastAnswer = line->lastAnswer.load();
    int64_t oldest = 0;
    for (const auto& held : StillStuck(*line)) {
        const int64_t since = held->callSince.load();
        if (since != 0 && (oldest == 0 || since < oldest)) oldest = since;
    }
    if (oldest == 0) return std::chrono::milliseconds(0);
    const auto waited =
        std::chrono::steady_clock::now().time_since_epoch() - std::chrono::steady_clock::duration(oldest);
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(waited));
}

ScopedRereadOfStalledAreas::ScopedRereadOfStalledAreas() : m_old(t_rereading)
{
    t_rereading = true;
}

ScopedRereadOfStalledAreas::~ScopedRereadOfStalledAreas()
{
    t_rereading = m_old;
}

bool LeaveHungDevicesToAHelper()
{
    bool hung = false;
    {
        AlignedReader& reader = Reader();
        std::lock_guard<std::mutex> guard(reader.devicesLock);
        for (const auto& [key, slots] : reader.devices)
            if (!StillStuck(slots->line).empty() || slots->line.callSince.load() != 0) hung = true;
    }
    if (!hung) return false;
    // The descriptors are listed before the helper is made: after a fork in a process of many threads,
    // the child makes system calls only.
    std::vector<int> devices;
    int highest = 2;
    DIR* folder = opendir("/proc/self/fd");
    if (!folder) return false;
    while (const dirent* entry = readdir(folder)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != 0 || fd < 0 || fd > 1 << 20) continue;
        highest = std::max(highest, static_cast<int>(fd));
        struct stat st {};
        if (fd > 2 && fd != dirfd(folder) && fstat(static_cast<int>(fd), &st) == 0 && S_ISBLK(st.st_mode))
            devices.push_back(static_cast<int>(fd));
    }
    closedir(folder);
    if (devices.empty()) return false;
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return false;
    const int quiet = open("/dev/null", O_RDWR | O_CLOEXEC);
    highest = std::max({highest, ends[0], ends[1], quiet});
    const pid_t helper = fork();
    if (helper == 0) {
        // The devices above every descriptor open (dup2 leaves the copies open across exec), the
        // pipe as standard input, nothing else.
        const int base = highest + 1;
        for (size_t i = 0; i < devices.size(); ++i)
            if (dup2(devices[i], base + static_cast<int>(i)) < 0) _exit(127);
        if (dup2(ends[0], 0) < 0 || quiet < 0 || dup2(quiet, 1) < 0 || dup2(quiet, 2) < 0) _exit(127);
        close_range(3, static_cast<unsigned>(base - 1), 0);
        // Its own session: a terminal's signals to this process's group do not reach it.
        setsid();
        char name[] = "cat";
        char* const argv[] = {name, nullptr};
        char* const envp[] = {nullptr};
        execve("/bin/cat", argv, envp);
        execve("/usr/bin/cat", argv, envp);
        _exit(127);
    }
    close(ends[0]);
    if (quiet >= 0) close(quiet);
    if (helper < 0) {
        close(ends[1]);
        return false;
    }
    // ends[1] stays open until this process is gone: the helper reads its end then, and lets go.
    return true;
}
