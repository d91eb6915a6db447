// The deep scan of an NTFS volume (mkntfs, filled through ntfs-3g: a few hundred files in folders,
// some deleted between live ones) with one MFT sector unreadable: the record that sector holds is
// lost, and every other file sleuthkit lists on the healthy image is found by name as on a healthy
// scan. A bad sector costs its own record, not the 4 MiB block of records around it. MFT records
// whose reads hang during the pass are read again once the disk answers.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/ByteOrder.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kVolumeBytes = 24ull << 20;

struct Volume {
    std::unique_ptr<kvtest::TempDir> dir;
    std::string image;
    uint64_t mftSector = 0;  // of record 0
    uint32_t clusterSectors = 0;
    uint64_t mftFirstRunClusters = 0;  // records in the first run of $MFT lie at mftSector + 2 n
    std::vector<kvtest::FlsEntry> listed;
    std::string error;    // why the tools could not make it
    std::string missing;  // what this machine lacks to make it
};

Volume* g_volume = nullptr;

std::string Fill(const std::string& mount)
{
    std::error_code ec;
    for (int folder = 0; folder < 6; ++folder) {
        const std::string dir = mount + "/folder " + std::to_string(folder);
        fs::create_directories(dir, ec);
        if (ec) return "mkdir: " + ec.message();
        for (int i = 0; i < 50; ++i) {
            const std::string name =
                dir + "/file " + std::to_string(folder) + "-" + std::to_string(i) + ".txt";
            const size_t size = 200 + static_cast<size_t>((folder * 50 + i) * 397 % 9000);
            if (!kvtest::WriteFileBytes(name,
                                        kvtest::SeededText(size, static_cast<uint32_t>(folder * 50 + i + 1))))
                return "write " + name;
        }
    }
    // Every seventh file goes, so deleted records lie between live ones.
    for (int folder = 0; folder < 6; ++folder)
        for (int i = 3; i < 50; i += 7)
            fs::remove(mount + "/folder " + std::to_string(folder) + "/file " + std::to_string(folder) + "-" +
                           std::to_string(i) + ".txt",
                       ec);
    return {};
}

// The first run of the unnamed $DATA of the record as sleuthkit reads it: its length in clusters (0 when
// none) and its first cluster.
uint64_t FirstDataRun(const std::string& image, const std::string& record, uint64_t* first)
{
    std::istringstream istat(kvtest::Run({"istat", image, record}).output);
    bool inData = false, runEnded = false;
    uint64_t clusters = 0;
    for (std::string line; std::getline(istat, line) && !runEnded;) {
        if (line.rfind("Type: ", 0) == 0) {
            runEnded = clusters != 0;
            inData = line.find("$DATA (128-") != std::string::npos;
            continue;
        }
        std::istringstream words(line);
        for (uint64_t c = 0; inData && !runEnded && words >> c;) {
            if (clusters == 0) *first = c;
            runEnded = c != *first + clusters;
            if (!runEnded) ++clusters;
        }
    }
    return clusters;
}

std::string MakeVolume(Volume* v)
{
    v->dir = std::make_unique<kvtest::TempDir>();
    v->image = v->dir->File("ntfs.img");
    const std::string mount = v->dir->File("mnt");
    mkdir(mount.c_str(), 0700);
    if (!kvtest::MakeSparseFile(v->image, kVolumeBytes) ||
        kvtest::Run({"mkntfs", "-F", "-Q", "-q", v->image}).status != 0)
        return "mkntfs failed";
    const kvtest::CommandResult mounted = kvtest::Run({"ntfs-3g", v->image, mount});
    if (mounted.status != 0) return "ntfs-3g failed: " + mounted.errors;
    const std::string error = Fill(mount);
    kvtest::Unmount(mount);
    if (!error.empty()) return error;
    const std::vector<uint8_t> boot = kvtest::ReadFileBytes(v->image);
    if (boot.size() < 512 || LoadLE16(&boot[11]) != 512 || static_cast<int8_t>(boot[64]) != -10)
        return "unexpected boot sector (512-byte sectors, 1 KiB records expected)";
    v->clusterSectors = boot[13];
    v->mftSector = LoadLE64(&boot[48]) * v->clusterSectors;
    // Records in the first run of $MFT lie one after another.
    uint64_t first = 0;
    v->mftFirstRunClusters = FirstDataRun(v->image, "0", &first);
    if (v->mftFirstRunClusters == 0 || first * v->clusterSectors != v->mftSector)
        return "no $MFT runs from istat";
    v->listed = kvtest::FlsListing(v->image);
    return {};
}

struct Listing {
    std::map<std::string, bool> deletedByPath;  // without the found partition
    int status = -1;
    std::string errors;
};

Listing DeepScan(const std::vector<std::string>& extra, const std::vector<std::string>& after = {})
{
    std::vector<std::string> args{"--deep"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(g_volume->image);
    args.insert(args.end(), after.begin(), after.end());
    Listing listing;
    const kvtest::CommandResult run = kvtest::RunScanImage(args, [&](const std::string& line) {
        kvtest::ListedEntry entry;
        if (!kvtest::ParseListedEntry(line, &entry)) return;
        std::string path = kvtest::WithoutPartitionPrefix(entry.path);
        if (!path.empty() && path.back() == '/') path.pop_back();
        listing.deletedByPath[path] = entry.deleted;
    });
    listing.status = run.status;
    listing.errors = run.errors;
    return listing;
}

// The deep scan + recovery into out with the sectors of hang ("A-B:MS") hanging, short timeouts.
Listing HungDeepScan(const std::string& hang, const std::string& out)
{
    return DeepScan({"--read-timeout", "200", "--silence-window", "1000", "--hang-sectors", hang},
                    {"--recover", out});
}

uint64_t RecordOf(const kvtest::FlsEntry& e)
{
    return std::stoull(e.inode.substr(0, e.inode.find('-')));
}

class NtfsBadSectorDeepScan : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        g_volume = new Volume();
        if (!kvtest::IsRoot() || !kvtest::HaveTool("mkntfs") || !kvtest::HaveTool("ntfs-3g") ||
            !kvtest::HaveTool("fls") || access("/dev/fuse", R_OK | W_OK) != 0) {
            g_volume->missing = "needs root, /dev/fuse, mkntfs, ntfs-3g and sleuthkit";
            return;
        }
        g_volume->error = MakeVolume(g_volume);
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

}  // namespace

// One sector of a live or of a deleted file's record fails: it costs at most that record; every other
// file and folder sleuthkit lists is found with its path and state, as the healthy scan finds it.
TEST_F(NtfsBadSectorDeepScan, AnUnreadableMftSectorCostsOnlyItsRecord)
{
    const Volume& v = *g_volume;
    std::vector<const kvtest::FlsEntry*> files;
    for (const kvtest::FlsEntry& e : v.listed) {
        if (e.path.find(':') != std::string::npos || e.path.rfind("$OrphanFiles", 0) == 0) continue;
        files.push_back(&e);
    }
    ASSERT_GT(files.size(), 250u);

    const Listing healthy = DeepScan({});
    ASSERT_EQ(healthy.status, 0) << healthy.errors;
    for (const kvtest::FlsEntry* e : files) {
        ASSERT_TRUE(healthy.deletedByPath.count(e->path)) << e->path;
        EXPECT_EQ(healthy.deletedByPath.at(e->path), e->deleted) << e->path;
    }

    const uint64_t recordsInRun = v.mftFirstRunClusters * v.clusterSectors / 2;
    auto pick = [&](bool deleted) -> const kvtest::FlsEntry* {
        for (const kvtest::FlsEntry* e : files)
            if (e->deleted == deleted && e->path.find("folder 3/") == 0 && RecordOf(*e) < recordsInRun)
                return e;
        return nullptr;
    };
    // Without its first sector a record has no header. A record whose second sector is zeros fails its
    // fixups; its attributes, all in the first sector here, may still be read: either way the
    // records around it stay.
    struct Case {
        const char* name;
        const kvtest::FlsEntry* victim;
        uint64_t sectorInRecord;
        bool lost;
    } cases[] = {
        {"a live file's record, first sector", pick(false), 0, true},
        {"a deleted file's record, first sector", pick(true), 0, true},
        {"a live file's record, second sector", pick(false), 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NE(c.victim, nullptr);
        const uint64_t bad = v.mftSector + 2 * RecordOf(*c.victim) + c.sectorInRecord;
        const Listing failing = DeepScan({"--fail-sectors", std::to_string(bad) + "-" + std::to_string(bad)});
        EXPECT_EQ(failing.status, 4) << failing.errors;
        EXPECT_NE(failing.errors.find("unreadable: 1 of "), std::string::npos)
            << failing.errors.substr(0, 2000);
        if (c.lost) {
            EXPECT_FALSE(failing.deletedByPath.count(c.victim->path)) << c.victim->path;
        }
        size_t missing = 0;
        for (const kvtest::FlsEntry* e : files) {
            if (e == c.victim && c.lost) continue;
            const auto found = failing.deletedByPath.find(e->path);
            if (found == failing.deletedByPath.end()) {
                if (++missing <= 5)
                    ADD_FAILURE() << "not found: " << e->path << " (record " << RecordOf(*e) << ")";
                continue;
            }
            EXPECT_EQ(found->second, e->deleted) << e->path;
        }
        EXPECT_EQ(missing, 0u);
    }
}

// The records of two folders' files (and of the second folder) hang during the pass: its reads there
// are given up at the read timeout (with the rest of the stretch they were asked in) and it gets no bytes
// of them. Released while the partition is built, the records are asked again once the disk answers:
// every file sleuthkit lists is found as on the healthy disk and every live one comes back exact (they
// used to be lost for good). Never released: the wait ends, every file whose record lies outside the
// sectors the scan says it could not read is found and comes back exact, none whose record lies in them
// is listed, and the scan says that records did not answer.
TEST_F(NtfsBadSectorDeepScan, MftRecordsWhoseReadsHungAreAskedAgain)
{
    const Volume& v = *g_volume;
    const uint64_t recordsInRun = v.mftFirstRunClusters * v.clusterSectors / 2;
    uint64_t first = UINT64_MAX, last = 0;
    for (const kvtest::FlsEntry& e : v.listed) {
        if (e.path.find(':') != std::string::npos ||
            (e.path.rfind("folder 2/", 0) != 0 && e.path.rfind("folder 3/", 0) != 0))
            continue;
        first = std::min(first, RecordOf(e));
        last = std::max(last, RecordOf(e));
    }
    ASSERT_LT(last, recordsInRun);
    const std::string hang =
        std::to_string(v.mftSector + 2 * first) + "-" + std::to_string(v.mftSector + 2 * last + 1) + ":";
    const struct {
        const char* name;
        int releaseMs;
        bool answers;
    } cases[] = {
        {"released while the records are asked again", 4000, true},
        {"never released", 600000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kvtest::TempDir out;
        const Listing hung = HungDeepScan(hang + std::to_string(c.releaseMs), out.path());
        EXPECT_EQ(hung.status, 4) << hung.errors;
        EXPECT_EQ(hung.errors.find("MFT records gave no answer when asked again") != std::string::npos,
                  !c.answers)
            << hung.errors;
        // "first: A-B, C-D" of the unreadable sectors.
        std::vector<std::pair<uint64_t, uint64_t>> unread;
        const size_t list = hung.errors.find("first: ");
        ASSERT_NE(list, std::string::npos) << hung.errors;
        std::istringstream ranges(
            hung.errors.substr(list + 7, hung.errors.find_first_of(";\n", list) - list - 7));
        for (std::string range; std::getline(ranges, range, ',');) {
            unsigned long long a = 0, z = 0;
            if (std::sscanf(range.c_str(), " %llu-%llu", &a, &z) == 2) unread.emplace_back(a, z);
        }
        ASSERT_FALSE(unread.empty()) << hung.errors;
        EXPECT_LE(unread.front().first, v.mftSector + 2 * first);
        auto unanswered = [&](uint64_t record) {
            const uint64_t sector = v.mftSector + 2 * record;
            return std::any_of(unread.begin(), unread.end(),
                               [&](const auto& r) { return sector + 1 >= r.first && sector <= r.second; });
        };
        size_t missing = 0, compared = 0;
        for (const kvtest::FlsEntry& e : v.listed) {
            if (e.path.find(':') != std::string::npos || e.path.rfind("$OrphanFiles", 0) == 0) continue;
            const auto found = hung.deletedByPath.find(e.path);
            if (!c.answers && unanswered(RecordOf(e))) {
                EXPECT_EQ(found, hung.deletedByPath.end()) << "listed, its record never answered: " << e.path;
                continue;
            }
            // A folder whose files were all lost with their records is not listed.
            const auto below = hung.deletedByPath.lower_bound(e.path + "/");
            const bool emptied =
                !c.answers &&
                (below == hung.deletedByPath.end() || below->first.rfind(e.path + "/", 0) != 0) &&
                std::any_of(v.listed.begin(), v.listed.end(),
                            [&](const kvtest::FlsEntry& f) { return f.path.rfind(e.path + "/", 0) == 0; });
            if (found == hung.deletedByPath.end() && !emptied) {
                if (++missing <= 5)
                    ADD_FAILURE() << "not found: " << e.path << " (record " << RecordOf(e) << ")";
                continue;
            }
            if (found == hung.deletedByPath.end()) continue;
            EXPECT_EQ(found->second, e.deleted) << e.path;
            int folder = 0, file = 0, folderAgain = 0;
            if (e.deleted ||
                std::sscanf(e.path.c_str(), "folder %d/file %d-%d.txt", &folder, &folderAgain, &file) != 3)
                continue;
            const std::vector<uint8_t> written =
                kvtest::SeededText(200 + static_cast<size_t>((folder * 50 + file) * 397 % 9000),
                                   static_cast<uint32_t>(folder * 50 + file + 1));
            EXPECT_TRUE(kvtest::ReadFileBytes(out.path() + "/NTFS_0001/ntfs.img/" + e.path) == written)
                << e.path;
            ++compared;
        }
        EXPECT_EQ(missing, 0u);
        EXPECT_GT(compared, c.answers ? 250u : 60u);
    }
}

// The $Bitmap's clusters hang: the pass gives them up at the read timeout, and so does the build of the
// partition. Released, the $Bitmap is read again once the disk answers: no deleted file's copy is marked
// and every deleted file comes back exact (those with clusters were all marked as not whole, for want of
// the $Bitmap). Never released, the wait ends and they are marked, as when the $Bitmap cannot be read.
TEST_F(NtfsBadSectorDeepScan, ABitmapWhoseReadsHangIsReadAgainOnceTheDiskAnswers)
{
    const Volume& v = *g_volume;
    uint64_t first = 0;
    const uint64_t clusters = FirstDataRun(v.image, "6", &first);
    ASSERT_GT(clusters, 0u);
    const std::string hang = std::to_string(first * v.clusterSectors) + "-" +
                             std::to_string((first + clusters) * v.clusterSectors - 1) + ":";
    const struct {
        const char* name;
        int releaseMs;
        bool answers;
    } cases[] = {
        {"released while the partition is built", 4000, true},
        {"never released", 600000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kvtest::TempDir out;
        const Listing hung = HungDeepScan(hang + std::to_string(c.releaseMs), out.path());
        EXPECT_EQ(hung.errors.find("the $Bitmap could not be read") != std::string::npos, !c.answers)
            << hung.errors;
        size_t compared = 0, marked = 0;
        for (const kvtest::FlsEntry& e : v.listed) {
            int folder = 0, file = 0, folderAgain = 0;
            if (!e.deleted ||
                std::sscanf(e.path.c_str(), "folder %d/file %d-%d.txt", &folder, &folderAgain, &file) != 3)
                continue;
            EXPECT_TRUE(hung.deletedByPath.count(e.path)) << e.path;
            const bool markedOne =
                hung.errors.find("/ntfs.img/" + e.path + " not recovered whole") != std::string::npos;
            marked += markedOne;
            if (!c.answers) continue;
            EXPECT_FALSE(markedOne) << e.path;
            const std::vector<uint8_t> written =
                kvtest::SeededText(200 + static_cast<size_t>((folder * 50 + file) * 397 % 9000),
                                   static_cast<uint32_t>(folder * 50 + file + 1));
            EXPECT_TRUE(kvtest::ReadFileBytes(out.path() + "/NTFS_0001/ntfs.img/" + e.path) == written)
                << e.path;
            ++compared;
        }
        if (c.answers) {
            EXPECT_GT(compared, 30u);
        } else {
            EXPECT_GT(marked, 30u);
        }
    }
}
