// Sequential read of a page-cached image through (a) plain read in 4 MiB blocks,
// (b) the volume device, (c) the read-ahead cache device in the deep-scan
// pattern (LoadBlock, then every sector of the block read on its own) and (d) the
// same cache with each block looked at in place (PeekSectors), as the searchers do.
//
//   bench-devices [IMAGE]
//
// Without an image, a 1 GiB one is made in a private temporary folder and removed
// afterwards. Prints MB/s of each way and its share of (a)'s speed per round, as the
// median and the range of the rounds, page-cached and uncached; the target is a median
// of 90 % for (c) page-cached. As root, (e) reads the image again as a block device (a
// read-only loop device) the way the deep scan does, prints which read path ran, and
// compares its time with (d) on the file (target: at most 1.2 times).
// Exit 0 when the targets are met, 3 when not, 2 when the bytes differ.
//
// Settings from the environment:
//   KV_BENCH_RUNS=N         N whole runs on one image; then the median and range over
//                           the runs of each run's median, and the target applies to
//                           the median over the runs (default 1)
//   KV_BENCH_ROUNDS=N       page-cached rounds per run (default 10)
//   KV_BENCH_COLD_ROUNDS=N  uncached rounds per run (default 5; 0 leaves them out)
//   KV_BENCH_BUSY=1         one busy process (a spinning loop, on the processors this
//                           program may use) runs beside every round

#include <fcntl.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "devices/CStorageDeviceWithCache.h"
#include "devices/CVolumeDevice.h"

namespace {

constexpr size_t kBlockBytes = 4u << 20;
constexpr uint64_t kImageBytes = 1ull << 30;
constexpr int kRounds = 10;
constexpr int kColdRounds = 5;

int SettingOr(const char* name, int fallback, int low, int high)
{
    const char* text = std::getenv(name);
    if (!text || !*text) return fallback;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (*end != 0 || value < low || value > high) return fallback;
    return static_cast<int>(value);
}

// A process that only spins, as another program keeping one processor busy would.
// It dies with the benchmark (PR_SET_PDEATHSIG) should the benchmark end unexpectedly.
pid_t StartBusyProcess()
{
    const pid_t pid = fork();
    if (pid != 0) return pid;
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    volatile uint64_t spin = 0;
    for (;;) spin = spin + 1;
}

uint64_t Mix(uint64_t sum, const uint8_t* bytes, size_t length)
{
    // Touch one word per sector, so the data is really used.
    for (size_t at = 0; at + 8 <= length; at += 512) {
        uint64_t word;
        std::memcpy(&word, bytes + at, 8);
        sum = sum * 31 + word;
    }
    return sum;
}

bool MakeImage(const std::string& path)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    std::vector<uint8_t> block(kBlockBytes);
    bool ok = true;
    for (uint64_t at = 0; ok && at < kImageBytes; at += kBlockBytes) {
        for (size_t s = 0; s < kBlockBytes; s += 512) {
            uint64_t sector = (at + s) / 512;
            for (size_t i = 0; i < 512; i += 8) std::memcpy(&block[s + i], &sector, 8);
        }
        ok = write(fd, block.data(), block.size()) == static_cast<ssize_t>(block.size());
    }
    return close(fd) == 0 && ok;
}

// Runs the passes in turns, so that a busy moment of the machine falls on all of
// them alike, and keeps every round's times (before each pass, evict() runs untimed).
std::vector<std::vector<double>> RoundSeconds(const std::vector<std::function<uint64_t()>>& passes,
                                              int rounds, const std::function<void()>& evict,
                                              std::vector<uint64_t>* sums)
{
    std::vector<std::vector<double>> seconds(passes.size());
    sums->assign(passes.size(), 0);
    for (int round = 0; round < rounds; ++round)
        for (size_t i = 0; i < passes.size(); ++i) {
            if (evict) evict();
            auto start = std::chrono::steady_clock::now();
            (*sums)[i] = passes[i]();
            seconds[i].push_back(
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        }
    return seconds;
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Per round, (a)'s time over the pass's time in percent: median and range.
struct Share {
    double median, low, high;
};
Share ShareOf(const std::vector<double>& a, const std::vector<double>& pass)
{
    std::vector<double> shares;
    for (size_t r = 0; r < a.size(); ++r) shares.push_back(100.0 * a[r] / pass[r]);
    return {Median(shares), *std::min_element(shares.begin(), shares.end()),
            *std::max_element(shares.begin(), shares.end())};
}

// Runs a program with its arguments (no shell) and returns the first line it prints.
std::string RunForLine(const std::vector<std::string>& args)
{
    int out[2];
    if (pipe(out) != 0) return "";
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        std::vector<char*> argv;
        for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(out[1]);
    std::string line;
    char c;
    while (pid > 0 && read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    int status = 0;
    if (pid > 0) waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? line : "";
}

// A read-only loop device over the image, or "".
std::string AttachLoop(const std::string& image)
{
    return RunForLine({"losetup", "--read-only", "--find", "--show", image});
}

void DetachLoop(const std::string& device)
{
    RunForLine({"losetup", "--detach", device});
}

}  // namespace

int main(int argc, char** argv)
{
    std::string image;
    std::string folder;
    if (argc > 1) {
        image = argv[1];
    } else {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kv-bench-XXXXXX";
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back(0);
        if (!mkdtemp(name.data())) {
            std::perror("mkdtemp");
            return 1;
        }
        folder = name.data();
        image = folder + "/image.bin";
        std::printf("making a 1 GiB image in %s\n", folder.c_str());
        if (!MakeImage(image)) {
            std::fprintf(stderr, "cannot write %s\n", image.c_str());
            return 1;
        }
    }
    struct stat st {};
    if (stat(image.c_str(), &st) != 0 || st.st_size < static_cast<off_t>(kBlockBytes)) {
        std::fprintf(stderr, "no usable image at %s\n", image.c_str());
        return 1;
    }
    const uint64_t bytes = static_cast<uint64_t>(st.st_size) / kBlockBytes * kBlockBytes;
    // Page-aligned, as a reader of whole sectors keeps its buffer: a malloc block starts
    // 16 bytes into a page, and on some processors the kernel's copy into such a buffer
    // runs at half speed, which would make (a) a matter of where malloc put it.
    std::unique_ptr<uint8_t, decltype(&std::free)> memory(
        static_cast<uint8_t*>(std::aligned_alloc(4096, kBlockBytes)), &std::free);
    if (!memory) return 1;
    uint8_t* const buffer = memory.get();

    auto plain = [&]() -> uint64_t {
        int fd = open(image.c_str(), O_RDONLY | O_CLOEXEC);
        uint64_t sum = 0;
        for (uint64_t at = 0; at < bytes; at += kBlockBytes) {
            if (read(fd, buffer, kBlockBytes) != static_cast<ssize_t>(kBlockBytes)) break;
            sum = Mix(sum, buffer, kBlockBytes);
        }
        close(fd);
        return sum;
    };
    CVolumeDevice volume(image.c_str());
    if (!volume.Open(nullptr)) return 1;
    const uint32_t sectorSize = volume.GetSectorSize();
    const uint32_t blockSectors = static_cast<uint32_t>(kBlockBytes / sectorSize);
    const uint64_t blocks = bytes / kBlockBytes;

    auto throughVolume = [&]() -> uint64_t {
        uint64_t sum = 0;
        for (uint64_t b = 0; b < blocks; ++b) {
            volume.ReadSectors(buffer, static_cast<int64_t>(b * blockSectors), blockSectors);
            sum = Mix(sum, buffer, kBlockBytes);
        }
        return sum;
    };
    // Which path the cache took in its last pass: blocks read past the page cache (a block
    // device), mapped in place, or copied into memory (an image file always takes the copy
    // path, as it could shrink under a mapping).
    uint64_t mappedBlocks = 0, directBlocks = 0;
    auto notePath = [&](const CStorageDeviceWithCache& cache) {
        mappedBlocks = cache.GetMappedBlocks();
        directBlocks = cache.GetDirectBlocks();
    };
    auto pathText = [&] {
        char text[160];
        std::snprintf(text, sizeof text,
                      "%llu of %llu blocks read past the page cache, %llu mapped in place, the rest copied",
                      static_cast<unsigned long long>(directBlocks), static_cast<unsigned long long>(blocks),
                      static_cast<unsigned long long>(mappedBlocks));
        return std::string(text);
    };
    auto cachePass = [&](CVolumeDevice& device) -> uint64_t {
        CStorageDeviceWithCache cache(&device);
        cache.SetBlockSectors(blockSectors);
        cache.StartReadAhead();
        uint64_t sum = 0;
        for (uint64_t b = 0; b < blocks; ++b) {
            cache.LoadBlock(static_cast<int64_t>(b));
            const int64_t first = static_cast<int64_t>(b * blockSectors);
            for (uint32_t s = 0; s < blockSectors; ++s)
                cache.ReadSectors(buffer + size_t{s} * sectorSize, first + s, 1);
            sum = Mix(sum, buffer, kBlockBytes);
        }
        notePath(cache);
        cache.StopReadAhead();
        return sum;
    };

    auto throughCache = [&]() -> uint64_t { return cachePass(volume); };
    // (d) As the deep scan's searchers now look at a block: in place, no copy per sector.
    auto viewsPass = [&](CVolumeDevice& device) -> uint64_t {
        CStorageDeviceWithCache cache(&device);
        cache.SetBlockSectors(blockSectors);
        cache.StartReadAhead();
        uint64_t sum = 0;
        for (uint64_t b = 0; b < blocks; ++b) {
            cache.LoadBlock(static_cast<int64_t>(b));
            const int64_t first = static_cast<int64_t>(b * blockSectors);
            const uint8_t* held = cache.PeekSectors(first, blockSectors);
            if (!held) {  // a failed block: read as before
                cache.ReadSectors(buffer, first, blockSectors);
                held = buffer;
            }
            sum = Mix(sum, held, kBlockBytes);
        }
        notePath(cache);
        cache.StopReadAhead();
        return sum;
    };
    auto throughViews = [&]() -> uint64_t { return viewsPass(volume); };

    const double mb = static_cast<double>(bytes) / 1e6;
    const int runs = SettingOr("KV_BENCH_RUNS", 1, 1, 1000);
    const int cachedRounds = SettingOr("KV_BENCH_ROUNDS", kRounds, 1, 1000);
    const int coldRounds = SettingOr("KV_BENCH_COLD_ROUNDS", kColdRounds, 0, 1000);
    pid_t busy = -1;
    if (SettingOr("KV_BENCH_BUSY", 0, 0, 1) == 1) {
        busy = StartBusyProcess();
        if (busy < 0) {
            std::perror("fork");
            return 1;
        }
        std::printf("one busy process (pid %d) runs beside every round\n", static_cast<int>(busy));
    }
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0)
        std::printf("%d processors allowed\n", CPU_COUNT(&allowed));
    bool same = true, met = true;
    // Per kind (cached, uncached) and pass (b, c, d): each run's median share of (a).
    std::vector<double> runMedians[2][3];
    for (int run = 0; run < runs; ++run)
        for (bool cold : {false, true}) {
            // Cold: the image's pages are dropped before every pass (only this file's), so the
            // device is read and the kernel's read-ahead and the cache's asks matter.
            const int rounds = cold ? coldRounds : cachedRounds;
            if (rounds == 0) continue;
            if (runs > 1) std::printf("run %d of %d\n", run + 1, runs);
            auto evict = [&] {
                int fd = open(image.c_str(), O_RDONLY | O_CLOEXEC);
                if (fd < 0) return;
                posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
                close(fd);
            };
            if (!cold) plain();  // bring the image into the page cache
            std::vector<uint64_t> sums;
            const auto seconds = RoundSeconds({plain, throughVolume, throughCache, throughViews}, rounds,
                                              cold ? std::function<void()>(evict) : nullptr, &sums);
            const Share b = ShareOf(seconds[0], seconds[1]), c = ShareOf(seconds[0], seconds[2]),
                        d = ShareOf(seconds[0], seconds[3]);
            std::printf("image %s, %.0f MB, %s, %d rounds; median and range of the rounds\n", image.c_str(),
                        mb, cold ? "evicted before every pass (uncached)" : "page-cached", rounds);
            std::printf("(a) plain read, 4 MiB blocks:        %8.0f MB/s\n", mb / Median(seconds[0]));
            std::printf("(b) volume device:                   %8.0f MB/s  %5.1f %% of (a) (%.1f-%.1f)\n",
                        mb / Median(seconds[1]), b.median, b.low, b.high);
            std::printf("(c) read-ahead cache, deep-scan use: %8.0f MB/s  %5.1f %% of (a) (%.1f-%.1f)%s\n",
                        mb / Median(seconds[2]), c.median, c.low, c.high,
                        cold               ? ""
                        : c.median >= 90.0 ? "; target 90 %: met"
                                           : "; target 90 %: NOT met");
            std::printf("(d) read-ahead cache, blocks in place: %6.0f MB/s  %5.1f %% of (a) (%.1f-%.1f)\n",
                        mb / Median(seconds[3]), d.median, d.low, d.high);
            std::printf("read-ahead path: %s\n", pathText().c_str());
            if (!cold) met = c.median >= 90.0;
            runMedians[cold][0].push_back(b.median);
            runMedians[cold][1].push_back(c.median);
            runMedians[cold][2].push_back(d.median);
            same = same && sums[0] == sums[1] && sums[0] == sums[2] && sums[0] == sums[3];
        }
    if (busy > 0) {
        kill(busy, SIGKILL);
        waitpid(busy, nullptr, 0);
    }
    if (runs > 1) {
        std::printf("over %d runs%s: median and range of the runs' medians, %% of (a)\n", runs,
                    busy > 0 ? ", one busy process beside" : "");
        for (int cold = 0; cold < 2; ++cold) {
            if (runMedians[cold][1].empty()) continue;
            const char* names[3] = {"(b) volume device", "(c) cache, deep-scan use", "(d) cache, in place"};
            for (int i = 0; i < 3; ++i) {
                const std::vector<double>& v = runMedians[cold][i];
                std::printf("%-9s %-25s %5.1f %% (%.1f-%.1f)\n", cold ? "uncached" : "cached", names[i],
                            Median(v), *std::min_element(v.begin(), v.end()),
                            *std::max_element(v.begin(), v.end()));
            }
        }
        if (!runMedians[0][1].empty()) {
            met = Median(runMedians[0][1]) >= 90.0;
            std::printf("target 90 %% for (c) cached over the runs: %s\n", met ? "met" : "NOT met");
        }
    }
    if (!same) std::printf("checksums differ: the devices read other bytes!\n");

    // (e) The same image as a block device (a read-only loop device over it, as root): the deep
    // scan's pattern in place, against (d) on the file, page-cached. A block device's own cache
    // goes when its last opener closes it, so "cached" here means the image file's pages.
    if (geteuid() == 0) {
        const std::string loop = AttachLoop(image);
        if (loop.empty()) {
            std::printf("(e) no loop device could be attached\n");
        } else {
            CVolumeDevice device(loop.c_str());
            if (device.Open(nullptr) && device.GetSectorCount() * device.GetSectorSize() >= bytes) {
                plain();
                std::vector<uint64_t> sums;
                const auto seconds = RoundSeconds({throughViews, [&] { return viewsPass(device); }},
                                                  cachedRounds, nullptr, &sums);
                const double file = Median(seconds[0]), dev = Median(seconds[1]);
                const bool fast = dev <= 1.2 * file;
                std::printf(
                    "(e) block device %s, deep-scan use in place: %6.0f MB/s, %.2f x the file's time "
                    "(%.0f MB/s); target at most 1.2 x: %s\n",
                    loop.c_str(), mb / dev, dev / file, mb / file, fast ? "met" : "NOT met");
                std::printf("    read path of the block device: %s\n", pathText().c_str());
                same = same && sums[0] == sums[1];
                met = met && fast;
            }
            device.Close();
            DetachLoop(loop);
        }
        if (!same) std::printf("checksums differ: the block device read other bytes!\n");
    }

    if (!folder.empty()) {
        unlink(image.c_str());
        rmdir(folder.c_str());
    }
    return !same ? 2 : met ? 0 : 3;
}
