// The silence watch: one thread looks at the devices each watching operation reads, and tells the
// operation once a call of one has waited the silence window for its answer.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "devices/DeviceIo.h"
#include "devices/DeviceIoInternal.h"

namespace deviceio_detail {

namespace {

// The devices this thread read last outside a listing, latest last: a silence watch begun on the
// thread watches them (reads of them given up on before it began may still hold the device).
constexpr size_t kLinesRemembered = 4;
thread_local std::vector<DeviceLine*> t_linesRead;
// The innermost ScopedDevicesRead of this thread (null: none lives).
thread_local ScopedDevicesRead* t_devicesRead = nullptr;

}  // namespace

// A read other than a listing's takes its turn on the line's device.
void NoteAsked(DeviceLine* line)
{
    line->lastAskedTicks.store(std::chrono::steady_clock::now().time_since_epoch().count());
    std::erase(t_linesRead, line);
    if (t_linesRead.size() == kLinesRemembered) t_linesRead.erase(t_linesRead.begin());
    t_linesRead.push_back(line);
    for (ScopedDevicesRead* kept = t_devicesRead; kept; kept = kept->m_outer)
        if (std::find(kept->m_lines.begin(), kept->m_lines.end(), line) == kept->m_lines.end())
            kept->m_lines.push_back(line);
}

// How long the line's device has gone without answering while a call of it waits (0 when none
// waits): since its last answer, or since the oldest call under way began when that came later.
std::chrono::steady_clock::duration SilenceOf(DeviceLine& line)
{
    int64_t pendingSince = line.callSince.load();
    {
        std::lock_guard<std::mutex> guard(line.lock);
        for (const auto& held : line.stuck) {
            const int64_t stuckSince = held->callSince.load();
            if (stuckSince != 0 && (pendingSince == 0 || stuckSince < pendingSince))
                pendingSince = stuckSince;
        }
    }
    if (pendingSince == 0) return std::chrono::steady_clock::duration{0};
    const int64_t from = std::max(pendingSince, line.lastAnswerTicks.load());
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    const auto silent = now - std::chrono::steady_clock::duration(from);
    return silent.count() > 0 ? silent : std::chrono::steady_clock::duration{0};
}

}  // namespace deviceio_detail

using namespace deviceio_detail;

// One watch: its callback, called by the watching thread under the entry's lock, and the devices it
// looks at: those its thread read last before it began (lines), and every device read other than by
// a listing since it began (startTicks), by any thread (the scan's read-ahead too); or, for a watch of
// an operation's own devices (onlyLines), those alone. A device that another operation, or the disk
// list, left waiting is none of its business.
struct DeviceSilenceWatchEntry {
    std::mutex lock;
    bool active = true;
    DeviceSilenceCallback callback;
    std::chrono::steady_clock::time_point lastCalled{};
    bool called = false;
    int64_t startTicks = 0;
    std::vector<DeviceLine*> lines;
    bool onlyLines = false;
};

namespace {

// The longest wait of a call of the devices a watch looks at (the lines it began with, and those
// read other than by a listing since it began; see DeviceSilenceWatchEntry) that has not answered yet;
// since: when that device last answered (seconds since the epoch), bytes: what the call asks. Zero
// when no call waits.
std::chrono::steady_clock::duration LongestSilence(const DeviceSilenceWatchEntry& entry, int64_t* since,
                                                   uint64_t* bytes)
{
    AlignedReader& reader = Reader();
    std::chrono::steady_clock::duration longest{0};
    std::lock_guard<std::mutex> guard(reader.devicesLock);
    for (const auto& [key, slots] : reader.devices) {
        DeviceLine* line = &slots->line;
        if ((entry.onlyLines || line->lastAskedTicks.load() < entry.startTicks) &&
            std::find(entry.lines.begin(), entry.lines.end(), line) == entry.lines.end())
            continue;
        const auto silent = SilenceOf(*line);
        if (silent <= longest) continue;
        longest = silent;
        *bytes = line->callBytes.load();
        // The wall-clock time of the last answer, taken whole before it is cut to seconds: the
        // current second less the whole seconds of silence moved by one from call to call.
        const auto lastAnswer = std::chrono::system_clock::now() -
                                std::chrono::duration_cast<std::chrono::system_clock::duration>(silent);
        *since = std::chrono::duration_cast<std::chrono::seconds>(lastAnswer.time_since_epoch()).count();
    }
    return longest;
}

std::atomic<int64_t> g_silenceWindowMs{
    std::chrono::duration_cast<std::chrono::milliseconds>(kDeviceSilenceWindow).count()};

}  // namespace

namespace {

// The one thread that watches for silent devices while any watch lives.
struct SilenceWatcher {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::shared_ptr<DeviceSilenceWatchEntry>> entries;
    bool started = false;

    void Run()
    {
        std::unique_lock<std::mutex> guard(lock);
        for (;;) {
            changed.wait(guard, [&] { return !entries.empty(); });
            const auto window = std::chrono::milliseconds(g_silenceWindowMs.load());
            const auto tick = std::clamp<std::chrono::milliseconds>(
                window / 20, std::chrono::milliseconds(10), std::chrono::milliseconds(500));
            changed.wait_for(guard, tick);
            std::vector<std::shared_ptr<DeviceSilenceWatchEntry>> now = entries;
            guard.unlock();
            for (const auto& entry : now) {
                int64_t since = 0;
                uint64_t bytes = 0;
                if (LongestSilence(*entry, &since, &bytes) < window) continue;
                const auto at = std::chrono::steady_clock::now();
                std::lock_guard<std::mutex> hold(entry->lock);
                // Once per window of silence: a resume that meets the same silence is told again
                // a window later, not at once.
                if (!entry->active || (entry->called && at - entry->lastCalled < window)) continue;
                entry->called = true;
                entry->lastCalled = at;
                entry->callback(since, bytes);
            }
            guard.lock();
        }
    }
};

SilenceWatcher& Watcher()
{
    static SilenceWatcher& watcher = *new SilenceWatcher;
    return watcher;
}

}  // namespace

ScopedDevicesRead::ScopedDevicesRead() : m_outer(t_devicesRead)
{
    t_devicesRead = this;
}

ScopedDevicesRead::~ScopedDevicesRead()
{
    t_devicesRead = m_outer;
}

ScopedDeviceSilenceWatch::ScopedDeviceSilenceWatch(DeviceSilenceCallback callback)
    : ScopedDeviceSilenceWatch(std::move(callback), t_linesRead, false)
{
}

ScopedDeviceSilenceWatch::ScopedDeviceSilenceWatch(DeviceSilenceCallback callback,
                                                   const ScopedDevicesRead& devices)
    : ScopedDeviceSilenceWatch(std::move(callback), devices.m_lines, true)
{
}

ScopedDeviceSilenceWatch::ScopedDeviceSilenceWatch(DeviceSilenceCallback callback,
                                                   const std::vector<DeviceLine*>& lines, bool onlyLines)
{
    if (!callback) return;
    auto entry = std::make_shared<DeviceSilenceWatchEntry>();
    entry->callback = std::move(callback);
    entry->startTicks = std::chrono::steady_clock::now().time_since_epoch().count();
    entry->lines = lines;
    entry->onlyLines = onlyLines;
    SilenceWatcher& watcher = Watcher();
    std::lock_guard<std::mutex> guard(watcher.lock);
    if (!watcher.started) {
        try {
            std::thread([&watcher] { watcher.Run(); }).detach();
        } catch (const std::system_error&) {
            return;  // nothing watches: the operation goes on as before
        }
        watcher.started = true;
    }
    watcher.entries.push_back(entry);
    m_entry = std::move(entry);
    watcher.changed.notify_all();
}

ScopedDeviceSilenceWatch::~ScopedDeviceSilenceWatch()
{
    if (!m_entry) return;
    {
        SilenceWatcher& watcher = Watcher();
        std::lock_guard<std::mutex> guard(watcher.lock);
        std::erase(watcher.entries, m_entry);
    }
    // Waits for a callback under way: none runs once the watch is gone.
    std::lock_guard<std::mutex> hold(m_entry->lock);
    m_entry->active = false;
}

void SetDeviceSilenceWindow(std::chrono::milliseconds window)
{
    g_silenceWindowMs.store(
        window.count() > 0
            ? window.count()
            : std::chrono::duration_cast<std::chrono::milliseconds>(kDeviceSilenceWindow).count());
}

std::chrono::milliseconds DeviceSilenceWindow()
{
    return std::chrono::milliseconds(g_silenceWindowMs.load());
}
