// ReadDeviceAligned and the shared pieces of the descriptor devices.
//
// Every piece is read by an I/O thread into a buffer that belongs to the request,
// never into the caller's memory, and the caller waits for it with a deadline. A
// read that misses its deadline is abandoned with its buffer: the thread running
// it is retired and finishes on its own, writing only into that buffer, and the
// next piece gets a fresh thread. The caller copies the bytes over as they arrive,
// so the copy overlaps the read of the rest of the piece.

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
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/ByteOrder.h"
#include "base/SpinWait.h"
#include "devices/CBadSectorMap.h"
#include "devices/IStorageDevice.h"

// What the process has learned of one disk, shared by every node of it (the whole disk and its
// partitions), every descriptor that reads them and every read (the scan's blocks past the page
// cache or through it, the reads beside the scan, the copies of a recovery): which sectors answered
// their own read with an error, and whether a read of it has failed at all. Sectors and byte offsets
// are the whole disk's.
struct SharedFaults {
    std::atomic<bool> failed{false};

    // Whether the sector is not to be asked of the device: it failed its own read, or lies in a
    // stretch skipped past in a failing area ("not read").
    bool IsBad(uint64_t sector)
    {
        std::lock_guard<std::mutex> guard(lock);
        return bad.Contains(sector) || skipped.Contains(sector);
    }
    uint64_t NextBad(uint64_t from, uint64_t end)
    {
        std::lock_guard<std::mutex> guard(lock);
        const uint64_t failedAt = bad.Empty() ? end : bad.NextBad(from, end);
        return skipped.Empty() ? failedAt : std::min(failedAt, skipped.NextBad(from, end));
    }
    // The first sector of [from, end) neither failed nor skipped past (end when there is none): a
    // read of [from, that sector) is answered from here, without a request.
    uint64_t NextNotBad(uint64_t from, uint64_t end)
    {
        std::lock_guard<std::mutex> guard(lock);
        uint64_t at = from;
        while (at < end) {
            if (bad.Contains(at))
                at = bad.RunEnd(at);
            else if (skipped.Contains(at))
                at = skipped.RunEnd(at);
            else
                break;
        }
        return std::min(at, end);
    }
    // The first sector of [from, end) that failed its own read (end when none did).
    uint64_t NextFailed(uint64_t from, uint64_t end)
    {
        std::lock_guard<std::mutex> guard(lock);
        return bad.Empty() ? end : bad.NextBad(from, end);
    }
    void MarkBad(uint64_t sector)
    {
        std::lock_guard<std::mutex> guard(lock);
        skipped.Remove(sector, 1);
        bad.Add(sector, 1);
    }
    // [first, first + count) skipped past: not read, unless a sector of it failed already.
    void MarkSkipped(uint64_t first, uint64_t count)
    {
        std::lock_guard<std::mutex> guard(lock);
        for (uint64_t at = first, end = first + count; at < end;) {
            if (bad.Contains(at)) {
                at = bad.RunEnd(at);
                continue;
            }
            const uint64_t to = bad.NextBad(at, end);
            skipped.Add(at, to - at);
            at = to;
        }
    }
    // Sectors of a skipped stretch read after all, or given back to the reads that come (no longer
    // "not read": they are asked again).
    void MarkRead(uint64_t first, uint64_t count = 1)
    {
        std::lock_guard<std::mutex> guard(lock);
        skipped.Remove(first, count);
    }
    bool IsSkipped(uint64_t sector)
    {
        std::lock_guard<std::mutex> guard(lock);
        return skipped.Contains(sector);
    }
    CBadSectorMap Bad()
    {
        std::lock_guard<std::mutex> guard(lock);
        return bad;
    }
    void ForgetSkipped()
    {
        std::lock_guard<std::mutex> guard(lock);
        skipped.Clear();
        skipBytes = 0;
        scrapeFailures = 0;
        scrapeEnded = false;
    }
    // Whether a scrape (ScopedScrapeOfNotRead) may ask the sector: it is not read, and the scrapes have
    // not met a dead area. *nothingLeft: no scrape may ask anything more.
    bool MayScrape(uint64_t sector, bool* nothingLeft)
    {
        std::lock_guard<std::mutex> guard(lock);
        *nothingLeft = scrapeEnded || skipped.Empty();
        return !*nothingLeft && skipped.Contains(sector);
    }
    // A scrape's read of a sector answered (read) or failed with a medium error: after
    // kScrapeFailuresInARow failures in a row, the scrapes end.
    void NoteScraped(bool read)
    {
        std::lock_guard<std::mutex> guard(lock);
        scrapeFailures = read ? 0 : scrapeFailures + 1;
        if (scrapeFailures >= kScrapeFailuresInARow) scrapeEnded = true;
    }
    CBadSectorMap Skipped()
    {
        std::lock_guard<std::mutex> guard(lock);
        return skipped;
    }
    // The step past a sector that failed its own read, as ddrescue's first pass takes it: small
    // after a read that answered, doubled each time the read after a step fails as well, capped.
    static constexpr uint64_t kFirstSkipBytes = 64u << 10;
    uint64_t NextSkipBytes(uint64_t capBytes)
    {
        std::lock_guard<std::mutex> guard(lock);
        skipBytes =
            skipBytes == 0 ? kFirstSkipBytes : std::min(skipBytes * 2, std::max(capBytes, kFirstSkipBytes));
        return skipBytes;
    }
    void SkipAnswered()
    {
        std::lock_guard<std::mutex> guard(lock);
        skipBytes = 0;
    }
    void Forget()
    {
        std::lock_guard<std::mutex> guard(lock);
        bad.Clear();
        skipped.Clear();
        skipBytes = 0;
        scrapeFailures = 0;
        scrapeEnded = false;
        failed.store(false);
        kept.clear();
        keptBytes = 0;
        calls = 0;
    }
    // On a device that has failed, an answer far slower than its usual one: its bytes are kept, and
    // every later read of them is served from here (a slow area of a failing disk costs its delay
    // once, not at every read of it). Bounded: past kMaxKept bytes nothing more is kept. Not on a
    // healthy device: one in use (a mounted system disk) answers late when busy, and its bytes may
    // change, which a copy kept for the session would not show.
    static constexpr size_t kMaxKept = 16u << 20;
    static constexpr std::chrono::milliseconds kSlowFloor{200};
    static constexpr int kSlowFactor = 50;
    // Takes the time of a call that read n bytes at offset into bytes; keeps them when it was slow.
    // True when it was.
    bool NoteCall(const uint8_t* bytes, size_t n, uint64_t offset, std::chrono::steady_clock::duration took)
    {
        std::lock_guard<std::mutex> guard(lock);
        const auto slowAfter = std::max<std::chrono::steady_clock::duration>(kSlowFloor, usual * kSlowFactor);
        if (calls < 8 || took < slowAfter) {
            // The usual time: a running mean of the answers that were not slow.
            usual = calls == 0 ? took : (usual * 7 + took) / 8;
            ++calls;
            return false;
        }
        if (!failed.load() || n == 0 || keptBytes + n > kMaxKept || kept.count(offset)) return true;
        kept.emplace(offset, std::vector<uint8_t>(bytes, bytes + n));
        keptBytes += n;
        ++slowAnswers;
        return true;
    }
    // The answer of a read given up on at the timeout that came late: kept like a slow one (on a
    // healthy device too: the read that asked for it was given up on, and the area is read again
    // later), so that the area's next read takes it without asking the device again. Bounded as
    // the slow answers are.
    void KeepLate(const uint8_t* bytes, size_t n, uint64_t offset)
    {
        std::lock_guard<std::mutex> guard(lock);
        if (n == 0 || keptBytes + n > kMaxKept || kept.count(offset)) return;
        kept.emplace(offset, std::vector<uint8_t>(bytes, bytes + n));
        keptBytes += n;
        ++slowAnswers;
    }
    // Serves [offset, offset + n) from kept bytes as far as they reach from offset: the bytes
    // copied (0 when offset is not in a kept answer). *clip: how much of the range may be asked of
    // the device before a kept answer begins (n when none does).
    size_t FromKept(uint8_t* dest, size_t n, uint64_t offset, size_t* clip)
    {
        *clip = n;
        std::lock_guard<std::mutex> guard(lock);
        if (kept.empty()) return 0;
        auto it = kept.upper_bound(offset);
        if (it != kept.end() && it->first - offset < n) *clip = static_cast<size_t>(it->first - offset);
        if (it == kept.begin()) return 0;
        --it;
        const uint64_t end = it->first + it->second.size();
        if (offset >= end) return 0;
        const size_t count = static_cast<size_t>(std::min<uint64_t>(n, end - offset));
        std::memcpy(dest, it->second.data() + (offset - it->first), count);
        return count;
    }

private:
    std::mutex lock;
    CBadSectorMap bad;
    CBadSectorMap skipped;   // stretches skipped past after a failure: not read
    uint64_t skipBytes = 0;  // the last step skipped; 0 after a read that answered
    // Scrapes of sectors not read that failed in a row, and whether they met a dead area (then they
    // ask nothing more).
    uint32_t scrapeFailures = 0;
    bool scrapeEnded = false;
    std::chrono::steady_clock::duration usual{};
    uint64_t calls = 0;
    uint64_t slowAnswers = 0;
    std::map<uint64_t, std::vector<uint8_t>> kept;  // byte offset -> an answer that was slow
    size_t keptBytes = 0;
};

// One node's view of its disk's SharedFaults (a partition's sector N is the disk's sector at its
// start + N), so that a sector found bad through a partition is not asked again through the whole
// disk, and the other way round. Lives while a holder (HoldDeviceFaults) or a read under way keeps
// it; sectors and offsets are the node's own.
struct DeviceFaults {
    uint32_t unit = 512;  // bytes per sector in the map: the device's logical sector
    bool blockDevice = false;
    uint64_t deviceBytes = 0;  // a block device's size (BLKGETSIZE64); 0 when unknown or a file
    uint64_t base = 0;         // where the node starts on its disk, in bytes (a partition's start)
    std::shared_ptr<SharedFaults> shared;
    std::atomic<bool>& failed;

    explicit DeviceFaults(std::shared_ptr<SharedFaults> disk)
        : shared(std::move(disk)), failed(shared->failed)
    {
    }
    ~DeviceFaults()
    {
        if (direct >= 0) close(direct);
    }
    DeviceFaults(const DeviceFaults&) = delete;
    DeviceFaults& operator=(const DeviceFaults&) = delete;
    bool IsBad(uint64_t sector) { return shared->IsBad(sector + base / unit); }
    uint64_t NextBad(uint64_t from, uint64_t end)
    {
        const uint64_t first = base / unit;
        return shared->NextBad(from + first, end + first) - first;
    }
    uint64_t NextFailed(uint64_t from, uint64_t end)
    {
        const uint64_t first = base / unit;
        return shared->NextFailed(from + first, end + first) - first;
    }
    uint64_t NextNotBad(uint64_t from, uint64_t end)
    {
        const uint64_t first = base / unit;
        return shared->NextNotBad(from + first, end + first) - first;
    }
    void MarkBad(uint64_t sector) { shared->MarkBad(sector + base / unit); }
    void MarkSkipped(uint64_t first, uint64_t count) { shared->MarkSkipped(first + base / unit, count); }
    void MarkRead(uint64_t first, uint64_t count = 1) { shared->MarkRead(first + base / unit, count); }
    bool IsSkipped(uint64_t sector) { return shared->IsSkipped(sector + base / unit); }
    bool MayScrape(uint64_t sector, bool* nothingLeft)
    {
        return shared->MayScrape(sector + base / unit, nothingLeft);
    }
    // The node's sectors known bad (or, with skipped, not read), in its own numbering.
    CBadSectorMap Bad(bool skippedOnes = false)
    {
        const CBadSectorMap disk = skippedOnes ? shared->Skipped() : shared->Bad();
        if (base == 0) return disk;
        const uint64_t first = base / unit;
        const uint64_t end = deviceBytes != 0 ? first + deviceBytes / unit : UINT64_MAX;
        CBadSectorMap own;
        for (const auto& [from, to] : disk.Runs()) {
            if (to < first || from >= end) continue;
            const uint64_t a = std::max(from, first), z = std::min(to, end - 1);
            own.Add(a - first, z - a + 1);
        }
        return own;
    }
    void Forget() { shared->Forget(); }
    bool NoteCall(const uint8_t* bytes, size_t n, uint64_t offset, std::chrono::steady_clock::duration took)
    {
        return shared->NoteCall(bytes, n, offset + base, took);
    }
    size_t FromKept(uint8_t* dest, size_t n, uint64_t offset, size_t* clip)
    {
        return shared->FromKept(dest, n, offset + base, clip);
    }
    void KeepLate(const uint8_t* bytes, size_t n, uint64_t offset)
    {
        shared->KeepLate(bytes, n, offset + base);
    }

    // A descriptor of the device past the page cache, opened from fd on first use; -1 when the
    // device cannot be read so.
    int DirectDescriptor(int fd)
    {
        std::lock_guard<std::mutex> guard(lock);
        if (direct == -2) direct = blockDevice ? OpenDirectDescriptor(fd) : -1;
        return direct;
    }

private:
    std::mutex lock;
    int direct = -2;
};

namespace {

// Whether a read of any device has failed with a medium error in this process.
std::atomic<bool> g_anyDeviceFailed{false};

// The devices with a DeviceFaults alive, by what a descriptor reads: the device number of a block
// device, the file of anything else.
struct FaultRegistry {
    std::mutex lock;
    std::map<std::pair<uint64_t, uint64_t>, std::weak_ptr<DeviceFaults>> devices;
    // The disks under them: a partition's node shares its whole disk's.
    std::map<std::pair<uint64_t, uint64_t>, std::weak_ptr<SharedFaults>> disks;
};

FaultRegistry& Registry()
{
    static FaultRegistry& registry = *new FaultRegistry;
    return registry;
}

// Whether the block device numbered node is a partition; then *disk is its whole disk's number and
// *startBytes where it starts on it (the kernel's own account in sysfs).
bool PartitionOf(dev_t node, dev_t* disk, uint64_t* startBytes)
{
    const std::string dir =
        "/sys/dev/block/" + std::to_string(major(node)) + ":" + std::to_string(minor(node));
    auto readLine = [](const std::string& path) {
        std::string text;
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return text;
        char buffer[64];
        const ssize_t got = read(fd, buffer, sizeof buffer - 1);
        close(fd);
        if (got > 0) text.assign(buffer, static_cast<size_t>(got));
        return text;
    };
    if (readLine(dir + "/partition").empty()) return false;
    unsigned long long start = 0;
    unsigned int diskMajor = 0, diskMinor = 0;
    if (std::sscanf(readLine(dir + "/start").c_str(), "%llu", &start) != 1 ||
        std::sscanf(readLine(dir + "/../dev").c_str(), "%u:%u", &diskMajor, &diskMinor) != 2)
        return false;
    // sysfs counts a partition's start in 512-byte sectors, whatever the disk's.
    if (start > std::numeric_limits<uint64_t>::max() / 512) return false;
    *disk = makedev(diskMajor, diskMinor);
    *startBytes = start * 512;
    return *disk != node;
}

// The device's entry; created (and registered) when create, else null without one. A descriptor
// fstat refuses has none.
std::shared_ptr<DeviceFaults> FaultsOf(int fd, bool create)
{
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0) return nullptr;
    const bool block = S_ISBLK(st.st_mode);
    const std::pair<uint64_t, uint64_t> key =
        block ? std::pair<uint64_t, uint64_t>{~uint64_t{0}, static_cast<uint64_t>(st.st_rdev)}
              : std::pair<uint64_t, uint64_t>{static_cast<uint64_t>(st.st_dev),
                                              static_cast<uint64_t>(st.st_ino)};
    FaultRegistry& registry = Registry();
    std::lock_guard<std::mutex> guard(registry.lock);
    auto found = registry.devices.find(key);
    if (found != registry.devices.end()) {
        if (std::shared_ptr<DeviceFaults> alive = found->second.lock()) return alive;
        registry.devices.erase(found);
    }
    if (!create) return nullptr;
    uint32_t unit = 512;
    int sectorSize = 0;
    if (block && ioctl(fd, BLKSSZGET, &sectorSize) == 0 && sectorSize > 0)
        unit = static_cast<uint32_t>(sectorSize);
    std::pair<uint64_t, uint64_t> diskKey = key;
    uint64_t base = 0;
    if (block) {
        dev_t disk = 0;
        if (PartitionOf(st.st_rdev, &disk, &base) && base % unit == 0)
            diskKey = {~uint64_t{0}, static_cast<uint64_t>(disk)};
        else
            base = 0;
    }
    std::shared_ptr<SharedFaults> shared = registry.disks[diskKey].lock();
    if (!shared) {
        shared = std::make_shared<SharedFaults>();
        registry.disks[diskKey] = shared;
    }
    auto faults = std::make_shared<DeviceFaults>(std::move(shared));
    faults->blockDevice = block;
    faults->unit = unit;
    faults->base = base;
    uint64_t deviceBytes = 0;
    if (block && ioctl(fd, BLKGETSIZE64, &deviceBytes) == 0) faults->deviceBytes = deviceBytes;
    registry.devices[key] = faults;
    return faults;
}

// The entry a read of fd goes by: the one held for its device; for a block device without one,
// a fresh one for this read alone (its sectors are still asked one by one when a read fails).
std::shared_ptr<DeviceFaults> FaultsForRead(int fd)
{
    std::shared_ptr<DeviceFaults> faults = FaultsOf(fd, false);
    if (faults) return faults;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISBLK(st.st_mode)) return nullptr;
    return FaultsOf(fd, true);
}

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

// A descriptor of its own for a request: the caller may close its descriptor once it gave up on a
// read, and the number may then name another file while the read still goes on. A number that
// cannot be duplicated (none open under it, or no descriptor left) is used as it is.
int RequestDescriptor(int fd)
{
    const int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    return own >= 0 ? own : fd;
}

struct ReadRequest;

// The calls of one device as its readers see them (one per device, never destroyed: a request given
// up on keeps a pointer to it while its call still waits in the kernel).
struct DeviceLine {
    std::mutex lock;
    // The requests given up on at the timeout whose calls still wait for the device (under lock). A
    // read waits for them before it asks (a read that answers late is kept and used); a read of an
    // area one of them still asks for is then given up on unasked (its area is left for later), a
    // read elsewhere may go to the device beside one of them (another area may answer), never beside
    // two: a device that stopped answering holds at most two threads in the kernel, not one more
    // for every read given up on. Once it holds two and has been silent for the silence window,
    // reads of it are given up on at once.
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
    // The places of the device that answered a read with data, in granules of kAnsweredGranule
    // bytes (under lock; at most kMaxAnsweredGranules of them): a read that lies in such places is
    // still asked once the device holds reads elsewhere or has been silent, so that a disk that hangs
    // past some point loses no readable sector before it.
    static constexpr uint64_t kAnsweredGranule = 256u << 10;
    static constexpr size_t kMaxAnsweredGranules = 1u << 18;
    std::set<uint64_t> answered;
    // When a read of such places was last given up on (steady clock ticks): a device whose queue
    // holds every read (a stick that stopped answering at all) answers them no more than others, and
    // they are then asked like any other read until the device answers again.
    std::atomic<int64_t> answeredStallTicks{0};

    void NoteAnswered(uint64_t offset, uint64_t length)
    {
        if (length == 0) return;
        std::lock_guard<std::mutex> guard(lock);
        for (uint64_t g = offset / kAnsweredGranule; g <= (offset + length - 1) / kAnsweredGranule; ++g) {
            if (answered.size() >= kMaxAnsweredGranules) return;
            answered.insert(g);
        }
    }
    // Whether every granule of [offset, offset + length) answered before.
    bool AnsweredBefore(uint64_t offset, uint64_t length)
    {
        if (length == 0) return false;
        const uint64_t first = offset / kAnsweredGranule, last = (offset + length - 1) / kAnsweredGranule;
        std::lock_guard<std::mutex> guard(lock);
        auto it = answered.find(first);
        for (uint64_t g = first; g <= last; ++g, ++it)
            if (it == answered.end() || *it != g) return false;
        return true;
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

// Reads [offset, offset + length) of a descriptor past the page cache into dest, whatever dest's
// alignment (through an aligned buffer of the calling thread's). pread semantics.
ssize_t ReadDirect(int direct, uint8_t* dest, size_t length, uint64_t offset)
{
    constexpr size_t kBounce = kAlignedReadStep;
    thread_local std::unique_ptr<uint8_t, decltype(&free)> bounce(nullptr, &free);
    const long page = sysconf(_SC_PAGESIZE);
    if (page <= 0) return -1;
    if (reinterpret_cast<uintptr_t>(dest) % static_cast<uintptr_t>(page) == 0)
        return pread(direct, dest, length, static_cast<off_t>(offset));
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
        const ssize_t got = pread(direct, bounce.get(), n, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return done > 0 ? static_cast<ssize_t>(done) : got;
        std::memcpy(dest + done, bounce.get(), static_cast<size_t>(got));
        done += static_cast<size_t>(got);
        if (static_cast<size_t>(got) < n) break;
    }
    return static_cast<ssize_t>(done);
}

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
    return pread(request.fd, dest, n, static_cast<off_t>(offset));
}

// A read of [offset, offset + n) failed with a medium error: every sector of it is asked alone,
// so that the one read that failed and the sector's own read are the only ones that ever touch a
// bad sector (a wider read over a sector not yet asked alone would touch it once more, and halving
// the range touches it at every step). The sectors that fail alone join the device's map. The bytes
// of every sector that read go to dest; returns those before the first bad one, or -1 (EIO) when
// that is the first. Stops once abandoned.
// Sectors read together after a slow one (a slow area of a failing disk spans a few).
constexpr uint64_t kSlowAreaSectors = 16;

// The device's end in sectors of unit bytes: a block device's size, an image file's; 0 when unknown.
uint64_t DeviceEndSectors(const ReadRequest& request, uint64_t unit)
{
    if (request.faults->deviceBytes != 0) return request.faults->deviceBytes / unit;
    struct stat st {};
    if (fstat(request.fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        return static_cast<uint64_t>(st.st_size) / unit;
    return 0;
}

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

// The rest of a slow area next to a sector that answered slowly, in one request: the sectors still
// "not read" from at upwards (below high), or downwards below at (down to low), at most
// kSlowAreaSectors of them, to took(first, count, bytes). Returns how many read (0 when none were
// left or the request failed; they are then asked one at a time as ever).
template <typename Took>
uint64_t ReadRestOfSlowArea(ReadRequest& request, uint64_t at, uint64_t low, uint64_t high, bool upwards,
                            std::vector<uint8_t>& areaBytes, Took& took)
{
    DeviceFaults& faults = *request.faults;
    uint64_t count = 0;
    while (count < kSlowAreaSectors && (upwards ? at + count < high : at - count > low)) {
        if (!faults.IsSkipped(upwards ? at + count : at - count - 1)) break;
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

// Reads the sectors of [low, high) still "not read" a sector at a time, upwards from low or downwards
// from high, until one fails (or a sector known to fail is met, unasked; a scrape goes on past them);
// a slow sector's neighbours in the same direction are asked together, once. Each sector that reads
// goes to took(sector, count, bytes). Returns where the trim stopped (upwards the first sector not
// read, downwards the lowest read) and says why in *end.
template <typename Took>
uint64_t TrimSkippedStretch(ReadRequest& request, uint64_t low, uint64_t high, TrimWay way, Took& took,
                            TrimEnd* end)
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
            if (!faults.IsSkipped(sector)) {  // read already, or known to fail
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
        const uint64_t count = ReadRestOfSlowArea(request, at, low, high, upwards, areaBytes, took);
        at = upwards ? at + count : at - count;
    }
    return at;
}

// Sector `failed` failed its own read in a read of [.., rangeEnd) into dest (which starts at byte
// offset). Skips ahead as ddrescue's first pass does: the stretch after it is marked not read and
// the sector where the step lands is read alone; while that fails too, the next step is twice as
// long (up to the larger of 64 KiB and a hundredth of the device, at most 1 GiB). Where a step lands on a
// sector that reads, the stretch before it is trimmed from that end back, a sector at a time,
// until one fails: readable sectors next to a failure are read, only a failing area stays not read;
// the stretches skipped before it, between steps that failed, are trimmed from both ends.
// (Where the first step lands on one, the part of its stretch past the read that failed, which no
// read has asked yet, is asked in one request first: past a lone bad sector it reads.)
// Returns the first sector the caller goes on with (failed + 1 when nothing was skipped).
// Stretches left between failures that are read a sector at a time at once (see SkipPastFailure).
constexpr uint64_t kScrapeNowBytes = 256u << 10;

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
    // Sectors of the stretch that read: no longer "not read", and their bytes to dest where it holds them.
    auto tookRead = [&](uint64_t sector, uint64_t count, const uint8_t* bytes) {
        faults.MarkRead(sector, count);
        for (uint64_t at = sector; at < sector + count; ++at)
            if (inRange(at)) std::memcpy(dest + (at - first) * unit, bytes + (at - sector) * unit, unit);
    };
    uint64_t from = failed + 1;  // the stretch skipped starts here
    bool firstLanding = true;    // no step has landed on a sector that fails yet
    // The stretches skipped before steps that landed on sectors that fail: [first, end) each.
    std::vector<std::pair<uint64_t, uint64_t>> passed;
    while (!request.abandoned.load()) {
        const uint64_t step = std::max<uint64_t>(1, faults.shared->NextSkipBytes(capBytes) / unit);
        const uint64_t landing = std::min(deviceEnd, from + step);
        if (landing > from) faults.MarkSkipped(from, landing - from);
        if (landing >= deviceEnd) return rangeEnd;
        if (faults.IsBad(landing) && !faults.IsSkipped(landing)) {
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
        // The first step past a lone bad sector, as a rule: the part of the stretch past the read
        // that failed has not been asked by any read yet, so it is asked in one request first (a bad
        // sector in it then costs that request and its own, as in any read that fails). Only when
        // that fails is it trimmed a sector at a time. Not after a read through the page cache (the
        // kernel's read-ahead may have asked past its end), nor past a run of bad sectors: the sector
        // after the one that failed, when the read that failed holds it, is asked alone first (it is
        // asked alone in any case, by the trim or the reading of a short stretch), and when it fails
        // too, the run goes on past the read as a rule, and the stretch is trimmed as ever.
        const uint64_t untouched = std::max(from, rangeEnd);
        bool wholeStretch = firstLanding && !request.failedThroughCache && landing > untouched + 1 &&
                            landing - untouched <= SharedFaults::kFirstSkipBytes / unit &&
                            faults.NextFailed(untouched, landing) == landing;
        if (wholeStretch && from < untouched && faults.IsSkipped(from)) {
            if (!ReadOneSector(request, sectorBytes.data(), from, &other, &slow)) {
                wholeStretch = false;
            } else {
                tookRead(from, 1, sectorBytes.data());
                if (slow) {
                    // A slow area begins there: the sectors after it together, and the rest trimmed
                    // as ever.
                    wholeStretch = false;
                    ReadRestOfSlowArea(request, from + 1, from, landing, true, areaBytes, tookRead);
                }
            }
        }
        if (wholeStretch) {
            const uint64_t count = landing - untouched;
            const size_t bytes = static_cast<size_t>(count * unit);
            if (stretchBytes.size() < bytes) stretchBytes.resize(bytes);
            const auto start = std::chrono::steady_clock::now();
            ssize_t got;
            do got = RawRead(request, stretchBytes.data(), bytes, untouched * unit);
            while (got < 0 && errno == EINTR);
            if (got == static_cast<ssize_t>(bytes)) {
                slowBelow = NoteRescueAnswer(request, stretchBytes.data(), bytes, untouched * unit, start);
                tookRead(untouched, count, stretchBytes.data());
                back = untouched;
            }
        }
        // The stretch is trimmed from the landing back until a sector fails; a slow answer of the
        // read that ended at back has the slow area below it asked together first.
        TrimEnd end = TrimEnd::kWhole;
        back = TrimSkippedStretch(request, from, back, {.upwards = false, .slowAtStart = slowBelow}, tookRead,
                                  &end);
        const bool metFailure = end == TrimEnd::kFailure;
        // What is left between the failures, when it is short (the stretch past a bad run, two
        // runs close together), is read a sector at a time now: each of its bad sectors then costs
        // the request that failed over it and its own, and no readable sector beside a bad run is
        // left unread. A longer stretch is a failing area: it stays not read.
        const bool shortStretch = back > from && back - from <= kScrapeNowBytes / unit;
        if (shortStretch && end != TrimEnd::kNoAnswer)
            TrimSkippedStretch(request, from, back, {.pastFailures = true}, tookRead, &end);
        // Given up on before the stretch was read back to a sector that fails (nothing says it is a
        // failing area: a slow one beside a bad sector is not), or before a short one was read: what
        // is left of it is not "not read" but asked again by the reads that come.
        if (request.abandoned.load() && back > from && (!metFailure || shortStretch))
            faults.MarkRead(from, back - from);
        // The failing area ended: the stretches skipped on the way, each between two sectors that
        // failed, are trimmed from both ends, as ddrescue trims what its first pass skipped. Two
        // failures close together leave readable sectors between them, which are read so; in a
        // failing area each trim stops at its first failure, and only the middle stays not read.
        for (const auto& [low, high] : passed) {
            if (end == TrimEnd::kNoAnswer) break;  // the device stopped answering
            const uint64_t up = TrimSkippedStretch(request, low, high, {}, tookRead, &end);
            if (up < high && end != TrimEnd::kNoAnswer)
                TrimSkippedStretch(request, up, high, {.upwards = false}, tookRead, &end);
        }
        return std::min(rangeEnd, landing + 1);
    }
    return rangeEnd;
}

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

// The steps in which a failing device is read near its known failures. Each sector of a step that
// fails is then asked alone (the step touched them all once, and a second wider read would touch a bad
// one again), so the step bounds what a lone bad sector costs: 128 one-sector reads here, as in
// ddrescue's 64 KiB clusters, against 1024 in a step of kAlignedReadStep. Only near a sector known to
// fail or not read (kNearFailureBytes on either side), where the next failure is likely (bad sectors
// come in areas): one request of 64 KiB at a time past the page cache reads far slower than one of
// 512 KiB on a fast disk (a fifth of the speed measured on a virtual disk), so the rest of a failing
// device is read in the usual steps.
constexpr size_t kFailedDeviceStep = 64u << 10;
constexpr uint64_t kNearFailureBytes = 16u << 20;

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

// The answer of a scrape's read of one sector not read (ScopedScrapeOfNotRead), of n bytes at offset
// into bytes, begun at start: the sector is marked read (its answer timed, and kept when slow), or bad
// when the read failed with a medium error; any other answer leaves it not read. Returns got, errno kept.
ssize_t TakeScrapedSector(ReadRequest& request, const uint8_t* bytes, size_t n, uint64_t offset, ssize_t got,
                          std::chrono::steady_clock::time_point start)
{
    const int error = errno;
    DeviceFaults& faults = *request.faults;
    if (got > 0 && static_cast<size_t>(got) == n && n == faults.unit) {
        NoteRescueAnswer(request, bytes, n, offset, start);
        faults.MarkRead(offset / faults.unit);
        faults.shared->NoteScraped(true);
    } else if (got < 0 && (error == EIO || error == ENODATA)) {
        faults.MarkBad(offset / faults.unit);
        faults.shared->NoteScraped(false);
    }
    errno = error;
    return got;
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

// Whether the device held the call a read was given up in for at least half of the wait: then
// the time-out is the device's, not that of a busy machine that ran the I/O thread late.
bool HeldByDevice(const ReadRequest& request, std::chrono::milliseconds wait)
{
    const int64_t since = request.callSince.load();
    if (since == 0) return false;
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return now - std::chrono::steady_clock::duration(since) >= wait / 2;
}

// The request's thread no longer touches the device: a device whose reads waited for it is free.
void LetGoOfLine(ReadRequest& request)
{
    if (!request.line || !request.abandoned.load()) return;
    std::lock_guard<std::mutex> guard(request.line->lock);
    std::erase_if(request.line->stuck, [&](const auto& held) { return held.get() == &request; });
}

void RunScrape(ReadRequest& request)
{
    size_t done = 0;
    for (size_t index = 0; done < request.length; ++index) {
        const size_t step = std::min(request.step, request.length - done);
        size_t got = 0;
        if (request.abandoned.load()) break;
        while (got < step && !request.abandoned.load()) {
            const ssize_t n = CallPrimitive(request, done + got, step - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += std::min(static_cast<size_t>(n), step - got);
        }
        if (got < step) {
            std::memset(request.bytes + done + got, 0, step - got);
            request.failedAt[index] = got;
        }
        done += step;
        request.done.store(done);
        request.progress.Notify();
    }
    request.finished.store(true);
    request.progress.Notify();
    LetGoOfLine(request);
}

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

// This thread's read mode (ScopedDeviceReadMode) and what its reads met.
thread_local size_t t_readStep = 0;
thread_local std::chrono::milliseconds t_readWait{0};
thread_local bool t_rereading = false;  // ScopedRereadOfStalledAreas
thread_local bool t_listing = false;    // ScopedListingReads
thread_local DeviceReadReport t_report;
thread_local uint64_t t_pieceStart = 0;  // where the piece being read starts in the call
// ScopedScrapeOfNotRead
thread_local bool t_scrapingNotRead = false;
// The devices this thread read last outside a listing, latest last: a silence watch begun on the
// thread watches them (reads of them given up on before it began may still hold the device).
constexpr size_t kLinesRemembered = 4;
thread_local std::vector<DeviceLine*> t_linesRead;

// A read other than a listing's takes its turn on the line's device.
void NoteAsked(DeviceLine* line)
{
    line->lastAskedTicks.store(std::chrono::steady_clock::now().time_since_epoch().count());
    std::erase(t_linesRead, line);
    if (t_linesRead.size() == kLinesRemembered) t_linesRead.erase(t_linesRead.begin());
    t_linesRead.push_back(line);
}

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

struct ReadSettings {
    DeviceReadPrimitive primitive;
    std::chrono::milliseconds timeout;
    size_t scrapeStep = 0;  // scraping in steps of this size (ScopedDeviceReadMode); 0: plain reads
    std::shared_ptr<DeviceFaults> faults;  // of the device read (FaultsForRead)
    DeviceLine* line = nullptr;            // of the device read (set once the reader has its turn)
    bool scrapeNotRead = false;            // a scrape's read of one sector not read (ScrapeMayAsk)
};

// The requests given up on that still wait in the line's device: a request whose call has come back
// no longer holds it, though its thread may not have taken it off the list yet.
std::vector<std::shared_ptr<ReadRequest>> StillStuck(DeviceLine& line)
{
    std::lock_guard<std::mutex> guard(line.lock);
    std::erase_if(line.stuck, [](const auto& held) { return held->finished.load(); });
    return line.stuck;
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

// Requests given up on that may still wait in one device's kernel queue at once: past these a read
// waits for one of them to come back (at most its own timeout) and is given up on unasked when none
// does, so that a device that stopped answering holds a few threads, not one for every read (with
// the default timeout, the silence window stops its reads long before). Room for the wide read that
// stalled, its step, the row of single sectors read until the area counts as hung, and as many
// again beside them; a pass that returns to areas left for later keeps its own count.
constexpr size_t kMaxStuckCalls = 2 * (kUnansweredInARow + 1);
// The same for a read of a place that answered before: it is asked beside more of them (it answers, as
// a rule: a disk that hangs past some point answers before it), though not beside any number.
constexpr size_t kMaxStuckCallsBesideAnswered = 2 * kMaxStuckCalls;

// Before a request for [offset, offset + length) of the line's device, while reads given up on at
// the timeout still wait for it. True when the request may go to the device; false when it is given
// up on without asking (its area is left for later like one that stalled):
// - A read inside the area of one given up on but narrower (the sector-by-sector reading of a step
//   that stalled) is asked at once: the sectors beside the one that does not answer are read, and
//   only that one is lost. So is any read of a pass that returns to areas left for later.
// - A read of the same area again (as wide or wider) is not asked again at once: it waits for the
//   read given up on, whose late answer is kept and serves it, and is given up on unasked when that
//   does not come within its own timeout.
// - A read elsewhere goes at once once the device has answered since the last read was given up
//   on; otherwise it first waits for the reads given up on (a late answer frees the device), then
//   goes beside them when they all lie in one area: a device that hangs on two areas answers no third.
// - A device that holds two reads and has been silent for the silence window has stopped answering:
//   its reads are given up on at once, not each after a wait of its own, until it answers again.
bool AwaitStuckRead(DeviceLine* line, uint64_t offset, uint64_t length, std::chrono::milliseconds wait)
{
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
    // The areas the requests hold: requests whose calls overlap or touch (the narrower reading of a
    // step given up on, a row of sectors that did not answer) hold one area.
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
            if (count == 0 || from > end) {
                ++count;
                end = to;
            } else {
                end = std::max(end, to);
            }
        }
        return count;
    };
    // A place that answered before is still asked, with its wait, while the device holds reads
    // elsewhere (a disk that hangs past some point answers before it), as long as there is room.
    const bool answeredHere = line->lastAnswerTicks.load() > line->answeredStallTicks.load() &&
                              line->AnsweredBefore(offset, length);
    // Silent: reads elsewhere are given up on at once. When the device answers again, the reads it
    // held come back and leave the list, and every read is asked again.
    if (stuck.size() >= 2 && SilenceOf(*line) >= DeviceSilenceWindow() &&
        (!answeredHere || stuck.size() >= kMaxStuckCallsBesideAnswered))
        return false;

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
    const bool narrower = std::any_of(stuck.begin(), stuck.end(), [&](const auto& held) {
        return overlaps(held) && length < range(held).second;
    });
    const bool sameArea = std::any_of(stuck.begin(), stuck.end(), [&](const auto& held) {
        return overlaps(held) && length >= range(held).second;
    });
    auto roomy = [](const std::vector<std::shared_ptr<ReadRequest>>& held) {
        return held.size() < kMaxStuckCalls;
    };
    if (t_rereading) return true;
    if (narrower && !sameArea) return waitFor(roomy);
    if (sameArea) {
        return waitFor([&](const std::vector<std::shared_ptr<ReadRequest>>& held) {
            return std::none_of(held.begin(), held.end(), overlaps);
        });
    }
    int64_t lastGivenUp = 0;
    for (const auto& held : stuck) lastGivenUp = std::max(lastGivenUp, held->givenUp.load());
    const bool answeredSince = line->lastAnswerTicks.load() > lastGivenUp;
    if ((answeredSince && areas(stuck) < 2 && stuck.size() <= kMaxStuckCalls) ||
        (answeredHere && stuck.size() < kMaxStuckCallsBesideAnswered))
        return true;
    // Not known to answer since: the reads given up on may free it within the wait.
    waitFor([](const std::vector<std::shared_ptr<ReadRequest>>& held) { return held.empty(); });
    const std::vector<std::shared_ptr<ReadRequest>> held = current();
    return held.empty() || (areas(held) < 2 && held.size() <= kMaxStuckCalls);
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

ReadSettings CurrentSettings(AlignedReader& reader)
{
    std::lock_guard<std::mutex> guard(reader.settingsLock);
    ReadSettings settings{reader.primitive, reader.timeout, 0, nullptr};
    if (t_readWait.count() > 0) settings.timeout = t_readWait;
    settings.scrapeStep = t_readStep;
    return settings;
}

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

// The failed steps of a scrape below `final` bytes, in the report; true when there was one.
bool NoteFailedSteps(const ReadRequest& request, size_t final)
{
    if (!request.scrape) return false;
    bool any = false;
    for (size_t i = 0; i < request.failedAt.size() && i * request.step < final; ++i) {
        if (request.failedAt[i] == ReadRequest::kStepRead) continue;
        any = true;
        // The bytes a failing step read before it failed are data: only the rest is listed.
        const uint64_t from = t_pieceStart + i * request.step + request.failedAt[i];
        const uint64_t to = t_pieceStart + std::min(final, (i + 1) * request.step);
        if (from >= to) continue;
        auto& failed = t_report.failed;
        if (!failed.empty() && failed.back().second == from)
            failed.back().second = to;
        else
            failed.emplace_back(from, to);
    }
    return any;
}

// Reads one piece into dest through the request's own buffer, copying the bytes over
// as they arrive. True only when every byte was read in time; bytes that were not
// read are zeros in dest. *stalled is set when the piece timed out.
bool ReadPieceCopied(AlignedReader& reader, uint8_t* dest, int fd, uint64_t offset, size_t length,
                     const ReadSettings& settings, bool* stalled, size_t* good)
{
    *good = 0;
    if (!AwaitStuckRead(settings.line, offset, length, settings.timeout)) {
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

    auto deadline = std::chrono::steady_clock::now() + settings.timeout;
    size_t copied = 0;
    bool finished = false;
    // The read given up on that asked for these bytes may still answer before this request does (a
    // slow area answers its first request first): then its answer, kept, is taken.
    std::shared_ptr<ReadRequest> cover =
        scrape || !settings.faults ? nullptr : CoveringStuckRead(settings.line, offset, length);
    while (!finished) {
        // A scrape waits for each step, not for the whole piece: a sector that answers in time
        // is read, however many came before it.
        if (scrape && copied != 0) deadline = std::chrono::steady_clock::now() + settings.timeout;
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
            if (HeldByDevice(*request, settings.timeout)) ++t_report.heldStalls;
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

// kRefused: not asked, as the device still worked on a read given up on (the buffer stays the caller's).
enum class PieceResult { kRead, kFailed, kAbandoned, kRefused };

// Reads one piece straight into target at `at`, asking the primitive for `step` bytes at a time.
// On a time-out the request keeps target; the caller must not use it again.
PieceResult ReadPieceShared(AlignedReader& reader, const std::shared_ptr<uint8_t[]>& target, size_t at,
                            int fd, uint64_t offset, size_t length, size_t step, const ReadSettings& settings,
                            size_t* good)
{
    if (!AwaitStuckRead(settings.line, offset, length, settings.timeout)) {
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
    const auto deadline = std::chrono::steady_clock::now() + settings.timeout;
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

// What the page cache holds of [offset, offset + length) read at once, as ReadWithoutWaiting: only
// when the cache holds all of it once reads of the device given up on at the timeout still wait in it
// (HasUnansweredReads). Then even a read that must not wait may: a miss in the page cache starts the
// kernel's read-ahead, which waits for a slot of the device's queue, and a device that stopped
// answering holds them all.
size_t ReadCachedPart(int fd, uint8_t* dest, uint64_t offset, size_t length)
{
    if (HasUnansweredReads(fd) && !AllCached(fd, offset, length)) return 0;
    return ReadWithoutWaiting(fd, dest, offset, length);
}

// Whether fd's device has failed; its faults, when held, go into settings for the reads to come.
bool DeviceHasFailedFor(int fd, ReadSettings* settings)
{
    // Most processes never meet a failing device: their reads of cached pages look nothing up.
    if (!g_anyDeviceFailed.load()) return false;
    if (!settings->faults) settings->faults = FaultsOf(fd, false);
    return settings->faults && settings->faults->failed.load();
}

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

// Under ScopedScrapeOfNotRead: whether a read of [offset, offset + length) of fd may go to the device,
// which it may when it is one sector not read that the scrapes may still ask (settings then says so).
// The report says when the device has nothing left to scrape.
bool ScrapeMayAsk(int fd, uint64_t offset, uint64_t length, ReadSettings* settings)
{
    bool nothingLeft = true;
    bool notRead = false;
    if (DeviceHasFailedFor(fd, settings)) {
        const uint64_t unit = settings->faults->unit;
        notRead = settings->faults->MayScrape(offset / unit, &nothingLeft);
        notRead = notRead && offset % unit == 0 && length == unit;
    }
    t_report.nothingToScrape = nothingLeft;
    settings->scrapeNotRead = notRead;
    return notRead;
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

std::shared_ptr<DeviceFaults> HoldDeviceFaults(int fd)
{
    return FaultsOf(fd, true);
}

bool KnownUnreadableSectors(int fd, CBadSectorMap* out, uint32_t* unitBytes)
{
    return KnownUnreadableSectors(FaultsOf(fd, false).get(), out, unitBytes);
}

bool KnownUnreadableSectors(DeviceFaults* faults, CBadSectorMap* out, uint32_t* unitBytes)
{
    if (!out || !faults) return false;
    *out = faults->Bad();
    for (const auto& [from, to] : faults->Bad(true).Runs()) out->Add(from, to - from + 1);
    if (unitBytes) *unitBytes = faults->unit;
    return true;
}

void ForgetNotReadSectors()
{
    std::vector<std::shared_ptr<DeviceFaults>> alive;
    {
        FaultRegistry& registry = Registry();
        std::lock_guard<std::mutex> guard(registry.lock);
        for (auto& [key, faults] : registry.devices)
            if (std::shared_ptr<DeviceFaults> held = faults.lock()) alive.push_back(std::move(held));
    }
    for (const auto& faults : alive) faults->shared->ForgetSkipped();
}

bool KnownNotReadSectors(int fd, CBadSectorMap* out)
{
    std::shared_ptr<DeviceFaults> faults = FaultsOf(fd, false);
    if (!out || !faults) return false;
    *out = faults->Bad(true);
    return true;
}

bool HasDeviceFailed(int fd)
{
    if (!g_anyDeviceFailed.load()) return false;
    std::shared_ptr<DeviceFaults> faults = FaultsOf(fd, false);
    return faults && faults->failed.load();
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

bool HasUnansweredReads(int fd)
{
    DeviceLine* line = LineOf(fd);
    return line && !StillStuck(*line).empty();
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

ScopedRereadOfStalledAreas::ScopedRereadOfStalledAreas() : m_old(t_rereading)
{
    t_rereading = true;
}

ScopedRereadOfStalledAreas::~ScopedRereadOfStalledAreas()
{
    t_rereading = m_old;
}

ScopedScrapeOfNotRead::ScopedScrapeOfNotRead() : m_old(t_scrapingNotRead)
{
    t_scrapingNotRead = true;
}

ScopedScrapeOfNotRead::~ScopedScrapeOfNotRead()
{
    t_scrapingNotRead = m_old;
}

bool ScrapingNotRead()
{
    return t_scrapingNotRead;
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

// One watch: its callback, called by the watching thread under the entry's lock, and the devices it
// looks at: those its thread read last before it began (lines), and every device read other than by
// a listing since it began (startTicks), by any thread (the scan's read-ahead too). A device that
// another operation, or the disk list, left waiting is none of its business.
struct DeviceSilenceWatchEntry {
    std::mutex lock;
    bool active = true;
    DeviceSilenceCallback callback;
    std::chrono::steady_clock::time_point lastCalled{};
    bool called = false;
    int64_t startTicks = 0;
    std::vector<DeviceLine*> lines;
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
        if (line->lastAskedTicks.load() < entry.startTicks &&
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

ScopedDeviceSilenceWatch::ScopedDeviceSilenceWatch(DeviceSilenceCallback callback)
{
    if (!callback) return;
    auto entry = std::make_shared<DeviceSilenceWatchEntry>();
    entry->callback = std::move(callback);
    entry->startTicks = std::chrono::steady_clock::now().time_since_epoch().count();
    entry->lines = t_linesRead;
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
