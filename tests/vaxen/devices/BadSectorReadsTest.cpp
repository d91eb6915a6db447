// What a failing disk is asked: every request that reaches the device goes through the engine's read
// primitive, which here fails those that touch a bad sector (EIO, as a disk does) and counts, for
// each bad sector, the requests that touched it. Over a whole run (reads as a quick scan makes them,
// a deep scan's blocks, the searchers' reads beside them, the copies of a recovery) a bad sector is
// asked for twice at most: by the read that failed and by its own one-sector read. Slowness never
// makes a sector unreadable, also on a machine whose every core is busy.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "devices/CBadSectorMap.h"
#include "devices/CStorageDeviceWithCache.h"
#include "devices/CVolumeDevice.h"
#include "devices/DeviceIo.h"
#include "support/TestSupport.h"
#include "vaxen/devices/StampedImage.h"

namespace {

constexpr uint64_t kSectors = 32768;  // 16 MiB

// The requests that reached the device, per sector of interest, and the faults they met.
struct Disk {
    std::set<uint64_t> bad;
    std::map<uint64_t, std::chrono::milliseconds> slow;  // sector -> how late it answers
    std::mutex lock;
    std::map<uint64_t, int> touches;                   // bad or slow sector -> requests that covered it
    int oneSectorRequests = 0;                         // requests for a single sector
    int slowRequests = 0;                              // requests that covered a slow sector
    std::map<std::chrono::milliseconds, int> delayed;  // how late -> requests held so long
    std::atomic<int> inFlight{0};
    std::atomic<bool> released{false};  // a sector that hangs answers once this is set
    // Answers one request at a time, as a USB bridge or a FUSE server does: a request waits while
    // the one before it is slow.
    bool serial = false;
    std::mutex oneAtATime;
};

// How late a sector that hangs answers: not before the test lets it (Disk::released).
constexpr std::chrono::milliseconds kHangs{3600000};

// Installs the primitive of disk; the plain one comes back when the guard goes.
class Primitive {
public:
    explicit Primitive(std::shared_ptr<Disk> disk) : m_disk(std::move(disk))
    {
        SetDeviceReadPrimitive(
            [disk = m_disk](int fd, void* buffer, size_t length, uint64_t offset) -> ssize_t {
                if (length == 0) return 0;
                std::unique_lock<std::mutex> turn(disk->oneAtATime, std::defer_lock);
                if (disk->serial) turn.lock();
                const uint64_t first = offset / 512, last = (offset + length - 1) / 512;
                bool fails = false;
                std::chrono::milliseconds wait{0}, failWait{0};
                {
                    std::lock_guard<std::mutex> guard(disk->lock);
                    if (first == last) ++disk->oneSectorRequests;
                    for (auto it = disk->bad.lower_bound(first); it != disk->bad.end() && *it <= last; ++it) {
                        ++disk->touches[*it];
                        fails = true;
                        // A bad sector that is slow too fails late.
                        if (auto late = disk->slow.find(*it); late != disk->slow.end())
                            failWait = std::max(failWait, late->second);
                    }
                    bool slowOne = false;
                    for (auto it = disk->slow.lower_bound(first); it != disk->slow.end() && it->first <= last;
                         ++it) {
                        if (!disk->bad.count(it->first)) ++disk->touches[it->first];
                        wait = std::max(wait, it->second);
                        slowOne = true;
                    }
                    if (slowOne) ++disk->slowRequests;
                }
                if (fails) wait = failWait;  // a read over a bad sector fails at once, as a rule
                if (wait.count() > 0) {
                    {
                        std::lock_guard<std::mutex> guard(disk->lock);
                        ++disk->delayed[wait];
                    }
                    ++disk->inFlight;
                    if (wait >= kHangs) {
                        for (int i = 0; i < 6000 && !disk->released.load(); ++i)
                            std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    } else {
                        std::this_thread::sleep_for(wait);
                    }
                    --disk->inFlight;
                }
                if (fails) {
                    errno = EIO;
                    return -1;
                }
                return pread(fd, buffer, length, static_cast<off_t>(offset));
            });
    }
    ~Primitive()
    {
        SetDeviceReadPrimitive({});
        SetDeviceReadTimeout(kDefaultDeviceReadTimeout);
        for (int i = 0; i < 1000 && m_disk->inFlight > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Primitive(const Primitive&) = delete;
    Primitive& operator=(const Primitive&) = delete;

private:
    std::shared_ptr<Disk> m_disk;
};

std::vector<uint8_t> Expected(const std::set<uint64_t>& bad, uint64_t first, uint64_t count)
{
    auto want = kvtest::ExpectedSectors(kSectors, static_cast<int64_t>(first), count);
    for (uint64_t s : bad)
        if (s >= first && s < first + count)
            std::fill_n(want.begin() + static_cast<long>((s - first) * 512), 512, 0);
    return want;
}

// Busy loops in child processes, one per core, for at most limit: a machine loaded as a CI runner
// under a parallel build is.
class BusyMachine {
public:
    explicit BusyMachine(std::chrono::seconds limit)
    {
        const long cores = std::max(1L, sysconf(_SC_NPROCESSORS_ONLN));
        for (long i = 0; i < cores; ++i) {
            const pid_t pid = fork();
            if (pid == 0) {
                alarm(static_cast<unsigned>(limit.count()));  // never outlives the case
                volatile uint64_t spin = 0;
                for (;;) spin = spin + 1;
            }
            if (pid > 0) m_children.push_back(pid);
        }
    }
    ~BusyMachine()
    {
        for (pid_t pid : m_children) kill(pid, SIGKILL);
        for (pid_t pid : m_children) waitpid(pid, nullptr, 0);
    }
    BusyMachine(const BusyMachine&) = delete;
    BusyMachine& operator=(const BusyMachine&) = delete;

private:
    std::vector<pid_t> m_children;
};

}  // namespace

// Single bad sectors, a pair in one request's reach and a run of 64, met by a quick scan's 64 KiB
// reads, a deep scan's 1 MiB blocks (read again down to their bad sectors), the searchers' reads
// beside the blocks and a recovery's copies: each bad sector is asked for twice at most, the map
// the device layer keeps is exactly the bad sectors, and every other sector reads with its bytes.
TEST(BadSectorReadsTest, EachBadSectorIsAskedAtMostTwiceOverAWholeRun)
{
    kvtest::TempDir dir;
    const std::string image = dir.File("stamped.img");
    ASSERT_TRUE(kvtest::WriteFileBytes(image, kvtest::StampedBytes(kSectors)));
    auto disk = std::make_shared<Disk>();
    for (uint64_t s : {700u, 5001u, 5003u, 9000u, 17000u, 26001u}) disk->bad.insert(s);
    for (uint64_t s = 12000; s < 12064; ++s) disk->bad.insert(s);
    CVolumeDevice volume(image.c_str());
    ASSERT_TRUE(volume.Open(nullptr));
    Primitive primitive(disk);

    // A quick scan's walk, the failing reads read again around their bad sectors.
    std::vector<uint8_t> out(2048 * 512);
    for (uint64_t at = 0; at < kSectors; at += 128)
        if (!volume.ReadSectors(out.data(), static_cast<int64_t>(at), 128))
            ReadSectorsAroundBad(&volume, out.data(), at, 128);
    // A deep scan's blocks, with reads beside them.
    {
        CStorageDeviceWithCache cache(&volume);
        ASSERT_TRUE(cache.SetBlockSectors(2048));
        cache.StartReadAhead(0);
        for (int64_t block = 0; block * 2048 < static_cast<int64_t>(kSectors); ++block) {
            ASSERT_TRUE(cache.LoadBlock(block));
            const uint64_t beside = (static_cast<uint64_t>(block) * 2048 + 11000) % (kSectors - 256);
            ReadSectorsAroundBad(&cache, out.data(), beside, 256);
        }
        cache.StopReadAhead();
        EXPECT_EQ(cache.GetBadSectors().Total(), disk->bad.size());
    }
    // A recovery's copies, in pieces of 1000 sectors.
    for (uint64_t at = 0; at + 1000 <= kSectors; at += 1000) {
        std::fill(out.begin(), out.end(), 0xAA);
        ReadSectorsAroundBad(&volume, out.data(), at, 1000);
        std::vector<uint8_t> got(out.begin(), out.begin() + 1000 * 512);
        EXPECT_EQ(kvtest::FirstDifference(got, Expected(disk->bad, at, 1000)), "") << "at " << at;
    }

    std::lock_guard<std::mutex> guard(disk->lock);
    for (uint64_t s : disk->bad) {
        EXPECT_GE(disk->touches[s], 1) << "sector " << s;
        EXPECT_LE(disk->touches[s], 2) << "sector " << s;
    }
    CBadSectorMap known;
    volume.AddKnownUnreadable(&known);
    std::vector<std::pair<uint64_t, uint64_t>> want;
    for (uint64_t s : disk->bad) {
        if (!want.empty() && want.back().second + 1 == s)
            want.back().second = s;
        else
            want.emplace_back(s, s);
    }
    EXPECT_EQ(known.Runs(), want);
}

// A lone bad sector inside a large read of a device that has failed before (at another bad sector):
// the step that fails over it is read again a sector at a time, and the stretch skipped past it is
// read back, at the cost of about as many one-sector requests as ddrescue's 64 KiB clusters, not one
// for every sector of a 512 KiB step (about 1000). Met by a read read again around it (a quick scan,
// a recovery's copy) and by a deep scan's 4 MiB block, wherever it lies in a step; in each case it
// is asked twice at most and every other sector reads with its bytes.
TEST(BadSectorReadsTest, ALoneBadSectorInALargeReadCostsFewOneSectorRequests)
{
    constexpr uint64_t kBlock = 8192, kFirst = 2 * kBlock;  // the third 4 MiB block
    struct Case {
        const char* name;
        uint64_t bad;  // from kFirst
        bool deepScan;
    };
    const Case cases[] = {
        {"first sector of a 512 KiB step", 1024, false},
        {"inside a step", 2048 + 517, false},
        {"last sector of a step", 3 * 1024 + 1023, false},
        {"last sector of the read", kBlock - 1, false},
        {"first sector of a step, deep scan", 1024, true},
        {"inside a step, deep scan", 4096 + 77, true},
        {"last sector of a step, deep scan", 5 * 1024 + 1023, true},
    };
    kvtest::TempDir dir;
    const std::string image = dir.File("stamped.img");
    ASSERT_TRUE(kvtest::WriteFileBytes(image, kvtest::StampedBytes(kSectors)));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto disk = std::make_shared<Disk>();
        disk->bad = {700, kFirst + c.bad};
        CVolumeDevice volume(image.c_str());
        ASSERT_TRUE(volume.Open(nullptr));
        Primitive primitive(disk);
        std::vector<uint8_t> out(kBlock * 512, 0xAA);
        // The device fails first elsewhere.
        if (!volume.ReadSectors(out.data(), 0, 2048)) ReadSectorsAroundBad(&volume, out.data(), 0, 2048);
        {
            std::lock_guard<std::mutex> guard(disk->lock);
            ASSERT_EQ(disk->touches[700], 2);
            disk->oneSectorRequests = 0;
        }
        std::vector<uint8_t> got;
        if (c.deepScan) {
            CStorageDeviceWithCache cache(&volume);
            ASSERT_TRUE(cache.SetBlockSectors(kBlock));
            cache.StartReadAhead(2);
            ASSERT_TRUE(cache.LoadBlock(2));
            const uint8_t* block = cache.PeekSectorsAsRead(kFirst, kBlock);
            ASSERT_NE(block, nullptr);
            got.assign(block, block + kBlock * 512);
            cache.StopReadAhead();
        } else {
            EXPECT_FALSE(volume.ReadSectors(out.data(), kFirst, kBlock));
            EXPECT_FALSE(ReadSectorsAroundBad(&volume, out.data(), kFirst, kBlock));
            got = out;
        }
        EXPECT_EQ(kvtest::FirstDifference(got, Expected(disk->bad, kFirst, kBlock)), "");
        std::lock_guard<std::mutex> guard(disk->lock);
        EXPECT_LE(disk->touches[kFirst + c.bad], 2);
        EXPECT_LE(disk->oneSectorRequests, 150) << disk->oneSectorRequests << " one-sector requests";
    }
}

// An area that answers late, but within the read timeout, costs its delay once: what came back is
// kept, and the reads after it (a rescue of its block, the copies of a recovery) get it from there.
TEST(BadSectorReadsTest, ASlowAreaIsAskedForOnce)
{
    kvtest::TempDir dir;
    const std::string image = dir.File("stamped.img");
    ASSERT_TRUE(kvtest::WriteFileBytes(image, kvtest::StampedBytes(kSectors)));
    auto disk = std::make_shared<Disk>();
    disk->slow[20000] = std::chrono::milliseconds(600);
    disk->bad.insert(20100);  // the same block fails too, so it is read again
    CVolumeDevice volume(image.c_str());
    ASSERT_TRUE(volume.Open(nullptr));
    Primitive primitive(disk);

    std::vector<uint8_t> out(2048 * 512);
    for (uint64_t at = 0; at < kSectors; at += 2048)
        if (!volume.ReadSectors(out.data(), static_cast<int64_t>(at), 2048))
            ReadSectorsAroundBad(&volume, out.data(), at, 2048);
    for (int copy = 0; copy < 3; ++copy) {
        std::fill(out.begin(), out.end(), 0xAA);
        ReadSectorsAroundBad(&volume, out.data(), 19968, 256);
        std::vector<uint8_t> got(out.begin(), out.begin() + 256 * 512);
        EXPECT_EQ(kvtest::FirstDifference(got, Expected(disk->bad, 19968, 256)), "");
    }
    std::lock_guard<std::mutex> guard(disk->lock);
    EXPECT_LE(disk->touches[20000], 2);
    EXPECT_LE(disk->touches[20100], 2);
}

// Two bad sectors 84 apart, the later one found first: the skip past the earlier one lands beyond the
// later one, and its trim back stops there without asking for it a third time.
TEST(BadSectorReadsTest, TheTrimPastABadSectorAsksNoSectorKnownToFail)
{
    kvtest::TempDir dir;
    const std::string image = dir.File("stamped.img");
    ASSERT_TRUE(kvtest::WriteFileBytes(image, kvtest::StampedBytes(kSectors)));
    auto disk = std::make_shared<Disk>();
    const std::set<uint64_t> bad{10275, 10359};
    disk->bad = bad;
    CVolumeDevice volume(image.c_str());
    ASSERT_TRUE(volume.Open(nullptr));
    Primitive primitive(disk);

    std::vector<uint8_t> out(128 * 512);
    for (uint64_t at : {10352u, 10194u}) {
        SCOPED_TRACE(at);
        std::fill(out.begin(), out.end(), 0xAA);
        EXPECT_FALSE(ReadSectorsAroundBad(&volume, out.data(), at, 85));
        std::vector<uint8_t> got(out.begin(), out.begin() + 85 * 512);
        EXPECT_EQ(kvtest::FirstDifference(got, Expected(bad, at, 85)), "");
    }
    std::lock_guard<std::mutex> guard(disk->lock);
    for (uint64_t s : bad) EXPECT_EQ(disk->touches[s], 2) << "sector " << s;
}

// Bad sectors a little apart, so that the skip past the first lands on the next (64 KiB on), and past
// that one on a sector that reads: the readable sectors between the two are read too, not left as
// never read, and each bad sector is asked for twice at most. The stretch before the landing that
// reads, which no read had asked, is asked in requests of 64 KiB, not a sector at a time: only the
// read that failed and the stretches skipped between failures are. In a run of bad sectors as long as
// a step, the trims of the stretches skipped stop at the run's first failures. Where the sector the
// skip lands on fails only after the read timeout (a busy disk), the read is given up on while its
// skip goes on: the stretch it skipped and never asked is asked by the reads that come, not kept as
// unreadable. Past a bad sector near the device's end, the skip lands on the last sector.
TEST(BadSectorReadsTest, TheSectorsBetweenTwoFailuresTheSkipLandedOnAreRead)
{
    struct Layout {
        const char* what;
        std::set<uint64_t> bad;
        uint64_t failsLate = 0;     // a bad sector that fails only after twice the read timeout (0: none)
        int oneSectorRequests = 0;  // at most, by the first read (0: not counted)
    };
    std::set<uint64_t> run;
    for (uint64_t s = 10000; s < 10300; ++s) run.insert(s);
    const Layout layouts[] = {
        {"two 129 apart", {10000, 10129}, 0, 160},
        {"three, the skip landing on each", {10000, 10129, 10386}, 0, 420},
        {"a run longer than the first steps", run},
        {"two 129 apart, the later failing after the timeout", {10000, 10129}, 10129},
        {"one 40 sectors before the device's end", {kSectors - 40}},
    };
    constexpr std::chrono::milliseconds kTimeout{300};
    for (const Layout& layout : layouts) {
        SCOPED_TRACE(layout.what);
        kvtest::TempDir dir;
        const std::string image = dir.File("stamped.img");
        ASSERT_TRUE(kvtest::WriteFileBytes(image, kvtest::StampedBytes(kSectors)));
        auto disk = std::make_shared<Disk>();
        disk->bad = layout.bad;
        if (layout.failsLate != 0) disk->slow[layout.failsLate] = 2 * kTimeout;
        CVolumeDevice volume(image.c_str());
        ASSERT_TRUE(volume.Open(nullptr));
        Primitive primitive(disk);
        if (layout.failsLate != 0) SetDeviceReadTimeout(kTimeout);

        // A read over the first bad sector, then every sector after it alone, as reads that come later
        // ask them (a sector left "not read" is not asked, and its read fails).
        const uint64_t first = *layout.bad.begin() - 10, count = std::min<uint64_t>(1200, kSectors - first);
        std::vector<uint8_t> out(128 * 512);
        EXPECT_FALSE(ReadSectorsAroundBad(&volume, out.data(), first, std::min<uint64_t>(128, count)));
        if (layout.oneSectorRequests != 0) {
            std::lock_guard<std::mutex> guard(disk->lock);
            EXPECT_LE(disk->oneSectorRequests, layout.oneSectorRequests);
        }
        std::vector<uint8_t> got(count * 512);
        for (uint64_t at = 0; at < count; ++at)
            if (!volume.ReadSectors(got.data() + at * 512, static_cast<int64_t>(first + at), 1))
                std::fill_n(got.begin() + static_cast<long>(at * 512), 512, 0);
        EXPECT_EQ(kvtest::FirstDifference(got, Expected(layout.bad, first, count)), "");
        CBadSectorMap known;
        volume.AddKnownUnreadable(&known);
        EXPECT_EQ(known.Total(), layout.bad.size());
        std::lock_guard<std::mutex> guard(disk->lock);
        for (uint64_t s : layout.bad) EXPECT_LE(disk->touches[s], 2) << "sector " << s;
    }
}

// A slow area of 8 sectors a little after a bad sector, where the skip past the bad sector trims its
// stretch back through it: the area is asked for together (the sector where the trim meets it, then
// the rest of it at once), not a sector at a time, and its late answers are kept for the reads after
// (the scan's next read, a recovery's copies). With a read timeout shorter than its delay, only the
// sectors that fail or do not answer in time are lost: the readable sectors of the stretch beside it
// are read, not left as never read.
TEST(BadSectorReadsTest, ASlowAreaBesideABadSectorIsAskedForTogether)
{
    struct Case {
        const char* name;
        uint64_t bad;
        uint64_t slow;  // the area's first sector; it spans 8
        std::chrono::milliseconds delay;
        std::chrono::milliseconds timeout;
        int requests;  // at most, the read that failed over it included
    };
    const Case cases[] = {
        {"inside the read that failed", 10052, 10092, std::chrono::milliseconds(300),
         kDefaultDeviceReadTimeout, 3},
        {"past the read that failed, in the stretch skipped", 10170, 10250, std::chrono::milliseconds(300),
         kDefaultDeviceReadTimeout, 2},
        {"across the end of the read that failed", 10052, 10108, std::chrono::milliseconds(300),
         kDefaultDeviceReadTimeout, 3},
        {"answering after the timeout", 10052, 10092, std::chrono::milliseconds(1500),
         std::chrono::milliseconds(1000), 3},
    };
    kvtest::TempDir dir;
    const std::string image = dir.File("stamped.img");
    ASSERT_TRUE(kvtest::WriteFileBytes(image, kvtest::StampedBytes(kSectors)));
    constexpr uint64_t kFrom = 9984, kCount = 512;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto disk = std::make_shared<Disk>();
        disk->bad.insert(c.bad);
        for (uint64_t s = c.slow; s < c.slow + 8; ++s) disk->slow[s] = c.delay;
        CVolumeDevice volume(image.c_str());
        ASSERT_TRUE(volume.Open(nullptr));
        std::vector<uint8_t> out(kCount * 512, 0xAA);
        CBadSectorMap lost;
        {
            Primitive primitive(disk);
            SetDeviceReadTimeout(c.timeout);
            // A quick scan's walk in 64 KiB reads, each failing one read down to its bad sectors, then
            // a recovery's copy of the whole range.
            for (uint64_t at = kFrom; at < kFrom + kCount; at += 128)
                if (!volume.ReadSectors(out.data(), static_cast<int64_t>(at), 128))
                    RescueSectors(&volume, out.data(), at, 128, &lost, false, true);
            std::fill(out.begin(), out.end(), 0xAA);
            RescueSectors(&volume, out.data(), kFrom, kCount, &lost, false, false);
        }
        std::set<uint64_t> allowed{c.bad};
        if (c.delay >= c.timeout)
            for (uint64_t s = c.slow; s < c.slow + 8; ++s) allowed.insert(s);
        std::set<uint64_t> lostSectors;
        for (const auto& [from, last] : lost.Runs())
            for (uint64_t s = from; s <= last; ++s) {
                lostSectors.insert(s);
                EXPECT_TRUE(allowed.count(s)) << "readable sector " << s << " lost";
            }
        EXPECT_TRUE(lostSectors.count(c.bad));
        EXPECT_EQ(kvtest::FirstDifference(out, Expected(lostSectors, kFrom, kCount)), "");
        std::lock_guard<std::mutex> guard(disk->lock);
        EXPECT_LE(disk->touches[c.bad], 2);
        EXPECT_LE(disk->slowRequests, c.requests);
    }
}

// A device that answers one request at a time holds the requests after a slow area's behind its slow
// answers: with a read timeout shorter than the area's delay, the readable sectors right after it run
// past the timeout too, a row of them is taken for a hung area, and the rest of its step is passed
// unasked. Before they are called unanswered they are asked again with the usual wait (their late
// answers serve them): of a return to that area, only the slow sectors may stay unanswered.
TEST(BadSectorReadsTest, SectorsHeldBehindASlowAreaAreAskedAgainBeforeTheyAreCalledUnanswered)
{
    kvtest::TempDir dir;
    const std::string image = dir.File("stamped.img");
    ASSERT_TRUE(kvtest::WriteFileBytes(image, kvtest::StampedBytes(kSectors)));
    auto disk = std::make_shared<Disk>();
    disk->serial = true;
    std::set<uint64_t> slow;
    for (uint64_t s = 10100; s < 10108; ++s) {
        slow.insert(s);
        disk->slow[s] = std::chrono::milliseconds(400);
    }
    CVolumeDevice volume(image.c_str());
    ASSERT_TRUE(volume.Open(nullptr));
    constexpr uint64_t kFrom = 10048, kCount = 256;
    std::vector<uint8_t> out(kCount * 512, 0xAA);
    CBadSectorMap lost;
    RescueResult rescued;
    {
        Primitive primitive(disk);
        SetDeviceReadTimeout(std::chrono::milliseconds(100));
        rescued = RescueSectors(&volume, out.data(), kFrom, kCount, &lost, true, false);
    }
    for (const auto& [from, last] : lost.Runs())
        for (uint64_t s = from; s <= last; ++s)
            EXPECT_TRUE(slow.count(s)) << "readable sector " << s << " lost";
    EXPECT_LE(rescued.unanswered, slow.size());
    std::set<uint64_t> lostSectors;
    for (const auto& [from, last] : lost.Runs())
        for (uint64_t s = from; s <= last; ++s) lostSectors.insert(s);
    EXPECT_EQ(kvtest::FirstDifference(out, Expected(lostSectors, kFrom, kCount)), "");
}

// An area that has stalled, read again a sector at a time, where 8 sectors each answer after the read
// timeout (1.5 s against 1 s): three in a row give no answer in time, but their late answers come, so
// the area is slow, not hung, and the sectors after it are read rather than taken as not answering.
TEST(BadSectorReadsTest, AnAreaAnsweringAfterTheTimeoutIsNotTakenForAHungOne)
{
    kvtest::TempDir dir;
    const std::string image = dir.File("stamped.img");
    ASSERT_TRUE(kvtest::WriteFileBytes(image, kvtest::StampedBytes(kSectors)));
    auto disk = std::make_shared<Disk>();
    std::set<uint64_t> slow;
    for (uint64_t s = 10092; s < 10100; ++s) {
        disk->slow[s] = std::chrono::milliseconds(1500);
        slow.insert(s);
    }
    CVolumeDevice volume(image.c_str());
    ASSERT_TRUE(volume.Open(nullptr));
    CBadSectorMap lost;
    std::vector<uint8_t> out(128 * 512, 0xAA);
    RescueResult result;
    {
        Primitive primitive(disk);
        SetDeviceReadTimeout(std::chrono::milliseconds(1000));
        result = RescueSectors(&volume, out.data(), 10048, 128, &lost, true, false);
    }
    std::set<uint64_t> lostSectors;
    for (const auto& [from, last] : lost.Runs())
        for (uint64_t s = from; s <= last; ++s) {
            lostSectors.insert(s);
            EXPECT_TRUE(slow.count(s)) << "readable sector " << s << " lost";
        }
    EXPECT_EQ(result.unanswered, lostSectors.size());
    EXPECT_EQ(kvtest::FirstDifference(out, Expected(lostSectors, 10048, 128)), "");
}

// A device that has never failed keeps no answer, however late: a disk in use answers late when busy,
// and its bytes may change meanwhile.
TEST(BadSectorReadsTest, AHealthyDeviceKeepsNothing)
{
    kvtest::TempDir dir;
    const std::string image = dir.File("stamped.img");
    ASSERT_TRUE(kvtest::WriteFileBytes(image, kvtest::StampedBytes(kSectors)));
    auto disk = std::make_shared<Disk>();
    disk->slow[9000] = std::chrono::milliseconds(300);
    CVolumeDevice volume(image.c_str());
    ASSERT_TRUE(volume.Open(nullptr));
    Primitive primitive(disk);

    std::vector<uint8_t> out(2048 * 512);
    for (uint64_t at = 0; at < kSectors; at += 2048)
        EXPECT_TRUE(volume.ReadSectors(out.data(), static_cast<int64_t>(at), 2048));
    EXPECT_TRUE(volume.ReadSectors(out.data(), 8192, 2048));
    std::vector<uint8_t> got(out.begin(), out.begin() + 2048 * 512);
    EXPECT_EQ(kvtest::FirstDifference(got, Expected({}, 8192, 2048)), "");
    std::lock_guard<std::mutex> guard(disk->lock);
    EXPECT_EQ(disk->touches[9000], 2);
}

// With a read timeout of 1 s and every core busy, sectors that answer late but within it are data,
// in an area that has stalled too: only the sector that does not answer and the one that fails are
// lost.
TEST(BadSectorReadsTest, OnlyFailingOrSilentSectorsAreLostOnABusyMachine)
{
    kvtest::TempDir dir;
    const std::string image = dir.File("stamped.img");
    ASSERT_TRUE(kvtest::WriteFileBytes(image, kvtest::StampedBytes(kSectors)));
    auto disk = std::make_shared<Disk>();
    disk->slow[4100] = kHangs;  // does not answer
    for (uint64_t s = 4104; s < 4112; ++s) disk->slow[s] = std::chrono::milliseconds(80);
    disk->bad.insert(4200);
    CVolumeDevice volume(image.c_str());
    ASSERT_TRUE(volume.Open(nullptr));
    Primitive primitive(disk);
    SetDeviceReadTimeout(std::chrono::milliseconds(1000));
    BusyMachine busy(std::chrono::seconds(60));

    CBadSectorMap bad;
    std::vector<uint8_t> out(4096 * 512, 0xAA);
    RescueSectors(&volume, out.data(), 4096, 4096, &bad, false, false);
    EXPECT_EQ(bad.Runs(), (std::vector<std::pair<uint64_t, uint64_t>>{{4100, 4100}, {4200, 4200}}));
    std::set<uint64_t> lost{4100, 4200};
    EXPECT_EQ(kvtest::FirstDifference(out, Expected(lost, 4096, 4096)), "");
    disk->released = true;
}

// A stalled area read again sector by sector: each sector gets the whole read timeout, so one that
// answers late (0.6 of it) is data, a lone sector that hangs loses only itself, and a hung area
// costs a few requests (kUnansweredInARow in a row, each perhaps asked twice when the machine ran
// it late), not one per sector; its sectors count as not answering, apart from those that failed.
// A plain read that meets a hung area passes the 64 KiB steps after its first in doubling runs: a
// request per doubling, not one per step. The readable sectors beside a hung area are read, also while
// the requests that hang still wait in the device.
TEST(BadSectorReadsTest, AHungAreaCostsAFewTimeoutsNotOnePerSector)
{
    constexpr uint64_t kFirst = 8192, kCount = 256, kNone = UINT64_MAX;

    struct Case {
        const char* name;
        bool slow;                                        // the area stalled before: a sector at a time
        std::vector<std::pair<uint64_t, uint64_t>> hung;  // [from, to) from kFirst: never in time
        std::vector<uint64_t> late;                       // from kFirst: answer at 0.6 of the timeout
        uint64_t bad;                                     // from kFirst, or kNone: none fails
        std::vector<std::pair<uint64_t, uint64_t>> lost;  // the runs {from, last} from kFirst
        uint64_t count = kCount;
        std::chrono::milliseconds timeout{1000};
        uint64_t doublings = 0;   // steps of 64 KiB passed unasked after the first, in doubling runs
        uint64_t unanswered = 0;  // sectors not answering, when more than those that hang
    };
    const Case cases[] = {
        {"a hung area", true, {{0, kCount}}, {}, kNone, {{0, kCount - 1}}},
        {"a lone hung sector", true, {{10, 11}}, {12}, kNone, {{10, 10}}},
        {"two hung in a row, then a late one", true, {{10, 12}}, {0, 12, 13}, 40, {{10, 11}, {40, 40}}},
        {"a hung area past good sectors", true, {{100, kCount}}, {99}, kNone, {{100, kCount - 1}}},
        {"a hung step met by a plain read", false, {{0, 128}}, {130}, kNone, {{0, 127}}},
        // Nothing answers in time here, so a short timeout cannot take a good read for a stall.
        {"a hung 4 MiB block met by a plain read",
         false,
         {{0, 8192}},
         {},
         kNone,
         {{0, 8191}},
         8192,
         std::chrono::milliseconds(300),
         6},
    };
    kvtest::TempDir dir;
    const std::string image = dir.File("stamped.img");
    ASSERT_TRUE(kvtest::WriteFileBytes(image, kvtest::StampedBytes(kSectors)));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto disk = std::make_shared<Disk>();
        uint64_t hungSectors = 0;
        for (const auto& [from, to] : c.hung)
            for (uint64_t s = from; s < to; ++s, ++hungSectors) disk->slow[kFirst + s] = kHangs;
        for (uint64_t s : c.late) disk->slow[kFirst + s] = c.timeout * 3 / 5;
        if (c.bad != kNone) disk->bad.insert(kFirst + c.bad);
        CVolumeDevice volume(image.c_str());
        ASSERT_TRUE(volume.Open(nullptr));
        CBadSectorMap bad;
        std::vector<uint8_t> out(c.count * 512, 0xAA);
        RescueResult result;
        {
            Primitive primitive(disk);
            SetDeviceReadTimeout(c.timeout);
            result = RescueSectors(&volume, out.data(), kFirst, c.count, &bad, c.slow, false);
            disk->released = true;
        }
        // The reads given up on come back now: none is left waiting in the device for the next case.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std::vector<std::pair<uint64_t, uint64_t>> lost;
        std::set<uint64_t> lostSectors;
        for (const auto& [from, last] : c.lost) {
            lost.emplace_back(kFirst + from, kFirst + last);
            for (uint64_t s = from; s <= last; ++s) lostSectors.insert(kFirst + s);
        }
        EXPECT_EQ(bad.Runs(), lost);
        EXPECT_EQ(kvtest::FirstDifference(out, Expected(lostSectors, kFirst, c.count)), "");
        EXPECT_EQ(result.unanswered, std::max(hungSectors, c.unanswered));
        EXPECT_EQ(result.newlyBad, lostSectors.size());
        // Every request that reached a hung sector waited out the timeout: a few, whatever the
        // area's size (a plain read meets the area twice before it is stepped through).
        const uint64_t hungRequests = static_cast<uint64_t>(disk->delayed[kHangs]);
        EXPECT_GE(hungRequests, c.hung.empty() ? 0u : 1u);
        EXPECT_LE(hungRequests, 2 * (kUnansweredInARow + 1) + c.doublings) << hungRequests << " requests";
        // Each late sector was asked and answered.
        for (uint64_t s : c.late) EXPECT_GE(disk->touches[kFirst + s], 1) << "sector " << kFirst + s;
    }
}

// A rescue of an area that stalled, while the read given up on there still waits in the device: the
// sectors around the place where it stalled are read a sector at a time, but where the device answers
// beside that read, the rest is read in wide requests, as in a healthy rescue: the requests follow
// the hang, not the sectors crossed. Only the sectors that hang are lost, whether the hang lies in the
// rescued range (the 512 KiB step that stalled, hanging 476 sectors in) or beside it; of a longer
// hang, passed in growing steps, what the device answers past its end is asked back in wide steps too.
TEST(BadSectorReadsTest, ARescueBesideAStuckReadAsksWideWhereTheDeviceAnswers)
{
    constexpr uint64_t kFirst = 16384;
    struct Case {
        const char* name;
        uint64_t from, count;      // the range rescued, from kFirst
        uint64_t hung, hungCount;  // the sectors that hang, from kFirst
        uint64_t stuck;            // where the read given up on starts (512 KiB), from kFirst
        int oneSectorRequests;     // at most
    };
    const Case cases[] = {
        {"the hang in the step that stalled", 1024, 1024, 1500, 8, 1024, 3 * 128},
        {"the hang beside the range", 0, 2304, 2404, 8, 2304, 128},
        {"a longer hang in the step that stalled", 1024, 1024, 1100, 200, 1024, 2 * 128},
    };
    kvtest::TempDir dir;
    const std::string image = dir.File("stamped.img");
    ASSERT_TRUE(kvtest::WriteFileBytes(image, kvtest::StampedBytes(kSectors)));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto disk = std::make_shared<Disk>();
        std::set<uint64_t> lost;
        for (uint64_t s = kFirst + c.hung; s < kFirst + c.hung + c.hungCount; ++s) {
            disk->slow[s] = kHangs;
            if (s >= kFirst + c.from && s < kFirst + c.from + c.count) lost.insert(s);
        }
        CVolumeDevice volume(image.c_str());
        ASSERT_TRUE(volume.Open(nullptr));
        CBadSectorMap bad;
        std::vector<uint8_t> out(c.count * 512, 0xAA);
        int oneSector = 0;
        {
            Primitive primitive(disk);
            SetDeviceReadTimeout(std::chrono::milliseconds(150));
            std::vector<uint8_t> block(1024 * 512);
            EXPECT_FALSE(volume.ReadSectors(block.data(), static_cast<int64_t>(kFirst + c.stuck), 1024));
            {
                std::lock_guard<std::mutex> guard(disk->lock);
                oneSector = -disk->oneSectorRequests;
            }
            RescueSectors(&volume, out.data(), kFirst + c.from, c.count, &bad, true, false);
            std::lock_guard<std::mutex> guard(disk->lock);
            oneSector += disk->oneSectorRequests;
            disk->released = true;
        }
        std::set<uint64_t> lostNow;
        for (const auto& [from, last] : bad.Runs())
            for (uint64_t s = from; s <= last; ++s) lostNow.insert(s);
        EXPECT_EQ(lostNow, lost);
        EXPECT_EQ(kvtest::FirstDifference(out, Expected(lost, kFirst + c.from, c.count)), "");
        // Single sectors around the hang (a 64 KiB step or two of them), not across the range.
        EXPECT_LE(oneSector, c.oneSectorRequests) << oneSector << " one-sector requests";
    }
}

// Stretches of 39 sectors at several places of one copy (read as a recovery reads it, down to what
// does not answer) hang for longer than the copy, with a silence window shorter than the reading of
// one stretch: each costs only its own sectors, as when the same sectors fail, however many places
// the device holds reads of at once; every sector between them, which never hung, is read. (Once the
// device held reads of two places, or more than a few reads, the reads of every other place used to be
// given up on unasked, and the rest of the copy with them.)
TEST(BadSectorReadsTest, SeveralHungStretchesCostWhatTheirFailureCosts)
{
    constexpr uint64_t kFirst = 16384, kCount = 2048;
    kvtest::TempDir dir;
    const std::string image = dir.File("stamped.img");
    ASSERT_TRUE(kvtest::WriteFileBytes(image, kvtest::StampedBytes(kSectors)));
    // Each ends where a 64 KiB step of the copy ends.
    std::set<uint64_t> stretches;
    for (uint64_t end : {128u, 768u, 1536u})
        for (uint64_t s = kFirst + end - 39; s < kFirst + end; ++s) stretches.insert(s);
    std::map<bool, std::set<uint64_t>> lost;  // hangs -> the sectors lost
    for (bool hangs : {false, true}) {
        auto disk = std::make_shared<Disk>();
        for (uint64_t s : stretches) {
            if (hangs)
                disk->slow[s] = kHangs;
            else
                disk->bad.insert(s);
        }
        CVolumeDevice volume(image.c_str());
        ASSERT_TRUE(volume.Open(nullptr));
        CBadSectorMap bad;
        std::vector<uint8_t> out(kCount * 512, 0xAA);
        {
            Primitive primitive(disk);
            SetDeviceReadTimeout(std::chrono::milliseconds(120));
            SetDeviceSilenceWindow(std::chrono::milliseconds(240));
            RescueSectors(&volume, out.data(), kFirst, kCount, &bad, false, false);
            SetDeviceSilenceWindow(std::chrono::milliseconds(0));
            disk->released = true;
        }
        for (const auto& [from, last] : bad.Runs())
            for (uint64_t s = from; s <= last; ++s) lost[hangs].insert(s);
        EXPECT_EQ(kvtest::FirstDifference(out, Expected(lost[hangs], kFirst, kCount)), "")
            << (hangs ? "hanging" : "failing");
    }
    EXPECT_EQ(lost[false], stretches);
    EXPECT_TRUE(lost[true] == lost[false])
        << lost[true].size() << " sectors lost where they hang, " << lost[false].size() << " where they fail";
}

// A disk dead from a point on (every sector past 40 % failing): reading a stretch of it again down to
// its bad sectors costs calls in proportion to the requests the device saw, not one or two for every
// sector it holds (each copying the rest of the stretch: hours of processor time on a large disk).
// The stretch still comes out as zeros, every sector of it bad, each asked twice at most.
TEST(BadSectorReadsTest, ADeadStretchIsCrossedInFewCalls)
{
    kvtest::TempDir dir;
    const std::string image = dir.File("stamped.img");
    ASSERT_TRUE(kvtest::WriteFileBytes(image, kvtest::StampedBytes(kSectors)));
    auto disk = std::make_shared<Disk>();
    const uint64_t dead = kSectors * 2 / 5;
    for (uint64_t s = dead; s < kSectors; ++s) disk->bad.insert(s);
    CVolumeDevice volume(image.c_str());
    ASSERT_TRUE(volume.Open(nullptr));
    Primitive primitive(disk);

    constexpr uint64_t kFirst = kSectors / 2, kCount = 2048;
    std::vector<uint8_t> out(kCount * 512, 0xAA);
    CBadSectorMap bad;
    const uint64_t callsBefore = ThisThreadDeviceReads().calls;
    RescueSectors(&volume, out.data(), kFirst, kCount, &bad, false, false);
    const uint64_t calls = ThisThreadDeviceReads().calls - callsBefore;
    EXPECT_LE(calls, 64u);
    EXPECT_EQ(bad.CountIn(kFirst, kCount), kCount);
    EXPECT_EQ(std::count(out.begin(), out.end(), 0), static_cast<long>(out.size()));
    std::lock_guard<std::mutex> guard(disk->lock);
    for (const auto& [sector, touches] : disk->touches) EXPECT_LE(touches, 2) << "sector " << sector;
}
