// A deep scan of a failing disk: a raw image of real files (pictures by ImageMagick, documents by
// Ghostscript, archives, sound) with random bytes between them, read through scan-image's read
// primitive with sectors that fail or stall. Only the sectors that cannot be read are lost and
// counted; the files around them are found as on the healthy image; a slow sector is waited for at
// full length once; and the summary and exit status say what was lost.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/TestSupport.h"

extern char** environ;

namespace {

const std::string kMakeImage = std::string(KV_SOURCE_DIR) + "/tests/support/make-files-image.sh";

struct Placed {
    uint64_t first = 0;
    uint64_t size = 0;
    std::string name;
    uint64_t Last() const { return first + (size + 511) / 512 - 1; }
};

struct Scan {
    std::set<std::string> files;  // "<size> <path>" of every listed file
    std::string summary;
    std::string recovered;
    std::string errors;
    int status = -1;
};

Scan RunScan(const std::vector<std::string>& args)
{
    std::vector<std::string> deep{"--deep"};
    deep.insert(deep.end(), args.begin(), args.end());
    Scan scan;
    const kvtest::CommandResult run = kvtest::RunScanImage(deep, [&scan](const std::string& line) {
        if (line.rfind("summary: ", 0) == 0)
            scan.summary = line;
        else if (line.rfind("recovered: ", 0) == 0)
            scan.recovered = line;
        else if (line.size() > 2 && line.back() != '/')
            scan.files.insert(line.substr(2));
    });
    scan.status = run.status;
    scan.errors = run.errors;
    return scan;
}

// One image for every case (made once): its path and what was placed where.
class FailingDiskImage : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        for (const char* tool : {"convert", "gs", "zip", "python3"})
            if (!kvtest::HaveTool(tool)) return;
        s_dir = new kvtest::TempDir();
        const kvtest::CachedRuns cached(s_dir->path());
        s_image = s_dir->File("raw.img");
        kvtest::RunOrFail({kMakeImage, "35", s_image, "3"});
        std::ifstream listing(s_image + ".files");
        for (Placed placed; listing >> placed.first >> placed.size >> placed.name;)
            s_placed.push_back(placed);
        s_clean = new Scan(RunScan({s_image}));
    }
    static void TearDownTestSuite()
    {
        delete s_clean;
        delete s_dir;
        s_clean = nullptr;
        s_dir = nullptr;
    }
    void SetUp() override
    {
        if (!s_dir) KV_TOOL_MISSING("needs convert, gs, zip and python3");
        ASSERT_EQ(s_clean->status, 0) << s_clean->errors;
        ASSERT_GT(s_placed.size(), 40u);
    }

    static kvtest::TempDir* s_dir;
    static std::string s_image;
    static std::vector<Placed> s_placed;
    static Scan* s_clean;
};

kvtest::TempDir* FailingDiskImage::s_dir = nullptr;
std::string FailingDiskImage::s_image;
std::vector<Placed> FailingDiskImage::s_placed;
Scan* FailingDiskImage::s_clean = nullptr;

std::string Ranges(const std::vector<std::pair<uint64_t, uint64_t>>& ranges, const char* wait = nullptr)
{
    std::string out;
    for (const auto& [first, last] : ranges) {
        if (!out.empty()) out += ",";
        out += std::to_string(first) + "-" + std::to_string(last);
        if (wait) out += std::string(":") + wait;
    }
    return out;
}

// Listed files by size: size -> how many.
std::map<uint64_t, size_t> BySize(const std::set<std::string>& files)
{
    std::map<uint64_t, size_t> out;
    for (const std::string& line : files) ++out[std::stoull(line.substr(0, line.find(' ')))];
    return out;
}

uint64_t Count(const std::vector<std::pair<uint64_t, uint64_t>>& ranges)
{
    uint64_t n = 0;
    for (const auto& [first, last] : ranges) n += last - first + 1;
    return n;
}

}  // namespace

// Failing sectors cost only themselves: the unreadable count is exact, and every file of the healthy
// scan that lies wholly in readable sectors is found again. A slow sector that answers after the read
// timeout costs at most itself: its block is left for later (the searchers still get every block in
// order), and the late answer is kept and used when the scan returns to it after it came.
TEST_F(FailingDiskImage, OnlyTheSectorsThatCannotBeReadAreLost)
{
    std::vector<std::pair<uint64_t, uint64_t>> everyFourth;  // 768 of every 1024 sectors fail
    for (uint64_t k = 0; k * 1024 < 71680; ++k) everyFourth.emplace_back(k * 1024 + 256, k * 1024 + 1023);
    struct Case {
        const char* name;
        std::vector<std::pair<uint64_t, uint64_t>> failing;
        std::vector<std::pair<uint64_t, uint64_t>> stalling;
    } cases[] = {
        {"one bad sector", {{5000, 5000}}, {}},
        {"768 of every 1024 sectors", everyFourth, {}},
        {"a bad run across two blocks", {{8100, 8300}}, {}},
        {"three slow sectors", {}, {{5000, 5000}, {20000, 20000}, {40000, 40000}}},
        {"slow sectors in a row of blocks",
         {},
         {{16390, 16390}, {24600, 24600}, {32800, 32800}, {41000, 41000}}},
        {"slow and bad in one block", {{9000, 9001}}, {{9500, 9500}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args{s_image};
        if (!c.failing.empty()) args.insert(args.end(), {"--fail-sectors", Ranges(c.failing)});
        // Stalls of 5 s against a read timeout of 2 s: the engine gives each read up (a shorter
        // timeout is met by an ordinary read on a machine writing back a build or running other
        // tests on loop devices: 600 ms and 1 s each once were).
        if (!c.stalling.empty())
            args.insert(args.end(),
                        {"--read-timeout", "2000", "--stall-sectors", Ranges(c.stalling, "5000")});
        const Scan scan = RunScan(args);
        // A slow sector's answer comes late, but it comes: a read of it waits for it, and it is
        // data. Only a slow sector whose answer had not come when the scan last asked for it is
        // lost, said apart as not answering; every failing sector is lost, none as not answering.
        uint64_t unreadable = 0, unanswered = 0;
        const size_t said = scan.errors.find("unreadable: ");
        if (said != std::string::npos) unreadable = std::stoull(scan.errors.substr(said + 12));
        const size_t silent = scan.errors.find(" of 71680 sectors; ");
        if (silent != std::string::npos &&
            scan.errors.find(" did not answer in 2 s", silent) != std::string::npos)
            unanswered = std::stoull(scan.errors.substr(silent + 19));
        const uint64_t injected = Count(c.failing);
        EXPECT_EQ(unreadable - unanswered, injected) << scan.errors.substr(0, 2000);
        EXPECT_LE(unanswered, Count(c.stalling)) << scan.errors.substr(0, 2000);
        EXPECT_EQ(scan.status, unreadable != 0 ? 4 : 0) << scan.errors;
        std::vector<std::pair<uint64_t, uint64_t>> bad = c.failing;
        bad.insert(bad.end(), c.stalling.begin(), c.stalling.end());
        std::map<uint64_t, size_t> untouched;
        for (const Placed& placed : s_placed) {
            const bool touched = std::any_of(bad.begin(), bad.end(), [&](const auto& r) {
                return r.first <= placed.Last() && placed.first <= r.second;
            });
            if (!touched) ++untouched[placed.size];
        }
        const std::map<uint64_t, size_t> clean = BySize(s_clean->files), now = BySize(scan.files);
        size_t expected = 0, found = 0;
        for (const auto& [size, n] : untouched) {
            const size_t want = std::min(n, clean.count(size) ? clean.at(size) : 0);
            expected += want;
            found += std::min(want, now.count(size) ? now.at(size) : 0);
        }
        auto sizes = [](const std::map<uint64_t, size_t>& counts) {
            std::string out;
            for (const auto& [size, n] : counts) out += std::to_string(n) + "x" + std::to_string(size) + " ";
            return out;
        };
        EXPECT_GT(expected, 4u) << "placed clear of the bad sectors: " << sizes(untouched)
                                << "\nthe healthy scan's: " << sizes(clean) << "\n"
                                << s_clean->errors.substr(0, 2000);
        EXPECT_EQ(found, expected);
        if (injected == 1) {
            // The same files; the one that holds the bad sector is marked as not whole.
            auto unmarked = [](const std::set<std::string>& files) {
                std::set<std::string> out;
                for (std::string f : files) {
                    const size_t mark = f.find(" (end guessed)");
                    if (mark != std::string::npos) f.erase(mark);
                    out.insert(f);
                }
                return out;
            };
            EXPECT_EQ(unmarked(scan.files), unmarked(s_clean->files));
        }
        if (!c.stalling.empty()) {
            EXPECT_EQ(scan.files.size(), s_clean->files.size());
            const size_t at = scan.errors.rfind("stalled reads: ");
            ASSERT_NE(at, std::string::npos);
            EXPECT_LE(std::stoull(scan.errors.substr(at + 15)), 3 * c.stalling.size())
                << scan.errors.substr(at);
        }
    }
}

// Unreadable sectors inside found files are counted in the summary, and with --recover the files
// not recovered whole decide the exit status (3), while both facts are said.
TEST_F(FailingDiskImage, SummaryAndExitStatusSayWhatWasLost)
{
    const Placed& victim =
        *std::find_if(s_placed.begin(), s_placed.end(), [](const Placed& p) { return p.size > 100000; });
    const std::string bad = std::to_string(victim.first + 50);
    const Scan listed = RunScan({"--fail-sectors", bad, s_image});
    EXPECT_EQ(listed.status, 4);
    EXPECT_NE(listed.summary.find(", in unreadable sectors: 0 wholly, 1 partly"), std::string::npos)
        << listed.summary;
    EXPECT_EQ(s_clean->summary.find("unreadable"), std::string::npos);

    kvtest::TempDir out;
    const Scan recovered = RunScan({"--fail-sectors", bad, s_image, "--recover", out.File("dest")});
    EXPECT_EQ(recovered.status, 3);
    EXPECT_EQ(recovered.recovered.substr(recovered.recovered.find("failed: ")), "failed: 1");
    EXPECT_NE(recovered.errors.find("the scan could not read everything"), std::string::npos);
    EXPECT_NE(
        recovered.errors.find("1 files not recovered whole, and the scan could not read all of the image "
                              "(exit 3, not 4)"),
        std::string::npos)
        << recovered.errors;

    // A slow sector the scan found is not asked for again by the copies, nor again by the scan once
    // its read was given up on (the read after it waits for that one's answer): one request.
    kvtest::TempDir slowOut;
    const Scan slow = RunScan({"--read-timeout", "2000", "--stall-sectors", bad + "-" + bad + ":5000",
                               s_image, "--recover", slowOut.File("dest")});
    // Its answer, late as it is, is data: the file comes back whole.
    EXPECT_EQ(slow.status, 0) << slow.errors;
    EXPECT_EQ(slow.recovered.substr(slow.recovered.find("failed: ")), "failed: 0");
    const size_t stalledAt = slow.errors.rfind("stalled reads: ");
    ASSERT_NE(stalledAt, std::string::npos);
    const unsigned long long stalledReads = std::stoull(slow.errors.substr(stalledAt + 15));
    EXPECT_EQ(stalledReads, 1u);
}

// A disk that stops answering part-way: every read past 60 % of it hangs (for a minute, longer than
// the run). The run says so on standard error once the device has been silent for the silence window,
// gives up on the reads past the point at once from then on, and ends with what lies before the
// point, long before any hung read could answer; a few reads at most ever wait in the device (a place
// before the point that answered before is still asked, and its answer lets one more read past it;
// a probe of another place is asked once the device is called silent, the next two windows later).
TEST_F(FailingDiskImage, ADeviceThatStopsAnsweringIsSaidAndTheRunEnds)
{
    constexpr uint64_t kSectors = 71680, kPoint = kSectors * 6 / 10;
    const auto started = std::chrono::steady_clock::now();
    kvtest::TempDir log;
    const Scan scan =
        RunScan({"--log", log.path(), "--read-timeout", "500", "--silence-window", "1500", "--stall-sectors",
                 std::to_string(kPoint) + "-" + std::to_string(kSectors - 1) + ":60000", s_image});
    // Nobody resumes a run of scan-image: told once, the scan goes on with what the device gave, and
    // never takes up again the stretches it skipped past.
    const std::vector<uint8_t> logBytes = kvtest::ReadFileBytes(log.File("kestrova.log"));
    const std::string engineLog(logBytes.begin(), logBytes.end());
    ASSERT_FALSE(engineLog.empty());
    EXPECT_EQ(engineLog.find("resumed after the device stopped answering"), std::string::npos) << engineLog;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(50));
    EXPECT_EQ(scan.status, 4) << scan.errors;
    EXPECT_NE(scan.errors.find("scan-image: the device stopped answering: no answer since "),
              std::string::npos)
        << scan.errors.substr(0, 2000);
    const size_t at = scan.errors.rfind("stalled reads: ");
    ASSERT_NE(at, std::string::npos);
    EXPECT_LE(std::stoull(scan.errors.substr(at + 15)), 5u) << scan.errors.substr(0, 2000);
    // Every file of the healthy scan that lies wholly before the point is found again.
    std::map<uint64_t, size_t> before;
    for (const Placed& placed : s_placed)
        if (placed.Last() < kPoint) ++before[placed.size];
    const std::map<uint64_t, size_t> clean = BySize(s_clean->files), now = BySize(scan.files);
    size_t expected = 0, found = 0;
    for (const auto& [size, n] : before) {
        const size_t want = std::min(n, clean.count(size) ? clean.at(size) : 0);
        expected += want;
        found += std::min(want, now.count(size) ? now.at(size) : 0);
    }
    EXPECT_GT(expected, 4u);
    EXPECT_EQ(found, expected);
}

// A failing disk is said to be one. Nothing of it can be read: the quick scan says so rather than send
// the user to a deep scan of it. It dies during its deep scan: the run says the disk failed, and what
// could not be read is counted from where it died, not as the whole disk (the reads made after its
// death fail wherever they are). Its tail is dead under a quick scan and a recovery: one sentence says
// the disk failed, beside the lines of the files it touched.
TEST_F(FailingDiskImage, AFailingDiskIsSaidToBeOne)
{
    constexpr uint64_t kSectors = 71680;
    const kvtest::CommandResult dead = kvtest::RunScanImage(
        {"--fail-sectors", "0-" + std::to_string(kSectors - 1), s_image}, [](const std::string&) {});
    EXPECT_EQ(dead.status, 2);
    EXPECT_NE(dead.errors.find("could not be read: reads of its first, middle and last sectors fail"),
              std::string::npos)
        << dead.errors;
    EXPECT_EQ(dead.errors.find("try --deep"), std::string::npos) << dead.errors;
    // A disk that reads but holds no file system is still sent to a deep scan.
    const kvtest::CommandResult healthy = kvtest::RunScanImage({s_image}, [](const std::string&) {});
    EXPECT_EQ(healthy.status, 2);
    EXPECT_NE(healthy.errors.find("try --deep"), std::string::npos) << healthy.errors;

    const Scan dying = RunScan({"--dies-at", std::to_string(kSectors * 35 / 100), s_image});
    EXPECT_EQ(dying.status, 4) << dying.errors;
    EXPECT_NE(dying.errors.find("scan-image: the disk failed: nothing could be read since "),
              std::string::npos)
        << dying.errors.substr(0, 2000);
    const size_t said = dying.errors.find("unreadable: ");
    ASSERT_NE(said, std::string::npos) << dying.errors.substr(0, 2000);
    const uint64_t unreadable = std::stoull(dying.errors.substr(said + 12));
    EXPECT_GE(unreadable, kSectors * 55 / 100);
    EXPECT_LE(unreadable, kSectors * 70 / 100);
    EXPECT_NE(dying.errors.find("scan-image: the disk failed: "), std::string::npos);

    const std::string fat = s_dir->File("tail.img");
    ASSERT_TRUE(kvtest::MakeFatImage(fat, 16u << 20, 16, "TAIL"));
    // Six files one after another: the last two lie in the dead tail.
    for (int i = 0; i < 6; ++i) {
        const std::string name = s_dir->File("f" + std::to_string(i));
        kvtest::MakePatternFile(name, 1500000, 40 + i);
        ASSERT_TRUE(kvtest::MtoolsCopyIn(fat, name, "/F" + std::to_string(i) + ".BIN"));
    }
    kvtest::TempDir out;
    std::string recovered;
    const kvtest::CommandResult tail =
        kvtest::RunScanImage({"--fail-sectors", "13107-32767", fat, "--recover", out.File("dest")},
                             [&recovered](const std::string& line) {
                                 if (line.rfind("recovered: ", 0) == 0) recovered = line;
                             });
    EXPECT_EQ(tail.status, 3) << tail.errors;
    EXPECT_NE(recovered.find(" failed: "), std::string::npos) << recovered;
    EXPECT_NE(tail.errors.find("scan-image: the disk failed: "), std::string::npos) << tail.errors;
}

// A stretch inside one file stalls each read for longer than the silence window. Nobody goes on after the
// pause here, so the copies whose reads went unanswered are asked again at the end. A stretch that then
// answers costs nothing: every file comes back exact, and the counts say so (they used to stay written with
// zeros where the stall was). So does one that answers only after the other copies are made: the end pass
// waits for the read it still holds there (it used to ask again at once, the device having answered the other
// copies, and the place was given up on beside the held read). One that hangs past the run costs what a
// failure of the same sectors costs, its own file: the device still answers everywhere else, and a probe of
// another place finds it so (once called silent, every read of a place that had not answered was given up on
// at once, and the files after the hang were lost with it). That file comes back as it does across a failure
// of those sectors, zeros in their place only (the sectors after them in its step, which answer, used to be
// given up on with them).
TEST_F(FailingDiskImage, CopiesLeftUnansweredAreAskedAgainAtTheEnd)
{
    const std::string fat = s_dir->File("again.img");
    ASSERT_TRUE(kvtest::MakeFatImage(fat, 16u << 20, 16, "AGAIN"));
    std::vector<std::vector<uint8_t>> contents;
    for (int i = 0; i < 4; ++i) {
        const std::string name = s_dir->File("a" + std::to_string(i));
        contents.push_back(kvtest::MakePatternFile(name, 1500000, 70 + i));
        ASSERT_TRUE(kvtest::MtoolsCopyIn(fat, name, "/A" + std::to_string(i) + ".BIN"));
    }
    // A few sectors in the middle of the second file.
    const std::vector<uint8_t> image = kvtest::ReadFileBytes(fat);
    const auto at = std::search(image.begin(), image.end(), contents[1].begin(), contents[1].begin() + 4096);
    ASSERT_NE(at, image.end());
    const uint64_t stalled = static_cast<uint64_t>(at - image.begin()) / 512 + 1000;
    const std::string stretch = std::to_string(stalled) + "-" + std::to_string(stalled + 7);
    struct Case {
        const char* timeout;
        const char* window;
        const char* wait;
        int status;
        const char* recovered;
        size_t exact;  // of the four, all but the second when its stretch never answers
    };
    // The second file's copy: its bytes, and how many of its sectors differ from the file's.
    auto secondCopy = [&contents](const std::string& dest, size_t* wrongSectors) {
        std::vector<uint8_t> copy;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(dest))
            if (entry.is_regular_file() && entry.path().filename() == "A1.BIN")
                copy = kvtest::ReadFileBytes(entry.path().string());
        *wrongSectors = 0;
        for (size_t at = 0; at < contents[1].size(); at += 512) {
            const size_t n = std::min<size_t>(512, contents[1].size() - at);
            if (copy.size() < at + n ||
                !std::equal(copy.begin() + at, copy.begin() + at + n, contents[1].begin() + at))
                ++*wrongSectors;
        }
        return copy;
    };
    kvtest::TempDir failed;
    kvtest::RunScanImage({"--fail-sectors", stretch, fat, "--recover", failed.File("dest")},
                         [](const std::string&) {});
    size_t failureCost = 0;
    const std::vector<uint8_t> acrossFailure = secondCopy(failed.File("dest"), &failureCost);
    EXPECT_EQ(failureCost, 8u);
    for (const Case& c : {Case{"500", "1500", "2500", 0, "recovered: 4 failed: 0", 4},
                          Case{"300", "5000", "3000", 0, "recovered: 4 failed: 0", 4},
                          Case{"300", "1000", "60000", 3, "recovered: 3 failed: 1", 3}}) {
        kvtest::TempDir out;
        std::string recovered;
        const kvtest::CommandResult run = kvtest::RunScanImage(
            {"--read-timeout", c.timeout, "--silence-window", c.window, "--stall-sectors",
             stretch + ":" + c.wait, fat, "--recover", out.File("dest")},
            [&recovered](const std::string& line) {
                if (line.rfind("recovered: ", 0) == 0) recovered = line;
            });
        if (c.exact == 3) {
            size_t hangCost = 0;
            const std::vector<uint8_t> acrossHang = secondCopy(out.File("dest"), &hangCost);
            EXPECT_EQ(hangCost, failureCost) << c.timeout;
            EXPECT_TRUE(acrossHang == acrossFailure) << c.timeout;
        }
        EXPECT_EQ(run.status, c.status) << c.wait << "\n" << run.errors;
        EXPECT_EQ(recovered.substr(0, recovered.find(" did not answer")), c.recovered) << c.wait << "\n"
                                                                                       << run.errors;
        std::set<std::vector<uint8_t>> written;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(out.File("dest")))
            if (entry.is_regular_file()) written.insert(kvtest::ReadFileBytes(entry.path().string()));
        size_t exact = 0;
        for (size_t i = 0; i < contents.size(); ++i) exact += written.count(contents[i]);
        EXPECT_EQ(exact, c.exact) << c.wait << "\n" << run.errors;
        if (c.exact == 3) {
            EXPECT_EQ(written.count(contents[1]), 0u);
        }
    }
    // Everything from that stretch on hangs for longer than the run: asked again at the end, the
    // device still answers nothing there, and the second copy gets less than the first had. The
    // file keeps the first copy: no more wrong sectors than when the same sectors fail. (The second
    // copy used to be written over the first, and lose the file whole.)
    const std::string tail = std::to_string(stalled) + "-" + std::to_string((16u << 20) / 512 - 1);
    kvtest::TempDir tailFailed;
    kvtest::RunScanImage({"--fail-sectors", tail, fat, "--recover", tailFailed.File("dest")},
                         [](const std::string&) {});
    size_t tailFailureCost = 0;
    secondCopy(tailFailed.File("dest"), &tailFailureCost);
    ASSERT_GT(tailFailureCost, 0u);
    ASSERT_LT(tailFailureCost, contents[1].size() / 512);
    kvtest::TempDir tailHung;
    const kvtest::CommandResult run =
        kvtest::RunScanImage({"--read-timeout", "300", "--silence-window", "1000", "--stall-sectors",
                              tail + ":60000", fat, "--recover", tailHung.File("dest")},
                             [](const std::string&) {});
    size_t tailHangCost = 0;
    secondCopy(tailHung.File("dest"), &tailHangCost);
    EXPECT_LE(tailHangCost, tailFailureCost) << run.errors;
}

// Every read past 40 % of the disk hangs (longer than the run), then the found files are recovered.
// A place that answered before is still asked once the device is called silent: every file the
// healthy scan finds wholly before the point is recovered exact, as many as when the same tail fails
// at once. (Once silent, every read used to be given up on at once, the files before the point too.)
TEST_F(FailingDiskImage, AHangLosesNoFileBeforeThePointThatAFailureKeeps)
{
    constexpr uint64_t kSectors = 71680, kPoint = kSectors * 4 / 10;
    const std::vector<uint8_t> image = kvtest::ReadFileBytes(s_image);
    ASSERT_EQ(image.size(), kSectors * 512);
    auto exactFiles = [&](const std::vector<std::string>& faults) {
        kvtest::TempDir out;
        std::vector<std::string> args = faults;
        args.insert(args.end(), {s_image, "--recover", out.File("dest")});
        const Scan scan = RunScan(args);
        std::set<std::vector<uint8_t>> recovered;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(out.File("dest")))
            if (entry.is_regular_file()) recovered.insert(kvtest::ReadFileBytes(entry.path().string()));
        size_t exact = 0;
        for (const Placed& placed : s_placed) {
            const auto from = image.begin() + static_cast<long>(placed.first * 512);
            if (placed.Last() < kPoint &&
                recovered.count(std::vector<uint8_t>(from, from + static_cast<long>(placed.size))))
                ++exact;
        }
        return exact;
    };
    const std::string tail = std::to_string(kPoint) + "-" + std::to_string(kSectors - 1);
    const size_t failing = exactFiles({"--fail-sectors", tail});
    const size_t hanging =
        exactFiles({"--read-timeout", "300", "--silence-window", "1000", "--stall-sectors", tail + ":60000"});
    EXPECT_GT(failing, 4u);
    EXPECT_EQ(hanging, failing);
}

// A stick whose every sector past its first 2 MiB never answers, served over FUSE (its server in a
// mount namespace of its own) and read through a loop device: scan-image ends once its output is
// written, though its reads of the stick still wait in the kernel (the stick's last close, which waits
// for them, is left to a helper process, and so is each read past the page cache, which no signal
// ends). A quick scan recovering a file that reaches past that point used to stay until the stick
// answered, and so did a deep scan (its reads go past the page cache), each run once on a stick of
// its own.
TEST(HungStickTest, ScanImageEndsThoughItsReadsOfTheStickStillWait)
{
    KV_REQUIRE_ROOT();
    KV_REQUIRE_TOOL("unshare");
    KV_REQUIRE_TOOL("pgrep");
    KV_REQUIRE_TOOL("python3");
    struct stat fuse {};
    if (::stat("/dev/fuse", &fuse) != 0) GTEST_SKIP() << "no /dev/fuse";
    kvtest::TempDir dir;
    const std::string image = dir.File("stick.img");
    ASSERT_TRUE(kvtest::MakeFatImage(image, 16u << 20, 16, "KVHUNG"));
    // Its copy reaches past the point.
    kvtest::MakePatternFile(dir.File("big"), 6000000, 91);
    ASSERT_TRUE(kvtest::MtoolsCopyIn(image, dir.File("big"), "/BIG.BIN"));
    const struct {
        const char* name;
        std::vector<std::string> args;
    } runs[] = {
        {"quick scan and recovery", {"--recover", dir.File("out")}},
        {"deep scan", {"--deep"}},
    };
    int served = 0;
    for (const auto& run : runs) {
        SCOPED_TRACE(run.name);
        const std::string point = dir.File("served" + std::to_string(++served));
        kvtest::Run({"mkdir", "-p", point});
        const std::string script = std::string(KV_SOURCE_DIR) + "/tests/road/failing_disk.py";
        ASSERT_EQ(kvtest::Run({"unshare", "-m", "--propagation", "private", "python3", script, image, point,
                               "--hang", "4096-32767"})
                      .status,
                  0);
        const int server = std::atoi(
            kvtest::Run({"pgrep", "-n", "-f", "--", script + " " + image + " " + point}).output.c_str());
        ASSERT_GT(server, 0);
        struct EndServer {
            int pid;
            ~EndServer() { ::kill(pid, SIGKILL); }  // the reads left waiting fail, the loop device can go
        };
        auto loop = std::make_unique<kvtest::LoopDevice>("/proc/" + std::to_string(server) + "/root" + point +
                                                         "/disk.img");
        const EndServer endServer{server};
        ASSERT_TRUE(loop->ok());

        const std::string scanImage = std::string(KV_BINARY_DIR) + "/tests/tools/scan-image";
        std::vector<std::string> args{scanImage,          "--read-timeout", "500",
                                      "--silence-window", "1500",           loop->device()};
        args.insert(args.end(), run.args.begin(), run.args.end());
        std::vector<char*> argv;
        for (std::string& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        // Under AddressSanitizer the leak check at exit stops every thread first, and a thread waiting
        // in the kernel for the stick never stops: the check is left out of this run.
        std::vector<std::string> environment;
        for (char** variable = environ; *variable; ++variable)
            if (std::strncmp(*variable, "ASAN_OPTIONS=", 13) != 0) environment.emplace_back(*variable);
        const char* asan = std::getenv("ASAN_OPTIONS");
        environment.push_back(std::string("ASAN_OPTIONS=") + (asan && *asan ? std::string(asan) + ":" : "") +
                              "detect_leaks=0");
        std::vector<char*> envp;
        for (std::string& variable : environment) envp.push_back(variable.data());
        envp.push_back(nullptr);
        pid_t scan = -1;
        ASSERT_EQ(posix_spawn(&scan, scanImage.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
        // The run itself takes a few seconds; a minute is far more than it needs.
        int status = 0;
        pid_t ended = 0;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while ((ended = ::waitpid(scan, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(ended, scan) << "scan-image stayed while its reads of the stick waited";
        if (ended == scan) {
            EXPECT_TRUE(WIFEXITED(status));
        } else {
            ::kill(server, SIGKILL);
            ::waitpid(scan, &status, 0);
        }
    }
}
