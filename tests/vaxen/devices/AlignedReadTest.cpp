// ReadDeviceAligned through an injected read primitive: piece boundaries, failed
// and short pieces, bad arguments, and a stalled read that times out.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "devices/DeviceIo.h"
#include "devices/IStorageDevice.h"
#include "support/TestSupport.h"
#include "vaxen/devices/StampedImage.h"

namespace {

constexpr uint64_t kMiB = 1u << 20;
constexpr int kFakeFd = 1000;  // never used for I/O: the primitive is replaced

class AlignedReadTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        SetDeviceReadPrimitive({});
        SetDeviceReadTimeout(kDefaultDeviceReadTimeout);
        SetDeviceSilenceWindow(std::chrono::milliseconds(0));
    }
};

// A primitive over stamped bytes of diskBytes size that records every call.
struct StampedSource {
    explicit StampedSource(uint64_t diskBytes) : bytes(kvtest::StampedBytes(diskBytes / kvtest::kStampSector))
    {
    }
    ssize_t Read(void* buffer, size_t length, uint64_t offset)
    {
        {
            std::lock_guard<std::mutex> guard(lock);
            calls.emplace_back(offset, length);
        }
        if (offset >= bytes.size()) return 0;
        size_t n = std::min<uint64_t>(length, bytes.size() - offset);
        if (maxPerCall) n = std::min(n, maxPerCall);
        std::memcpy(buffer, bytes.data() + offset, n);
        return static_cast<ssize_t>(n);
    }
    std::vector<uint8_t> bytes;
    size_t maxPerCall = 0;
    std::mutex lock;
    std::vector<std::pair<uint64_t, size_t>> calls;
};

// Holds a stalled read until the test opens it; the read then writes late and says so.
struct Gate {
    std::mutex lock;
    std::condition_variable cv;
    bool open = false;
    bool lateWriteDone = false;
};

TEST_F(AlignedReadTest, PiecesFailedPiecesAndShortReads)
{
    struct Case {
        const char* name;
        uint64_t diskBytes;
        uint64_t offset, length;
        uint64_t failFrom, failTo;  // primitive fails for offsets in [failFrom, failTo)
        size_t maxPerCall;          // a partial read returns at most this much
        bool expectWhole;
        uint64_t zeroFrom, zeroTo;  // bytes of the result that must be zeros
    };
    const Case cases[] = {
        {"10 MiB read whole", 12 * kMiB, 512, 10 * kMiB, 0, 0, 0, true, 0, 0},
        {"second piece fails", 12 * kMiB, 0, 10 * kMiB, 4 * kMiB, 8 * kMiB, 0, false, 4 * kMiB, 8 * kMiB},
        {"partial reads are continued", 6 * kMiB, 1024, 5 * kMiB, 0, 0, 1000, true, 0, 0},
        {"short at the end fails", 5 * kMiB + 512, 4 * kMiB, 2 * kMiB, 0, 0, 0, false, kMiB + 512, 2 * kMiB},
        {"nothing at the end fails", 1 * kMiB, 2 * kMiB, 4096, 0, 0, 0, false, 0, 4096},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto source = std::make_shared<StampedSource>(c.diskBytes);
        source->maxPerCall = c.maxPerCall;
        SetDeviceReadPrimitive([source, c](int, void* buffer, size_t length, uint64_t offset) -> ssize_t {
            if (offset >= c.failFrom && offset < c.failTo) return -1;
            return source->Read(buffer, length, offset);
        });
        std::vector<uint8_t> got(c.length, 0xEE);
        uint64_t result = ReadDeviceAligned(got.data(), kFakeFd, c.offset, c.length);
        EXPECT_EQ(result, c.expectWhole ? c.length : 0u);

        std::vector<uint8_t> want(c.length, 0);
        for (uint64_t i = 0; i < c.length; ++i) {
            uint64_t at = c.offset + i;
            bool zero = (i >= c.zeroFrom && i < c.zeroTo) || at >= source->bytes.size();
            want[i] = zero ? 0 : source->bytes[at];
        }
        EXPECT_TRUE(got == want) << kvtest::FirstDifference(got, want);
        // No call to the primitive crosses a 4 MiB piece of the request.
        for (auto [offset, length] : source->calls) {
            uint64_t piece = (offset - c.offset) / (4 * kMiB);
            EXPECT_LE(offset + length, c.offset + (piece + 1) * 4 * kMiB);
        }
    }
}

TEST_F(AlignedReadTest, RefusesBadArgumentsWithoutReading)
{
    std::atomic<int> calls{0};
    SetDeviceReadPrimitive([&](int, void*, size_t length, uint64_t) -> ssize_t {
        ++calls;
        return static_cast<ssize_t>(length);
    });
    std::vector<uint8_t> buffer(4096);
    const uint64_t big = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    EXPECT_EQ(ReadDeviceAligned(nullptr, kFakeFd, 0, 4096), 0u);
    EXPECT_EQ(ReadDeviceAligned(buffer.data(), -1, 0, 4096), 0u);
    EXPECT_EQ(ReadDeviceAligned(buffer.data(), kFakeFd, 0, 0), 0u);
    EXPECT_EQ(ReadDeviceAligned(buffer.data(), kFakeFd, big + 1, 512), 0u);
    EXPECT_EQ(ReadDeviceAligned(buffer.data(), kFakeFd, big - 100, 512),
              0u);  // end passes the largest offset
    EXPECT_EQ(ReadDeviceAligned(buffer.data(), kFakeFd, ~uint64_t{0} - 10, 512), 0u);
    EXPECT_EQ(calls.load(), 0);
    EXPECT_EQ(ReadDeviceAligned(buffer.data(), kFakeFd, 0, 4096), 4096u);
    EXPECT_EQ(calls.load(), 1);
}

// A read that stalls past the timeout comes back as zeros and a failure. A narrower read inside its
// area is asked at once (the sectors beside the one that stalls are read); a read of the same area
// again is not asked: it waits for the stalled one (its own timeout), as a late answer would serve
// it, and is given up on; once the device has answered again, a read of another area goes to it at
// once. When the stalled read finally completes, it changes neither the timed-out caller's buffer
// nor a later caller's.
TEST_F(AlignedReadTest, StalledReadTimesOutAndItsLateCompletionChangesNothing)
{
    auto gate = std::make_shared<Gate>();
    auto first = std::make_shared<std::atomic<bool>>(true);
    auto calls = std::make_shared<std::atomic<int>>(0);
    SetDeviceReadPrimitive([gate, first, calls](int, void* buffer, size_t length, uint64_t) -> ssize_t {
        calls->fetch_add(1);
        if (first->exchange(false)) {
            std::unique_lock<std::mutex> guard(gate->lock);
            gate->cv.wait(guard, [&] { return gate->open; });
            std::memset(buffer, 0xAB, length);  // the late completion
            gate->lateWriteDone = true;
            gate->cv.notify_all();
            return static_cast<ssize_t>(length);
        }
        std::memset(buffer, 0x5A, length);
        return static_cast<ssize_t>(length);
    });
    // Wide of any healthy read (a fill of memory), which a busy machine may run late.
    SetDeviceReadTimeout(std::chrono::seconds(2));

    std::vector<uint8_t> stalled(64 * 1024, 0xEE);
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(ReadDeviceAligned(stalled.data(), kFakeFd, 0, stalled.size()), 0u);
    auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_GE(waited, std::chrono::milliseconds(1990));
    EXPECT_LT(waited, std::chrono::seconds(20));
    EXPECT_EQ(std::count(stalled.begin(), stalled.end(), 0), static_cast<long>(stalled.size()));

    // The same area again: a wait for the stalled read, then given up on unasked.
    std::vector<uint8_t> same(64 * 1024, 0xEE);
    started = std::chrono::steady_clock::now();
    EXPECT_EQ(ReadDeviceAligned(same.data(), kFakeFd, 0, same.size()), 0u);
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1990));
    EXPECT_EQ(calls->load(), 1);
    // A narrower read inside it goes to the device at once.
    std::vector<uint8_t> again(4096, 0xEE);
    EXPECT_EQ(ReadDeviceAligned(again.data(), kFakeFd, 4096, again.size()), again.size());
    EXPECT_EQ(calls->load(), 2);
    EXPECT_EQ(std::count(again.begin(), again.end(), 0x5A), static_cast<long>(again.size()));
    // The device answered: a read of another area goes beside the stalled one without a wait.
    std::vector<uint8_t> later(64 * 1024, 0xEE);
    started = std::chrono::steady_clock::now();
    EXPECT_EQ(ReadDeviceAligned(later.data(), kFakeFd, 64 * 1024, later.size()), later.size());
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1900));
    EXPECT_EQ(calls->load(), 3);
    EXPECT_EQ(std::count(later.begin(), later.end(), 0x5A), static_cast<long>(later.size()));

    {
        std::unique_lock<std::mutex> guard(gate->lock);
        gate->open = true;
        gate->cv.notify_all();
        ASSERT_TRUE(gate->cv.wait_for(guard, std::chrono::seconds(10), [&] { return gate->lateWriteDone; }));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(std::count(stalled.begin(), stalled.end(), 0), static_cast<long>(stalled.size()));
    EXPECT_EQ(std::count(later.begin(), later.end(), 0x5A), static_cast<long>(later.size()));

    // And reading goes on normally afterwards.
    std::vector<uint8_t> after(8192, 0xEE);
    EXPECT_EQ(ReadDeviceAligned(after.data(), kFakeFd, 4096, after.size()), after.size());
    EXPECT_EQ(std::count(after.begin(), after.end(), 0x5A), static_cast<long>(after.size()));
}

// A read given up on may still reach the device after its caller went on and closed the descriptor;
// by then the number may name another file (here: the caller reopens, and gets the same number). The
// late read still reads the file it was asked of, never the one the number names now. Both forms.
TEST_F(AlignedReadTest, AReadGivenUpOnReadsItsOwnFileAfterTheDescriptorWasClosed)
{
    kvtest::TempDir dir;
    const std::string first = dir.File("first.img");
    const std::string second = dir.File("second.img");
    ASSERT_TRUE(kvtest::WriteFileBytes(first, std::vector<uint8_t>(kMiB, 0xA1)));
    ASSERT_TRUE(kvtest::WriteFileBytes(second, std::vector<uint8_t>(kMiB, 0xB2)));
    struct Late {
        std::mutex lock;
        std::condition_variable cv;
        bool holding = false;  // the first read waits in the primitive
        bool open = false;
        int firstByte = -1;  // what the late read got
    };
    for (bool shared : {false, true}) {
        SCOPED_TRACE(shared ? "shared" : "copied");
        auto late = std::make_shared<Late>();
        // The first call waits until the test lets it go, as a device that answers late, then reads.
        SetDeviceReadPrimitive([late](int fd, void* buffer, size_t length, uint64_t offset) -> ssize_t {
            std::unique_lock<std::mutex> guard(late->lock);
            const bool isLate = !late->holding;
            if (isLate) {
                late->holding = true;
                late->cv.notify_all();
                late->cv.wait(guard, [&] { return late->open; });
            }
            guard.unlock();
            const ssize_t got = pread(fd, buffer, length, static_cast<off_t>(offset));
            if (isLate) {
                guard.lock();
                late->firstByte = got > 0 ? static_cast<uint8_t*>(buffer)[0] : -2;
                late->cv.notify_all();
            }
            return got;
        });
        SetDeviceReadTimeout(std::chrono::milliseconds(150));
        const int fd = open(first.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        bool stalled = false;
        if (shared) {
            std::shared_ptr<uint8_t[]> buffer(new uint8_t[64 * 1024]);
            EXPECT_EQ(ReadDeviceAlignedShared(buffer, 64 * 1024, fd, 0, 64 * 1024, &stalled), 0u);
        } else {
            std::vector<uint8_t> buffer(64 * 1024);
            EXPECT_EQ(ReadDeviceAligned(buffer.data(), fd, 0, buffer.size(), &stalled), 0u);
        }
        EXPECT_TRUE(stalled);
        // The caller is done with the first file; the number it had now names the second.
        ASSERT_EQ(close(fd), 0);
        const int other = open(second.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(other, 0);
        if (other != fd) {
            ASSERT_EQ(dup2(other, fd), fd);
            close(other);
        }
        {
            std::unique_lock<std::mutex> guard(late->lock);
            late->open = true;
            late->cv.notify_all();
            ASSERT_TRUE(
                late->cv.wait_for(guard, std::chrono::seconds(10), [&] { return late->firstByte != -1; }));
        }
        EXPECT_EQ(late->firstByte, 0xA1) << (shared ? "shared" : "copied") << " (0xB2: the second file)";
        close(fd);
        SetDeviceReadPrimitive({});
    }
}

// The shared form reads straight into the caller's block; when a piece stalls, the
// block is handed over to the stalled read and the caller goes on in a new one.
TEST_F(AlignedReadTest, SharedReadMovesToANewBufferWhenAPieceStalls)
{
    auto gate = std::make_shared<Gate>();
    auto source = std::make_shared<StampedSource>(12 * kMiB);
    auto stalled = std::make_shared<std::atomic<bool>>(false);
    SetDeviceReadPrimitive(
        [gate, source, stalled](int, void* buffer, size_t length, uint64_t offset) -> ssize_t {
            if (offset >= 4 * kMiB && offset < 8 * kMiB && !stalled->exchange(true)) {
                std::unique_lock<std::mutex> guard(gate->lock);
                gate->cv.wait(guard, [&] { return gate->open; });
                std::memset(buffer, 0xAB, length);
                gate->lateWriteDone = true;
                gate->cv.notify_all();
                return static_cast<ssize_t>(length);
            }
            return source->Read(buffer, length, offset);
        });
    // The stalled piece waits for the gate, however long; a healthy piece is a copy in memory, which
    // even a busy machine does well inside the wait.
    SetDeviceReadTimeout(std::chrono::seconds(2));

    const size_t capacity = 10 * kMiB;
    std::shared_ptr<uint8_t[]> buffer(new uint8_t[capacity]);
    std::shared_ptr<uint8_t[]> original = buffer;
    EXPECT_EQ(ReadDeviceAlignedShared(buffer, capacity, kFakeFd, 0, capacity), 0u);
    ASSERT_NE(buffer, nullptr);
    EXPECT_NE(buffer.get(), original.get());

    std::vector<uint8_t> want(source->bytes.begin(), source->bytes.begin() + capacity);
    std::fill(want.begin() + 4 * kMiB, want.begin() + 8 * kMiB, 0);
    auto got = [&] { return std::vector<uint8_t>(buffer.get(), buffer.get() + capacity); };
    EXPECT_EQ(kvtest::FirstDifference(got(), want), "");

    {
        std::unique_lock<std::mutex> guard(gate->lock);
        gate->open = true;
        gate->cv.notify_all();
        ASSERT_TRUE(gate->cv.wait_for(guard, std::chrono::seconds(10), [&] { return gate->lateWriteDone; }));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(kvtest::FirstDifference(got(), want), "");
    EXPECT_EQ(original[4 * kMiB], 0xAB);  // the late bytes went into the block the read kept

    // A whole read goes straight into the buffer given.
    std::shared_ptr<uint8_t[]> direct(new uint8_t[kMiB]);
    uint8_t* before = direct.get();
    EXPECT_EQ(ReadDeviceAlignedShared(direct, kMiB, kFakeFd, 512, kMiB), kMiB);
    EXPECT_EQ(direct.get(), before);
    EXPECT_EQ(std::memcmp(direct.get(), source->bytes.data() + 512, kMiB), 0);
    EXPECT_EQ(ReadDeviceAlignedShared(direct, kMiB - 1, kFakeFd, 0, kMiB), 0u);  // larger than the buffer
}

// A read given up on at the timeout costs the device one request: its answer, when it comes late, is
// kept, and the area's next read takes it from there without asking again (a sector that stalls
// 40 s with a 30 s timeout costs one wait, not the piece's and then its own). Beside reads given up
// on, at most one more request goes to the device: with two of them waiting in it, a read of
// another area is given up on unasked, and read once they have answered.
TEST_F(AlignedReadTest, ALateAnswerIsKeptAndNoThirdRequestWaitsOnTheDevice)
{
    kvtest::TempDir dir;
    const std::string path = dir.File("disk.img");
    const std::vector<uint8_t> bytes = kvtest::StampedBytes(kMiB / kvtest::kStampSector);
    ASSERT_TRUE(kvtest::WriteFileBytes(path, bytes));
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto faults = HoldDeviceFaults(fd);
    struct Device {
        Gate gate;
        std::atomic<int> asked[3]{};  // calls into the areas at 0, 128 KiB (both hang) and 512 KiB
        std::atomic<int> inFlight{0}, mostInFlight{0}, late{0};
    };
    auto device = std::make_shared<Device>();
    SetDeviceReadPrimitive([device](int f, void* buffer, size_t length, uint64_t offset) -> ssize_t {
        const int now = device->inFlight.fetch_add(1) + 1;
        int most = device->mostInFlight.load();
        while (now > most && !device->mostInFlight.compare_exchange_weak(most, now)) {
        }
        const int area = offset < 64 * 1024 ? 0 : offset < 192 * 1024 ? 1 : 2;
        const bool hangs = area < 2 && device->asked[area].fetch_add(1) == 0;
        if (area == 2) device->asked[2].fetch_add(1);
        if (hangs) {
            std::unique_lock<std::mutex> guard(device->gate.lock);
            device->gate.cv.wait(guard, [&] { return device->gate.open; });
        }
        const ssize_t got = pread(f, buffer, length, static_cast<off_t>(offset));
        device->inFlight.fetch_sub(1);
        if (hangs) device->late.fetch_add(1);
        return got;
    });
    SetDeviceReadTimeout(std::chrono::milliseconds(300));

    std::vector<uint8_t> first(64 * 1024), second(64 * 1024), other(64 * 1024);
    bool stalled = false;
    EXPECT_EQ(ReadDeviceAligned(first.data(), fd, 0, first.size(), &stalled), 0u);
    EXPECT_TRUE(stalled);
    EXPECT_EQ(ReadDeviceAligned(second.data(), fd, 128 * 1024, second.size(), &stalled), 0u);
    EXPECT_TRUE(stalled);
    for (int i = 0; i < 2; ++i) EXPECT_EQ(ReadDeviceAligned(other.data(), fd, 512 * 1024, other.size()), 0u);
    EXPECT_EQ(device->asked[2].load(), 0) << "a third request went to a device holding two";
    {
        std::lock_guard<std::mutex> guard(device->gate.lock);
        device->gate.open = true;
        device->gate.cv.notify_all();
    }
    for (int i = 0; i < 1000 && device->late.load() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The areas left for later: their bytes come from the late answers.
    EXPECT_EQ(ReadDeviceAligned(first.data(), fd, 0, first.size()), first.size());
    EXPECT_EQ(std::memcmp(first.data(), bytes.data(), first.size()), 0);
    EXPECT_EQ(ReadDeviceAligned(second.data(), fd, 128 * 1024, second.size()), second.size());
    EXPECT_EQ(std::memcmp(second.data(), bytes.data() + 128 * 1024, second.size()), 0);
    EXPECT_EQ(ReadDeviceAligned(other.data(), fd, 512 * 1024, other.size()), other.size());
    EXPECT_EQ(std::memcmp(other.data(), bytes.data() + 512 * 1024, other.size()), 0);
    EXPECT_EQ(device->asked[0].load(), 1) << "the area that answered late was asked again";
    EXPECT_EQ(device->asked[1].load(), 1) << "the area that answered late was asked again";
    EXPECT_EQ(device->mostInFlight.load(), 2);
    SetDeviceReadPrimitive({});
    faults.reset();
    close(fd);
}

// One reader at a time applies per device: while a read of one device stalls, a read
// of another goes on at once, and a second read of the stalled device waits its turn.
TEST_F(AlignedReadTest, AStalledDeviceHoldsUpOnlyItsOwnReaders)
{
    constexpr int kStalledFd = kFakeFd;
    constexpr int kOtherFd = kFakeFd + 1;
    auto gate = std::make_shared<Gate>();
    auto stalls = std::make_shared<std::atomic<int>>(0);
    SetDeviceReadPrimitive([gate, stalls](int fd, void* buffer, size_t length, uint64_t) -> ssize_t {
        if (fd == kStalledFd) {
            stalls->fetch_add(1);
            std::unique_lock<std::mutex> guard(gate->lock);
            gate->cv.wait(guard, [&] { return gate->open; });
        }
        std::memset(buffer, fd == kStalledFd ? 0x11 : 0x22, length);
        return static_cast<ssize_t>(length);
    });
    SetDeviceReadTimeout(std::chrono::seconds(20));

    std::vector<uint8_t> stalledBytes(4096), secondBytes(4096), otherBytes(4096);
    auto stalled = std::async(std::launch::async, [&] {
        return ReadDeviceAligned(stalledBytes.data(), kStalledFd, 0, stalledBytes.size());
    });
    while (stalls->load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    auto second = std::async(std::launch::async, [&] {
        return ReadDeviceAligned(secondBytes.data(), kStalledFd, 8192, secondBytes.size());
    });
    auto other = std::async(std::launch::async, [&] {
        return ReadDeviceAligned(otherBytes.data(), kOtherFd, 0, otherBytes.size());
    });
    const bool otherDone = other.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    EXPECT_TRUE(otherDone) << "a read of another device waited for the stalled one";
    // The second reader of the stalled device has not reached the device.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(stalls->load(), 1);
    EXPECT_NE(second.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);
    {
        std::lock_guard<std::mutex> guard(gate->lock);
        gate->open = true;
        gate->cv.notify_all();
    }
    EXPECT_EQ(stalled.get(), stalledBytes.size());
    EXPECT_EQ(second.get(), secondBytes.size());
    EXPECT_EQ(other.get(), otherBytes.size());
    EXPECT_EQ(stalls->load(), 2);
    EXPECT_EQ(std::count(otherBytes.begin(), otherBytes.end(), 0x22), 4096);
    EXPECT_EQ(std::count(secondBytes.begin(), secondBytes.end(), 0x11), 4096);
}

// A device another reader left hung (the disk list's probe at start) is none of a watch's business:
// an operation that reads a healthy device is never told of silence, until it asks the hung one itself.
TEST_F(AlignedReadTest, ASilenceWatchLooksOnlyAtTheDevicesReadWhileItLives)
{
    constexpr int kHungFd = kFakeFd + 2;
    constexpr int kHealthyFd = kFakeFd + 3;
    auto gate = std::make_shared<Gate>();
    SetDeviceReadPrimitive([gate](int fd, void* buffer, size_t length, uint64_t) -> ssize_t {
        if (fd == kHungFd) {
            std::unique_lock<std::mutex> guard(gate->lock);
            gate->cv.wait(guard, [&] { return gate->open; });
        }
        std::memset(buffer, 0x33, length);
        return static_cast<ssize_t>(length);
    });
    SetDeviceReadTimeout(std::chrono::milliseconds(100));
    SetDeviceSilenceWindow(std::chrono::milliseconds(300));
    std::vector<uint8_t> hungBytes(4096);
    // Read and given up on by another thread before the operation begins.
    std::thread([&] { EXPECT_EQ(ReadDeviceAligned(hungBytes.data(), kHungFd, 0, 4096), 0u); }).join();

    std::atomic<int> told{0};
    {
        ScopedDeviceSilenceWatch watch([&](int64_t, uint64_t) { told.fetch_add(1); });
        std::vector<uint8_t> bytes(64 * 1024);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (std::chrono::steady_clock::now() < until) {
            EXPECT_EQ(ReadDeviceAligned(bytes.data(), kHealthyFd, 0, bytes.size()), bytes.size());
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_EQ(told.load(), 0) << "a healthy device's reader was told of another device's silence";
        // Once the operation asks the hung device, its silence is the operation's.
        std::thread([&] { ReadDeviceAligned(hungBytes.data(), kHungFd, 1 << 20, 4096); }).join();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (told.load() == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_GE(told.load(), 1);
    }
    std::lock_guard<std::mutex> guard(gate->lock);
    gate->open = true;
    gate->cv.notify_all();
}

// A wait that reads nothing (a recovery's before it asks its copies again) watches the devices its
// operation read, not one its thread read before the operation began and gave up on, hung since.
TEST_F(AlignedReadTest, AWatchOfAnOperationsOwnDevicesLooksAtNoOther)
{
    constexpr int kHungFd = kFakeFd + 4;
    constexpr int kOwnFd = kFakeFd + 5;
    auto gate = std::make_shared<Gate>();
    SetDeviceReadPrimitive([gate](int fd, void* buffer, size_t length, uint64_t) -> ssize_t {
        if (fd == kHungFd) {
            std::unique_lock<std::mutex> guard(gate->lock);
            gate->cv.wait(guard, [&] { return gate->open; });
        }
        std::memset(buffer, 0x44, length);
        return static_cast<ssize_t>(length);
    });
    SetDeviceReadTimeout(std::chrono::milliseconds(100));
    SetDeviceSilenceWindow(std::chrono::milliseconds(300));
    std::vector<uint8_t> bytes(4096);
    auto toldWithin = [](const std::atomic<int>& told, std::chrono::milliseconds wait) {
        const auto deadline = std::chrono::steady_clock::now() + wait;
        while (told.load() == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return told.load() != 0;
    };
    EXPECT_EQ(ReadDeviceAligned(bytes.data(), kHungFd, 0, bytes.size()), 0u);
    {
        const ScopedDevicesRead devices;
        EXPECT_EQ(ReadDeviceAligned(bytes.data(), kOwnFd, 0, bytes.size()), bytes.size());
        std::atomic<int> own{0}, plain{0};
        ScopedDeviceSilenceWatch ownWatch([&](int64_t, uint64_t) { own.fetch_add(1); }, devices);
        // A watch begun as ever looks at the devices this thread read last, the hung one among them.
        ScopedDeviceSilenceWatch plainWatch([&](int64_t, uint64_t) { plain.fetch_add(1); });
        EXPECT_TRUE(toldWithin(plain, std::chrono::seconds(5)));
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        EXPECT_EQ(own.load(), 0) << "told of a device the operation never read";
    }
    {
        // Once the operation itself asks the hung device, its silence is the operation's.
        const ScopedDevicesRead devices;
        EXPECT_EQ(ReadDeviceAligned(bytes.data(), kHungFd, 1 << 20, bytes.size()), 0u);
        std::atomic<int> own{0};
        ScopedDeviceSilenceWatch ownWatch([&](int64_t, uint64_t) { own.fetch_add(1); }, devices);
        EXPECT_TRUE(toldWithin(own, std::chrono::seconds(5)));
    }
    std::lock_guard<std::mutex> guard(gate->lock);
    gate->open = true;
    gate->cv.notify_all();
}

}  // namespace
