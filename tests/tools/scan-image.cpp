// scan-image: runs the engine's scan over a disk image and lists what it found; optionally copies
// the found files out through the engine's own data recovery and recovered-file paths.
//
//   scan-image [--deep] [--offset SECTORS] [--announce-delay MS] [--fail-sectors A-B[,C-D...]]
//              [--stall-sectors A-B:MS[,C-D:MS...]] [--hang-sectors A-B:MS[,C-D:MS...]] [--dies-at SECTOR]
//              [--read-timeout MS] [--silence-window MS] [--log DIR]
//              [--known-unreadable] IMAGE [--recover DIR
//              [--deleted-only]]
//              [--save FILE | --restore FILE]
//
// --fail-sectors and --stall-sectors show what bad sectors cost: every read of the image (quick
// scan, deep scan and recovery alike) goes through the engine's read primitive, which then fails
// a read that touches sectors A to B (512-byte sectors of the image file, counted from its start
// also with --offset; the bytes before the first failing sector still come, as from a real disk),
// or waits MS milliseconds before a read that touches them (standard error ends with "stalled reads:
// N", the reads that met a stalling sector). --hang-sectors makes a disk that hangs there and is
// released: a read that touches those sectors waits until MS milliseconds after the run began, and
// reads answer at once after that (counted with the stalled reads). --dies-at makes a disk that dies: once a
// read reaches that sector, it and every later read fail, wherever they are. --read-timeout sets how long the
// engine waits for one device read before it gives the read up as stalled (30 s unless given). When a read of
// the image waits longer than --silence-window (45 s unless given) for an answer, the device has stopped
// answering: standard error says so ("scan-image: the device stopped answering: ..."), its further reads are
// given up on at once (but for places that answered before, and a probe of another place now and then: once
// one answers, the device is not silent any more), and the run lists what was found (exit 4 unless a file
// was not recovered whole). With --recover, the files whose copies failed while reads went unanswered (as
// many as the open-file limit, raised as far as the system lets, keeps open) are asked again once at the end
// (a file keeps the better of its two copies), once the device holds no read unanswered any more (it is
// waited for up to four silence windows, one when it has answered other reads since, and no longer than
// until the oldest read it holds has waited five, then asked all the same); their lines and the counts are
// those of that pass, and a device that still does not answer is said. The run ends once its output is
// written, also while reads of a device that stopped answering still wait in the kernel (the device's last
// close, which waits for them, is left to a helper process).
// --known-unreadable ends standard error with "known unreadable: N sectors: A-B,...", the sectors the device
// layer found unreadable over the whole run (each failed its own one-sector read, or lies in a stretch the
// reads skipped past in a failing area), and "not read: M sectors" for those skipped, never asked. A run
// whose reads of the image failed says so on standard error once, after the listing (and the copies):
// "scan-image: the disk failed: N of its M sectors could not be read, the first at sector A" (in the volume's
// sectors). A quick scan of an image whose first, middle and last sectors all fail exits 2 with "scan-image:
// IMAGE could not be read: ...", not with a file system left unrecognised.
//
// --save writes the scan to a scan-result file; --restore rebuilds the trees from one instead of
// scanning (the image must be the saved volume: same size and file system, the saved serial number
// when the file has one, and trees saved under its label; an image without a label takes the trees
// saved under the saved device's name, so a file the application saved restores too). A restore that
// cannot be made exits 2 with "(error N): " and what N means: 2 the file cannot be opened, 3 its header
// is not a saved scan's (another kind of file, or a damaged header), 4 or 5 its settings or device
// description are missing, 6 not this size or file system, 8 the file is damaged (its check fails, it
// ends early), 9 the image does not hold the saved volume.
//
// --log DIR: the engine's log lines (which never go to standard output or error) are appended to
// DIR/kestrova.log rather than to the default log; DIR is made when missing, a relative DIR is taken
// from the working folder, and a DIR that cannot be used ends the run with exit status 1, as a bad
// option does.
//
// Output: one line per node of the result trees, "<D|L> <size> <path>" (D deleted, L present; a
// folder's path ends in "/"; after --deep the path starts with the found partition the node belongs
// to, "<FAT16|FAT32|EXFAT|...>@<first sector of the partition>", or "?" when it belongs to none; bytes below
// 0x20, 0x7F and "\" are written as \xNN), then a summary line; with --recover also "recovered: N failed: M",
// followed by " found twice: K" when K carved files were not written because a file-system file of the same
// recovery is the same file (standard error names each on a "written once:" line), and by " did not
// answer in T s: S sectors" when the copies lost S sectors that gave no answer within the read timeout
// (apart from those that failed; after a deep scan its note says the same of the scan's sectors). After a
// deep scan that could not read all of the image, the summary line ends ", in unreadable sectors: W wholly, P
// partly": the files whose content lies wholly or partly in unreadable sectors, a carved file whose
// search stopped at an unreadable sector counting that one sector as its own (standard error names each on an
// "unreadable sectors: N of M in NAME" line). Exit status: 0 done, 1 bad arguments or an
// image that cannot be opened, 2 the scan failed, 3 some files could not be recovered (with --recover
// only: a listing marks a guessed end, " (end guessed)", and copies nothing), 4 everything
// found was listed (and recovered) but the scan could not read all of the image: standard error then
// says how much and where ("unreadable: N of M sectors; first: A-B, ..." after a deep scan), or what
// metadata of the volume was damaged (a note that suggests a deep scan), 5 the --recover folder lies on
// the scanned image or device (or the device behind it cannot be told: a FUSE mount whose program
// cannot be found, an overlay, a share served by this computer...), or the files listed take more
// bytes than its file system has free: nothing was written, and standard error says why. When both 3
// and 4 hold, 3 wins and standard error says both. A test driver: built with the tests, not installed.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/EngineLog.h"
#include "base/ResultCode.h"
#include "devices/CBadSectorMap.h"
#include "devices/CDiskDevice.h"
#include "devices/CPartitionVirtualVolumeDevice.h"
#include "devices/CVolumeDevice.h"
#include "devices/DeviceIo.h"
#include "devices/IStorageDeviceData.h"
#include "nodes/CFileNode.h"
#include "nodes/CSearchedPartitionInfo.h"
#include "nodes/IDeviceSilenceSink.h"
#include "nodes/IDirectoryTree.h"
#include "nodes/IFileNode.h"
#include "nodes/IProgress.h"
#include "nodes/IRecoveryFilter.h"
#include "nodes/UnansweredReads.h"
#include "ops/QVCPPPublic.h"
#include "ops/QVRestoreContext.h"
#include "ops/ScanResultCheck.h"
#include "ops/ScanResultFile.h"
#include "ops/ScanResultStore.h"
#include "ops/ScanResultThreads.h"
#include "recovery/CCompleteRecoveryController.h"
#include "recovery/CDataRecovery.h"
#include "recovery/CRecoveryOrder.h"
#include "recovery/CRecoveryTarget.h"
#include "recovery/IDataRecovery.h"
#include "recovery/IRecoveryController.h"
#include "recovery/RecoveryControllerCommon.h"
#include "recovery/RecoveryDestination.h"
#include "recovery/ScanAnnounceDelay.h"
#include "rsdata/CRSData.h"
#include "volumes/IVolumeAnalyzeController.h"

namespace {

FILE* g_listing = stdout;
// Deep scans: the first path element of a node (its found partition), else nothing.
std::string (*g_pathPrefix)(IFileNode* node) = nullptr;

// Sectors [first, last] of the image file, and a wait in milliseconds for a stalling range.
struct SectorRange {
    uint64_t first = 0;
    uint64_t last = 0;
    uint64_t waitMs = 0;
};

struct Options {
    bool deep = false;
    bool hasOffset = false;
    uint64_t offset = 0;
    std::string image;  // as given: names the volume when it has no label
    std::string
        imagePath;  // absolute and resolved: what is opened and what the destination is checked against
    std::string recoverTo;
    bool deletedOnly = false;
    std::string saveTo;
    std::string restoreFrom;
    std::vector<SectorRange> failing;
    std::vector<SectorRange> stalling;
    std::vector<SectorRange> hanging;  // waitMs: when the hang ends, from the run's start
    bool knownUnreadable = false;
    uint64_t diesAt = UINT64_MAX;
};

void Usage()
{
    std::fprintf(
        stderr,
        "usage: scan-image [--deep] [--offset SECTORS] [--announce-delay MS] [--fail-sectors A-B[,C-D]] "
        "[--stall-sectors A-B:MS[,C-D:MS]] [--hang-sectors A-B:MS[,C-D:MS]] [--dies-at SECTOR] "
        "[--read-timeout MS] [--silence-window MS] "
        "[--log DIR] "
        "[--known-unreadable] IMAGE "
        "[--recover DIR "
        "[--deleted-only]] "
        "[--save FILE | --restore FILE]\n");
}

bool ParseNumber(const char* text, uint64_t* value)
{
    if (!text || !*text) return false;
    errno = 0;
    char* end = nullptr;
    const unsigned long long parsed = std::strtoull(text, &end, 10);
    if (errno != 0 || *end != 0 || text[0] == '-') return false;
    *value = parsed;
    return true;
}

// "A-B[,C-D...]" (a single "A" is one sector); with waits, "A-B:MS[,...]".
bool ParseRanges(const char* text, bool withWait, std::vector<SectorRange>* out)
{
    std::string rest = text ? text : "";
    if (rest.empty()) return false;
    while (!rest.empty()) {
        const size_t comma = rest.find(',');
        std::string item = rest.substr(0, comma);
        rest = comma == std::string::npos ? std::string() : rest.substr(comma + 1);
        if (comma != std::string::npos && rest.empty()) return false;
        SectorRange range;
        if (withWait) {
            const size_t colon = item.find(':');
            if (colon == std::string::npos || !ParseNumber(item.c_str() + colon + 1, &range.waitMs))
                return false;
            item.resize(colon);
        }
        const size_t dash = item.find('-');
        if (!ParseNumber(item.substr(0, dash).c_str(), &range.first)) return false;
        range.last = range.first;
        if (dash != std::string::npos && !ParseNumber(item.c_str() + dash + 1, &range.last)) return false;
        if (range.last < range.first) return false;
        out->push_back(range);
    }
    return true;
}

// Reads that met a stalling sector (each waited for its stall).
std::atomic<uint64_t> g_stalledReads{0};

// Reads of the image through the engine's read primitive, failing and stalling where asked.
void InjectFaults(std::vector<SectorRange> failing, std::vector<SectorRange> stalling,
                  std::vector<SectorRange> hanging, uint64_t diesAt)
{
    if (failing.empty() && stalling.empty() && hanging.empty() && diesAt == UINT64_MAX) return;
    const auto started = std::chrono::steady_clock::now();
    auto dead = std::make_shared<std::atomic<bool>>(false);
    // Failing ranges sorted and merged, so the one a read meets is found by a binary search.
    std::sort(failing.begin(), failing.end(),
              [](const SectorRange& a, const SectorRange& b) { return a.first < b.first; });
    std::vector<SectorRange> merged;
    for (const SectorRange& r : failing) {
        if (!merged.empty() && r.first <= merged.back().last + 1)
            merged.back().last = std::max(merged.back().last, r.last);
        else
            merged.push_back(r);
    }
    failing = std::move(merged);
    SetDeviceReadPrimitive([failing, stalling, hanging, started, diesAt, dead](
                               int fd, void* buffer, size_t length, uint64_t offset) -> ssize_t {
        if (length == 0) return pread(fd, buffer, 0, static_cast<off_t>(offset));
        const uint64_t first = offset / 512;
        const uint64_t last = (offset + length - 1) / 512;
        if (last >= diesAt) dead->store(true);
        if (dead->load()) {
            errno = EIO;
            return -1;
        }
        uint64_t waitMs = 0;
        for (const SectorRange& r : stalling)
            if (r.first <= last && first <= r.last) waitMs = std::max(waitMs, r.waitMs);
        if (waitMs != 0) {
            ++g_stalledReads;
            std::this_thread::sleep_for(std::chrono::milliseconds(waitMs));
        }
        for (const SectorRange& r : hanging) {
            const auto released = started + std::chrono::milliseconds(std::min<uint64_t>(r.waitMs, 86400000));
            if (r.first <= last && first <= r.last && std::chrono::steady_clock::now() < released) {
                ++g_stalledReads;
                std::this_thread::sleep_until(released);
            }
        }
        uint64_t firstBad = UINT64_MAX;
        // The lowest failing sector in [first, last]: first itself when the range before it
        // reaches it, else the start of the next range when that lies inside.
        auto it = std::upper_bound(failing.begin(), failing.end(), first,
                                   [](uint64_t sector, const SectorRange& x) { return sector < x.first; });
        if (it != failing.begin() && std::prev(it)->last >= first)
            firstBad = first;
        else if (it != failing.end() && it->first <= last)
            firstBad = it->first;
        if (firstBad == first) {
            errno = EIO;
            return -1;
        }
        if (firstBad != UINT64_MAX) length = static_cast<size_t>(firstBad * 512 - offset);
        return pread(fd, buffer, length, static_cast<off_t>(offset));
    });
}

bool ParseOptions(int argc, char** argv, Options* options)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--deep") {
            options->deep = true;
        } else if (arg == "--offset") {
            if (i + 1 >= argc || !ParseNumber(argv[++i], &options->offset)) {
                std::fprintf(stderr, "scan-image: --offset needs a number of sectors\n");
                return false;
            }
            options->hasOffset = true;
        } else if (arg == "--recover") {
            if (i + 1 >= argc || !*argv[i + 1]) {
                std::fprintf(stderr, "scan-image: --recover needs a folder\n");
                return false;
            }
            options->recoverTo = argv[++i];
        } else if ((arg == "--save" || arg == "--restore") && i + 1 < argc && *argv[i + 1]) {
            (arg == "--save" ? options->saveTo : options->restoreFrom) = argv[++i];
        } else if (arg == "--log") {
            // The engine's log lines go to DIR/kestrova.log instead of the default log.
            if (i + 1 >= argc || !*argv[i + 1]) {
                std::fprintf(stderr, "scan-image: --log needs a folder\n");
                return false;
            }
            // The log wants a full path: a relative one is taken from the working folder. A folder
            // that cannot be made or is not this user's alone ends the run, as a log silently lost
            // would pass for one without faults.
            std::string folder = argv[++i];
            if (folder[0] != '/') {
                char* cwd = getcwd(nullptr, 0);
                if (!cwd) {
                    std::fprintf(stderr, "scan-image: --log %s: the working folder is unknown: %s\n",
                                 folder.c_str(), std::strerror(errno));
                    return false;
                }
                folder = std::string(cwd) + "/" + folder;
                std::free(cwd);
            }
            SetEngineLogFolder(folder);
            if (GetEngineLogPath().empty()) {
                std::fprintf(stderr,
                             "scan-image: --log %s: the folder cannot be made, or others may write to it\n",
                             folder.c_str());
                return false;
            }
        } else if (arg == "--deleted-only") {
            options->deletedOnly = true;
        } else if (arg == "--known-unreadable") {
            options->knownUnreadable = true;
        } else if (arg == "--announce-delay") {
            // Benchmarks only: a pause after the tree builder announces a tree, in milliseconds (none
            // unless given; scans once paused 1 s there).
            uint64_t ms = 0;
            if (i + 1 >= argc || !ParseNumber(argv[++i], &ms)) {
                std::fprintf(stderr, "scan-image: --announce-delay needs milliseconds\n");
                return false;
            }
            SetScanAnnounceDelay(std::chrono::milliseconds(std::min<uint64_t>(ms, 60000)));
        } else if (arg == "--fail-sectors") {
            if (i + 1 >= argc || !ParseRanges(argv[++i], false, &options->failing)) {
                std::fprintf(stderr, "scan-image: --fail-sectors needs sector ranges A-B[,C-D]\n");
                return false;
            }
        } else if (arg == "--read-timeout") {
            // Tests and benchmarks: how long one device read is waited for (30 s unless given).
            uint64_t ms = 0;
            if (i + 1 >= argc || !ParseNumber(argv[++i], &ms) || ms == 0) {
                std::fprintf(stderr, "scan-image: --read-timeout needs milliseconds\n");
                return false;
            }
            SetDeviceReadTimeout(std::chrono::milliseconds(std::min<uint64_t>(ms, 600000)));
        } else if (arg == "--silence-window") {
            // Tests: how long a read may wait for an answer before the device is taken to have
            // stopped answering (45 s unless given).
            uint64_t ms = 0;
            if (i + 1 >= argc || !ParseNumber(argv[++i], &ms) || ms == 0) {
                std::fprintf(stderr, "scan-image: --silence-window needs milliseconds\n");
                return false;
            }
            SetDeviceSilenceWindow(std::chrono::milliseconds(std::min<uint64_t>(ms, 600000)));
        } else if (arg == "--dies-at") {
            if (i + 1 >= argc || !ParseNumber(argv[++i], &options->diesAt)) {
                std::fprintf(stderr, "scan-image: --dies-at needs a sector\n");
                return false;
            }
        } else if (arg == "--hang-sectors") {
            if (i + 1 >= argc || !ParseRanges(argv[++i], true, &options->hanging)) {
                std::fprintf(stderr, "scan-image: --hang-sectors needs ranges with ends A-B:MS[,C-D:MS]\n");
                return false;
            }
        } else if (arg == "--stall-sectors") {
            if (i + 1 >= argc || !ParseRanges(argv[++i], true, &options->stalling)) {
                std::fprintf(stderr, "scan-image: --stall-sectors needs ranges with waits A-B:MS[,C-D:MS]\n");
                return false;
            }
        } else if (arg.size() > 1 && arg[0] == '-') {
            std::fprintf(stderr, "scan-image: unknown option %s\n", arg.c_str());
            return false;
        } else if (options->image.empty()) {
            options->image = arg;
        } else {
            std::fprintf(stderr, "scan-image: more than one image given\n");
            return false;
        }
    }
    if (options->image.empty()) {
        std::fprintf(stderr, "scan-image: no image given\n");
        return false;
    }
    if (options->deletedOnly && options->recoverTo.empty()) {
        std::fprintf(stderr, "scan-image: --deleted-only goes with --recover\n");
        return false;
    }
    // The image is opened by its absolute, resolved path: the same-device check recognises loop
    // devices and mounts of it by that path, never by one relative to the working folder.
    options->imagePath = options->image;
    if (char* resolved = ::realpath(options->image.c_str(), nullptr)) {
        options->imagePath = resolved;
        std::free(resolved);
    }
    return true;
}

// Set once the device stopped answering (the engine's silence watch told a sink). The scan and the
// copies go on without pausing: the device layer then gives up on reads of the silent device at once,
// so the run ends with what the device gave before, the rest marked.
std::atomic<bool> g_deviceSilent{false};

// Copies that failed while reads went unanswered are kept to be asked again at the end, each holding
// its file and folders open: kept while the descriptors they hold leave this many free.
constexpr uint64_t kDescriptorsKeptFree = 256;
// How long the end pass waits for a device that stopped answering to answer again, in silence windows
// from the last copy that met it: a stick that hangs for minutes and then answers gives its files.
constexpr int kEndPassWindows = 4;
// ... and at most until the oldest read the device still holds has waited kLastHoldWindows windows:
// one that has held a read so long answers no more for waiting, and the run ends with what it has.

// The open-file limit raised as far as the system lets (the files kept for the end pass hold
// descriptors); the descriptors that may be kept open.
uint64_t RaiseOpenFileLimit()
{
    struct rlimit limit {};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
    if (limit.rlim_cur < limit.rlim_max) {
        struct rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    return limit.rlim_cur == RLIM_INFINITY ? uint64_t{1} << 20 : static_cast<uint64_t>(limit.rlim_cur);
}

// A time (seconds since the epoch) as the local clock shows it, "HH:MM:SS".
std::string LocalClock(int64_t seconds)
{
    char when[32] = "?";
    const time_t at = static_cast<time_t>(seconds);
    struct tm local {};
    if (localtime_r(&at, &local)) std::strftime(when, sizeof when, "%H:%M:%S", &local);
    return when;
}

void NoteDeviceStoppedAnswering(int64_t since, uint64_t bytes)
{
    if (g_deviceSilent.exchange(true)) return;
    std::fprintf(stderr,
                 "scan-image: the device stopped answering: no answer since %s (a read of %" PRIu64
                 " bytes waits); what it gave is listed, the rest marked\n",
                 LocalClock(since).c_str(), bytes);
    std::fflush(stderr);
}

// The scan's progress sink: keeps the last code of an end record.
class ScanProgress : public IProgress, public IDeviceSilenceSink {
public:
    int UpdateProgress(const ProgressRecord* record) override
    {
        if (record && record->kind == kProgressEnd) {
            endCode = record->code;
            endText.assign(record->text, strnlen(record->text, sizeof record->text));
        }
        return 0;
    }
    bool IsContinue() override { return true; }
    bool IsBuildResults() override { return true; }
    void NoteDeviceSilent(int64_t since, uint64_t bytes) override
    {
        NoteDeviceStoppedAnswering(since, bytes);
    }
    bool PausesForSilence() const override { return false; }
    void NoteDeviceFailing(int64_t since, int64_t firstSector) override
    {
        if (since == 0) {
            std::fprintf(stderr, "scan-image: the disk gives readable sectors again\n");
            return;
        }
        std::fprintf(stderr,
                     "scan-image: the disk failed: nothing could be read since %s, from sector %" PRId64
                     " on; the scan goes on past it\n",
                     LocalClock(since).c_str(), firstSector);
        std::fflush(stderr);
    }
    uint64_t endCode = 0;
    std::string endText;
};

// The copy's progress sink: a failed write stops that file instead of waiting for a user.
class CopyProgress : public IProgress, public IDeviceSilenceSink {
public:
    int UpdateProgress(const ProgressRecord* record) override
    {
        if (record && ResultReasonOf(record->code) == kReasonRecoveryWriteFailed) writeFailed = true;
        return 0;
    }
    bool IsContinue() override { return !writeFailed; }
    bool IsBuildResults() override { return true; }
    void NoteDeviceSilent(int64_t since, uint64_t bytes) override
    {
        NoteDeviceStoppedAnswering(since, bytes);
    }
    bool PausesForSilence() const override { return false; }
    bool writeFailed = false;
};

// The node sink: keeps the roots; the nodes are walked from them after the scan.
class RootCollector : public IDirectoryTree {
public:
    void AddFileNodes(IFileNode**, uint32_t, uint32_t) override {}
    void AddFileSystemNode(IFilesystemNode* root) override
    {
        if (root) roots.push_back(root);
    }
    std::vector<IFilesystemNode*> roots;
};

std::string Escaped(const char* text)
{
    std::string out;
    for (const char* p = text ? text : ""; *p; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c == 0x7F || c == '\\') {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

struct Listed {
    IFileNode* node;
    IFilesystemNode* root;
};

// Appends text to out as the listing shows names: bytes below 0x20, 0x7F and "\\" as \\xNN.
void AppendEscaped(std::string* out, const char* text)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    const char* p = text ? text : "";
    for (;;) {
        // The run of bytes shown as they are (all of most names) goes in one piece.
        const char* plain = p;
        while (static_cast<unsigned char>(*p) >= 0x20 && *p != 0x7F && *p != '\\') ++p;
        out->append(plain, static_cast<size_t>(p - plain));
        if (*p == 0) return;
        const auto c = static_cast<unsigned char>(*p++);
        const char escape[4] = {'\\', 'x', kHex[c >> 4], kHex[c & 0xF]};
        out->append(escape, sizeof escape);
    }
}

// Every node below the roots, depth first, children in name order; prints a line per node.
// The lines go out through the stream's buffer without a format to parse, and the path is one string
// that each node's name extends.
std::vector<Listed> ListTrees(const std::vector<IFilesystemNode*>& roots, uint64_t* files, uint64_t* deleted,
                              uint64_t* folders, uint64_t* bytes)
{
    std::vector<Listed> listed;
    // A node waiting on the stack, with the length of its folder's path in path (kNoFolder below a root).
    constexpr size_t kNoFolder = SIZE_MAX;
    struct Pending {
        IFileNode* node;
        size_t folderLength;
    };
    struct Child {
        const char* name;
        IFileNode* node;
    };
    std::string path;
    std::string line;
    std::vector<Pending> stack;
    std::vector<Child> children;
    for (IFilesystemNode* root : roots) {
        const uint32_t searcher = root->GetSearcherType();
        const bool carved = searcher == kSearcherRAW || searcher == kSearcherLabelRAW;
        stack.assign(1, Pending{root, kNoFolder});
        while (!stack.empty()) {
            const Pending item = stack.back();
            stack.pop_back();
            IFileNode* node = item.node;
            const bool folder = node->IsDirectory() != 0;
            if (node != root) {
                // Every node taken off the stack since this one's folder lies below that folder, so
                // the folder's path still starts the string.
                path.resize(item.folderLength == kNoFolder ? 0 : item.folderLength);
                if (item.folderLength != kNoFolder) path.push_back('/');
                AppendEscaped(&path, node->GetName());
                // A carved file whose end was not found says so.
                CFileNode* fileNode = carved ? CFileNode::FromNode(node) : nullptr;
                const bool endGuessed = fileNode && fileNode->IsContentGuessed();
                const uint64_t size = node->GetSize();
                char number[24];
                const char* numberEnd = std::to_chars(number, number + sizeof number, size).ptr;
                line.assign(1, node->IsDeleted() ? 'D' : 'L');
                line.push_back(' ');
                line.append(number, static_cast<size_t>(numberEnd - number));
                line.push_back(' ');
                if (g_pathPrefix) line.append(g_pathPrefix(node) + "/");
                line.append(path);
                if (folder) line.push_back('/');
                if (endGuessed) line.append(" (end guessed)");
                line.push_back('\n');
                fwrite_unlocked(line.data(), 1, line.size(), g_listing);
                if (!folder) {
                    ++*files;
                    if (node->IsDeleted()) ++*deleted;
                    *bytes += size;
                    listed.push_back({node, root});
                    continue;
                }
                ++*folders;
            }
            children.clear();
            for (IFileNode* child = node->GetFirstChild(); child; child = child->GetNextSibling()) {
                const char* name = child->GetName();
                children.push_back({name ? name : "", child});
            }
            // Pushed in reverse name order, so they come off the stack in name order.
            std::sort(children.begin(), children.end(),
                      [](const Child& a, const Child& b) { return std::strcmp(a.name, b.name) > 0; });
            const size_t folderLength = node == root ? kNoFolder : path.size();
            for (const Child& child : children) stack.push_back({child.node, folderLength});
        }
    }
    return listed;
}

// What a restore's error code means, in words.
const char* RestoreErrorText(ScanResultError error)
{
    return error == kScanResultOtherVolume ? "the image does not hold the saved volume"
                                           : DescribeScanResultError(error);
}

// Opens the image as a volume, or the volume at a sector of a disk image, and names its file system.
class ImageVolume {
public:
    bool Open(const Options& options)
    {
        IStorageDevice* volume = nullptr;
        if (options.hasOffset) {
            m_disk.reset(CreateDiskDevice(options.imagePath.c_str()));
            if (!m_disk || !m_disk->Open(nullptr))
                return Fail("cannot open the image", options.image, OpenError(options.imagePath));
            auto* diskRecord = new DiskDeviceRecord();
            diskRecord->sectorSize = m_disk->GetSectorSize();
            diskRecord->sectorCount = m_disk->GetSectorCount();
            m_disk->SetDeviceData(CreateDiskDeviceData(diskRecord));
            if (options.offset >= m_disk->GetSectorCount()) {
                return Fail("the offset lies past the end of the image", options.image);
            }
            m_window.reset(new CPartitionVirtualVolumeDevice(m_disk.get(), options.offset,
                                                             m_disk->GetSectorCount() - options.offset));
            if (!m_window->Open(nullptr)) return Fail("cannot open the volume at the offset", options.image);
            volume = m_window.get();
        } else {
            m_volume.reset(CreateVolumeDevice(options.imagePath.c_str()));
            if (!m_volume || !m_volume->Open(nullptr))
                return Fail("cannot open the image", options.image, OpenError(options.imagePath));
            volume = m_volume.get();
        }
        if (volume->GetSectorCount() == 0) return Fail("the image is empty", options.image);

        uint32_t type = 10;
        char name[101] = {};
        std::unique_ptr<IVolumeAnalyzeController> analysis(CreateVolumeAnalyzeController(volume, 0));
        IVolumeAnalyze* recognised = analysis ? analysis->GetVolumeAnalyze() : nullptr;
        if (recognised) {
            type = recognised->GetFileSystemType();
            recognised->GetVolumeName(name, 100);
        }
        auto* record = new VolumeDeviceRecord();
        record->fileSystemType = static_cast<::FileSystemType>(type);
        CopyRecordText(record->volumeName, name);
        const size_t slash = options.image.rfind('/');
        const std::string base = slash == std::string::npos ? options.image : options.image.substr(slash + 1);
        CopyRecordText(record->displayName, name[0] ? std::string(name) : base);
        record->sectorSize = volume->GetSectorSize();
        record->sectorCount = volume->GetSectorCount();
        record->firstSector = options.offset;
        volume->SetDeviceData(CreateVolumeDeviceData(record));
        m_device = volume;
        m_type = type;
        m_labelled = name[0] != 0;
        return true;
    }

    IStorageDevice* Device() const { return m_device; }
    // The volume has a label of its own (else it is named after the image file).
    bool Labelled() const { return m_labelled; }
    uint32_t FileSystemType() const { return m_type; }

private:
    // error: the errno of the failed open (0: none to give).
    static bool Fail(const char* what, const std::string& image, int error = 0)
    {
        std::fprintf(stderr, "scan-image: %s: %s%s%s%s\n", what, image.c_str(), error ? " (" : "",
                     error ? std::strerror(error) : "", error ? ")" : "");
        return false;
    }
    // Why the image cannot be opened, read from an open of its own at once: errno after the engine's
    // failed open is whatever its later calls (its log among them) left there.
    static int OpenError(const std::string& path)
    {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return errno;
        ::close(fd);
        return 0;
    }

    std::unique_ptr<CDiskDevice> m_disk;
    std::unique_ptr<CPartitionVirtualVolumeDevice> m_window;
    std::unique_ptr<CVolumeDevice> m_volume;
    IStorageDevice* m_device = nullptr;
    uint32_t m_type = 10;
    bool m_labelled = false;
};

struct ControllerDeleter {
    void operator()(IRecoveryController* controller) const
    {
        if (controller) controller->Release();
    }
};
struct DataRecoveryDeleter {
    void operator()(IDataRecovery* recovery) const
    {
        if (recovery) recovery->Release();
    }
};

// The partitions each deep searcher found, by SearcherType, as its data recovery holds them.
std::map<uint32_t, CDataRecovery*> g_deepRecoveries;

std::string PartitionPrefix(IFileNode* node)
{
    IFileNode* root = node;
    while (root->GetParent()) root = root->GetParent();
    auto found =
        g_deepRecoveries.find(SharedCPPPublic().GetFileSystemType(static_cast<IFilesystemNode*>(root)));
    CFileNode* fileNode = CFileNode::FromNode(node);
    if (found == g_deepRecoveries.end() || !found->second || !fileNode) return "?";
    for (CSearchedPartitionInfo* p : found->second->GetPartitionList()) {
        if (!p || p->partitionIndex != fileNode->GetPartitionIndex()) continue;
        static const char* const kNames[] = {"FAT12", "FAT16", "FAT32", "NTFS", "EXT2",
                                             "EXT3",  "RAW",   "EXFAT", "HFS+", "APFS"};
        const uint32_t searcher = SharedCPPPublic().GetFileSystemType(static_cast<IFilesystemNode*>(root));
        const bool carved = searcher == kSearcherRAW || searcher == kSearcherLabelRAW;
        const char* name = carved ? "RAW" : p->fileSystemType < 10 ? kNames[p->fileSystemType] : "UNKNOWN";
        return std::string(name) + "@" + std::to_string(p->volumeStartSector);
    }
    return "?";
}

}  // namespace

int main(int argc, char** argv)
{
    // The engine traces into its log only; should anything still print on standard output, the
    // listing keeps the real standard output to itself and the rest goes to standard error.
    std::fflush(stdout);
    const int listingFd = dup(STDOUT_FILENO);
    FILE* listing = listingFd >= 0 ? fdopen(listingFd, "w") : nullptr;
    if (!listing || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        std::fprintf(stderr, "scan-image: cannot set up the output\n");
        return 1;
    }
    // A listing runs to a line per file of the volume: written in large pieces.
    std::setvbuf(listing, nullptr, _IOFBF, size_t{1} << 20);
    g_listing = listing;
    // Without TZ the C library looks at /etc/localtime again for every local-time conversion of a
    // directory entry; naming the same zone file once gives the same times for a fraction of the cost.
    if (!std::getenv("TZ")) setenv("TZ", ":/etc/localtime", 1);
    Options options;
    if (!ParseOptions(argc, argv, &options)) {
        Usage();
        return 1;
    }
    InjectFaults(options.failing, options.stalling, options.hanging, options.diesAt);
    if (!options.stalling.empty() || !options.hanging.empty()) {
        std::atexit([] { std::fprintf(stderr, "stalled reads: %" PRIu64 "\n", g_stalledReads.load()); });
    }
    ImageVolume image;
    if (!image.Open(options)) return 1;
    // Whatever way the run ends, before the device is closed: a device that still holds hung reads is
    // left to a helper, so that this process ends as soon as its output is written.
    struct LeaveHungDevices {
        ~LeaveHungDevices() { LeaveHungDevicesToAHelper(); }
    } leaveHungDevices;
    // --known-unreadable: at the end, the sectors the device layer found unreadable over the whole
    // run (scan and recovery), "known unreadable: N sectors: A-B,C-D,...", in the image's sectors;
    // then, when reads skipped past a failing area, "not read: M sectors", those of the N (in the
    // device's own sectors) that were skipped and never asked.
    struct SayKnownUnreadable {
        const ImageVolume& image;
        const std::string& path;
        bool say;
        ~SayKnownUnreadable()
        {
            if (!say || !image.Device()) return;
            CBadSectorMap known;
            image.Device()->AddKnownUnreadable(&known);
            std::string runs;
            for (const auto& [first, last] : known.Runs())
                runs += (runs.empty() ? "" : ",") + std::to_string(first) + "-" + std::to_string(last);
            std::fprintf(stderr, "known unreadable: %" PRIu64 " sectors: %s\n", known.Total(), runs.c_str());
            CBadSectorMap notRead;
            const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd >= 0 && KnownNotReadSectors(fd, &notRead) && !notRead.Empty())
                std::fprintf(stderr, "not read: %" PRIu64 " sectors\n", notRead.Total());
            if (fd >= 0) close(fd);
        }
    } sayKnown{image, options.imagePath, options.knownUnreadable};
    // Recovered files never go onto what is read: asked before the scan, and again before the first
    // folder is made (a mount may have come meanwhile).
    auto destinationRefused = [&]() {
        if (options.recoverTo.empty()) return false;
        const DestinationCheck check = CheckDestinationDevice(image.Device(), options.recoverTo);
        if (check.Allowed()) return false;
        std::fprintf(stderr, "scan-image: will not recover into %s: %s (%s)\n", options.recoverTo.c_str(),
                     check.place == DestinationPlace::kScannedDevice ? "it lies on the scanned device"
                                                                     : "the device behind it cannot be told",
                     check.reason.c_str());
        return true;
    };
    if (destinationRefused()) return 5;
    // A disk nothing can be read of is said to be so: neither a volume without a file system nor one
    // without files, and a deep scan would read nothing either.
    auto sayUnreadable = [&options] {
        std::fprintf(stderr,
                     "scan-image: %s could not be read: reads of its first, middle and last sectors fail "
                     "(a deep scan would read nothing either)\n",
                     options.image.c_str());
    };
    if (!options.deep && image.FileSystemType() == 10) {
        if (recovery_detail::DeviceCouldNotBeRead(image.Device())) {
            sayUnreadable();
            return 2;
        }
        std::fprintf(stderr, "scan-image: no file system recognised in %s (try --deep)\n",
                     options.image.c_str());
        return 2;
    }
    // Once, at the end of a run whose reads of the disk failed: how much could not be read and where
    // the first failure lies, beside the lines of the files it touched.
    auto sayDiskFailed = [&image] {
        CBadSectorMap known;
        image.Device()->AddKnownUnreadable(&known);
        if (known.Empty()) return;
        std::fprintf(stderr,
                     "scan-image: the disk failed: %" PRIu64 " of its %" PRIu64
                     " sectors could not be read, the first at sector %" PRIu64 "\n",
                     known.Total(), image.Device()->GetSectorCount(), known.Runs().front().first);
    };

    // --save / --restore: the image described as the device lists describe a volume.
    const SavedDeviceDescription described{image.Device()->GetSectorCount() * image.Device()->GetSectorSize(),
                                           0, 0, image.FileSystemType(),
                                           recovery_detail::DeviceNameOf(image.Device())};
    CRSData saved(kRSDataRead);
    QVRestoreContext context(&saved);
    if (!options.restoreFrom.empty()) {
        SavedScanSettings settings;
        SavedDeviceDescription device;
        ScanFileCheck check;
        ScanResultError error = OpenScanResultFile(options.restoreFrom, &saved, &settings, &device, &check);
        // The image is the one device present: a file saved by the application (other indices) restores
        // when size and file system match, and the saved volume's identity when it has one; its trees
        // are those saved under the image's label, or for a volume without one (which the application
        // names after its device or mount point) those saved under the saved device's name.
        if (error == kScanResultOk &&
            (device.capacity != described.capacity || device.fileSystemType != described.fileSystemType))
            error = kScanResultDeviceAbsent;
        if (error == kScanResultOk && !check.identity.empty() &&
            VolumeIdentity(image.Device(), device.fileSystemType) != check.identity)
            error = kScanResultOtherVolume;
        if (error != kScanResultOk) {
            std::fprintf(stderr, "scan-image: cannot restore %s (error %u): %s\n",
                         options.restoreFrom.c_str(), error, RestoreErrorText(error));
            return 2;
        }
        if (!image.Labelled() && !device.name.empty()) context.SetDeviceNameOverride(device.name);
        context.SetFileCheck(std::move(check));
        options.deep = settings.deep != 0;
    }

    std::unique_ptr<IRecoveryController, ControllerDeleter> controller(
        CreateRecoveryController(options.deep ? kRecoveryComplete : kRecoveryQuick));
    IRecoveryFilter* filter = GetRecoveryFilter();
    // An image is never mounted: a quick scan reports present and deleted files alike.
    filter->SetEnabled(options.deep ? 1 : 2);
    controller->SetFilter(filter);
    if (!options.restoreFrom.empty()) controller->SetRestoreContext(&context);
    ScanProgress progress;
    RootCollector sink;
    const ResultCode result = controller->Scan(image.Device(), &progress, &sink);
    if (!options.restoreFrom.empty() && RestoreOutcome(context) != kScanResultOk) {
        const ScanResultError error = RestoreOutcome(context);
        std::fprintf(stderr, "scan-image: %s %s (error %u): %s\n", options.restoreFrom.c_str(),
                     context.GetDamagedRootCount() != 0 ? "is damaged" : "cannot be restored whole", error,
                     RestoreErrorText(error));
        return 2;
    }
    if (IsFailure(result)) {
        if (ResultReasonOf(result) == kReasonDeviceUnreadable) {
            sayUnreadable();
        } else if (ResultReasonOf(result) == kReasonNoQuickSearcher) {
            std::fprintf(stderr, "scan-image: no quick search for file system type %u in %s\n",
                         image.FileSystemType(), options.image.c_str());
        } else if (!progress.endText.empty()) {
            // The searcher said why in words.
            std::fprintf(stderr, "scan-image: the scan failed: %s\n", progress.endText.c_str());
        } else {
            std::fprintf(stderr, "scan-image: the scan failed with code 0x%016" PRIx64 "\n", result);
        }
        return 2;
    }
    if (IsNote(result)) {
        std::fprintf(stderr, "scan-image: the scan could not read everything (code 0x%016" PRIx64 ")%s%s\n",
                     result, progress.endText.empty() ? "" : ": ", progress.endText.c_str());
    }
    // A device that stopped answering ended the scan early: what was found is listed, not all of it.
    const int scanStatus = IsNote(result) || g_deviceSilent.load() ? 4 : 0;

    std::map<IFilesystemNode*, std::unique_ptr<IDataRecovery, DataRecoveryDeleter>> recoveries;
    for (IFilesystemNode* root : sink.roots) {
        const uint32_t type = SharedCPPPublic().GetFileSystemType(root);
        // Grouped carved files are read through the carver's partition, as the bridge does.
        recoveries[root].reset(
            controller->CreateDataRecovery(type == kSearcherLabelRAW ? kSearcherRAW : type));
        if (options.deep) {
            g_deepRecoveries[SharedCPPPublic().GetFileSystemType(root)] =
                dynamic_cast<CDataRecovery*>(recoveries[root].get());
        }
    }
    if (options.deep) g_pathPrefix = PartitionPrefix;
    uint64_t files = 0, deleted = 0, folders = 0, bytes = 0;
    const std::vector<Listed> listed = ListTrees(sink.roots, &files, &deleted, &folders, &bytes);
    std::fprintf(g_listing,
                 "summary: %" PRIu64 " files (%" PRIu64 " deleted, %" PRIu64 " present), %" PRIu64
                 " folders, %" PRIu64 " bytes",
                 files, deleted, files - deleted, folders, bytes);
    // After a deep scan that could not read everything: the files whose content lies in unreadable
    // sectors, all of it or some.
    auto* complete = dynamic_cast<CCompleteRecoveryController*>(controller.get());
    if (complete && !complete->GetUnreadableRuns().empty()) {
        CBadSectorMap bad;
        for (const auto& [first, last] : complete->GetUnreadableRuns()) bad.Add(first, last - first + 1);
        uint64_t wholly = 0, partly = 0;
        for (const Listed& item : listed) {
            auto* data = dynamic_cast<CDataRecovery*>(recoveries[item.root].get());
            std::vector<std::pair<uint64_t, uint64_t>> runs;
            if (!data || !data->GetDeviceSectorRuns(item.node, &runs)) continue;
            uint64_t sectors = 0, lost = 0;
            for (const auto& [first, last] : runs) {
                sectors += last - first + 1;
                lost += bad.CountIn(first, last - first + 1);
            }
            // A carved file whose search stopped at an unreadable sector: its end lies there or
            // further on, so that one sector counts as its own. The run of unreadable sectors after
            // it does not (a disk that died past the file holds other files' sectors there).
            const uint32_t type = SharedCPPPublic().GetFileSystemType(item.root);
            if (lost == 0 && !runs.empty() && (type == kSearcherRAW || type == kSearcherLabelRAW) &&
                bad.Contains(runs.back().second + 1)) {
                lost = 1;
                sectors += 1;
            }
            if (lost == 0) continue;
            ++(lost == sectors ? wholly : partly);
            std::fprintf(stderr, "unreadable sectors: %" PRIu64 " of %" PRIu64 " in %s\n", lost, sectors,
                         Escaped(item.node->GetName()).c_str());
        }
        std::fprintf(g_listing, ", in unreadable sectors: %" PRIu64 " wholly, %" PRIu64 " partly", wholly,
                     partly);
    }
    std::fprintf(g_listing, "\n");
    std::fflush(g_listing);
    std::vector<SavedRootSource> savedRoots;
    for (IFilesystemNode* root : sink.roots) {
        auto* data = dynamic_cast<CDataRecovery*>(recoveries[root].get());
        const auto& list = data ? data->GetPartitionList() : std::vector<CSearchedPartitionInfo*>{};
        savedRoots.push_back({root, {list.begin(), list.begin() + (data ? data->GetPartitionCount() : 0)}});
    }
    if (!options.saveTo.empty()) {
        const SavedScanSettings settings{options.deep ? uint32_t{kRecoveryComplete} : 0,
                                         options.deep ? 1u : 0u};
        const ScanResultError error =
            SaveScanResultFile(options.saveTo, settings, described, savedRoots, nullptr,
                               VolumeIdentity(image.Device(), image.FileSystemType()));
        if (error != kScanResultOk) {
            std::fprintf(stderr, "scan-image: cannot save to %s (error %u)\n", options.saveTo.c_str(), error);
            return 2;
        }
    }
    if (options.recoverTo.empty()) {
        sayDiskFailed();
        return scanStatus;
    }
    if (destinationRefused()) return 5;
    {
        // The files to copy must fit: a recovery that cannot is refused before it writes anything.
        // A copy never holds more than the device does (a damaged size is cut there), so no file
        // counts for more.
        const uint64_t deviceBytes = image.Device()->GetSectorCount() * image.Device()->GetSectorSize();
        uint64_t needed = 0;
        for (const Listed& item : listed)
            if (!item.node->IsDirectory() && (!options.deletedOnly || item.node->IsDeleted()))
                needed += std::min<uint64_t>(item.node->GetSize(), deviceBytes);
        const DestinationSpace space = CheckDestinationSpace(options.recoverTo, needed);
        if (!space.Fits()) {
            std::fprintf(stderr,
                         "scan-image: will not recover into %s: the files take %" PRIu64
                         " bytes, it has %" PRIu64 " free\n",
                         options.recoverTo.c_str(), space.neededBytes, space.freeBytes);
            return 5;
        }
    }

    RecoveredNameCounters counters;
    RecoveredSuffixCounters suffixes;
    uint64_t recovered = 0, failed = 0, foundTwice = 0;
    auto isCarved = [](IFilesystemNode* root) {
        const uint32_t type = SharedCPPPublic().GetFileSystemType(root);
        return type == kSearcherRAW || type == kSearcherLabelRAW;
    };
    // Every listed file once; a carved file that a file-system file of this recovery duplicates waits
    // for that file's copy (CRecoveryOrder), as in the application.
    CRecoveryOrder::Steps steps;
    steps.files = [&](const std::function<bool(const CRecoveryOrder::File&)>& take) {
        for (const Listed& item : listed) {
            if (options.deletedOnly && !item.node->IsDeleted()) continue;
            if (!take({item.node, recoveries[item.root].get(), isCarved(item.root)})) return;
        }
    };
    auto zeroedOf = [](IDataRecovery* recovery) {
        const auto* data = dynamic_cast<CDataRecovery*>(recovery);
        return data ? data->GetLastCopyZeroedBytes() : 0;
    };
    // Says why a copy is not whole, and how much of the file is not its own bytes: zeros in place
    // of what could not be read, and what the copy lacks of the recorded size.
    auto sayNotWhole = [](const std::string& path, IFileNode* node, uint64_t zeroed, ResultCode copied) {
        const uint64_t size = node->GetSize();
        struct stat copy {};
        const uint64_t written = ::stat(path.c_str(), &copy) == 0 && S_ISREG(copy.st_mode)
                                     ? static_cast<uint64_t>(copy.st_size)
                                     : 0;
        const uint64_t missing = size > written ? size - written : 0;
        std::string bytes;
        if (zeroed != 0) bytes += std::to_string(zeroed) + " unreadable (zeros in their place)";
        if (missing != 0) bytes += (bytes.empty() ? "" : ", ") + std::to_string(missing) + " missing";
        if (bytes.empty()) bytes = "all copied";
        std::fprintf(
            stderr,
            "scan-image: %s not recovered whole (code 0x%016" PRIx64 "): %s; of its %" PRIu64 " bytes, %s\n",
            Escaped(path.c_str()).c_str(), copied, DescribeReason(copied).c_str(), size, bytes.c_str());
    };
    auto unansweredOf = [](IDataRecovery* recovery) {
        const auto* data = dynamic_cast<CDataRecovery*>(recovery);
        return data ? data->GetUnansweredSectors() : 0;
    };
    // Copies that failed while reads of the device went unanswered: nobody goes on after the device
    // stopped answering here, so each is asked once more at the end, once the device answers again,
    // the file keeping the better of the two copies. Their lines wait for that pass.
    struct CopyAgain {
        IFileNode* node;
        IDataRecovery* recovery;
        std::unique_ptr<CRecoveryTarget> target;
        std::string name;
        std::string path;
        ResultCode copied;    // its first copy's
        uint64_t zeroed;      // of its first copy
        uint64_t unanswered;  // the sectors its first copy lost without an answer
    };
    std::vector<CopyAgain> again;
    const uint64_t openFileLimit = RaiseOpenFileLimit();
    uint64_t keptOpen = 0;  // descriptors the kept copies hold
    auto lastUnanswered = std::chrono::steady_clock::now();
    steps.recover = [&](const CRecoveryOrder::File& file) {
        IDataRecovery* recovery = file.recovery;
        std::string why = "no reader for its file system";
        std::unique_ptr<CRecoveryTarget> target =
            recovery ? SharedCPPPublic().MakeRecoveredFilePath(file.node, options.recoverTo, counters,
                                                               &suffixes, &why)
                     : nullptr;
        if (!target) {
            std::fprintf(stderr, "scan-image: no place to recover %s: %s\n",
                         Escaped(file.node->GetName()).c_str(), Escaped(why.c_str()).c_str());
            ++failed;
            return false;
        }
        CopyProgress copyProgress;
        // Taken before the copy: a copy that wrote nothing removes its file, and the path then
        // names the folder.
        const std::string path = target->GetPath();
        const std::string name = target->GetFileName();
        const uint64_t stallsBefore = ThisThreadDeviceReads().stalls;
        const uint64_t unansweredBefore = unansweredOf(recovery);
        const ResultCode copied = recovery->RecoverNodeTo(file.node, target.get(), &copyProgress, 0);
        const bool unanswered = ThisThreadDeviceReads().stalls != stallsBefore;
        if (IsFailure(copied)) {
            ++failed;
            const uint64_t holds = target->EnteredFolders().size() + 1;
            if (unanswered && !copyProgress.writeFailed &&
                keptOpen + holds + kDescriptorsKeptFree <= openFileLimit) {
                keptOpen += holds;
                again.push_back({file.node, recovery, std::move(target), name, path, copied,
                                 zeroedOf(recovery), unansweredOf(recovery) - unansweredBefore});
                lastUnanswered = std::chrono::steady_clock::now();
            } else {
                sayNotWhole(path, file.node, zeroedOf(recovery), copied);
            }
        } else {
            ++recovered;
        }
        return !IsFailure(copied);
    };
    steps.writtenOnce = [&](const CRecoveryOrder::File& file, IFileNode* twin) {
        // Not a fault, so not under the "scan-image:" prefix that every fault carries.
        std::fprintf(stderr, "written once: %s is the same file as %s, recovered from its file system\n",
                     Escaped(file.node->GetName()).c_str(), Escaped(twin->GetName()).c_str());
        ++foundTwice;
    };
    CRecoveryOrder::Run(steps);
    // Sectors lost without an answer by first copies that the end pass made again: the file's are
    // those of its last copy.
    uint64_t copiedAgain = 0;
    if (!again.empty()) {
        // The device's reads given up on may still wait in it: the pass waits for them to come back,
        // at most a few silence windows from the last copy that met one, or one window when the device
        // has answered other reads since that copy (a read held at a place that hung a while answers
        // late, and its answer serves the copy made again; asked again beside it, the place would be
        // given up on unasked). Then every file is asked again, however the device is: one
        // that still holds a read unanswered is asked at the places it answers, and one that answers nothing
        // is asked a probe at a time (its other reads are given up on at once), so the pass is short.
        const int imageFd = ::open(options.imagePath.c_str(), O_RDONLY | O_CLOEXEC);
        const auto limit = lastUnanswered + kEndPassWindows * DeviceSilenceWindow() + std::chrono::seconds(1);
        const auto answeringLimit = lastUnanswered + DeviceSilenceWindow();
        while (imageFd >= 0 && HasUnansweredReads(imageFd) && std::chrono::steady_clock::now() < limit &&
               LongestUnansweredRead(imageFd) < kLastHoldWindows * DeviceSilenceWindow() &&
               (!DeviceAnsweredSince(imageFd, lastUnanswered) ||
                std::chrono::steady_clock::now() < answeringLimit))
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ForgetNotReadSectors();
        const auto passBegan = std::chrono::steady_clock::now();
        size_t whole = 0;
        for (CopyAgain& file : again) {
            // The copy made again replaces the first only when it is better; the file's lost sectors
            // are those of the copy it keeps.
            WriteLog("recovery: %s is copied again, the device answering again\n", file.path.c_str());
            KeptCopy kept{file.copied, file.zeroed};
            CopyProgress copyProgress;
            const uint64_t unansweredBefore = unansweredOf(file.recovery);
            const bool replaced = RecoverNodeAgain(file.recovery, file.node, file.target.get(), file.name,
                                                   &copyProgress, &kept);
            copiedAgain += replaced ? file.unanswered : unansweredOf(file.recovery) - unansweredBefore;
            if (!IsFailure(kept.code)) {
                --failed;
                ++recovered;
                ++whole;
                continue;
            }
            sayNotWhole(file.path, file.node, kept.zeroed, kept.code);
        }
        if (whole == 0 && imageFd >= 0 && HasUnansweredReads(imageFd) &&
            !DeviceAnsweredSince(imageFd, passBegan))
            std::fprintf(stderr,
                         "scan-image: the device does not answer again: %zu files asked again in vain\n",
                         again.size());
        if (imageFd >= 0) ::close(imageFd);
    }
    uint64_t unanswered = 0;
    for (const auto& [root, recovery] : recoveries) unanswered += unansweredOf(recovery.get());
    unanswered -= std::min(unanswered, copiedAgain);
    std::fprintf(g_listing, "recovered: %" PRIu64 " failed: %" PRIu64, recovered, failed);
    if (foundTwice != 0) std::fprintf(g_listing, " found twice: %" PRIu64, foundTwice);
    if (unanswered != 0)
        std::fprintf(g_listing, " did not answer in %s: %" PRIu64 " sectors", SlowAreaWaitText().c_str(),
                     unanswered);
    std::fprintf(g_listing, "\n");
    std::fflush(g_listing);
    sayDiskFailed();
    // Files that could not be recovered whole weigh more than a scan that could not read
    // everything: 3 wins over 4, and both are said.
    if (failed != 0 && scanStatus != 0)
        std::fprintf(stderr,
                     "scan-image: %" PRIu64
                     " files not recovered whole, and the scan could not read "
                     "all of the image (exit 3, not 4)\n",
                     failed);
    if (failed == 0 && g_deviceSilent.load()) return 4;
    return failed == 0 ? scanStatus : 3;
}
