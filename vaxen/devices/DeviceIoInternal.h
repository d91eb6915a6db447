#pragma once
// The pieces the units of the device reads share (listed below): a request for one
// piece and the I/O thread that runs it, the calls of one device as its readers see them, the
// process-wide reader with its threads and buffers, and this thread's read mode. Internal to them.
//
// A read of a failing disk, from the scan to the device:
// - DeviceIo.cpp: ReadDeviceAligned and ReadDeviceAlignedShared split it into pieces, answer what the
//   page cache or the fault map already knows, and take the device's turn;
// - DeviceRequests.cpp: each piece goes to an I/O thread with a deadline (ReadPieceCopied,
//   ReadPieceShared), which asks the device (CallPrimitive);
// - DeviceStalls.cpp: a piece that misses its deadline is given up on and left for later; the reads
//   that come wait for it or go beside it (AwaitStuckRead), and take its late answer;
// - DeviceRescue.cpp: a call that fails with a medium error is read again sector by sector
//   (ReadSectorBySector), and passes over the failing area: the skip (DeviceSkipPass.cpp), the trim
//   (DeviceTrimPass.h) and, at the end of a recovery, the scrape (DeviceScrapePass.cpp);
// - DeviceFaultMap.h: what they learn, the one account every read goes by;
// - DeviceSilenceWatch.cpp: the watch that tells an operation its device stopped answering.

#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "base/SpinWait.h"
#include "devices/DeviceIo.h"

namespace deviceio_detail {

// When the bytes are copied to the caller, the I/O thread hands them over in steps of
// this size, so the copy runs beside the read of the rest of the piece.
constexpr size_t kCopyStep = kAlignedReadStep;

// A wake-up that first spins for a moment (SpinUntil). The waiter marks itself asleep
// before it looks at its condition under the lock, and the notifier looks at the mark
// after it changed the condition, so neither can miss the other.
class Handover {
public:
    template <typename Ready>
    bool WaitUntil(std::chrono::steady_clock::time_point deadline, Ready ready)
    {
        if (SpinUntil(ready)) return true;
        std::unique_lock<std::mutex> guard(m_lock);
        m_sleeping.store(true);
        bool ok = true;
        if (deadline == std::chrono::steady_clock::time_point::max())
            m_changed.wait(guard, ready);
        else
            ok = m_changed.wait_until(guard, deadline, ready);
        m_sleeping.store(false);
        return ok;
    }
    template <typename Ready>
    void Wait(Ready ready)
    {
        WaitUntil(std::chrono::steady_clock::time_point::max(), ready);
    }
    // Call after the condition changed.
    void Notify()
    {
        if (!m_sleeping.load()) return;
        std::lock_guard<std::mutex> guard(m_lock);
        m_changed.notify_all();
    }

private:
    std::atomic<bool> m_sleeping{false};
    std::mutex m_lock;
    std::condition_variable m_changed;
};

// A descriptor of its own for a request (see DeviceRequests.cpp).
int RequestDescriptor(int fd);

struct ReadRequest;

// The calls of one device as its readers see them (one per device, never destroyed: a request given
// up on keeps a pointer to it while its call still waits in the kernel).
struct DeviceLine {
    std::mutex lock;
    // The requests given up on at the timeout whose calls still wait for the device (under lock). A
    // read waits for them before it asks (a read that answers late is kept and used); a read of all
    // of an area one of them still asks for is then given up on unasked (its area is left for later),
    // a read elsewhere may go to the device beside them (another area may answer): beside any number
    // of areas while the device answers between them (up to a bound), never beside two it held without
    // an answer between: a device that stopped answering holds a few threads in the kernel, not one
    // more for every read given up on. Once it holds such reads and has been silent for the silence
    // window, reads of it are given up on at once, but for a probe now and then (probeTicks).
    std::vector<std::shared_ptr<ReadRequest>> stuck;  // oldest first
    // When the latest call began (steady clock ticks; 0 when none is under way) and how many bytes
    // it asks.
    std::atomic<int64_t> callSince{0};
    std::atomic<uint64_t> callBytes{0};
    // When the device last answered a call, with data or an error: steady clock ticks, and seconds
    // since the epoch (0: never).
    std::atomic<int64_t> lastAnswerTicks{0};
    std::atomic<int64_t> lastAnswer{0};
    // When a reader other than a device listing last took its turn on the device (steady clock
    // ticks; 0: never): a silence watch looks at the devices read while it lives, not at one a
    // listing or an earlier operation left waiting.
    std::atomic<int64_t> lastAskedTicks{0};
    // The places of the device that answered a read with data, byte for byte (under lock: merged
    // stretches [first, end) keyed by first, at most kMaxAnsweredStretches of them): a read that lies
    // wholly in one is still asked once the device holds reads elsewhere or has been silent, so that a
    // disk that hangs past some point loses no readable sector before it. Exact, not rounded to some
    // granule: the sectors right past such a point lie beside those that answered, and never answered
    // themselves.
    static constexpr size_t kMaxAnsweredStretches = 1u << 16;
    std::map<uint64_t, uint64_t> answered;
    // When a read of such places was last given up on (steady clock ticks): a device whose queue
    // holds every read (a stick that stopped answering at all) answers them no more than others, and
    // they are then asked like any other read until the device answers again.
    std::atomic<int64_t> answeredStallTicks{0};
    // While the device is silent, a read of a place no read given up on holds is still asked now and
    // then (a probe): a device that hung at one place may answer at others, and one answer ends the
    // silence. When the last probe was asked (steady clock ticks; 0: never), and how many were asked
    // since the device last answered before it: each waits twice as long as the one before.
    std::atomic<int64_t> probeTicks{0};
    std::atomic<uint32_t> probesUnanswered{0};

    void NoteAnswered(uint64_t offset, uint64_t length)
    {
        if (length == 0 || offset > UINT64_MAX - length) return;
        uint64_t first = offset, end = offset + length;
        std::lock_guard<std::mutex> guard(lock);
        // The stretches that touch [first, end) merge with it.
        auto it = answered.upper_bound(first);
        if (it != answered.begin() && std::prev(it)->second >= first) --it;
        while (it != answered.end() && it->first <= end) {
            first = std::min(first, it->first);
            end = std::max(end, it->second);
            it = answered.erase(it);
        }
        if (answered.size() < kMaxAnsweredStretches) answered.emplace(first, end);
    }
    // Whether all of [offset, offset + length) answered before.
    bool AnsweredBefore(uint64_t offset, uint64_t length)
    {
        if (length == 0 || offset > UINT64_MAX - length) return false;
        std::lock_guard<std::mutex> guard(lock);
        auto it = answered.upper_bound(offset);
        if (it == answered.begin()) return false;
        --it;
        return it->first <= offset && offset + length <= it->second;
    }
};

// One piece to read. The I/O thread writes only into target, which the request
// holds, so memory it still writes after the caller gave up belongs to nobody else,
// and reads only through a descriptor the request holds, so a read given up on
// reads the file it was asked of, also after the caller closed its own descriptor.
struct ReadRequest {
    ReadRequest(int fdIn, uint64_t offsetIn, size_t lengthIn, size_t stepIn,
                std::shared_ptr<uint8_t[]> targetIn, size_t at, DeviceReadPrimitive primitiveIn,
                bool scrapeIn = false)
        : fd(RequestDescriptor(fdIn)),
          ownsFd(fd != fdIn),
          offset(offsetIn),
          length(lengthIn),
          step(stepIn),
          target(std::move(targetIn)),
          bytes(target.get() + at),
          primitive(std::move(primitiveIn)),
          scrape(scrapeIn),
          failedAt(scrapeIn ? (lengthIn + stepIn - 1) / stepIn : 0, kStepRead)
    {
    }
    ~ReadRequest()
    {
        if (ownsFd) close(fd);
    }
    ReadRequest(const ReadRequest&) = delete;
    ReadRequest& operator=(const ReadRequest&) = delete;
    const int fd;
    const bool ownsFd;
    const uint64_t offset;
    const size_t length;
    const size_t step;  // bytes asked of the primitive at once, progress reported after each
    std::shared_ptr<uint8_t[]> target;
    uint8_t* const bytes;  // where the piece goes inside target
    const DeviceReadPrimitive primitive;
    // Scraping: a step that fails is left as zeros from where it failed and marked with the bytes
    // it read before (kStepRead: it did not fail), and the read goes on with the next; the marks
    // below done are final.
    static constexpr size_t kStepRead = SIZE_MAX;
    const bool scrape;
    std::vector<size_t> failedAt;
    // Whether the reader waits for each step (it copies the bytes over as they arrive) or only
    // for the whole piece: then a wake-up per step would only put it back to sleep.
    bool notifySteps = true;

    Handover progress;
    // Given up on by its reader: the I/O thread asks the device for nothing more (a failing disk
    // is not kept busy for a read nobody waits for).
    std::atomic<bool> abandoned{false};
    std::atomic<size_t> done{0};        // bytes in place so far
    std::atomic<bool> finished{false};  // the I/O thread no longer touches target
    // When the primitive call under way began (steady clock ticks), 0 between calls: a read given
    // up on tells a device that held the call from a thread that had not got to it yet.
    std::atomic<int64_t> callSince{0};
    // The device's known bad sectors, which the request never asks for; null: none kept.
    std::shared_ptr<DeviceFaults> faults;
    // The device's calls (null for none): set at the start and end of each call.
    DeviceLine* line = nullptr;
    // The bytes the call under way asks for: a read of them waits for its answer, not a request
    // of its own.
    std::atomic<uint64_t> callOffset{0};
    std::atomic<uint64_t> callLength{0};
    // When its reader gave up on it (steady clock ticks; 0 while waited for).
    std::atomic<int64_t> givenUp{0};
    // While a call that failed through the page cache, or a step of a larger call that failed, is
    // read again: the kernel's read-ahead, or the larger call, may have asked for sectors past the
    // call's end as well (set and read on the I/O thread only).
    bool failedThroughCache = false;
    // A scrape's read of one sector not read (ScopedScrapeOfNotRead): asked of the device though not
    // read, and marked by its answer.
    bool scrapeNotRead = false;
};

// One I/O thread; retired when a request it runs is abandoned.
struct IoWorker {
    Handover wake;
    std::mutex lock;
    std::shared_ptr<ReadRequest> pending;
    std::atomic<bool> hasPending{false};
    std::atomic<bool> retired{false};
};

// Process-wide state of the aligned reader. Never destroyed: I/O threads may still
// run while the process ends.
struct AlignedReader {
    // Readers at a time on one device. A device that stalls holds up only its own
    // readers; reads of other devices, and of pages the kernel already holds, go on.
    static constexpr uint32_t kReadersPerDevice = 1;
    // Idle I/O threads and spare piece buffers kept for the next reads, whatever the
    // device: a process that reads many image files keeps no thread or buffer per file.
    static constexpr size_t kIdleWorkers = 4;
    static constexpr size_t kSpareBuffers = 2;

    struct DeviceKey {
        uint64_t first = 0, second = 0;
        bool operator<(const DeviceKey& other) const
        {
            return first != other.first ? first < other.first : second < other.second;
        }
    };
    struct DeviceSlots {
        std::mutex lock;
        std::condition_variable freed;
        uint32_t readers = 0;
        DeviceLine line;
    };

    std::mutex devicesLock;
    std::map<DeviceKey, std::unique_ptr<DeviceSlots>> devices;  // small, and never shrinks

    std::mutex poolLock;
    std::vector<std::shared_ptr<IoWorker>> idleWorkers;
    std::vector<std::shared_ptr<uint8_t[]>> spareBuffers;  // kAlignedReadPiece bytes each

    std::mutex settingsLock;
    DeviceReadPrimitive primitive;
    std::chrono::milliseconds timeout = kDefaultDeviceReadTimeout;
};

// The process's one AlignedReader.
AlignedReader& Reader();
// What a descriptor reads, as the reader's devices are keyed.
AlignedReader::DeviceKey KeyOf(int fd);

struct ReadSettings {
    DeviceReadPrimitive primitive;
    std::chrono::milliseconds timeout;
    size_t scrapeStep = 0;  // scraping in steps of this size (ScopedDeviceReadMode); 0: plain reads
    std::shared_ptr<DeviceFaults> faults;  // of the device read (FaultsForRead)
    DeviceLine* line = nullptr;            // of the device read (set once the reader has its turn)
    bool scrapeNotRead = false;            // a scrape's read of one sector not read (ScrapeMayAsk)
};

// This thread's reads (DeviceIo.cpp): whether they are a listing's, what they met, and where the
// piece being read starts in the call.
extern thread_local bool t_listing;
extern thread_local DeviceReadReport t_report;
extern thread_local uint64_t t_pieceStart;

// Reads of a descriptor opened with O_DIRECT, asked by a helper process that shares this process's
// memory, so that a read that hangs never holds the process at its end (DeviceDirectReads.cpp). pread
// semantics; dest must suit O_DIRECT.
ssize_t ReadPastTheCacheInAHelper(int fd, uint8_t* dest, size_t length, uint64_t offset);
bool IsReadPastTheCache(int fd);

// Requests and their calls (DeviceRequests.cpp).
ssize_t RawRead(ReadRequest& request, uint8_t* dest, size_t n, uint64_t offset);
ssize_t CallPrimitive(ReadRequest& request, size_t at, size_t n);
void LetGoOfLine(ReadRequest& request);
bool ReadPieceCopied(AlignedReader& reader, uint8_t* dest, int fd, uint64_t offset, size_t length,
                     const ReadSettings& settings, bool* stalled, size_t* good);
// kRefused: not asked, as the device still worked on a read given up on (the buffer stays the caller's).
enum class PieceResult { kRead, kFailed, kAbandoned, kRefused };
PieceResult ReadPieceShared(AlignedReader& reader, const std::shared_ptr<uint8_t[]>& target, size_t at,
                            int fd, uint64_t offset, size_t length, size_t step, const ReadSettings& settings,
                            size_t* good);

// Reads given up on at the timeout that still wait in their device (DeviceStalls.cpp).
// *wait may come back shorter: a probe of a device called silent waits less than a read of one that answers.
bool AwaitStuckRead(DeviceLine* line, uint64_t offset, uint64_t length, std::chrono::milliseconds* wait);
void NoteStuckRead(const std::shared_ptr<ReadRequest>& request);
std::shared_ptr<ReadRequest> CoveringStuckRead(DeviceLine* line, uint64_t offset, uint64_t length);

// The silence of a device (DeviceSilenceWatch.cpp).
void NoteAsked(DeviceLine* line);
std::chrono::steady_clock::duration SilenceOf(DeviceLine& line);

// Whether fd's device has failed, its faults going into settings (DeviceIo.cpp).
bool DeviceHasFailedFor(int fd, ReadSettings* settings);

}  // namespace deviceio_detail
