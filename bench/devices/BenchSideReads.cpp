// The deep scan's read path with reads beside the scan, as analysers that find a
// file's end by reading forward make them: the scan loads every block of the
// read-ahead cache device and reads each of its sectors, and (with side reads) reads
// 64 KiB every 1 024 sectors, 30 blocks ahead of the block being scanned.
//
//   bench-sidereads [IMAGE] [PAIRS]
//
// Without an image, a 2 GiB one is made in a private temporary folder and removed
// afterwards. Each pair runs the scan without and with side reads, in alternating
// order; the cold case evicts the image from the page cache before every run (only
// this file's pages: posix_fadvise DONTNEED). Prints the median and the range of the
// ratio (with / without) over the pairs; the target is a median of at most 1.2 in
// both cases. Exit 0 when both medians meet it, 3 when not, 2 when the bytes differ.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "devices/CStorageDeviceWithCache.h"
#include "devices/CVolumeDevice.h"

namespace {

constexpr size_t kBlockBytes = 4u << 20;
constexpr uint64_t kImageBytes = 2ull << 30;
constexpr uint32_t kSideEvery = 1024;      // sectors between two side reads
constexpr uint32_t kSideSectors = 128;     // 64 KiB
constexpr uint32_t kSideBlocksAhead = 30;  // how far ahead of the scan they land
constexpr double kTarget = 1.2;

uint64_t Mix(uint64_t sum, const uint8_t* bytes, size_t length)
{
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
    ok = fsync(fd) == 0 && ok;
    return close(fd) == 0 && ok;
}

void Evict(const std::string& path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    close(fd);
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string image;
    std::string folder;
    if (argc > 1 && argv[1][0] != 0) {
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
        std::printf("making a 2 GiB image in %s\n", folder.c_str());
        if (!MakeImage(image)) {
            std::fprintf(stderr, "cannot write %s\n", image.c_str());
            return 1;
        }
    }
    const int pairs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    struct stat st {};
    if (stat(image.c_str(), &st) != 0 || st.st_size < static_cast<off_t>(kBlockBytes)) {
        std::fprintf(stderr, "no usable image at %s\n", image.c_str());
        return 1;
    }
    CVolumeDevice volume(image.c_str());
    if (!volume.Open(nullptr)) return 1;
    const uint32_t sectorSize = volume.GetSectorSize();
    const uint32_t blockSectors = static_cast<uint32_t>(kBlockBytes / sectorSize);
    const uint64_t sectors = volume.GetSectorCount();
    const uint64_t blocks = sectors / blockSectors;
    std::vector<uint8_t> buffer(kBlockBytes), side(size_t{kSideSectors} * sectorSize);

    uint64_t sideReads = 0, queuedReads = 0, slowSideReads = 0;
    double sideSeconds = 0;
    auto scan = [&](bool withSideReads) -> uint64_t {
        CStorageDeviceWithCache cache(&volume);
        cache.SetBlockSectors(blockSectors);
        cache.StartReadAhead();
        uint64_t sum = 0;
        sideReads = 0;
        slowSideReads = 0;
        sideSeconds = 0;
        for (uint64_t b = 0; b < blocks; ++b) {
            cache.LoadBlock(static_cast<int64_t>(b));
            const uint64_t first = b * blockSectors;
            for (uint32_t s = 0; s < blockSectors; ++s) {
                cache.ReadSectors(buffer.data() + size_t{s} * sectorSize, static_cast<int64_t>(first + s), 1);
                if (!withSideReads || s % kSideEvery != 0) continue;
                const uint64_t at = first + s + uint64_t{kSideBlocksAhead} * blockSectors;
                if (at + kSideSectors > sectors) continue;
                const auto start = std::chrono::steady_clock::now();
                cache.ReadSectors(side.data(), static_cast<int64_t>(at), kSideSectors);
                const double took =
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                sideSeconds += took;
                slowSideReads += took > 50e-6;  // longer than a copy out of the page cache
                ++sideReads;
            }
            sum = Mix(sum, buffer.data(), kBlockBytes);
        }
        queuedReads = cache.GetQueuedBlockReads();
        cache.StopReadAhead();
        return sum;
    };
    auto timed = [&](bool withSideReads, bool cold, uint64_t* sum) {
        if (cold) Evict(image);
        const auto start = std::chrono::steady_clock::now();
        *sum = scan(withSideReads);
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };

    const double mb = static_cast<double>(blocks * kBlockBytes) / 1e6;
    std::printf(
        "image %s, %.0f MB, %d pairs per case, side reads of %u KiB every %u sectors, %u blocks ahead\n",
        image.c_str(), mb, pairs, kSideSectors * sectorSize / 1024, kSideEvery, kSideBlocksAhead);
    bool same = true, met = true;
    for (bool cold : {true, false}) {
        uint64_t sum = 0, reference = 0;
        if (!cold) timed(false, false, &reference);  // bring the image into the page cache
        std::vector<double> plain, with, ratios;
        for (int pair = 0; pair < pairs; ++pair) {
            double a, b;
            if (pair % 2 == 0) {
                a = timed(false, cold, &reference);
                b = timed(true, cold, &sum);
            } else {
                b = timed(true, cold, &sum);
                a = timed(false, cold, &reference);
            }
            same = same && sum == reference;
            plain.push_back(a);
            with.push_back(b);
            ratios.push_back(b / a);
        }
        const double median = Median(ratios);
        met = met && median <= kTarget;
        std::printf(
            "%s: without side reads median %.3f s (%.0f MB/s), with %.3f s; last run: %llu side reads "
            "taking %.3f s, %llu of them over 50 us, %llu from queued blocks\n",
            cold ? "cold image  " : "cached image", Median(plain), mb / Median(plain), Median(with),
            static_cast<unsigned long long>(sideReads), sideSeconds,
            static_cast<unsigned long long>(slowSideReads), static_cast<unsigned long long>(queuedReads));
        std::printf(
            "%s: ratio with / without median %.2f, range %.2f-%.2f (target <= %.1f): %s\n",
            cold ? "cold image  " : "cached image", median, *std::min_element(ratios.begin(), ratios.end()),
            *std::max_element(ratios.begin(), ratios.end()), kTarget, median <= kTarget ? "met" : "NOT met");
    }
    if (!same) std::printf("checksums differ: the side reads changed what the scan read!\n");
    if (!folder.empty()) {
        unlink(image.c_str());
        rmdir(folder.c_str());
    }
    return !same ? 2 : met ? 0 : 3;
}
