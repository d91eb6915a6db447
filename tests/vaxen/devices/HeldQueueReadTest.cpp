// A disk that holds every slot of its request queue with reads it does not answer: a loop device with a
// queue of four requests over a file that the road check's failing disk serves over FUSE, whose reads
// of the second half hang. The page cache holds the disk's first pages, and the kernel's read-ahead has
// marked one of them as the place where it goes on: a read of that page on the caller's thread, even
// one that must not wait for the device, starts the next read-ahead, which waits for a free slot of the
// queue for as long as the disk holds them all.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "devices/CDiskDevice.h"
#include "devices/DeviceIo.h"
#include "support/TestSupport.h"
#include "vaxen/devices/StampedImage.h"

namespace {

constexpr uint64_t kDiskSectors = 16384;          // 8 MiB
constexpr uint64_t kHungFrom = kDiskSectors / 2;  // reads from here on hang
constexpr int kQueueSlots = 4;                    // the fewest requests the block layer lets a queue hold

// The disk served in a mount namespace of its own (nothing else on the machine meets the hung mount)
// and attached as a loop device through the server's root. At clean-up the server is told to answer
// the reads it holds, then ends, and the queue gets its depth back before the loop device goes.
class HangingDisk {
public:
    explicit HangingDisk(const kvtest::TempDir& dir)
    {
        const std::string image = dir.File("stamped.img");
        const std::string point = dir.File("served");
        if (!kvtest::WriteFileBytes(image, kvtest::StampedBytes(kDiskSectors))) return;
        kvtest::Run({"mkdir", "-p", point});
        const std::string script = std::string(KV_SOURCE_DIR) + "/tests/road/failing_disk.py";
        const std::string hang = std::to_string(kHungFrom) + "-" + std::to_string(kDiskSectors - 1);
        if (kvtest::Run({"unshare", "-m", "--propagation", "private", "python3", script, image, point,
                         "--hang", hang})
                .status != 0)
            return;
        m_server = std::atoi(kvtest::Run({"pgrep", "-n", "-f", "--", script + " " + image}).output.c_str());
        if (m_server <= 0) return;
        m_loop = std::make_unique<kvtest::LoopDevice>("/proc/" + std::to_string(m_server) + "/root" + point +
                                                      "/disk.img");
    }
    ~HangingDisk()
    {
        Release();
        if (m_server > 0) ::kill(m_server, SIGKILL);
        if (!m_depth.empty()) std::ofstream(Queue() + "nr_requests") << m_depth << std::flush;
        m_loop.reset();
    }
    HangingDisk(const HangingDisk&) = delete;
    HangingDisk& operator=(const HangingDisk&) = delete;

    bool ok() const { return m_loop && m_loop->ok(); }
    const std::string& device() const { return m_loop->device(); }
    // Its queue made kQueueSlots requests deep; false when the driver does not let it be.
    bool ShortenQueue()
    {
        std::ifstream(Queue() + "nr_requests") >> m_depth;
        std::ofstream(Queue() + "nr_requests") << kQueueSlots << std::flush;
        return Number("queue/nr_requests") == kQueueSlots;
    }
    long InFlight() { return Number("inflight"); }
    // The held reads are answered, and no read hangs any more.
    void Release()
    {
        if (m_server > 0 && !m_released) ::kill(m_server, SIGUSR1);
        m_released = true;
    }

private:
    std::string Queue() const { return "/sys/block/" + m_loop->kernelName() + "/queue/"; }
    long Number(const std::string& file) const
    {
        long value = -1;
        std::ifstream("/sys/block/" + m_loop->kernelName() + "/" + file) >> value;
        return value;
    }

    int m_server = 0;
    bool m_released = false;
    std::string m_depth;
    std::unique_ptr<kvtest::LoopDevice> m_loop;
};

// How many sectors from the disk's first are in the page cache, in whole pages.
uint64_t CachedSectorsFromStart(const std::string& device)
{
    const int fd = ::open(device.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    const size_t length = kHungFrom * 512;
    void* map = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    if (map == MAP_FAILED) return 0;
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> resident(length / page);
    size_t pages = 0;
    if (::mincore(map, length, resident.data()) == 0)
        while (pages < resident.size() && (resident[pages] & 1)) ++pages;
    ::munmap(map, length);
    return pages * page / 512;
}

}  // namespace

// The engine gives up on a read of the hung half at its timeout; reads past the page cache fill the
// queue. A read of the cached pages then comes back while the disk still hangs: read, or given up on
// as the device's other reads (it used to wait in the kernel for a slot until the disk answered).
TEST(HeldQueueReadTest, ACachedReadComesBackWhileTheDiskHoldsEveryQueueSlot)
{
    KV_REQUIRE_ROOT();
    KV_REQUIRE_TOOL("python3");
    KV_REQUIRE_TOOL("unshare");
    KV_REQUIRE_TOOL("pgrep");
    struct stat fuse {};
    if (::stat("/dev/fuse", &fuse) != 0) GTEST_SKIP() << "no /dev/fuse";
    kvtest::TempDir dir;
    HangingDisk disk(dir);
    ASSERT_TRUE(disk.ok());
    if (!disk.ShortenQueue()) GTEST_SKIP() << "the loop driver keeps the depth of its queue";
    CDiskDevice device(disk.device().c_str());
    ASSERT_TRUE(device.Open(nullptr));
    SetDeviceReadTimeout(std::chrono::milliseconds(300));
    struct RestoreTimeout {
        ~RestoreTimeout() { SetDeviceReadTimeout(kDefaultDeviceReadTimeout); }
    } restore;

    // The first pages read, and with them the kernel's read-ahead window past them.
    std::vector<uint8_t> buffer(kHungFrom * 512);
    ASSERT_TRUE(device.ReadSectors(buffer.data(), 0, 128));
    const uint64_t cached = CachedSectorsFromStart(disk.device());
    ASSERT_GT(cached, 128u) << "no read-ahead past the read";

    EXPECT_FALSE(device.ReadSectors(buffer.data(), kHungFrom, 8));
    ASSERT_GT(device.LongestUnansweredReadMs(nullptr), 0);
    std::atomic<bool> back{false};
    bool read = false;
    std::vector<std::thread> fillers;
    struct Join {
        HangingDisk& disk;
        std::vector<std::thread>& threads;
        ~Join()
        {
            disk.Release();
            for (std::thread& t : threads) t.join();
        }
    } join{disk, fillers};
    for (int i = 0; i < kQueueSlots; ++i) {
        fillers.emplace_back([&disk, i] {
            const int fd = ::open(disk.device().c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
            void* page = nullptr;
            if (fd >= 0 && ::posix_memalign(&page, 4096, 4096) == 0)
                (void)!::pread(fd, page, 4096, static_cast<off_t>((kHungFrom + 64 * (i + 1)) * 512));
            std::free(page);
            if (fd >= 0) ::close(fd);
        });
    }
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (disk.InFlight() < kQueueSlots && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_GE(disk.InFlight(), kQueueSlots) << "the hung reads do not fill the queue";
    // Some of the pages may have left the cache meanwhile (a busy machine's memory pressure): those
    // still there are read (a read of pages gone comes back all the same, given up on at its timeout).
    const uint64_t still = std::max<uint64_t>(CachedSectorsFromStart(disk.device()), 8);

    fillers.emplace_back([&] {
        read = device.ReadSectors(buffer.data(), 0, still);
        back = true;
    });
    const auto wait = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!back && std::chrono::steady_clock::now() < wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(back.load()) << "the read of cached pages waited for the disk";
    disk.Release();
    fillers.back().join();
    fillers.pop_back();
    if (read) {
        buffer.resize(still * 512);
        EXPECT_EQ(kvtest::FirstDifference(buffer, kvtest::ExpectedSectors(kDiskSectors, 0, still)), "");
    }
}
