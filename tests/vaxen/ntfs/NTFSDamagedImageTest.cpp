// A small NTFS volume made by mkntfs and filled through ntfs-3g: a folder of files, a third of them
// named with characters no Windows name holds (one "/" patched in, as another system or damage
// leaves it), quick-scanned whole, then with one sector of an MFT record unreadable or stalled
// (through the device read hook): every file comes back whole except what the unreadable sector holds.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "base/ByteOrder.h"
#include "devices/DeviceIo.h"
#include "nodes/IFileNode.h"
#include "ntfs/CNTFSQuickSearch.h"
#include "support/FATImageScan.h"
#include "support/FaultyReads.h"
#include "support/RecordingDoubles.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;

namespace {

// Names ntfs-3g writes as they are (no Windows name holds them); "slashXname" becomes "slash/name".
const std::vector<std::string> kHostileNames = {
    "back\\slash.txt",
    "colon:stream.txt",
    "star*.txt",
    "what?.txt",
    "ctl\x01"
    "char.txt",
    "dots..dots.txt",
    "pipe|<>\".txt",
    "slashXname.txt",
    "del\x7F.txt",
};

// How the listing writes each of them: bytes below 0x20, 0x7F and the backslash as \xNN, the rest as
// it is.
const std::map<std::string, std::string> kListedAs = {
    {"back\\slash.txt", "back\\x5Cslash.txt"},
    {"colon:stream.txt", "colon:stream.txt"},
    {"star*.txt", "star*.txt"},
    {"what?.txt", "what?.txt"},
    {"ctl\x01"
     "char.txt",
     "ctl\\x01char.txt"},
    {"dots..dots.txt", "dots..dots.txt"},
    {"pipe|<>\".txt", "pipe|<>\".txt"},
    {"slash/name.txt", "slash/name.txt"},
    {"del\x7F.txt", "del\\x7F.txt"},
};

struct Volume {
    std::unique_ptr<kvtest::TempDir> dir;
    std::string image;
    std::map<std::string, std::vector<uint8_t>> files;  // name in folder "odd" -> bytes
    std::string error;                                  // why the tools could not make it
    std::string missing;                                // what this machine lacks to make it
};

Volume* g_volume = nullptr;

std::string Fill(const std::string& m, Volume* v)
{
    std::error_code ec;
    fs::create_directories(m + "/odd", ec);
    if (ec) return "mkdir: " + ec.message();
    std::vector<std::string> names = kHostileNames;
    for (int i = 0; i < 16; ++i) names.push_back("plain-" + std::to_string(i) + ".bin");
    uint32_t seed = 1;
    for (const std::string& name : names) {
        std::vector<uint8_t> bytes = kvtest::SeededNoise(3000 + 517 * seed, seed);
        ++seed;
        if (!kvtest::WriteFileBytes(m + "/odd/" + name, bytes)) return "write " + name;
        v->files[name == "slashXname.txt" ? "slash/name.txt" : name] = std::move(bytes);
    }
    return {};
}

// Every UTF-16LE occurrence of from (in the MFT record and the folder's index) becomes to.
bool PatchName(const std::string& image, const std::string& from, const std::string& to)
{
    std::vector<uint8_t> bytes = kvtest::ReadFileBytes(image);
    std::vector<uint8_t> a, b;
    for (char ch : from) a.insert(a.end(), {static_cast<uint8_t>(ch), 0});
    for (char ch : to) b.insert(b.end(), {static_cast<uint8_t>(ch), 0});
    int patched = 0;
    for (auto at = bytes.begin(); (at = std::search(at, bytes.end(), a.begin(), a.end())) != bytes.end();
         ++patched)
        at = std::copy(b.begin(), b.end(), at);
    return patched > 0 && kvtest::WriteFileBytes(image, bytes);
}

class NTFSDamagedImage : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        g_volume = new Volume();
        if (!kvtest::IsRoot() || !kvtest::HaveTool("mkntfs") || !kvtest::HaveTool("ntfs-3g") ||
            access("/dev/fuse", R_OK | W_OK) != 0) {
            g_volume->missing = "needs root, /dev/fuse, mkntfs and ntfs-3g";
            return;
        }
        g_volume->dir = std::make_unique<kvtest::TempDir>();
        g_volume->image = g_volume->dir->File("ntfs.img");
        const std::string mount = g_volume->dir->File("mnt");
        mkdir(mount.c_str(), 0700);
        if (!kvtest::MakeSparseFile(g_volume->image, 16 << 20) ||
            kvtest::Run({"mkntfs", "-F", "-Q", "-q", g_volume->image}).status != 0) {
            g_volume->error = "mkntfs failed";
            return;
        }
        const kvtest::CommandResult mounted = kvtest::Run({"ntfs-3g", g_volume->image, mount});
        if (mounted.status != 0) {
            g_volume->error = "ntfs-3g failed: " + mounted.errors;
            return;
        }
        g_volume->error = Fill(mount, g_volume);
        kvtest::Unmount(mount);
        if (g_volume->error.empty() && !PatchName(g_volume->image, "slashXname.txt", "slash/name.txt"))
            g_volume->error = "the name to patch was not found";
    }
    static void TearDownTestSuite()
    {
        delete g_volume;
        g_volume = nullptr;
    }
    void SetUp() override
    {
        // A missing tool or root skips; a volume the tools could not make fails every test.
        if (!g_volume->missing.empty()) {
            if (!kvtest::IsRoot()) GTEST_SKIP() << g_volume->missing;
            KV_TOOL_MISSING(g_volume->missing);
        }
        if (!g_volume->error.empty()) GTEST_FAIL() << "could not make the NTFS volume: " << g_volume->error;
    }
};

struct QuickScan {
    ResultCode result = 1;
    uint64_t unreadable = 0;
    NTFSRunEntryList mftRuns;
    std::map<uint64_t, std::string> files;  // record number -> name
};

QuickScan Scan()
{
    QuickScan scan;
    auto device = kvtest::OpenImageVolume(g_volume->image, kFileSystemNTFS);
    EXPECT_TRUE(device);
    if (!device) return scan;
    kvtest::RecordingTreeBuilder builder;
    kvtest::RecordingProgress progress;
    std::unique_ptr<CNTFSQuickSearch> searcher(static_cast<CNTFSQuickSearch*>(CreateNTFSQuickSearch()));
    searcher->SetTreeBuilder(&builder);
    scan.result = searcher->QuickSearchFiles(device.get(), &progress);
    scan.unreadable = searcher->GetUnreadableRecordCount();
    scan.mftRuns = searcher->GetMftRuns();
    for (IFileNode* node : builder.nodes) {
        if (!node->IsDirectory()) scan.files[node->GetId()] = node->GetName();
    }
    return scan;
}

// The files scan-image lists in the folder "odd", and what it printed on standard error.
struct Listed {
    std::set<std::string> names;
    std::string errors;
    int status = -1;
};

// The position of the name in a line of a file in the folder "odd", npos for any other line.
size_t OddFileName(const std::string& line)
{
    const size_t odd = line.find(" odd/");
    if (line.rfind("L ", 0) != 0 || odd == std::string::npos || line.back() == '/') return std::string::npos;
    return odd + 5;
}

Listed ScanImageOf(const std::vector<std::string>& args)
{
    Listed listed;
    const kvtest::CommandResult run = kvtest::RunScanImage(args, [&listed](const std::string& line) {
        const size_t name = OddFileName(line);
        if (name != std::string::npos) listed.names.insert(line.substr(name));
    });
    listed.status = run.status;
    listed.errors = run.errors;
    return listed;
}

// A copy of the volume with the bytes at `at` replaced, scanned quickly (the volume itself is kept).
Listed ScanPatchedCopy(const std::vector<uint8_t>& image, uint64_t at, const std::vector<uint8_t>& bytes)
{
    kvtest::TempDir dir;
    const std::string copy = dir.File("ntfs.img");
    if (!kvtest::WriteFileBytes(copy, image) || !kvtest::PatchFile(copy, at, bytes)) {
        ADD_FAILURE() << "cannot write the damaged copy";
        return {};
    }
    return ScanImageOf({copy});
}

}  // namespace

// Names are no reason to drop a file: all of the folder is listed and recovered byte for byte
// (under names cleaned for the destination).
TEST_F(NTFSDamagedImage, HostileNamesAreListedAndRecovered)
{
    kvtest::TempDir out;
    std::set<std::string> lines;
    const kvtest::CommandResult run =
        kvtest::RunScanImage({g_volume->image, "--recover", out.path()}, [&lines](const std::string& line) {
            if (OddFileName(line) != std::string::npos) lines.insert(line);
        });
    ASSERT_EQ(run.status, 0) << run.errors;
    EXPECT_EQ(lines.size(), g_volume->files.size()) << run.output;
    // Each line as the listing writes it: flag, size and the path with the name's bytes escaped.
    for (const auto& [name, listedAs] : kListedAs) {
        ASSERT_TRUE(g_volume->files.count(name)) << name;
        const std::string line = "L " + std::to_string(g_volume->files.at(name).size()) + " odd/" + listedAs;
        EXPECT_TRUE(lines.count(line)) << line << "\n" << run.output;
    }
    // Every file's bytes come back, each under its own (cleaned) name.
    std::multiset<std::vector<uint8_t>> recovered, written;
    for (const auto& entry : fs::recursive_directory_iterator(out.path())) {
        if (entry.is_regular_file() && entry.path().parent_path().filename() == "odd")
            recovered.insert(kvtest::ReadFileBytes(entry.path().string()));
    }
    for (const auto& [name, bytes] : g_volume->files) written.insert(bytes);
    EXPECT_EQ(recovered.size(), written.size());
    EXPECT_TRUE(recovered == written);
}

// One bad sector inside an MFT record: the batch it falls in is read again record by record, the
// record alone is lost and counted, and the scan says it could not read everything. A sector that
// stalls (answers past the read timeout) costs nothing: its record is read again once it answers.
TEST_F(NTFSDamagedImage, AnUnreadableOrStalledRecordCostsThatRecordOnly)
{
    const QuickScan whole = Scan();
    ASSERT_EQ(whole.result, 0u);
    ASSERT_EQ(whole.unreadable, 0u);
    // The record of one of the folder's files, past the first records of the batch.
    uint64_t victim = 0;
    for (const auto& [record, name] : whole.files) {
        if (record >= 70 && g_volume->files.count(name)) {
            victim = record;
            break;
        }
    }
    ASSERT_NE(victim, 0u);
    const uint64_t cluster = 4096, recordBytes = 1024;
    const uint64_t vcn = victim * recordBytes / cluster;
    uint64_t at = 0;
    for (const NTFSRunEntry& run : whole.mftRuns) {
        if (vcn >= run.vcn && vcn < run.vcn + run.length)
            at = (static_cast<uint64_t>(run.lcn) + vcn - run.vcn) * cluster + victim * recordBytes % cluster;
    }
    ASSERT_NE(at, 0u);
    const uint64_t badFrom = at + 512, badTo = badFrom + 512;  // the record's second sector

    struct Case {
        const char* name;
        bool stall;
    };
    for (const Case c : {Case{"unreadable sector", false}, Case{"stalled sector", true}}) {
        QuickScan damaged;
        {
            const kvtest::FaultyReads faults(badFrom, badTo,
                                             c.stall ? kvtest::Fault::kStall : kvtest::Fault::kFail);
            damaged = Scan();
        }
        if (c.stall) {
            // The stalled read answers late: the record is read again once it has, and costs nothing.
            EXPECT_EQ(damaged.result, 0u) << c.name << std::hex << " 0x" << damaged.result;
            EXPECT_EQ(damaged.unreadable, 0u) << c.name;
            EXPECT_EQ(damaged.files, whole.files) << c.name;
            continue;
        }
        EXPECT_TRUE(IsNote(damaged.result)) << c.name << std::hex << " 0x" << damaged.result;
        EXPECT_EQ(ResultReasonOf(damaged.result), kReasonNTFSUnreadableRecords) << c.name;
        EXPECT_EQ(damaged.unreadable, 1u) << c.name;
        std::map<uint64_t, std::string> expected = whole.files;
        expected.erase(victim);
        EXPECT_EQ(damaged.files, expected) << c.name;
    }
    // Through scan-image, the volume alone and 2048 sectors into a disk: the note names the record
    // and its first sector as the image counts them, the numbers --fail-sectors takes.
    kvtest::TempDir dir;
    const std::string disk = dir.File("disk.img");
    std::vector<uint8_t> bytes(2048 * 512, 0);
    const std::vector<uint8_t> volume = kvtest::ReadFileBytes(g_volume->image);
    bytes.insert(bytes.end(), volume.begin(), volume.end());
    ASSERT_TRUE(kvtest::WriteFileBytes(disk, bytes));
    for (const uint64_t offset : {uint64_t{0}, uint64_t{2048}}) {
        SCOPED_TRACE(offset);
        const std::string bad = std::to_string(offset + badFrom / 512);
        std::vector<std::string> args{"--fail-sectors", bad + "-" + bad};
        if (offset == 0) {
            args.push_back(g_volume->image);
        } else {
            args.insert(args.end(), {"--offset", std::to_string(offset), disk});
        }
        const Listed listed = ScanImageOf(args);
        EXPECT_EQ(listed.status, 4) << listed.errors;
        EXPECT_NE(listed.errors.find("the first: record " + std::to_string(victim) + " at sector " +
                                     std::to_string(offset + at / 512)),
                  std::string::npos)
            << listed.errors;
    }
}

// The $MFT record damaged in two ways: its $DATA run moved to cluster 0, or its FILE signature gone.
// The quick scan notices, reads the MFT through the copy in $MFTMirr, lists every file, and ends
// with a note that suggests a deep scan.
TEST_F(NTFSDamagedImage, ADamagedMftRecordIsNotedAndItsMirrorUsed)
{
    const std::vector<uint8_t> image = kvtest::ReadFileBytes(g_volume->image);
    ASSERT_GT(image.size(), 512u);
    const uint64_t cluster = uint64_t{LoadLE16(&image[11])} * image[13];
    const uint64_t record0 = LoadLE64(&image[0x30]) * cluster;
    ASSERT_LT(record0 + 1024, image.size());
    const Listed whole = ScanImageOf({g_volume->image});
    ASSERT_EQ(whole.status, 0) << whole.errors;
    ASSERT_EQ(whole.names.size(), g_volume->files.size());

    // The first mapping pair of record 0's $DATA: its header byte, then the length, then the offset.
    size_t pair = 0;
    for (size_t at = record0 + LoadLE16(&image[record0 + 0x14]); at + 0x40 < record0 + 1024;) {
        const uint32_t type = LoadLE32(&image[at]), length = LoadLE32(&image[at + 4]);
        if (type == 0xFFFFFFFF || length == 0) break;
        if (type == 0x80) pair = at + LoadLE16(&image[at + 0x20]);
        at += length;
    }
    ASSERT_NE(pair, 0u);
    const struct {
        const char* what;
        size_t at;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"its run moved to cluster 0", pair + 1 + (image[pair] & 0x0F),
         std::vector<uint8_t>(image[pair] >> 4, 0)},
        {"no FILE record", record0, {'B', 'A', 'A', 'D'}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Listed damaged = ScanPatchedCopy(image, c.at, c.bytes);
        EXPECT_EQ(damaged.status, 4) << damaged.errors;
        EXPECT_NE(damaged.errors.find("a deep scan finds them"), std::string::npos) << damaged.errors;
        EXPECT_EQ(damaged.names, whole.names);
    }
}

// A file whose data lies off the volume as the scan sees it: the image cut short inside the file, or
// the file's run moved past the volume's last cluster by damage to its record. Nothing stands in for
// the missing data: the file is recovered as far as its data lies on the image and said to be not
// whole (exit 3), quick and deep scan alike; every other file comes back byte for byte.
TEST_F(NTFSDamagedImage, AFileWhoseDataLiesOffTheVolumeIsNotRecoveredAsWhole)
{
    const std::vector<uint8_t> image = kvtest::ReadFileBytes(g_volume->image);
    const std::string victim = "plain-8.bin";
    const std::vector<uint8_t>& data = g_volume->files.at(victim);
    const auto found = std::search(image.begin(), image.end(), data.begin(), data.begin() + 64);
    ASSERT_NE(found, image.end());
    const size_t dataAt = static_cast<size_t>(found - image.begin());
    ASSERT_EQ(dataAt % 4096, 0u);

    // The file's MFT record (its name in UTF-16LE) and the first mapping pair of its $DATA.
    std::vector<uint8_t> name16;
    for (char ch : victim) name16.insert(name16.end(), {static_cast<uint8_t>(ch), 0});
    size_t pair = 0;
    for (size_t record = 0; record + 1024 <= image.size() && pair == 0; record += 1024) {
        if (std::memcmp(&image[record], "FILE", 4) != 0 ||
            std::search(image.begin() + record, image.begin() + record + 1024, name16.begin(),
                        name16.end()) == image.begin() + record + 1024)
            continue;
        for (size_t at = record + LoadLE16(&image[record + 0x14]); at + 0x40 < record + 1024;) {
            const uint32_t type = LoadLE32(&image[at]), length = LoadLE32(&image[at + 4]);
            if (type == 0xFFFFFFFF || length == 0) break;
            if (type == 0x80 && image[at + 8] != 0) {
                const size_t first = at + LoadLE16(&image[at + 0x20]);
                if ((image[first] >> 4) >= 2) pair = first;
            }
            at += length;
        }
    }
    ASSERT_NE(pair, 0u);
    // The pair's header byte gives the widths of its length and offset fields.
    const size_t offsetField = pair + 1 + (image[pair] & 0x0F), offsetWidth = image[pair] >> 4;
    std::set<std::vector<uint8_t>> written;
    for (const auto& [name, bytes] : g_volume->files) written.insert(bytes);
    struct Case {
        const char* what;
        bool cut;  // else the run is moved
    };
    for (const Case c :
         {Case{"the image cut inside the file", true}, Case{"its run moved past the volume", false}}) {
        SCOPED_TRACE(c.what);
        kvtest::TempDir dir;
        const std::string copy = dir.File("ntfs.img");
        std::vector<uint8_t> bytes = image;
        if (c.cut) {
            bytes.resize(dataAt + 4096);
        } else {
            // The offset's top byte 0x40: a cluster far past the volume's end, still a positive number.
            bytes[offsetField + offsetWidth - 1] = 0x40;
        }
        ASSERT_TRUE(kvtest::WriteFileBytes(copy, bytes));
        for (const bool deep : {false, true}) {
            SCOPED_TRACE(deep ? "deep scan" : "quick scan");
            kvtest::TempDir out;
            std::vector<std::string> args{copy, "--recover", out.path()};
            if (deep) args.insert(args.begin(), "--deep");
            const kvtest::CommandResult run = kvtest::RunScanImage(args, [](const std::string&) {});
            EXPECT_EQ(run.status, 3) << run.errors;
            EXPECT_NE(run.errors.find(victim + " not recovered whole"), std::string::npos) << run.errors;
            // The files said to be whole are files as written (under names cleaned for the destination).
            for (const auto& entry : fs::recursive_directory_iterator(out.path())) {
                if (!entry.is_regular_file() || entry.path().parent_path().filename() != "odd") continue;
                const std::string file = entry.path().filename().string();
                if (run.errors.find(file + " not recovered whole") != std::string::npos) continue;
                EXPECT_TRUE(written.count(kvtest::ReadFileBytes(entry.path().string()))) << file;
            }
        }
    }
}

// A file's MFT record that is no longer a record (its first sector zeroed, its signature damaged): the file
// cannot be listed, every other file is, and the scan says a record is damaged (exit 4) instead of ending as
// if the volume were whole.
TEST_F(NTFSDamagedImage, ADamagedFileRecordIsNoted)
{
    const std::vector<uint8_t> image = kvtest::ReadFileBytes(g_volume->image);
    const Listed whole = ScanImageOf({g_volume->image});
    ASSERT_EQ(whole.status, 0) << whole.errors;
    const std::string victim = "plain-3.bin";
    std::vector<uint8_t> name16;
    for (char ch : victim) name16.insert(name16.end(), {static_cast<uint8_t>(ch), 0});
    size_t record = 0;
    for (size_t at = 0; at + 1024 <= image.size() && record == 0; at += 1024) {
        if (std::memcmp(&image[at], "FILE", 4) == 0 &&
            std::search(image.begin() + at, image.begin() + at + 1024, name16.begin(), name16.end()) !=
                image.begin() + at + 1024)
            record = at;
    }
    ASSERT_NE(record, 0u);
    struct Case {
        const char* what;
        size_t at;
        std::vector<uint8_t> bytes;
    };
    const Case cases[] = {
        {"its first sector zeroed", record, std::vector<uint8_t>(512, 0)},
        {"its signature damaged", record, {'F', 'I', 'L', 'F'}},
    };
    std::set<std::string> others = whole.names;
    others.erase(victim);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Listed damaged = ScanPatchedCopy(image, c.at, c.bytes);
        EXPECT_EQ(damaged.status, 4) << damaged.errors;
        EXPECT_NE(damaged.errors.find("1 MFT records are damaged"), std::string::npos) << damaged.errors;
        EXPECT_EQ(damaged.names, others);
    }
}
