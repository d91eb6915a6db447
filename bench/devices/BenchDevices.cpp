// Sequential read of a page-cached image through (a) plain read in 4 MiB blocks,
// (b) the volume device and (c) the read-ahead cache device in the deep-scan
// pattern (LoadBlock, then every sector of the block read on its own).
//
//   bench-devices [IMAGE]
//
// Without an image, a 1 GiB one is made in a private temporary folder and removed
// afterwards. Prints MB/s of each way and the ratio to (a); the target is 90 %.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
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
// them alike, and keeps the best time of each.
std::vector<double> BestSeconds(const std::vector<std::function<uint64_t()>>& passes,
                                std::vector<uint64_t>* sums)
{
    std::vector<double> best(passes.size(), 1e30);
    sums->assign(passes.size(), 0);
    for (int round = 0; round < kRounds; ++round)
        for (size_t i = 0; i < passes.size(); ++i) {
            auto start = std::chrono::steady_clock::now();
            (*sums)[i] = passes[i]();
            double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            best[i] = std::min(best[i], seconds);
        }
    return best;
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
    auto throughCache = [&]() -> uint64_t {
        CStorageDeviceWithCache cache(&volume);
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
        cache.StopReadAhead();
        return sum;
    };

    plain();  // bring the image into the page cache
    std::vector<uint64_t> sums;
    const std::vector<double> best = BestSeconds({plain, throughVolume, throughCache}, &sums);
    const double a = best[0], b = best[1], c = best[2];
    const double mb = static_cast<double>(bytes) / 1e6;
    std::printf("image %s, %.0f MB, best of %d rounds\n", image.c_str(), mb, kRounds);
    std::printf("(a) plain read, 4 MiB blocks:        %8.0f MB/s\n", mb / a);
    std::printf("(b) volume device:                   %8.0f MB/s  %5.1f %% of (a)\n", mb / b, 100.0 * a / b);
    std::printf("(c) read-ahead cache, deep-scan use: %8.0f MB/s  %5.1f %% of (a)\n", mb / c, 100.0 * a / c);
    const bool same = sums[0] == sums[1] && sums[0] == sums[2];
    if (!same) std::printf("checksums differ: the devices read other bytes!\n");

    if (!folder.empty()) {
        unlink(image.c_str());
        rmdir(folder.c_str());
    }
    return same ? 0 : 2;
}
