#pragma once
// Shared pieces of the descriptor devices (disk, volume, image files): opening a
// node read-only, turning a sector range into a checked byte range, and the test
// hooks of ReadDeviceAligned (IStorageDevice.h).

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class CBadSectorMap;
struct DeviceFaults;

// Largest piece ReadDeviceAligned hands to the read primitive at once.
constexpr uint64_t kAlignedReadPiece = 4u << 20;
// The steps in which a piece is asked of the primitive (outside a scrape): a piece that stalls
// stalled in the step where its progress stopped. A device that has failed is asked in steps of
// 64 KiB near its known failures, so that a step that fails there is read again in few one-sector
// reads.
constexpr uint64_t kAlignedReadStep = 512u << 10;
// How long ReadDeviceAligned waits for one piece.
constexpr std::chrono::milliseconds kDefaultDeviceReadTimeout{30000};

// The read primitive behind ReadDeviceAligned: pread semantics (bytes read, 0 at
// the end, -1 with errno on failure). It runs on the I/O thread.
using DeviceReadPrimitive = std::function<ssize_t(int fd, void* buffer, size_t length, uint64_t offset)>;

// For tests and benchmarks: replaces the primitive (an empty function restores
// pread) and the per-piece timeout. Both apply from the next piece on.
void SetDeviceReadPrimitive(DeviceReadPrimitive primitive);
void SetDeviceReadTimeout(std::chrono::milliseconds timeout);
std::chrono::milliseconds GetDeviceReadTimeout();

// How this thread's reads through ReadDeviceAligned go while one lives, for the re-reading of a
// failing area. With stepBytes, a read scrapes: the primitive is asked for stepBytes at a time, a
// step that fails is left as zeros and listed in the report and the read goes on with the next, so
// one read finds every step that fails; a stall ends it, and the report says how far it came.
// Each piece is waited for at most wait (0: as the scope around says, or the process's timeout).
// Scopes nest; the inner one holds until it ends.
class ScopedDeviceReadMode {
public:
    ScopedDeviceReadMode(size_t stepBytes, std::chrono::milliseconds wait);
    ~ScopedDeviceReadMode();
    ScopedDeviceReadMode(const ScopedDeviceReadMode&) = delete;
    ScopedDeviceReadMode& operator=(const ScopedDeviceReadMode&) = delete;

private:
    size_t m_oldStep;
    std::chrono::milliseconds m_oldWait;
};

// While one lives, this thread's reads return to areas left for later after a read of them was
// given up on at the timeout: a read of an area such a read still waits for is asked of the device
// at once (in smaller steps, a sector at a time where a step stalls, as the caller goes), not given
// up on unasked, so that only the sectors that do not answer themselves are lost. Once the device
// has been silent for the silence window, reads of it are still given up on at once (but for a probe
// of another place now and then, which ends the silence when it answers).
class ScopedRereadOfStalledAreas {
public:
    ScopedRereadOfStalledAreas();
    ~ScopedRereadOfStalledAreas();
    ScopedRereadOfStalledAreas(const ScopedRereadOfStalledAreas&) = delete;
    ScopedRereadOfStalledAreas& operator=(const ScopedRereadOfStalledAreas&) = delete;

private:
    bool m_old;
};

// While one lives, this thread's reads are those of a device listing (its tables and volumes): each
// piece waits at most `wait` for its answer (the process's timeout when that is shorter), what the
// page cache holds is not read without the device's queue (a device another reader hung can hold
// that read too), and a device that holds a read given up on is asked nothing more: its reads are
// given up on at once. So a device that stopped answering costs a listing one wait, not one for
// every read of its tables and volumes, and the other devices are listed as ever.
class ScopedListingReads {
public:
    explicit ScopedListingReads(std::chrono::milliseconds wait);
    ~ScopedListingReads();
    ScopedListingReads(const ScopedListingReads&) = delete;
    ScopedListingReads& operator=(const ScopedListingReads&) = delete;

private:
    ScopedDeviceReadMode m_mode;
    bool m_old;
};

// While one lives, this thread's reads through ReadDeviceAligned scrape the sectors "not read"
// (KnownNotReadSectors), as ddrescue's last pass does: a read of one sector that lies in a stretch
// skipped past in a failing area is asked of the device, and the sector is marked read, or bad when it
// fails; every other read is refused unasked (a sector that failed its own read is never asked again).
// Once kScrapeFailuresInARow such reads of one device fail in a row, its stretches not read are taken
// for a dead area: no scrape asks that device again until they are forgotten (ForgetNotReadSectors).
constexpr uint32_t kScrapeFailuresInARow = 16;
class ScopedScrapeOfNotRead {
public:
    ScopedScrapeOfNotRead();
    ~ScopedScrapeOfNotRead();
    ScopedScrapeOfNotRead(const ScopedScrapeOfNotRead&) = delete;
    ScopedScrapeOfNotRead& operator=(const ScopedScrapeOfNotRead&) = delete;

private:
    bool m_old;
};
// Whether this thread scrapes so (a ScopedScrapeOfNotRead lives).
bool ScrapingNotRead();

// What this thread's reads through ReadDeviceAligned and ReadDeviceAlignedShared met: how many
// calls there were and how many pieces timed out (both only grow), and of the last
// ReadDeviceAligned call: how many bytes from its start are final (all but after a stall that
// ended a scrape) and which byte ranges [from, to) of those failed (a scrape lists each failing
// step from where it stopped, a plain read only where its first failing piece stopped, to that
// piece's end). A ReadDeviceAlignedShared call that did
// not read whole sets finalBytes to where its first failing or stalled step began.
struct DeviceReadReport {
    uint64_t calls = 0;
    uint64_t stalls = 0;
    // Of the stalls of ReadDeviceAligned, those where the device held the one request under way
    // for at least half of the wait (not an I/O thread that a busy machine ran late); only grows.
    uint64_t heldStalls = 0;
    uint64_t finalBytes = 0;
    std::vector<std::pair<uint64_t, uint64_t>> failed;
    // Of the last ReadDeviceAligned call under ScopedScrapeOfNotRead: it was refused because its
    // device has nothing left to scrape (no sector not read, or its scrapes met a dead area).
    bool nothingToScrape = false;
};
const DeviceReadReport& ThisThreadDeviceReads();

// ReadDeviceAligned straight into memory the caller shares with the read: the I/O
// thread reads into buffer[0, length) without a copy (length <= capacity). When a
// piece times out, the stalled read keeps the old buffer and buffer is replaced by a
// new one of capacity bytes holding the pieces read so far, zeros for the rest. Same
// result and stall report as ReadDeviceAligned.
// With direct, fd is a descriptor from OpenDirectDescriptor: every piece goes to the I/O thread
// (a read past the page cache always waits for the device), and buffer, offset and length must
// suit the device's alignment (whole sectors, page-aligned memory).
uint64_t ReadDeviceAlignedShared(std::shared_ptr<uint8_t[]>& buffer, size_t capacity, int fd, uint64_t offset,
                                 uint64_t length, bool* stalled = nullptr, bool direct = false);

// A second read-only descriptor of the block device fd reads, past the page cache (O_DIRECT):
// large reads then go from the device straight into the caller's memory, as fast as the device
// delivers them, instead of through the kernel's cache page by page. -1 for anything but a
// block device (an image file is read through the cache), when the device refuses it, or
// when a read primitive is injected (tests see every byte through the descriptor they know).
int OpenDirectDescriptor(int fd);

// Maps [offset, offset + length) of fd read-only when fd is a block device and the page
// cache already holds all of the range, and locks the mapping in memory, so reading it never
// waits for the device and its pages cannot be dropped while mapped (a dropped page read
// again from a failing device would end the process with SIGBUS). Never a regular file (an
// image): it may be truncated under the scan, and a mapped page past its new end raises
// SIGBUS, locked or not. Null for a file, when the range is not wholly cached,
// is not page-aligned, cannot be mapped or locked (no CAP_IPC_LOCK and over
// RLIMIT_MEMLOCK), or a read primitive is injected (tests see every byte through it).
// The memory is unmapped when the last holder lets go.
std::shared_ptr<const uint8_t[]> MapCachedDeviceRange(int fd, uint64_t offset, uint64_t length);
// Asks the kernel to read [offset, offset + length) of fd into its page cache ahead of
// need, so that a later ReadDeviceAligned finds the bytes there. Never waits: the ask
// goes to a thread of its own with a duplicate of fd, which may block on a stalled
// device without holding anyone up (asks that pile up behind it are dropped, oldest
// first). Reads nothing into the process and writes nothing to the device. True when
// the ask was queued; false for a bad descriptor or range, or when it could not be.
bool AdviseDeviceRead(int fd, uint64_t offset, uint64_t length);

// What the process learns of a device's sectors is kept while a holder lives (a device object
// holds it from its open on): the sectors that answered their own read with an error are never asked
// of the device again by any read of any descriptor of it, and once a read of it has failed it is
// read past the page cache only (the kernel retries a failed page and reads ahead of what is asked).
// A read that fails with a medium error is asked again sector by sector, each sector once, so that a
// bad sector is touched by two requests: the one that failed and its own (the first failing read of a
// device, through the page cache, is asked by the kernel twice for its whole pages: their other
// sectors are then asked alone as well, so a bad one among them costs three). Keyed by the device number
// of a block device, the file of an image; a partition's node shares its whole disk's sectors (its
// sector N is the disk's sector at the partition's start + N, as sysfs gives the start), so what one
// found is not asked again through the other.
std::shared_ptr<DeviceFaults> HoldDeviceFaults(int fd);
// The sectors of fd's device known unreadable (each answered its own one-sector read with an
// error, or lies in a stretch skipped past in a failing area: see KnownNotReadSectors), in units of
// *unitBytes (the device's logical sector; 512 for a file). False when nothing is held for the
// device. A later SetDeviceReadPrimitive forgets them.
bool KnownUnreadableSectors(int fd, CBadSectorMap* out, uint32_t* unitBytes);
// Of those, the sectors not read: after a sector fails its own read, the reads skip ahead as
// ddrescue's first pass does (64 KiB, doubled while the read where a step lands fails too, up to a
// hundredth of the device), and the stretch skipped is never asked; where a step lands on a sector
// that reads, the stretch is read back from there to the failure, and a short one between failures
// a sector at a time, so that only a longer failing area stays not read (until a recovery's last pass
// asks its sectors one at a time: ScopedScrapeOfNotRead). In fd's device's sectors.
bool KnownNotReadSectors(int fd, CBadSectorMap* out);
// Forgets the sectors not read of every device held: they are asked again (a resume after a device
// stopped answering tries it again).
void ForgetNotReadSectors();
// The same of a held device.
bool KnownUnreadableSectors(DeviceFaults* faults, CBadSectorMap* out, uint32_t* unitBytes);
// Whether a read of fd's device has failed with a medium error while its faults were held.
bool HasDeviceFailed(int fd);
// Whether reads of fd's device given up on at the timeout still wait in it (the device holds
// requests it has not answered).
bool HasUnansweredReads(int fd);
// How long the oldest of those has waited for its answer (0 when none waits); lastAnswer, when
// given, is set to when the device last answered a read (seconds since the epoch; 0: never since
// the process began reading it).
std::chrono::milliseconds LongestUnansweredRead(int fd, int64_t* lastAnswer = nullptr);
// Whether fd's device has answered a read (with data or an error) after `since`: a device that holds
// a read unanswered at one place may still answer at others.
bool DeviceAnsweredSince(int fd, std::chrono::steady_clock::time_point since);

// Before a process ends, once its work is done and its output written, while the descriptors of the
// devices it read are still open: when a device still holds reads given up on (a stick that stopped
// answering), a small helper process (cat, reading a pipe that only this process writes) is given this
// process's block-device descriptors and keeps them open until this process is gone. The last close of
// such a device waits in the kernel until its hung reads come back (its page cache is emptied then):
// that wait is then the helper's, which nobody waits for, and this process ends at once. Nothing is
// done when no device holds such reads. True when a helper took the descriptors.
bool LeaveHungDevicesToAHelper();

// How long a read of a device may wait for an answer before the device is taken to have stopped
// answering (ScopedDeviceSilenceWatch). Longer than one read timeout (30 s), so that one slow read
// is not taken for it; short enough that the user is told within a minute of the last answer.
constexpr std::chrono::seconds kDeviceSilenceWindow{45};
// For tests: another window (0 restores kDeviceSilenceWindow), applied from the watcher's next look.
void SetDeviceSilenceWindow(std::chrono::milliseconds window);
std::chrono::milliseconds DeviceSilenceWindow();

// Called when a device stopped answering: since, when it last answered (seconds since the epoch);
// bytes, what the read it has not answered asks.
using DeviceSilenceCallback = std::function<void(int64_t since, uint64_t bytes)>;
struct DeviceSilenceWatchEntry;
namespace deviceio_detail {
struct DeviceLine;
void NoteAsked(DeviceLine* line);
}  // namespace deviceio_detail

// While one lives, the devices this thread reads (other than by a device listing) are kept: an
// operation's own devices, for a silence watch that is to look at those alone (below), whatever device
// the thread read before it began. Scopes nest; an outer one keeps what an inner one does too.
class ScopedDevicesRead {
public:
    ScopedDevicesRead();
    ~ScopedDevicesRead();
    ScopedDevicesRead(const ScopedDevicesRead&) = delete;
    ScopedDevicesRead& operator=(const ScopedDevicesRead&) = delete;

private:
    friend void deviceio_detail::NoteAsked(deviceio_detail::DeviceLine* line);
    friend class ScopedDeviceSilenceWatch;
    ScopedDevicesRead* m_outer;
    std::vector<deviceio_detail::DeviceLine*> m_lines;
};

// While one lives, its callback is called, on a thread of its own, once a read of a device has
// waited DeviceSilenceWindow for an answer (whatever the operation's thread is doing: waiting for
// the read, or for a read of the same device given up on), and again every further window the
// device stays silent. An operation that reads a device holds one while it runs and pauses itself
// (or ends) when told. Not to be destroyed under a lock the callback takes: the destructor waits
// for a callback under way.
class ScopedDeviceSilenceWatch {
public:
    explicit ScopedDeviceSilenceWatch(DeviceSilenceCallback callback);
    // A watch of the devices read while `devices` lived, up to now, and of no other: for an operation
    // that waits, reading nothing, for the devices it read (and a device its thread read before, or
    // another thread reads meanwhile, is none of its business).
    ScopedDeviceSilenceWatch(DeviceSilenceCallback callback, const ScopedDevicesRead& devices);
    ~ScopedDeviceSilenceWatch();
    ScopedDeviceSilenceWatch(const ScopedDeviceSilenceWatch&) = delete;
    ScopedDeviceSilenceWatch& operator=(const ScopedDeviceSilenceWatch&) = delete;

private:
    ScopedDeviceSilenceWatch(DeviceSilenceCallback callback,
                             const std::vector<deviceio_detail::DeviceLine*>& lines, bool onlyLines);
    std::shared_ptr<DeviceSilenceWatchEntry> m_entry;
};

// Result of opening a device node or an image file read-only (O_RDONLY|O_CLOEXEC).
struct DeviceOpenResult {
    int fd = -1;
    int error = 0;              // errno of a failed open
    bool accessDenied = false;  // EACCES or EPERM: listed as "cannot open", not dropped
    uint32_t sectorSize = 512;  // BLKSSZGET for a block device, 512 for a file
    uint64_t sectorCount = 0;   // BLKGETSIZE64 / sector size, or the file size / 512
};
DeviceOpenResult OpenDeviceReadOnly(const std::string& path);

// Before a scan of fd's device: asks the kernel to write what it still holds for it, and only for it
// (the dirty pages of an image file, of the block device, and the file systems mounted from the
// disk or its partitions), so that the scan reads what is there. Another device, hung or busy, is
// never waited for. Errors are ignored: the scan reads what it can.
void FlushWritesTo(int fd);

// Byte range of sectorCount sectors at firstSector with sectorSize-byte sectors,
// after dataOffset bytes. False when an argument is negative or zero or any step
// overflows (or the end passes INT64_MAX, the largest file offset).
bool SectorByteRange(int64_t firstSector, uint64_t sectorCount, uint32_t sectorSize, uint64_t dataOffset,
                     uint64_t* byteOffset, uint64_t* byteLength);
