#pragma once
// Shared test fixtures: temporary folders, running the real tools, disk images
// made by them, and loop devices that are always detached.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace kvtest {

// True when the process runs as root.
bool IsRoot();
// True when the program is found on PATH (or in /sbin, /usr/sbin).
bool HaveTool(const std::string& name);

// Skips the current test with a clear message when root or a tool is missing.
#define KV_REQUIRE_ROOT()                                                     \
    do {                                                                      \
        if (!::kvtest::IsRoot()) GTEST_SKIP() << "needs root (loop devices)"; \
    } while (0)
#define KV_REQUIRE_TOOL(tool)                                                        \
    do {                                                                             \
        if (!::kvtest::HaveTool(tool)) KV_TOOL_MISSING("needs the tool " << (tool)); \
    } while (0)

// True when KV_REQUIRE_TOOLS=1 (CI): every tool scripts/install-deps provides must be there, so a
// test that would skip for one fails instead of passing unseen.
bool ToolsRequired();
// Skips the current test for a missing tool or package, or fails it when tools are required.
// Skips for root or an optional kernel feature do not use this.
#define KV_TOOL_MISSING(message)                                                           \
    do {                                                                                   \
        if (::kvtest::ToolsRequired()) GTEST_FAIL() << message << " (KV_REQUIRE_TOOLS=1)"; \
        GTEST_SKIP() << message;                                                           \
    } while (0)

// Sets TZ for the lifetime of the object (and restores it).
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* zone);
    ~ScopedTimeZone();

private:
    std::string m_old;
    bool m_hadOld = false;
};

// Every path below root (relative, "/"-joined), folders with a trailing "/"; links are listed with
// " -> " and never followed.
std::set<std::string> ListTree(const std::string& root, const std::string& prefix = {});

// A private temporary folder (mkdtemp, 0700) removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return m_path; }
    std::string File(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

struct CommandResult {
    int status = -1;     // exit status, or -1 when the program could not run
    std::string output;  // standard output
    std::string errors;  // standard error
};

// Runs a program with an argument vector (no shell) and collects its output.
CommandResult Run(const std::vector<std::string>& argv, const std::string& input = {});

// Unmounts a mount point (kernel or FUSE). A mount still busy (a FUSE daemon finishing, udev probing
// a new device) is tried again for up to ten seconds, then detached lazily, so no test leaves a
// mount, nor the loop device under it, behind. True when the point is no longer mounted.
bool Unmount(const std::string& point);

// A mount made by a command (mount, fusefat, ntfs-3g, mount.exfat-fuse) on a folder it makes first,
// always unmounted (Unmount) when it goes.
class Mounted {
public:
    Mounted(const std::vector<std::string>& argv, std::string point);
    ~Mounted();
    Mounted(const Mounted&) = delete;
    Mounted& operator=(const Mounted&) = delete;
    bool ok() const { return m_ok; }
    const std::string& point() const { return m_point; }

private:
    std::string m_point;
    bool m_ok = false;
};

// mount's argument vector for an overlay at point over the lower, upper and work folders.
std::vector<std::string> OverlayMountCommand(const std::string& lower, const std::string& upper,
                                             const std::string& work, const std::string& point);
// An overlay mounted at parent/overlay over parent/ov/lower, ov/upper and ov/work, after which ov is
// renamed ov-moved: its options name folders that are no longer there, so nothing tells where it
// writes. Null, with the test's failure recorded, when a step fails.
std::unique_ptr<Mounted> MountOverlayThenMoveItsFolders(const std::string& parent);
// Runs it and fails the current test (ADD_FAILURE) when it exits non-zero.
std::string RunOrFail(const std::vector<std::string>& argv, const std::string& input = {});

// Files a suite's set-up makes with the real tools, made once for the whole build: ctest runs every
// test case as a process of its own, and each would make them again. While one lives, RunOrFail in
// its thread looks a command up by its arguments (the folder's path in them read as a name of its
// own), its input, the program's size and time, the contents of the files its arguments name outside
// the folder and everything the folder holds. What an earlier run of the same command left in the
// folder (new and changed files, its output) is put back in place of running it again; otherwise it
// runs and what it made is kept, under tests/made-by-tools in the build folder (written whole, then
// renamed into place, so test processes at once can share it). Commands that failed are never kept.
// A command must make its files in the folder and read nothing that changes outside it but what its
// arguments name.
class CachedRuns {
public:
    explicit CachedRuns(std::string folder);
    ~CachedRuns();
    CachedRuns(const CachedRuns&) = delete;
    CachedRuns& operator=(const CachedRuns&) = delete;
    const std::string& folder() const { return m_folder; }

private:
    std::string m_folder;
    CachedRuns* m_outer;
};

// File helpers.
bool MakeSparseFile(const std::string& path, uint64_t bytes);

// Runs scan-image, the test driver of tests/tools, with the arguments (no shell): its exit status,
// standard output and standard error, with each line of its standard output (the listing: "L <size>
// <path>", "D ...", "summary: ..."), without its line end, handed to onLine in order.
CommandResult RunScanImage(const std::vector<std::string>& args,
                           const std::function<void(const std::string& line)>& onLine);

// A file or folder line of scan-image's listing: "L <size> <path>", "D ..." for a deleted one; the path
// of a folder ends in "/".
struct ListedEntry {
    bool deleted = false;
    uint64_t size = 0;
    std::string path;  // as listed: after a deep scan the found partition comes first
};
// False for a line that lists no file or folder (a summary, a note).
bool ParseListedEntry(const std::string& line, ListedEntry* entry);

// A path of scan-image --deep's listing without its first element, the found partition
// ("FAT32@2048/DCIM/a.jpg" gives "DCIM/a.jpg"); other paths come back unchanged.
std::string WithoutPartitionPrefix(const std::string& path);
// Runs scan-image on the image, a quick scan or with --deep, recovering every file into dest; listed
// gets each file and folder of the listing by path (a deep scan's without its found partition) with
// its size.
CommandResult ScanAndRecoverImage(const std::string& image, const std::string& dest, bool deep,
                                  std::map<std::string, uint64_t>* listed);
std::vector<uint8_t> ReadFileBytes(const std::string& path);
// Bytes that look random (old data on a used disk), the same for the same seed.
std::vector<uint8_t> SeededNoise(size_t n, uint32_t seed);
// Lines of common words, the same for the same seed: a text file's content.
std::vector<uint8_t> SeededText(size_t n, uint32_t seed);
bool WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes);
bool WriteFileText(const std::string& path, const std::string& text);
bool PatchFile(const std::string& path, uint64_t offset, const std::vector<uint8_t>& bytes);
std::string Sha256OfFile(const std::string& path);
std::string Sha256OfBytes(const std::vector<uint8_t>& bytes);
// Every regular file below root, walked without following links: (base name, sha256) pairs, in no
// particular order (several files may share a name or bytes).
std::vector<std::pair<std::string, std::string>> HashFilesBelow(const std::string& root);
// The same as maps: sha256 -> base name, and base name -> sha256.
std::multimap<std::string, std::string> FileNamesByHash(const std::string& root);
std::multimap<std::string, std::string> FileHashesByName(const std::string& root);

// The kernel's page cache of a file. EvictFromPageCache writes the file back and drops
// its pages; false when some stay (a file system that keeps them, such as tmpfs).
// CachedBytes: bytes of [offset, offset + length) in the page cache (whole pages).
bool EvictFromPageCache(const std::string& path);
uint64_t CachedBytes(const std::string& path, uint64_t offset, uint64_t length);
// Waits up to ten seconds for the whole range to be in the page cache.
bool WaitUntilCached(const std::string& path, uint64_t offset, uint64_t length);

// Images made with the real tools. Each returns false (after ADD_FAILURE) when the tool fails.
// mkfs.vfat: fatBits 16 or 32; label may be empty.
bool MakeFatImage(const std::string& path, uint64_t bytes, int fatBits, const std::string& label = {},
                  const std::vector<std::string>& extraArgs = {});
bool MakeExfatImage(const std::string& path, uint64_t bytes, const std::string& label = {});
bool MakeNtfsImage(const std::string& path, uint64_t bytes, const std::string& label = {});
// mtools on an image (or on "image@@offset" for a partition): mcopy a host file in.
bool MtoolsCopyIn(const std::string& image, const std::string& hostFile, const std::string& target);
bool MtoolsMkdir(const std::string& image, const std::string& dir);
bool MtoolsDelete(const std::string& image, const std::string& target);
bool MtoolsDeleteTree(const std::string& image, const std::string& dir);
// sfdisk with a script on stdin (MBR or GPT).
bool Sfdisk(const std::string& image, const std::string& script);
// A 64 MiB FAT32 stick "STICK" laid out for a disk that stops answering 24 MiB in, allocated in order:
// the folders /DCIM, /DOCS, /DCIM/TRIP, the early files /DCIM/a.txt, /DCIM/TRIP/b.txt, /DOCS/c.txt
// and /d.txt (20000, 25000, 30000 and 35000 bytes), a 26 MiB /filler.bin reaching past the place,
// then /DOCS/LATE and its /DOCS/LATE/e.txt (30000 bytes) past it. With deletedEarly, a fifth early
// file /DOCS/gone.txt (40000 bytes) is written before the filler and deleted at the end. Files made in
// folder work, which the caller owns.
bool MakeStickThatHangsLate(const std::string& image, const std::string& work, bool deletedEarly);

// One line of sleuthkit's `fls -r -p`: the path, whether fls marks it deleted ("*"), its inode.
struct FlsEntry {
    std::string path;
    bool deleted = false;
    std::string inode;
};
// fls -r -p of an image, in fls's order, without the virtual files ("$...") and the volume label
// entry. Fails the current test when fls does.
std::vector<FlsEntry> FlsListing(const std::string& image);

// Writes `bytes` of content to `hostPath` that depend on `seed`, and returns them.
std::vector<uint8_t> MakePatternFile(const std::string& hostPath, size_t bytes, uint32_t seed);

// Attaches a free loop device to image (losetup --find --show, with options such as "--read-only",
// "--offset N", "--sizelimit N") and returns "/dev/loopN", or "" with losetup's message in *errors.
// A free device on which the kernel still lists partitions (loopNp1 ..., left by another program's
// partx -a: they outlive a detach, and mkfs refuses such a device) has them cleared with partx -d, or
// is passed over for another when they stay; either is said on standard error.
std::string AttachLoop(const std::string& image, const std::vector<std::string>& options = {},
                       std::string* errors = nullptr);
// The partitions the kernel lists below a block device ("loop3p1" ... for "loop3").
std::vector<std::string> ListedPartitions(const std::string& kernelName);

// A loop device attached read-only to an image (optionally a window of it), always detached.
class LoopDevice {
public:
    LoopDevice(const std::string& image, uint64_t offsetBytes = 0, uint64_t sizeLimitBytes = 0);
    ~LoopDevice();
    LoopDevice(const LoopDevice&) = delete;
    LoopDevice& operator=(const LoopDevice&) = delete;
    bool ok() const { return !m_device.empty(); }
    const std::string& device() const { return m_device; }  // "/dev/loopN"
    std::string kernelName() const;                         // "loopN"

private:
    std::string m_device;
};

// Path of one of the disk samples that come with the sources (tests/data/README.md), unpacked by
// the build into BUILD/tests/data; a missing sample fails the calling test.
std::string Sample(const std::string& name);

}  // namespace kvtest
