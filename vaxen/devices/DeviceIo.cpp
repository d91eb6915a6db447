// ReadDeviceAligned and the shared pieces of the descriptor devices: the entry of every read (what the
// page cache or the fault map already answers, the device's turn, the pieces), this thread's read
// modes, the page cache asked ahead or mapped, and opening, flushing and measuring a device. The way
// of a read past here is told in DeviceIoInternal.h.

#include "devices/DeviceIo.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/ByteOrder.h"
#include "devices/DeviceFaultMap.h"
#include "devices/DeviceIoInternal.h"
#include "devices/DeviceRescue.h"
#include "devices/IStorageDevice.h"

namespace deviceio_detail {

thread_local bool t_listing = false;  // ScopedListingReads
thread_local DeviceReadReport t_report;
thread_local uint64_t t_pieceStart = 0;  // where the piece being read starts in the call

}  // namespace deviceio_detail

using namespace deviceio_detail;

namespace {

// This thread's read mode (ScopedDeviceReadMode) and what its reads met.
thread_local size_t t_readStep = 0;
thread_local std::chrono::milliseconds t_readWait{0};

// One reader's hold on its device: taken before the first read that may wait for the
// device, given back when the call ends.
class DeviceTurn {
public:
    DeviceTurn(AlignedReader& reader, int fd) : m_reader(reader), m_fd(fd) {}
    ~DeviceTurn()
    {
        if (!m_slots) return;
        {
            std::lock_guard<std::mutex> guard(m_slots->lock);
            --m_slots->readers;
        }
        m_slots->freed.notify_one();
    }
    DeviceTurn(const DeviceTurn&) = delete;
    DeviceTurn& operator=(const DeviceTurn&) = delete;
    void Take()
    {
        if (m_slots) return;
        AlignedReader::DeviceSlots* slots;
        {
            std::lock_guard<std::mutex> guard(m_reader.devicesLock);
            auto& entry = m_reader.devices[KeyOf(m_fd)];
            if (!entry) entry = std::make_unique<AlignedReader::DeviceSlots>();
            slots = entry.get();
        }
        if (!t_listing) NoteAsked(&slots->line);
        std::unique_lock<std::mutex> guard(slots->lock);
        slots->freed.wait(guard, [&] { return slots->readers < AlignedReader::kReadersPerDevice; });
        ++slots->readers;
        m_slots = slots;
    }

    // The device's calls; null before Take.
    DeviceLine* Line() const { return m_slots ? &m_slots->line : nullptr; }

private:
    AlignedReader& m_reader;
    const int m_fd;
    AlignedReader::DeviceSlots* m_slots = nullptr;
};

ReadSettings CurrentSettings(AlignedReader& reader)
{
    std::lock_guard<std::mutex> guard(reader.settingsLock);
    ReadSettings settings{reader.primitive, reader.timeout, 0, nullptr};
    if (t_readWait.count() > 0) settings.timeout = t_readWait;
    settings.scrapeStep = t_readStep;
    return settings;
}

// Reads what the page cache already holds straight into dest on the calling thread.
// RWF_NOWAIT makes the kernel refuse (EAGAIN) rather than wait for the device, so
// this can neither stall nor complete late; the rest goes through the I/O thread.
// Returns the bytes read, from the start of the range.
size_t ReadWithoutWaiting(int fd, uint8_t* dest, uint64_t offset, size_t length)
{
    size_t done = 0;
    while (done < length) {
        iovec part{dest + done, length - done};
        ssize_t got = preadv2(fd, &part, 1, static_cast<off_t>(offset + done), RWF_NOWAIT);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;  // not cached, not offered for this file, or the end
        done += static_cast<size_t>(got);
    }
    return done;
}

// True when the page cache holds every page of the range (cachestat, Linux 6.5 on).
// Then an ask would only walk pages the kernel has, beside the reads of the same file;
// on an older kernel the answer is false and the ask goes ahead.
bool AllCached(int fd, uint64_t offset, uint64_t length)
{
#ifdef SYS_cachestat
    constexpr long kCachestat = SYS_cachestat;
#else
    constexpr long kCachestat = 451;  // the same number on every architecture
#endif
    struct {
        uint64_t offset, length;
    } range{offset, length};
    struct {
        uint64_t cached, dirty, writeback, evicted, recentlyEvicted;
    } stat{};
    const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    const uint64_t pages = (offset + length + page - 1) / page - offset / page;
    return syscall(kCachestat, fd, &range, &stat, 0u) == 0 && stat.cached >= pages;
}

// Process-wide queue of read-ahead asks and the thread that hands them to the kernel.
// Never destroyed and never joined: the thread may sit in the kernel on a stalled
// device for as long as the device takes.
struct ReadAdvisor {
    struct Ask {
        int fd;  // a duplicate, closed once the ask is done or dropped
        uint64_t offset;
        uint64_t length;
    };
    // Asks beyond this many waiting are dropped, oldest first: a thread stuck on one
    // device must not collect descriptors without end.
    static constexpr size_t kMaxWaiting = 64;
    // The kernel reads at most its read-ahead window per call, so a long range is asked
    // for in steps no window is smaller than.
    static constexpr uint64_t kStep = 128u << 10;

    std::mutex lock;
    std::condition_variable wake;
    std::deque<Ask> waiting;
    bool started = false;

    void Run()
    {
        std::unique_lock<std::mutex> guard(lock);
        for (;;) {
            wake.wait(guard, [&] { return !waiting.empty(); });
            Ask ask = waiting.front();
            waiting.pop_front();
            guard.unlock();
            // An ask made before the device failed is dropped after: it would read bad sectors.
            const bool cached = HasDeviceFailed(ask.fd) || AllCached(ask.fd, ask.offset, ask.length);
            for (uint64_t at = 0; !cached && at < ask.length; at += kStep)
                posix_fadvise(ask.fd, static_cast<off_t>(ask.offset + at),
                              static_cast<off_t>(std::min(kStep, ask.length - at)), POSIX_FADV_WILLNEED);
            close(ask.fd);
            guard.lock();
        }
    }
};

ReadAdvisor& Advisor()
{
    static ReadAdvisor& advisor = *new ReadAdvisor;
    return advisor;
}

bool CheckedRequest(int fd, uint64_t offset, uint64_t length)
{
    constexpr uint64_t kMaxOffset = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    uint64_t end;
    return fd >= 0 && length > 0 && length <= std::numeric_limits<size_t>::max() &&
           CheckedAdd(offset, length, &end) && end <= kMaxOffset;
}

// A number read from a small sysfs file (its first field), or -1.
long long SysfsNumber(const std::string& path)
{
    const int file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0) return -1;
    char text[64] = {};
    const ssize_t got = read(file, text, sizeof text - 1);
    close(file);
    if (got <= 0) return -1;
    char* end = nullptr;
    const long long value = std::strtoll(text, &end, 10);
    return end == text || value < 0 ? -1 : value;
}

// Whether the request queue of fd's block device (the whole disk's, for a partition) has most of its
// slots free: fewer requests in flight than half of them. Not known: no room. A regular file has no
// queue of its own here.
bool QueueHasRoom(int fd)
{
    struct stat st {};
    if (fstat(fd, &st) != 0) return false;
    if (!S_ISBLK(st.st_mode)) return true;
    std::string dir =
        "/sys/dev/block/" + std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
    if (access((dir + "/partition").c_str(), F_OK) == 0) dir += "/..";
    const long long slots = SysfsNumber(dir + "/queue/nr_requests");
    const int file = open((dir + "/inflight").c_str(), O_RDONLY | O_CLOEXEC);
    if (slots <= 0 || file < 0) {
        if (file >= 0) close(file);
        return false;
    }
    char text[64] = {};
    const ssize_t got = read(file, text, sizeof text - 1);
    close(file);
    long long reads = 0, writes = 0;
    if (got <= 0 || std::sscanf(text, "%lld %lld", &reads, &writes) != 2) return false;
    return reads + writes < slots / 2;
}

// What the page cache holds of [offset, offset + length) read at once, as ReadWithoutWaiting. While
// reads of the device given up on at the timeout still wait in it (HasUnansweredReads), only when the
// cache holds all of it and the device's queue has room: then even a read that must not wait may
// wait. A miss in the page cache starts the kernel's read-ahead, and so does a hit on the page that
// marks where the last read-ahead goes on; either waits for a slot of the device's queue, and a
// device that stopped answering comes to hold them all (the caller's thread would wait in the kernel
// for as long as the device does). Such reads go to the I/O thread, whose wait has a deadline.
size_t ReadCachedPart(int fd, uint8_t* dest, uint64_t offset, size_t length)
{
    if (HasUnansweredReads(fd) && (!AllCached(fd, offset, length) || !QueueHasRoom(fd))) return 0;
    return ReadWithoutWaiting(fd, dest, offset, length);
}

}  // namespace

namespace deviceio_detail {

// Whether fd's device has failed; its faults, when held, go into settings for the reads to come.
bool DeviceHasFailedFor(int fd, ReadSettings* settings)
{
    // Most processes never meet a failing device: their reads of cached pages look nothing up.
    if (!g_anyDeviceFailed.load()) return false;
    if (!settings->faults) settings->faults = FaultsOf(fd, false);
    return settings->faults && settings->faults->failed.load();
}

}  // namespace deviceio_detail

namespace {

// Whether every sector of [offset, offset + length) of fd's device failed its own read or lies in a
// stretch skipped past: a read of them would ask nothing of the device.
bool InKnownDeadStretch(int fd, uint64_t offset, uint64_t length, ReadSettings* settings)
{
    if (!DeviceHasFailedFor(fd, settings)) return false;
    const uint64_t unit = settings->faults->unit;
    if (unit == 0 || offset % unit != 0 || length % unit != 0) return false;
    const uint64_t first = offset / unit, end = first + length / unit;
    return settings->faults->NextNotBad(first, end) == end;
}

}  // namespace

uint64_t ReadDeviceAligned(void* buffer, int fd, uint64_t offset, uint64_t length, bool* stalled)
{
    bool stalledHere = false;
    if (!stalled) stalled = &stalledHere;
    *stalled = false;
    if (!buffer || !CheckedRequest(fd, offset, length)) return 0;
    AlignedReader& reader = Reader();
    ReadSettings settings = CurrentSettings(reader);
    if (t_scrapingNotRead && !ScrapeMayAsk(fd, offset, length, &settings)) {
        // Refused unasked, as a read of a sector known to fail is.
        ++t_report.calls;
        t_report.failed.assign(1, {0, length});
        t_report.finalBytes = length;
        std::memset(buffer, 0, static_cast<size_t>(length));
        return 0;
    }

    if (!settings.scrapeNotRead && InKnownDeadStretch(fd, offset, length, &settings)) {
        // Every sector failed or was skipped past: answered as the I/O thread would, without a turn,
        // a request or a copy (a rescue crossing a dead area asks many such reads).
        ++t_report.calls;
        t_report.failed.assign(1, {0, length});
        t_report.finalBytes = length;
        std::memset(buffer, 0, static_cast<size_t>(length));
        return 0;
    }

    // What the page cache holds is read at once; the device is waited for in turn.
    DeviceTurn turn(reader, fd);
    // On a device that has failed even a read of cached pages is not tried: one that misses starts
    // the kernel's read-ahead, which would ask for bad sectors again.
    const bool failed = DeviceHasFailedFor(fd, &settings);
    auto* dest = static_cast<uint8_t*>(buffer);
    bool allRead = true;
    ++t_report.calls;
    t_report.failed.clear();
    t_report.finalBytes = length;
    for (uint64_t at = 0; at < length; at += kAlignedReadPiece) {
        size_t piece = static_cast<size_t>(std::min(kAlignedReadPiece, length - at));
        // An injected read primitive (tests) sees every byte.
        const size_t cached =
            settings.primitive || failed || t_listing ? 0 : ReadCachedPart(fd, dest + at, offset + at, piece);
        if (cached == piece) continue;
        turn.Take();
        settings.line = turn.Line();
        if (!settings.faults) settings.faults = FaultsForRead(fd);
        size_t good = 0;
        t_pieceStart = at + cached;
        const bool stalledBefore = *stalled;
        *stalled = false;
        const bool read = ReadPieceCopied(reader, dest + at + cached, fd, offset + at + cached,
                                          piece - cached, settings, stalled, &good);
        const bool stalledNow = *stalled;
        *stalled = stalledBefore || stalledNow;
        if (read) continue;
        allRead = false;
        if (settings.scrapeStep != 0 && stalledNow) {
            // A scrape ends at a stall: what lies after it was not read.
            t_report.finalBytes = at + cached + good;
            const uint64_t next = at + piece;
            if (next < length) std::memset(dest + next, 0, static_cast<size_t>(length - next));
            break;
        }
        if (settings.scrapeStep == 0 && t_report.failed.empty())
            t_report.failed.emplace_back(at + cached + good, at + piece);
    }
    return allRead ? length : 0;
}

uint64_t ReadDeviceAlignedShared(std::shared_ptr<uint8_t[]>& buffer, size_t capacity, int fd, uint64_t offset,
                                 uint64_t length, bool* stalled, bool direct)
{
    bool stalledHere = false;
    if (!stalled) stalled = &stalledHere;
    *stalled = false;
    if (!buffer || length > capacity || !CheckedRequest(fd, offset, length)) return 0;
    AlignedReader& reader = Reader();
    ReadSettings settings = CurrentSettings(reader);

    DeviceTurn turn(reader, fd);
    const bool failed = !direct && DeviceHasFailedFor(fd, &settings);
    bool allRead = true;
    ++t_report.calls;
    t_report.finalBytes = length;
    for (uint64_t at = 0; at < length; at += kAlignedReadPiece) {
        size_t piece = static_cast<size_t>(std::min(kAlignedReadPiece, length - at));
        // A direct read without waiting would still wait for the device, without a deadline.
        const size_t cached = settings.primitive || direct || failed || t_listing
                                  ? 0
                                  : ReadCachedPart(fd, buffer.get() + at, offset + at, piece);
        if (cached == piece) continue;
        turn.Take();
        settings.line = turn.Line();
        if (!settings.faults) settings.faults = FaultsForRead(fd);
        size_t good = 0;
        // In steps, so that a piece that stalls tells how far it came; but a healthy block device
        // read past the page cache is asked for the piece at once: the kernel then sends the
        // device its requests together, where each step would wait for the one before (a round
        // trip to the device, or to a loop device's worker, and a wake-up of the I/O thread). Once
        // the device has failed, steps again: a failed call is asked again sector by sector.
        const size_t step = direct && !HasDeviceFailed(fd) ? piece - cached : kCopyStep;
        PieceResult result = ReadPieceShared(reader, buffer, at + cached, fd, offset + at + cached,
                                             piece - cached, step, settings, &good);
        if (result == PieceResult::kRead) continue;
        if (allRead) t_report.finalBytes = at + cached + good;  // where the first failure came
        allRead = false;
        if (result == PieceResult::kRefused) {
            *stalled = true;
            ++t_report.stalls;
            continue;
        }
        if (result == PieceResult::kAbandoned) {
            *stalled = true;
            ++t_report.stalls;
            // The stalled read may still write into the old buffer: go on in a new one, with
            // what was read so far (this piece's bytes before the stall are final: the I/O
            // thread writes only past them) and zeros for the rest of this piece.
            std::shared_ptr<uint8_t[]> fresh(new (std::nothrow) uint8_t[capacity]());
            if (fresh) std::memcpy(fresh.get(), buffer.get(), at + cached + good);
            buffer = std::move(fresh);
            if (!buffer) return 0;
        }
    }
    return allRead ? length : 0;
}

std::shared_ptr<const uint8_t[]> MapCachedDeviceRange(int fd, uint64_t offset, uint64_t length)
{
    const long pageSize = sysconf(_SC_PAGESIZE);
    if (pageSize <= 0 || !CheckedRequest(fd, offset, length)) return nullptr;
    const uint64_t page = static_cast<uint64_t>(pageSize);
    if (offset % page != 0 || length % page != 0) return nullptr;
    if (CurrentSettings(Reader()).primitive) return nullptr;
    // A failing device is read past the page cache only (a page dropped meanwhile is read again).
    if (HasDeviceFailed(fd)) return nullptr;
    // Only a block device: a file can be truncated while mapped, and reading a mapped page past
    // its new end raises SIGBUS, which locking does not prevent (the kernel drops the pages).
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISBLK(st.st_mode)) return nullptr;
    const size_t bytes = static_cast<size_t>(length);
    void* memory = mmap(nullptr, bytes, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(offset));
    if (memory == MAP_FAILED) return nullptr;
    std::shared_ptr<const uint8_t[]> mapped;
    try {
        mapped.reset(static_cast<const uint8_t*>(memory),
                     [bytes](const uint8_t* at) { munmap(const_cast<uint8_t*>(at), bytes); });
    } catch (const std::bad_alloc&) {
        munmap(memory, bytes);
        return nullptr;
    }
    // mincore tells what the page cache holds of a file mapping; pages past the end of
    // the file count as not held. Only then is the lock taken: locking reads what is
    // missing, without the deadline of a device read. Should a page go between the two
    // calls, the lock reads it, and fails (ENOMEM) when that read fails.
    std::unique_ptr<unsigned char[]> held(new (std::nothrow) unsigned char[bytes / page]);
    if (!held || mincore(memory, bytes, held.get()) != 0) return nullptr;
    for (size_t i = 0; i < bytes / page; ++i)
        if ((held[i] & 1) == 0) return nullptr;
    if (mlock(memory, bytes) != 0) return nullptr;
    return mapped;
}

int OpenDirectDescriptor(int fd)
{
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISBLK(st.st_mode)) return -1;
    if (CurrentSettings(Reader()).primitive) return -1;
    // Through the descriptor's own entry, so the node opened is the one fd reads, whatever
    // its path names now; read-only, as every descriptor of a device here.
    const std::string own = "/proc/self/fd/" + std::to_string(fd);
    const int direct = open(own.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
    if (direct < 0) return -1;
    struct stat opened {};
    if (fstat(direct, &opened) != 0 || !S_ISBLK(opened.st_mode) || opened.st_rdev != st.st_rdev) {
        close(direct);
        return -1;
    }
    return direct;
}

bool AdviseDeviceRead(int fd, uint64_t offset, uint64_t length)
{
    if (!CheckedRequest(fd, offset, length)) return false;
    // A device that has failed is read past the page cache only: an ask ahead would read bad
    // sectors into the cache, page by page, with nobody waiting for them.
    if (HasDeviceFailed(fd)) return false;
    // Nor one whose reads wait unanswered: its read-ahead would take the queue's last free slots.
    if (HasUnansweredReads(fd)) return false;
    const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return false;
    ReadAdvisor& advisor = Advisor();
    std::lock_guard<std::mutex> guard(advisor.lock);
    if (!advisor.started) {
        try {
            std::thread([&advisor] { advisor.Run(); }).detach();
        } catch (const std::system_error&) {
            close(copy);
            return false;
        }
        advisor.started = true;
    }
    while (advisor.waiting.size() >= ReadAdvisor::kMaxWaiting) {
        close(advisor.waiting.front().fd);
        advisor.waiting.pop_front();
    }
    advisor.waiting.push_back({copy, offset, length});
    advisor.wake.notify_one();
    return true;
}

void SetDeviceReadPrimitive(DeviceReadPrimitive primitive)
{
    {
        AlignedReader& reader = Reader();
        std::lock_guard<std::mutex> guard(reader.settingsLock);
        reader.primitive = std::move(primitive);
    }
    // Another primitive, other faults: what the last one failed is forgotten.
    std::vector<std::shared_ptr<DeviceFaults>> alive;
    {
        FaultRegistry& registry = Registry();
        std::lock_guard<std::mutex> guard(registry.lock);
        for (auto& [key, faults] : registry.devices)
            if (std::shared_ptr<DeviceFaults> held = faults.lock()) alive.push_back(std::move(held));
    }
    for (const auto& faults : alive) faults->Forget();
}

void SetDeviceReadTimeout(std::chrono::milliseconds timeout)
{
    AlignedReader& reader = Reader();
    std::lock_guard<std::mutex> guard(reader.settingsLock);
    reader.timeout = timeout;
}

std::chrono::milliseconds GetDeviceReadTimeout()
{
    AlignedReader& reader = Reader();
    std::lock_guard<std::mutex> guard(reader.settingsLock);
    return reader.timeout;
}

ScopedDeviceReadMode::ScopedDeviceReadMode(size_t stepBytes, std::chrono::milliseconds wait)
    : m_oldStep(t_readStep), m_oldWait(t_readWait)
{
    t_readStep = stepBytes;
    if (wait.count() > 0) t_readWait = wait;
}

ScopedDeviceReadMode::~ScopedDeviceReadMode()
{
    t_readStep = m_oldStep;
    t_readWait = m_oldWait;
}

ScopedListingReads::ScopedListingReads(std::chrono::milliseconds wait)
    : m_mode(0, std::min(wait, GetDeviceReadTimeout())), m_old(t_listing)
{
    t_listing = true;
}

ScopedListingReads::~ScopedListingReads()
{
    t_listing = m_old;
}

const DeviceReadReport& ThisThreadDeviceReads()
{
    return t_report;
}

DeviceOpenResult OpenDeviceReadOnly(const std::string& path)
{
    DeviceOpenResult result;
    result.fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (result.fd < 0) {
        result.error = errno;
        result.accessDenied = result.error == EACCES || result.error == EPERM;
        return result;
    }
    struct stat st {};
    if (fstat(result.fd, &st) != 0) return result;
    if (S_ISBLK(st.st_mode)) {
        int blockSize = 0;
        if (ioctl(result.fd, BLKSSZGET, &blockSize) == 0 && blockSize > 0)
            result.sectorSize = static_cast<uint32_t>(blockSize);
        uint64_t bytes = 0;
        if (ioctl(result.fd, BLKGETSIZE64, &bytes) == 0) result.sectorCount = bytes / result.sectorSize;
    } else if (S_ISREG(st.st_mode)) {
        result.sectorCount = static_cast<uint64_t>(st.st_size) / result.sectorSize;
    }
    return result;
}

void FlushWritesTo(int fd)
{
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0) return;
    if (S_ISREG(st.st_mode)) {
        fdatasync(fd);  // an image another program is still writing
        return;
    }
    if (!S_ISBLK(st.st_mode)) return;
    fsync(fd);  // the device's own dirty pages, written through another descriptor
    // The file systems mounted from the disk: the whole disk's node, or any partition of it.
    auto diskOf = [](dev_t node) {
        dev_t disk = node;
        uint64_t start = 0;
        return PartitionOf(node, &disk, &start) ? disk : node;
    };
    const dev_t disk = diskOf(st.st_rdev);
    FILE* mounts = std::fopen("/proc/self/mountinfo", "re");
    if (!mounts) return;
    char line[4096];
    while (std::fgets(line, sizeof line, mounts)) {
        unsigned int maj = 0, min = 0;
        char point[4096];
        // "ID PARENT MAJOR:MINOR ROOT POINT ...": the point has spaces written as \040.
        if (std::sscanf(line, "%*s %*s %u:%u %*s %4095s", &maj, &min, point) != 3) continue;
        if (maj == 0 || diskOf(makedev(maj, min)) != disk) continue;
        std::string path;
        for (size_t i = 0; point[i] != 0; ++i) {
            if (point[i] == '\\' && std::isdigit(static_cast<unsigned char>(point[i + 1])) &&
                std::isdigit(static_cast<unsigned char>(point[i + 2])) &&
                std::isdigit(static_cast<unsigned char>(point[i + 3]))) {
                path += static_cast<char>((point[i + 1] - '0') * 64 + (point[i + 2] - '0') * 8 +
                                          (point[i + 3] - '0'));
                i += 3;
            } else {
                path += point[i];
            }
        }
        const int dir = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
        if (dir < 0) continue;
        syncfs(dir);
        close(dir);
    }
    std::fclose(mounts);
}

bool SectorByteRange(int64_t firstSector, uint64_t sectorCount, uint32_t sectorSize, uint64_t dataOffset,
                     uint64_t* byteOffset, uint64_t* byteLength)
{
    if (firstSector < 0 || sectorCount == 0 || sectorSize == 0) return false;
    uint64_t offset, length, end;
    if (!CheckedMul(static_cast<uint64_t>(firstSector), uint64_t{sectorSize}, &offset)) return false;
    if (!CheckedAdd(offset, dataOffset, &offset)) return false;
    if (!CheckedMul(sectorCount, uint64_t{sectorSize}, &length)) return false;
    if (!CheckedAdd(offset, length, &end)) return false;
    if (end > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    *byteOffset = offset;
    *byteLength = length;
    return true;
}
