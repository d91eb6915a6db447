// Request threads and deadlines.
//
// Every piece is read by an I/O thread into a buffer that belongs to the request,
// never into the caller's memory, and the caller waits for it with a deadline. A
// read that misses its deadline is abandoned with its buffer: the thread running
// it is retired and finishes on its own, writing only into that buffer, and the
// next piece gets a fresh thread. The caller copies the bytes over as they arrive,
// so the copy overlaps the read of the rest of the piece. The call of the device
// itself (CallPrimitive) is here too: where it fails, the rescue takes over
// (DeviceRescue.h).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "devices/DeviceFaultMap.h"
#include "devices/DeviceIo.h"
#include "devices/DeviceIoInternal.h"
#include "devices/DeviceRescue.h"

namespace deviceio_detail {

// A descriptor of its own for a request: the caller may close its descriptor once it gave up on a
// read, and the number may then name another file while the read still goes on. A number that
// cannot be duplicated (none open under it, or no descriptor left) is used as it is.
int RequestDescriptor(int fd)
{
    const int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    return own >= 0 ? own : fd;
}

namespace {

// Reads [offset, offset + length) of a descriptor past the page cache into dest, whatever dest's
// alignment (through an aligned buffer of the calling thread's). pread semantics.
ssize_t ReadDirect(int direct, uint8_t* dest, size_t length, uint64_t offset)
{
    constexpr size_t kBounce = kAlignedReadStep;
    thread_local std::unique_ptr<uint8_t, decltype(&free)> bounce(nullptr, &free);
    const long page = sysconf(_SC_PAGESIZE);
    if (page <= 0) return -1;
    if (reinterpret_cast<uintptr_t>(dest) % static_cast<uintptr_t>(page) == 0)
        return ReadPastTheCacheInAHelper(direct, dest, length, offset);
    if (!bounce) {
        void* memory = nullptr;
        if (posix_memalign(&memory, static_cast<size_t>(page), kBounce) != 0) {
            errno = ENOMEM;
            return -1;
        }
        bounce.reset(static_cast<uint8_t*>(memory));
    }
    size_t done = 0;
    while (done < length) {
        const size_t n = std::min(kBounce, length - done);
        const ssize_t got = ReadPastTheCacheInAHelper(direct, bounce.get(), n, offset + done);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return done > 0 ? static_cast<ssize_t>(done) : got;
        std::memcpy(dest + done, bounce.get(), static_cast<size_t>(got));
        done += static_cast<size_t>(got);
        if (static_cast<size_t>(got) < n) break;
    }
    return static_cast<ssize_t>(done);
}

}  // namespace

// One call of the read primitive, as the device gets it: through the injected primitive (tests),
// past the page cache once the device has failed (a failed page read through the cache is asked
// again by the kernel page by page, and read ahead of what was asked), or through the descriptor.
ssize_t RawRead(ReadRequest& request, uint8_t* dest, size_t n, uint64_t offset)
{
    if (request.primitive) return request.primitive(request.fd, dest, n, offset);
    DeviceFaults* faults = request.faults.get();
    const int direct = faults && faults->failed.load() ? faults->DirectDescriptor(request.fd) : -1;
    if (direct >= 0 && offset % faults->unit == 0 && n % faults->unit == 0)
        return ReadDirect(direct, dest, n, offset);
    // A deep scan's own descriptor past the page cache (OpenDirectDescriptor).
    if (faults && faults->blockDevice && IsReadPastTheCache(request.fd))
        return ReadPastTheCacheInAHelper(request.fd, dest, n, offset);
    return pread(request.fd, dest, n, static_cast<off_t>(offset));
}

ssize_t CallPrimitive(ReadRequest& request, size_t at, size_t n)
{
    const uint64_t offset = request.offset + at;
    DeviceFaults* faults = request.faults.get();
    if (faults) {
        // Sectors known to be bad are never asked again: the read stops where the first begins. A
        // scrape asks its sector not read.
        const uint64_t unit = faults->unit;
        const uint64_t bad = request.scrapeNotRead
                                 ? faults->NextFailed(offset / unit, (offset + n + unit - 1) / unit)
                                 : faults->NextBad(offset / unit, (offset + n + unit - 1) / unit);
        if (bad * unit <= offset) {
            errno = EIO;
            return -1;
        }
        n = static_cast<size_t>(std::min<uint64_t>(n, bad * unit - offset));
    }
    if (faults) {
        size_t clip = n;
        const size_t served = faults->FromKept(request.bytes + at, n, offset, &clip);
        if (served > 0) return static_cast<ssize_t>(served);
        n = clip;
    }
    const auto start = std::chrono::steady_clock::now();
    request.callOffset.store(offset);
    request.callLength.store(n);
    request.callSince.store(start.time_since_epoch().count());
    if (request.line) {
        request.line->callBytes.store(n);
        request.line->callSince.store(start.time_since_epoch().count());
    }
    const bool throughCache = faults && faults->blockDevice && !faults->failed.load() && !request.primitive;
    // Whether the device had failed before the call (else no failure was known near it).
    const bool failedBefore = !faults || faults->failed.load();
    ssize_t got = RawRead(request, request.bytes + at, n, offset);
    if (request.scrapeNotRead && faults) {
        got = TakeScrapedSector(request, request.bytes + at, n, offset, got, start);
    } else if (got < 0 && (errno == EIO || errno == ENODATA) && faults) {
        // A descriptor opened past the page cache (O_DIRECT: a deep scan's blocks) asked the device
        // for the call alone, with no read-ahead and no retry page by page.
        const int flags = throughCache ? fcntl(request.fd, F_GETFL) : -1;
        const bool failedInCache = throughCache && !(flags >= 0 && (flags & O_DIRECT) != 0);
        faults->failed.store(true);
        g_anyDeviceFailed.store(true);
        request.failedThroughCache = failedInCache;
        got = !failedBefore && !failedInCache && n > kAlignedReadStep
                  ? ReadFirstFailureInSteps(request, request.bytes + at, n, offset)
                  : ReadSectorBySector(request, request.bytes + at, n, offset);
        request.failedThroughCache = false;
        if (failedInCache) {
            const int error = errno;
            AskRestOfFailedPages(request, offset, n);
            errno = error;
        }
    } else if (throughCache && got > 0 && static_cast<size_t>(got) < n &&
               faults->deviceBytes > offset + got && !request.abandoned.load()) {
        // A block device's read through the page cache that comes back short before the device's
        // end met a page that failed: the kernel already asked for it twice (its read-ahead, then
        // the page alone) and gives back what came before it. Another read of it through the cache
        // would ask a third time, and one past the cache over the whole rest would fail as well:
        // that page is asked sector by sector past the cache now, and the device is read past the
        // cache from here on.
        faults->failed.store(true);
        g_anyDeviceFailed.store(true);
        request.failedThroughCache = true;
        const ssize_t more = ReadPastShortCachedRead(request, request.bytes + at + got, offset + got,
                                                     n - static_cast<size_t>(got));
        request.failedThroughCache = false;
        if (more > 0) got += more;
    } else if (got > 0 && faults && !request.abandoned.load()) {
        if (request.line) request.line->NoteAnswered(offset, static_cast<uint64_t>(got));
        faults->NoteCall(request.bytes + at, static_cast<size_t>(got), offset,
                         std::chrono::steady_clock::now() - start);
    } else if (got > 0 && faults) {
        // The read was given up on at the timeout, and the area left for later: its answer is kept
        // for that later read, which then does not ask the device again.
        faults->KeepLate(request.bytes + at, static_cast<size_t>(got), offset);
    }
    const int error = errno;
    request.callSince.store(0);
    if (request.line) {
        request.line->lastAnswerTicks.store(std::chrono::steady_clock::now().time_since_epoch().count());
        request.line->lastAnswer.store(static_cast<int64_t>(std::time(nullptr)));
        request.line->callSince.store(0);
    }
    errno = error;
    return got;
}

namespace {

// Whether the device held the call a read was given up in for at least half of the wait: then
// the time-out is the device's, not that of a busy machine that ran the I/O thread late.
bool HeldByDevice(const ReadRequest& request, std::chrono::milliseconds wait)
{
    const int64_t since = request.callSince.load();
    if (since == 0) return false;
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return now - std::chrono::steady_clock::duration(since) >= wait / 2;
}

}  // namespace

// The request's thread no longer touches the device: a device whose reads waited for it is free.
void LetGoOfLine(ReadRequest& request)
{
    if (!request.line || !request.abandoned.load()) return;
    std::lock_guard<std::mutex> guard(request.line->lock);
    std::erase_if(request.line->stuck, [&](const auto& held) { return held.get() == &request; });
}

namespace {

// Whether [offset, offset + length) of the request's device lies within kNearFailureBytes of a sector
// that failed its own read or was skipped past.
bool NearFailure(ReadRequest& request, uint64_t offset, uint64_t length)
{
    DeviceFaults* faults = request.faults.get();
    if (!faults || !faults->failed.load()) return false;
    const uint64_t unit = faults->unit;
    const uint64_t near = kNearFailureBytes / unit;
    const uint64_t first = offset / unit;
    const uint64_t from = first > near ? first - near : 0;
    // offset + length is a file offset (at most INT64_MAX): no sum here overflows.
    const uint64_t end = (offset + length + unit - 1) / unit + near;
    return faults->NextBad(from, end) < end;
}

void RunRequest(ReadRequest& request)
{
    if (request.scrape) {
        RunScrape(request);
        return;
    }
    size_t done = 0;
    while (done < request.length && !request.abandoned.load()) {
        size_t step = std::min(request.step, request.length - done);
        // Looked at before each step: a read under way when the device first fails goes on in short
        // steps from there.
        if (step > kFailedDeviceStep && NearFailure(request, request.offset + done, step))
            step = kFailedDeviceStep;
        const ssize_t got = CallPrimitive(request, done, step);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;  // the end of the device or file, or an error: the piece stays short
        done += std::min(static_cast<size_t>(got), step);
        request.done.store(done);
        if (request.notifySteps) request.progress.Notify();
    }
    request.finished.store(true);
    request.progress.Notify();
    LetGoOfLine(request);
}

void WorkerLoop(std::shared_ptr<IoWorker> worker)
{
    for (;;) {
        worker->wake.Wait([&] { return worker->hasPending.load() || worker->retired.load(); });
        std::shared_ptr<ReadRequest> request;
        {
            std::lock_guard<std::mutex> guard(worker->lock);
            if (worker->retired.load()) return;
            request = std::move(worker->pending);
            worker->hasPending.store(false);
        }
        if (request) RunRequest(*request);
        request.reset();  // frees an abandoned target
        if (worker->retired.load()) return;
    }
}

}  // namespace

AlignedReader& Reader()
{
    static AlignedReader& reader = *new AlignedReader;
    return reader;
}

// What a descriptor reads: the device number of a block or character device, the
// file of anything else; a descriptor fstat refuses (tests pass made-up numbers)
// stands for itself.
AlignedReader::DeviceKey KeyOf(int fd)
{
    struct stat st {};
    if (fstat(fd, &st) != 0) return {~uint64_t{0}, static_cast<uint64_t>(fd)};
    if (S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode))
        return {~uint64_t{0} - 1, static_cast<uint64_t>(st.st_rdev)};
    return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

namespace {

std::shared_ptr<uint8_t[]> TakeSpareBuffer(AlignedReader& reader)
{
    {
        std::lock_guard<std::mutex> guard(reader.poolLock);
        if (!reader.spareBuffers.empty()) {
            std::shared_ptr<uint8_t[]> buffer = std::move(reader.spareBuffers.back());
            reader.spareBuffers.pop_back();
            return buffer;
        }
    }
    return std::shared_ptr<uint8_t[]>(new (std::nothrow) uint8_t[kAlignedReadPiece]);
}

void GiveBackBuffer(AlignedReader& reader, std::shared_ptr<uint8_t[]> buffer)
{
    if (!buffer) return;
    std::lock_guard<std::mutex> guard(reader.poolLock);
    if (reader.spareBuffers.size() < AlignedReader::kSpareBuffers)
        reader.spareBuffers.push_back(std::move(buffer));
}

// Hands a request to an idle I/O thread, starting one when there is none. Null when
// no thread can be had (threads of stalled reads may have used them up).
std::shared_ptr<IoWorker> Submit(AlignedReader& reader, const std::shared_ptr<ReadRequest>& request)
{
    std::shared_ptr<IoWorker> worker;
    {
        std::lock_guard<std::mutex> guard(reader.poolLock);
        if (!reader.idleWorkers.empty()) {
            worker = std::move(reader.idleWorkers.back());
            reader.idleWorkers.pop_back();
        }
    }
    if (!worker) {
        worker = std::make_shared<IoWorker>();
        try {
            std::thread(WorkerLoop, worker).detach();
        } catch (const std::system_error&) {
            return nullptr;
        }
    }
    {
        std::lock_guard<std::mutex> guard(worker->lock);
        worker->pending = request;
        worker->hasPending.store(true);
    }
    worker->wake.Notify();
    return worker;
}

// A worker whose request finished (the request says so) waits for the next one.
void GiveBackWorker(AlignedReader& reader, std::shared_ptr<IoWorker> worker)
{
    {
        std::lock_guard<std::mutex> guard(reader.poolLock);
        if (reader.idleWorkers.size() < AlignedReader::kIdleWorkers) {
            reader.idleWorkers.push_back(std::move(worker));
            return;
        }
    }
    std::lock_guard<std::mutex> guard(worker->lock);
    worker->retired.store(true);
    worker->wake.Notify();
}

// Gives up on a running request: its thread retires when the read returns, and
// later requests get other threads.
void Abandon(const std::shared_ptr<IoWorker>& worker)
{
    {
        std::lock_guard<std::mutex> guard(worker->lock);
        worker->retired.store(true);
        worker->pending.reset();
        worker->hasPending.store(false);
    }
    worker->wake.Notify();
}

}  // namespace

// Reads one piece into dest through the request's own buffer, copying the bytes over
// as they arrive. True only when every byte was read in time; bytes that were not
// read are zeros in dest. *stalled is set when the piece timed out.
bool ReadPieceCopied(AlignedReader& reader, uint8_t* dest, int fd, uint64_t offset, size_t length,
                     const ReadSettings& settings, bool* stalled, size_t* good)
{
    *good = 0;
    std::chrono::milliseconds timeout = settings.timeout;
    if (!AwaitStuckRead(settings.line, offset, length, &timeout)) {
        std::memset(dest, 0, length);
        *stalled = true;
        ++t_report.stalls;
        return false;
    }
    std::shared_ptr<uint8_t[]> buffer = TakeSpareBuffer(reader);
    if (!buffer) {
        std::memset(dest, 0, length);
        return false;
    }
    const bool scrape = settings.scrapeStep != 0;
    auto request = std::make_shared<ReadRequest>(fd, offset, length, scrape ? settings.scrapeStep : kCopyStep,
                                                 std::move(buffer), 0, settings.primitive, scrape);
    request->faults = settings.faults;
    request->line = settings.line;
    request->scrapeNotRead = settings.scrapeNotRead;
    std::shared_ptr<IoWorker> worker = Submit(reader, request);
    if (!worker) {
        GiveBackBuffer(reader, std::move(request->target));
        std::memset(dest, 0, length);
        return false;
    }

    auto deadline = std::chrono::steady_clock::now() + timeout;
    size_t copied = 0;
    bool finished = false;
    // The read given up on that asked for these bytes may still answer before this request does (a
    // slow area answers its first request first): then its answer, kept, is taken.
    std::shared_ptr<ReadRequest> cover =
        scrape || !settings.faults ? nullptr : CoveringStuckRead(settings.line, offset, length);
    while (!finished) {
        // A scrape waits for each step, not for the whole piece: a sector that answers in time
        // is read, however many came before it.
        if (scrape && copied != 0) deadline = std::chrono::steady_clock::now() + timeout;
        const auto until =
            cover ? std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(20))
                  : deadline;
        if (!request->progress.WaitUntil(
                until, [&] { return request->finished.load() || request->done.load() > copied; })) {
            if (cover && std::chrono::steady_clock::now() < deadline) {
                if (!cover->finished.load()) continue;
                size_t clip = length - copied;
                if (settings.faults->FromKept(dest + copied, length - copied, offset + copied, &clip) ==
                    length - copied) {
                    // Served: this request's own call is left to come back on its own.
                    request->abandoned.store(true);
                    NoteStuckRead(request);
                    Abandon(worker);
                    *good = length;
                    return true;
                }
                cover = nullptr;
                continue;
            }
            request->abandoned.store(true);
            if (HeldByDevice(*request, timeout)) ++t_report.heldStalls;
            NoteStuckRead(request);
            Abandon(worker);
            // What came before the stalled step is final, whatever comes later.
            *good = copied;
            NoteFailedSteps(*request, copied);
            std::memset(dest + copied, 0, length - copied);
            *stalled = true;
            ++t_report.stalls;
            return false;
        }
        finished = request->finished.load();  // read before done: once finished, done is final
        const size_t ready = request->done.load();
        // Bytes below done are complete and no longer written by the I/O thread.
        std::memcpy(dest + copied, request->bytes + copied, ready - copied);
        copied = ready;
    }
    GiveBackWorker(reader, std::move(worker));
    *good = copied;
    if (scrape && NoteFailedSteps(*request, copied)) {
        GiveBackBuffer(reader, std::move(request->target));
        return false;
    }
    GiveBackBuffer(reader, std::move(request->target));
    if (copied < length) {
        std::memset(dest + copied, 0, length - copied);
        return false;
    }
    return true;
}

// Reads one piece straight into target at `at`, asking the primitive for `step` bytes at a time.
// On a time-out the request keeps target; the caller must not use it again.
PieceResult ReadPieceShared(AlignedReader& reader, const std::shared_ptr<uint8_t[]>& target, size_t at,
                            int fd, uint64_t offset, size_t length, size_t step, const ReadSettings& settings,
                            size_t* good)
{
    std::chrono::milliseconds timeout = settings.timeout;
    if (!AwaitStuckRead(settings.line, offset, length, &timeout)) {
        std::memset(target.get() + at, 0, length);
        return PieceResult::kRefused;
    }
    auto request = std::make_shared<ReadRequest>(fd, offset, length, step, target, at, settings.primitive);
    request->faults = settings.faults;
    request->line = settings.line;
    request->notifySteps = false;
    std::shared_ptr<IoWorker> worker = Submit(reader, request);
    if (!worker) {
        std::memset(target.get() + at, 0, length);
        return PieceResult::kFailed;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    if (!request->progress.WaitUntil(deadline, [&] { return request->finished.load(); })) {
        request->abandoned.store(true);
        *good = request->done.load();
        NoteStuckRead(request);
        Abandon(worker);
        return PieceResult::kAbandoned;
    }
    GiveBackWorker(reader, std::move(worker));
    const size_t done = request->done.load();
    if (done < length) {
        *good = done;
        std::memset(target.get() + at + done, 0, length - done);
        return PieceResult::kFailed;
    }
    return PieceResult::kRead;
}

}  // namespace deviceio_detail
