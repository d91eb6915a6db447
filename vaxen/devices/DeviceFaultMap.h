#pragma once
// The fault map: what the process has learned of each disk's sectors (which failed their own read,
// which were skipped past in a failing area, which answers were slow or late). Every read of every
// descriptor of a disk goes by this one account; the rescue passes are what fill it. Internal to the
// device reads (the units listed in DeviceIoInternal.h).

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "devices/CBadSectorMap.h"
#include "devices/DeviceIo.h"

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

namespace deviceio_detail {

// Whether a read of any device has failed with a medium error in this process.
extern std::atomic<bool> g_anyDeviceFailed;

// The devices with a DeviceFaults alive, by what a descriptor reads: the device number of a block
// device, the file of anything else.
struct FaultRegistry {
    std::mutex lock;
    std::map<std::pair<uint64_t, uint64_t>, std::weak_ptr<DeviceFaults>> devices;
    // The disks under them: a partition's node shares its whole disk's.
    std::map<std::pair<uint64_t, uint64_t>, std::weak_ptr<SharedFaults>> disks;
};

// The registry of every DeviceFaults alive (one for the process).
FaultRegistry& Registry();
// Whether the block device numbered node is a partition of a disk (its number and start, from sysfs).
bool PartitionOf(dev_t node, dev_t* disk, uint64_t* startBytes);
// The device's entry, created and registered when create.
std::shared_ptr<DeviceFaults> FaultsOf(int fd, bool create);
// The entry a read of fd goes by.
std::shared_ptr<DeviceFaults> FaultsForRead(int fd);

}  // namespace deviceio_detail
