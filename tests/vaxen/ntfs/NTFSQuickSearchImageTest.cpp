// Quick scan of one NTFS image made by mkntfs and filled through ntfs-3g (FUSE): nested folders, long
// and non-ASCII names, a folder whose index goes non-resident, a file of hundreds of fragments (its
// record needs an attribute list), a sparse file, files in a compressed folder (LZNT1), tiny resident
// files, a hard link, an alternate data stream, files deleted with rm and a deleted folder. The
// listing of scan-image is checked against fls -r -p / fls -r -d and fsntfsinfo -H, recovered bytes
// against the files written and against icat. The image is made once for all tests.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "NTFSTestRecords.h"
#include "base/ByteOrder.h"
#include "devices/IStorageDevice.h"
#include "nodes/IDataRunList.h"
#include "nodes/IProgress.h"
#include "ntfs/CNTFSFileNode.h"
#include "ntfs/CNTFSFileProperties.h"
#include "ntfs/CNTFSFileRecord.h"
#include "ntfs/CNTFSQuickSearch.h"
#include "ntfs/CNTFSRecordReader.h"
#include "ntfs/CNTFSVolumeAnalyzer.h"
#include "ntfs/NTFSFileNodeBuilder.h"
#include "support/MemoryDevice.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;

namespace {

const std::string kScanImage = std::string(KV_BINARY_DIR) + "/tests/tools/scan-image";

struct Written {
    std::string path;
    std::vector<uint8_t> bytes;
    bool deleted = false;
};

// The image and what was written into it, made once.
struct NtfsImage {
    std::unique_ptr<kvtest::TempDir> dir;
    std::string image;
    std::vector<Written> files;
    std::string error;    // why the image could not be made
    std::string missing;  // what this machine lacks to make it
};

NtfsImage* g_image = nullptr;

std::vector<uint8_t> Pattern(size_t n, uint32_t seed, bool compressible)
{
    std::vector<uint8_t> out(n);
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        out[i] = compressible ? static_cast<uint8_t>("the quick brown fox jumps "[(i / 7 + seed) % 26])
                              : static_cast<uint8_t>(x >> 16);
    }
    return out;
}

bool WriteAt(const std::string& path, const std::vector<uint8_t>& bytes)
{
    return kvtest::WriteFileBytes(path, bytes);
}

// Fills the mounted volume; returns an error text or "".
std::string Fill(const std::string& m, std::vector<Written>* files)
{
    auto add = [&](const std::string& rel, std::vector<uint8_t> bytes) {
        if (!WriteAt(m + "/" + rel, bytes)) return false;
        files->push_back({rel, std::move(bytes)});
        return true;
    };
    std::error_code ec;
    fs::create_directories(m + "/a/b/c", ec);
    if (ec) return "mkdir: " + ec.message();
    if (!add("a/b/c/deep.txt", Pattern(5000, 1, false))) return "write deep";
    if (!add("a/top.bin", Pattern(70001, 2, false))) return "write top";
    const std::string longName(200, 'L');
    if (!add("a/" + longName + ".txt", Pattern(1234, 3, false))) return "write long";
    if (!add("Grüße-日本語-ñ.txt", Pattern(3000, 4, false))) return "write non-ascii";
    if (!add("tiny.txt", {'t', 'i', 'n', 'y'})) return "write tiny";
    if (!add("empty.txt", {})) return "write empty";
    // Enough entries that the folder's index moves to INDX blocks.
    fs::create_directories(m + "/many", ec);
    for (int i = 0; i < 150; ++i) {
        if (!add("many/entry-with-a-longer-name-" + std::to_string(i) + ".txt",
                 Pattern(20 + i, 100 + i, false)))
            return "write many";
    }
    // A file of hundreds of fragments: fill the volume with one-cluster files, delete every second,
    // then write a file that takes the holes.
    fs::create_directories(m + "/filler", ec);
    for (int i = 0; i < 500; ++i) {
        if (!WriteAt(m + "/filler/f" + std::to_string(i), Pattern(4096, 1000 + i, false)))
            return "write filler";
    }
    // Ballast takes the rest of the free space, so the holes are all that is left.
    struct statvfs st {};
    if (statvfs(m.c_str(), &st) != 0) return "statvfs";
    const uint64_t freeBytes = uint64_t{st.f_bavail} * st.f_frsize;
    if (freeBytes < (4u << 20)) return "volume too small";
    if (!WriteAt(m + "/ballast.bin", std::vector<uint8_t>(freeBytes - (256u << 10), 0x5A)))
        return "write ballast";
    for (int i = 0; i < 500; i += 2) fs::remove(m + "/filler/f" + std::to_string(i), ec);
    for (int i = 0; i < 500; i += 2) files->push_back({"filler/f" + std::to_string(i), {}, true});
    for (int i = 1; i < 500; i += 2)
        files->push_back({"filler/f" + std::to_string(i), Pattern(4096, 1000 + i, false)});
    if (!add("fragmented.bin", Pattern(250 * 4096, 5, false))) return "write fragmented";
    fs::remove(m + "/ballast.bin", ec);
    files->push_back({"ballast.bin", {}, true});
    // Sparse: two written pieces far apart.
    {
        std::vector<uint8_t> sparse(9 * 1024 * 1024 + 3, 0);
        const std::string mid = "data in the middle", end = "end";
        std::copy(mid.begin(), mid.end(), sparse.begin() + 5 * 1024 * 1024);
        std::copy(end.begin(), end.end(), sparse.end() - 3);
        const int fd = open((m + "/sparse.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0) return "open sparse";
        bool ok = pwrite(fd, mid.data(), mid.size(), 5 * 1024 * 1024) == static_cast<ssize_t>(mid.size()) &&
                  pwrite(fd, end.data(), end.size(), 9 * 1024 * 1024) == 3;
        close(fd);
        if (!ok) return "write sparse";
        files->push_back({"sparse.bin", std::move(sparse)});
    }
    // A folder marked compressed: ntfs-3g writes LZNT1 for the files made in it.
    fs::create_directories(m + "/comp", ec);
    const uint8_t compressedBits[4] = {0, 0, 0x08, 0x10};
    if (setxattr((m + "/comp").c_str(), "system.ntfs_attrib_be", compressedBits, 4, 0) != 0)
        return "setxattr comp";
    if (!add("comp/text.txt", Pattern(70000, 6, true))) return "write comp text";
    {
        std::vector<uint8_t> mixed = Pattern(300000, 7, true);
        mixed.resize(600000, 0);  // whole units of zeros
        const std::vector<uint8_t> noise = Pattern(200000, 8, false);
        mixed.insert(mixed.end(), noise.begin(), noise.end());
        const std::vector<uint8_t> tail = Pattern(300001, 9, true);
        mixed.insert(mixed.end(), tail.begin(), tail.end());
        if (!add("comp/mixed.bin", std::move(mixed))) return "write comp mixed";
    }
    // A hard link and an alternate data stream.
    if (!add("linked.txt", Pattern(777, 10, false))) return "write linked";
    if (link((m + "/linked.txt").c_str(), (m + "/a/second-name.txt").c_str()) != 0) return "link";
    if (!add("ads.txt", Pattern(99, 11, false))) return "write ads";
    const std::string stream = "hidden stream";
    if (setxattr((m + "/ads.txt").c_str(), "user.secret", stream.data(), stream.size(), 0) != 0) return "ads";
    // A recycled file and its info file (version 2, former path C:\Users\kim\report.doc).
    fs::create_directories(m + "/$Recycle.Bin/S-1-5-21-1", ec);
    {
        const std::u16string former = u"C:\\Users\\kim\\report.doc";
        std::vector<uint8_t> info(28 + 2 * (former.size() + 1), 0);
        StoreLE64(info.data(), 2);
        StoreLE64(info.data() + 8, 4321);
        StoreLE32(info.data() + 24, static_cast<uint32_t>(former.size() + 1));
        for (size_t i = 0; i < former.size(); ++i) StoreLE16(info.data() + 28 + 2 * i, former[i]);
        if (!WriteAt(m + "/$Recycle.Bin/S-1-5-21-1/$IAB12CD.doc", info)) return "write recycle info";
        if (!add("$Recycle.Bin/S-1-5-21-1/$RAB12CD.doc", Pattern(4321, 15, false))) return "write recycled";
    }
    // Deleted: a file and a folder with files.
    if (!add("gone.bin", Pattern(20000, 12, false))) return "write gone";
    fs::create_directories(m + "/gonedir/sub", ec);
    if (!add("gonedir/one.txt", Pattern(3333, 13, false))) return "write gonedir";
    if (!add("gonedir/sub/two.txt", Pattern(44444, 14, false))) return "write gonedir2";
    fs::remove(m + "/gone.bin", ec);
    fs::remove_all(m + "/gonedir", ec);
    for (Written& w : *files) {
        if (w.path == "gone.bin" || w.path.rfind("gonedir/", 0) == 0) w.deleted = true;
    }
    return {};
}

class NtfsImageTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        g_image = new NtfsImage();
        if (!kvtest::IsRoot() || !kvtest::HaveTool("mkntfs") || !kvtest::HaveTool("ntfs-3g") ||
            !kvtest::HaveTool("fls") || access("/dev/fuse", R_OK | W_OK) != 0) {
            g_image->missing = "needs root, /dev/fuse, mkntfs, ntfs-3g and sleuthkit";
            return;
        }
        g_image->dir = std::make_unique<kvtest::TempDir>();
        g_image->image = g_image->dir->File("ntfs.img");
        const std::string mount = g_image->dir->File("mnt");
        mkdir(mount.c_str(), 0700);
        if (!kvtest::MakeSparseFile(g_image->image, 32 << 20) ||
            kvtest::Run({"mkntfs", "-F", "-Q", "-q", g_image->image}).status != 0) {
            g_image->error = "mkntfs failed";
            return;
        }
        const kvtest::CommandResult mounted = kvtest::Run({"ntfs-3g", g_image->image, mount});
        if (mounted.status != 0) {
            g_image->error = "ntfs-3g failed: " + mounted.errors;
            return;
        }
        g_image->error = Fill(mount, &g_image->files);
        kvtest::Unmount(mount);
    }
    static void TearDownTestSuite()
    {
        delete g_image;
        g_image = nullptr;
    }
    void SetUp() override
    {
        // A missing tool or root skips; a volume the tools could not make fails every test.
        if (!g_image->missing.empty()) {
            if (!kvtest::IsRoot()) GTEST_SKIP() << g_image->missing;
            KV_TOOL_MISSING(g_image->missing);
        }
        if (!g_image->error.empty()) GTEST_FAIL() << "could not make the NTFS volume: " << g_image->error;
    }
};

struct ScanEntry {
    bool deleted = false;
    uint64_t size = 0;
};

// A scan that says some copies are not whole (exit 3) gives their lines on standard error in errors.
std::map<std::string, ScanEntry> RunScan(const std::vector<std::string>& extra, std::string* tail = nullptr,
                                         std::string* errors = nullptr)
{
    std::vector<std::string> argv{kScanImage, g_image->image};
    argv.insert(argv.end(), extra.begin(), extra.end());
    const kvtest::CommandResult run = kvtest::Run(argv);
    if (errors)
        *errors = run.errors;
    else
        EXPECT_EQ(run.status, 0) << run.errors;
    std::map<std::string, ScanEntry> out;
    std::istringstream lines(run.output);
    for (std::string line; std::getline(lines, line);) {
        if (line.size() > 2 && (line[0] == 'D' || line[0] == 'L') && line[1] == ' ') {
            const size_t space = line.find(' ', 2);
            std::string path = line.substr(space + 1);
            if (!path.empty() && path.back() == '/') path.pop_back();
            out[path] = ScanEntry{line[0] == 'D', std::stoull(line.substr(2, space - 2))};
        } else if (tail) {
            *tail += line + "\n";
        }
    }
    return out;
}

std::string Icat(const std::string& inode)
{
    const kvtest::CommandResult r = kvtest::Run({"icat", g_image->image, inode});
    return kvtest::Sha256OfBytes(std::vector<uint8_t>(r.output.begin(), r.output.end()));
}

}  // namespace

static void CheckRecognisedAsNtfsWithItsSize()
{
    kvtest::MemoryDevice device(g_image->image);
    std::unique_ptr<IVolumeAnalyze> analyzer(CreateNTFSVolumeAnalyzer(&device, 0));
    ASSERT_TRUE(analyzer);
    EXPECT_EQ(analyzer->GetFileSystemType(), kFileSystemNTFS);
    EXPECT_EQ(analyzer->GetSectorCount(),
              (32u << 20) / 512 - 1);  // mkntfs keeps the last sector for the backup
    char name[100] = {1};
    analyzer->GetVolumeName(name, sizeof name);
    EXPECT_EQ(name[0], 0);
}

// Every name fls lists (streams and metafiles aside) is listed with the same deleted flag; of the two
// names of a hard link one is listed (a node per record). Deleted entries of fls -r -d are all there.
static void CheckListingMatchesSleuthkit(const std::map<std::string, ScanEntry>& ours)
{
    std::map<std::string, std::vector<std::string>> byInode;
    for (const kvtest::FlsEntry& e : kvtest::FlsListing(g_image->image)) {
        if (e.path.find(':') != std::string::npos || e.path.rfind("$OrphanFiles", 0) == 0) continue;
        byInode[e.inode.substr(0, e.inode.find('-'))].push_back(e.path);
        if (ours.count(e.path)) {
            EXPECT_EQ(ours.at(e.path).deleted, e.deleted) << e.path;
        }
    }
    for (const auto& [inode, names] : byInode) {
        const bool anyListed =
            std::any_of(names.begin(), names.end(), [&](auto& n) { return ours.count(n) != 0; });
        EXPECT_TRUE(anyListed) << "fls names " << names.front() << " (inode " << inode << ") not listed";
    }
    // Nothing listed that fls does not know by one of its names.
    std::set<std::string> flsNames;
    for (auto& [inode, names] : byInode) flsNames.insert(names.begin(), names.end());
    for (const auto& [path, entry] : ours) {
        if (path[0] != '$') {
            EXPECT_TRUE(flsNames.count(path)) << "not in fls: " << path;
        }
    }

    std::istringstream deleted(kvtest::RunOrFail({"fls", "-r", "-d", "-p", g_image->image}));
    size_t deletedSeen = 0;
    for (std::string line; std::getline(deleted, line);) {
        const size_t tab = line.find('\t');
        if (tab == std::string::npos) continue;
        const std::string path = line.substr(tab + 1);
        if (path.find(':') != std::string::npos || path.rfind("$OrphanFiles", 0) == 0) continue;
        ++deletedSeen;
        ASSERT_TRUE(ours.count(path)) << path;
        EXPECT_TRUE(ours.at(path).deleted) << path;
    }
    EXPECT_GT(deletedSeen, 200u);
}

static void CheckPresentFilesMatchFsntfsinfoHierarchy()
{
    if (!kvtest::HaveTool("fsntfsinfo")) return;
    const std::map<std::string, ScanEntry> ours = RunScan({});
    std::istringstream lines(kvtest::RunOrFail({"fsntfsinfo", "-H", g_image->image}));
    size_t checked = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] != '\\' || line.find('$') != std::string::npos ||
            line.find(':') != std::string::npos)
            continue;
        std::string path = line.substr(1);
        std::replace(path.begin(), path.end(), '\\', '/');
        if (path == "a/second-name.txt" || path == "linked.txt") continue;  // one node for both names
        ++checked;
        ASSERT_TRUE(ours.count(path)) << path;
        EXPECT_FALSE(ours.at(path).deleted) << path;
    }
    EXPECT_GT(checked, 300u);
}

// Recovered files equal what was written (deleted ones too: nothing reused their clusters here,
// except the filler files whose holes the fragmented file took and the ballast) and what icat reads.
// The deleted files whose clusters other files took are said to be not whole, and only they.
static void CheckRecoveredFilesEqualOriginalsAndIcat()
{
    kvtest::TempDir out;
    std::string tail, errors;
    const std::map<std::string, ScanEntry> ours = RunScan({"--recover", out.path()}, &tail, &errors);
    std::istringstream errorLines(errors);
    size_t marked = 0;
    for (std::string line; std::getline(errorLines, line);) {
        const size_t at = line.find(" not recovered whole");
        if (at == std::string::npos) continue;
        const std::string path = line.substr(0, at);
        EXPECT_TRUE(path.find("/ntfs.img/filler/f") != std::string::npos ||
                    path.find("/ntfs.img/ballast.bin") != std::string::npos)
            << line;
        ++marked;
    }
    EXPECT_GT(marked, 0u) << "the reused fillers' copies are marked";
    EXPECT_NE(tail.find("failed: " + std::to_string(marked)), std::string::npos) << tail;
    std::map<std::string, std::string> inodes;
    for (const kvtest::FlsEntry& e : kvtest::FlsListing(g_image->image)) inodes[e.path] = e.inode;
    const std::string base = out.path() + "/NTFS_0001/ntfs.img/";
    size_t compared = 0;
    for (const Written& w : g_image->files) {
        if (w.deleted && w.path.rfind("filler/", 0) == 0) continue;
        if (w.path == "linked.txt" || w.path == "ballast.bin") continue;  // checked below / reused
        if (w.path.rfind("$Recycle.Bin/", 0) == 0) {
            // The tree builder names a recycled entry after its info file.
            const std::string named = "$Recycle.Bin/S-1-5-21-1/report.doc";
            ASSERT_TRUE(ours.count(named)) << named;
            EXPECT_TRUE(kvtest::ReadFileBytes(base + named) == w.bytes);
            ++compared;
            continue;
        }
        ASSERT_TRUE(ours.count(w.path)) << w.path;
        EXPECT_EQ(ours.at(w.path).deleted, w.deleted) << w.path;
        EXPECT_EQ(ours.at(w.path).size, w.bytes.size()) << w.path;
        const std::string recovered = base + w.path;
        EXPECT_TRUE(kvtest::ReadFileBytes(recovered) == w.bytes) << w.path;
        // icat for the files that are no bulk copies (each call costs a process).
        if (!w.deleted && inodes.count(w.path) && w.path.rfind("filler/", 0) != 0 &&
            w.path.rfind("many/", 0) != 0) {
            EXPECT_EQ(kvtest::Sha256OfFile(recovered), Icat(inodes[w.path])) << w.path;
        }
        ++compared;
    }
    EXPECT_GT(compared, 300u);
    // The hard link: one node, under the folder of the name it shows.
    const std::string linked = ours.count("linked.txt") ? "linked.txt" : "a/second-name.txt";
    EXPECT_EQ(kvtest::Sha256OfFile(base + linked), kvtest::Sha256OfBytes(Pattern(777, 10, false)));
}

// The clusters of the MFT in their order, as istat lists the $DATA of record 0.
static std::vector<uint64_t> MftClusters()
{
    const std::string istat = kvtest::RunOrFail({"istat", g_image->image, "0"});
    const size_t runs = istat.find("$DATA");
    std::istringstream clusters(istat.substr(istat.find('\n', runs) + 1));
    std::vector<uint64_t> mft;
    for (uint64_t c; clusters >> c;) mft.push_back(c);
    return mft;
}

// The first cluster of the first run of the attribute istat lists under "Type: <type>" (the
// $MFTMirr's, the $Bitmap's, an attribute list's).
static uint64_t FirstClusterOf(const std::string& inode, const std::string& type)
{
    const std::string istat = kvtest::RunOrFail({"istat", g_image->image, inode});
    const size_t at = istat.find("Type: " + type);
    EXPECT_NE(at, std::string::npos) << type << " in " << istat;
    uint64_t cluster = 0;
    std::istringstream(istat.substr(istat.find('\n', at) + 1)) >> cluster;
    return cluster;
}

// The record of the fragmented file's attribute list that holds its $DATA from a VCN past 0.
static uint64_t FragmentedDataExtensionRecord()
{
    std::string inode;
    for (const kvtest::FlsEntry& e : kvtest::FlsListing(g_image->image))
        if (e.path == "fragmented.bin") inode = e.inode.substr(0, e.inode.find('-'));
    std::istringstream lines(kvtest::RunOrFail({"istat", g_image->image, inode}));
    for (std::string line; std::getline(lines, line);) {
        unsigned type = 0, id = 0;
        unsigned long long record = 0, vcn = 0;
        if (std::sscanf(line.c_str(), "Type: %u-%u MFT Entry: %llu VCN: %llu", &type, &id, &record, &vcn) ==
                4 &&
            type == 128 && vcn != 0)
            return record;
    }
    ADD_FAILURE() << "no extension record of fragmented.bin's $DATA";
    return 0;
}

// Cuts the $DATA runs of record 0's copy in $MFTMirr at byte offset to half its first run: a copy that
// still places the MFT but names fewer records than the record does (its first sector only changes,
// so its fixups hold). Returns the bytes it had.
static std::vector<uint8_t> CutMirrorRuns(uint64_t offset)
{
    const std::vector<uint8_t> image = kvtest::ReadFileBytes(g_image->image);
    if (image.size() < offset + 1024) {
        ADD_FAILURE() << "no $MFTMirr at " << offset;
        return {};
    }
    const std::vector<uint8_t> had(image.begin() + static_cast<ptrdiff_t>(offset),
                                   image.begin() + static_cast<ptrdiff_t>(offset + 1024));
    std::vector<uint8_t> cut = had;
    for (size_t a = LoadLE16(&cut[20]); a + 64 <= 510 && LoadLE32(&cut[a]) != 0xFFFFFFFF;
         a += LoadLE32(&cut[a + 4])) {
        if (LoadLE32(&cut[a]) != 0x80 || cut[a + 8] != 1 || LoadLE32(&cut[a + 4]) == 0) continue;
        const size_t pairs = a + LoadLE16(&cut[a + 32]);
        const size_t lengthBytes = cut[pairs] & 15, offsetBytes = cut[pairs] >> 4;
        EXPECT_LT(pairs + 1 + lengthBytes + offsetBytes, 510u);
        if (lengthBytes == 0 || pairs + 1 + lengthBytes + offsetBytes >= 510) break;
        uint64_t clusters = 0;
        for (size_t i = 0; i < lengthBytes; ++i) clusters |= uint64_t{cut[pairs + 1 + i]} << (8 * i);
        clusters = std::max<uint64_t>(1, clusters / 2);
        for (size_t i = 0; i < lengthBytes; ++i)
            cut[pairs + 1 + i] = static_cast<uint8_t>(clusters >> (8 * i));
        cut[pairs + 1 + lengthBytes + offsetBytes] = 0;  // no run after it
        EXPECT_TRUE(kvtest::PatchFile(g_image->image, offset, cut));
        return had;
    }
    ADD_FAILURE() << "no $DATA runs in the $MFTMirr copy of record 0";
    return {};
}

// Reads hang at the places below and are answered only later (past the read timeout; the silence
// window ends a second before), then answer at once: what went unanswered is asked again once the
// disk answers, so the listing still matches sleuthkit's, no copy is marked but the reused fillers'
// and ballast's (as in the healthy scan), no note is given and every file comes back exact. (Each
// place used to be given up on: files missing, a fragmented file cut short, every deleted file
// marked for a $Bitmap that was not read, or no MFT at all.) A $MFT record whose copy answered is
// still asked again and, once it answers, preferred to a copy that names fewer records: the scan says
// the two disagree and lists every file (the copy was used at once, its files missing without a note).
static void CheckReadsThatHungAreAskedAgain()
{
    // The image's sectors: 8 to a 4096-byte cluster, 2 to a 1024-byte record.
    using Sectors = std::vector<std::pair<uint64_t, uint64_t>>;
    auto cluster = [](uint64_t c) { return std::pair<uint64_t, uint64_t>{c * 8, c * 8 + 7}; };
    const std::vector<uint64_t> mft = MftClusters();
    constexpr size_t kFirstHungCluster = 200 / 4;
    ASSERT_GT(mft.size(), kFirstHungCluster + 16);
    Sectors fromRecord200;
    for (size_t i = kFirstHungCluster; i < mft.size(); ++i) fromRecord200.push_back(cluster(mft[i]));
    const uint64_t extension = FragmentedDataExtensionRecord();
    ASSERT_LT(extension / 4, mft.size());
    const uint64_t extensionSector = mft[extension / 4] * 8 + extension % 4 * 2;
    const uint64_t mirrorOffset = FirstClusterOf("1", "$DATA") * 4096;
    const struct {
        const char* name;
        Sectors hung;
        int releaseMs;
        bool cutMirror = false;
    } cases[] = {
        {"MFT records from record 200 on", fromRecord200, 2500},
        // Records 0 to 3 and their copies in $MFTMirr: the walk has no runs until they answer.
        {"the $MFT record and its copy", {cluster(mft.front()), cluster(FirstClusterOf("1", "$DATA"))}, 4000},
        // The fragmented file's record answers, the extension record with the rest of its runs does
        // not; nor do the $Bitmap's clusters.
        {"an extension record and the $Bitmap",
         {{extensionSector, extensionSector + 1}, cluster(FirstClusterOf("6", "$DATA"))},
         4000},
        {"the $MFT record, its copy naming fewer records", {cluster(mft.front())}, 3000, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sectors hung = c.hung;
        std::sort(hung.begin(), hung.end());
        std::string hang;
        for (size_t i = 0; i < hung.size();) {
            size_t j = i + 1;
            while (j < hung.size() && hung[j].first == hung[j - 1].second + 1) ++j;
            hang += (hang.empty() ? "" : ",") + std::to_string(hung[i].first) + "-" +
                    std::to_string(hung[j - 1].second) + ":" + std::to_string(c.releaseMs);
            i = j;
        }
        kvtest::TempDir out;
        std::string tail, errors;
        const std::vector<uint8_t> mirror =
            c.cutMirror ? CutMirrorRuns(mirrorOffset) : std::vector<uint8_t>();
        const std::map<std::string, ScanEntry> ours =
            RunScan({"--read-timeout", "500", "--silence-window", std::to_string(c.releaseMs - 1000),
                     "--hang-sectors", hang, "--recover", out.path()},
                    &tail, &errors);
        if (!mirror.empty()) {
            EXPECT_TRUE(kvtest::PatchFile(g_image->image, mirrorOffset, mirror));
        }
        CheckListingMatchesSleuthkit(ours);
        EXPECT_EQ(tail.find("could not be read"), std::string::npos) << tail << errors;
        const std::string disagree = "the $MFT record at sector " + std::to_string(mft.front() * 8) +
                                     " and its copy in $MFTMirr disagree";
        EXPECT_EQ(errors.find(c.cutMirror ? disagree : "could not read everything") != std::string::npos,
                  c.cutMirror)
            << errors;
        std::istringstream errorLines(errors);
        for (std::string line; std::getline(errorLines, line);) {
            if (line.find("/ntfs.img/") == std::string::npos ||
                line.find(" not recovered whole") == std::string::npos)
                continue;
            EXPECT_TRUE(line.find("/ntfs.img/filler/f") != std::string::npos ||
                        line.find("/ntfs.img/ballast.bin") != std::string::npos)
                << line;
        }
        const std::string base = out.path() + "/NTFS_0001/ntfs.img/";
        size_t compared = 0;
        std::string missing;
        for (const Written& w : g_image->files) {
            // The reused fillers' and ballast's copies are not whole, the recycled file is named after
            // its info file, the hard link by either name (each as in the healthy scan).
            if ((w.deleted && w.path.rfind("filler/", 0) == 0) || w.path == "ballast.bin" ||
                w.path == "linked.txt" || w.path.rfind("$Recycle.Bin/", 0) == 0)
                continue;
            if (!ours.count(w.path)) {
                missing += w.path + " ";
                continue;
            }
            EXPECT_TRUE(kvtest::ReadFileBytes(base + w.path) == w.bytes) << w.path;
            ++compared;
        }
        EXPECT_EQ(missing, "") << errors;
        EXPECT_GT(compared, 400u);
    }
}

// The records behind the hard cases: the fragmented file's attribute list, the sparse file's holes,
// the compressed flag, the resident tiny file.
static void CheckRecordsOfTheHardCases()
{
    kvtest::MemoryDevice device(g_image->image);
    std::map<std::string, std::string> inodes;
    for (const kvtest::FlsEntry& e : kvtest::FlsListing(g_image->image)) inodes[e.path] = e.inode;
    // mkntfs on 32 MiB: 4096-byte clusters, 1024-byte records; the MFT starts at cluster 4.
    const std::string fsstat = kvtest::RunOrFail({"fsstat", g_image->image});
    ASSERT_NE(fsstat.find("Cluster Size: 4096"), std::string::npos);
    auto load = [&](const std::string& path) -> std::unique_ptr<CNTFSFileProperties> {
        const uint64_t record = std::stoull(inodes.at(path));
        // istat names the record's place: take it through the $MFT runs of record 0.
        const std::vector<uint64_t> mft = MftClusters();
        const uint64_t byteOffset = mft.at(record / 4) * 4096 + (record % 4) * 1024;
        std::vector<uint8_t> bytes(1024);
        EXPECT_TRUE(device.ReadSectors(bytes.data(), static_cast<int64_t>(byteOffset / 512), 2));
        NTFSRunEntryList mftRuns;
        for (size_t i = 0; i < mft.size(); ++i)
            mftRuns.push_back(NTFSRunEntry{static_cast<int64_t>(mft[i]), i, 1});
        auto refs = BuildExtensionRecordList(bytes, byteOffset / 512, 8, 0, &device, mftRuns, 2);
        CNTFSRecordReader reader(bytes, byteOffset / 512, &device, &refs);
        std::unique_ptr<CNTFSFileProperties> p(BuildNTFSFileNode(byteOffset / 512, &reader, 4096, nullptr));
        if (p && !refs.empty()) p->SetExtensionRecords(std::make_unique<NTFSExtensionRecordRefs>(refs));
        return p;
    };
    auto runsOf = [](CNTFSFileProperties* p) {
        std::vector<DataRun> runs;
        IDataRunList* list = p->GetDataRunList();
        for (const DataRun* r = list ? list->GetFirstRun() : nullptr; r; r = list->GetNextRun())
            runs.push_back(*r);
        if (list) list->Release();
        return runs;
    };
    auto fragmented = load("fragmented.bin");
    ASSERT_TRUE(fragmented);
    ASSERT_TRUE(fragmented->GetExtensionRecords());
    EXPECT_GE(fragmented->GetExtensionRecords()->size(), 1u);
    EXPECT_GE(runsOf(fragmented.get()).size(), 200u);
    EXPECT_EQ(fragmented->GetSize(), 250u * 4096);

    auto sparse = load("sparse.bin");
    ASSERT_TRUE(sparse);
    const std::vector<DataRun> sparseRuns = runsOf(sparse.get());
    EXPECT_TRUE(
        std::any_of(sparseRuns.begin(), sparseRuns.end(), [](const DataRun& r) { return r.start < 0; }));

    auto compressed = load("comp/mixed.bin");
    ASSERT_TRUE(compressed);
    EXPECT_TRUE(compressed->GetAttributes() & kNTFSFileCompressed);

    auto tiny = load("tiny.txt");
    ASSERT_TRUE(tiny);
    IDataRunList* list = tiny->GetDataRunList();
    ASSERT_TRUE(list);
    EXPECT_EQ(list->GetListType(), kDataRunListNTFSResident);
    list->Release();
    uint8_t buffer[64] = {};
    uint64_t length = 0;
    EXPECT_TRUE(ReadResidentNTFSDataAt(tiny->GetRecordSector(), &device, &length, buffer, sizeof buffer));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), length), "tiny");
}

static void CheckQuickSearchProgressMirrorAndStop();

// CTest runs each test case in a process of its own: one case, so the image is made once.
TEST_F(NtfsImageTest, QuickScanOfAFilledVolume)
{
    {
        SCOPED_TRACE("RecognisedAsNtfsWithItsSize");
        CheckRecognisedAsNtfsWithItsSize();
    }
    {
        SCOPED_TRACE("ListingMatchesSleuthkit");
        CheckListingMatchesSleuthkit(RunScan({}));
    }
    {
        SCOPED_TRACE("PresentFilesMatchFsntfsinfoHierarchy");
        CheckPresentFilesMatchFsntfsinfoHierarchy();
    }
    {
        SCOPED_TRACE("RecoveredFilesEqualOriginalsAndIcat");
        CheckRecoveredFilesEqualOriginalsAndIcat();
    }
    {
        SCOPED_TRACE("ReadsThatHungAreAskedAgain");
        CheckReadsThatHungAreAskedAgain();
    }
    {
        SCOPED_TRACE("RecordsOfTheHardCases");
        CheckRecordsOfTheHardCases();
    }
    {
        SCOPED_TRACE("QuickSearchProgressMirrorAndStop");
        CheckQuickSearchProgressMirrorAndStop();
    }
}

namespace {

// Answers IsContinue true a number of times, then false; keeps every record.
struct CountingProgress : IProgress {
    int UpdateProgress(const ProgressRecord* r) override
    {
        records.push_back(*r);
        return 0;
    }
    bool IsContinue() override { return allowed < 0 || allowed-- > 0; }
    bool IsBuildResults() override { return true; }
    std::vector<ProgressRecord> records;
    int allowed = -1;
};

std::set<uint64_t> ScanIds(kvtest::MemoryDevice* device, CountingProgress* progress, ResultCode* code)
{
    ntfstest::RecordingBuilder builder;
    std::unique_ptr<IQuickFileSystemSearchController> search(CreateNTFSQuickSearch());
    search->SetTreeBuilder(&builder);
    *code = search->QuickSearchFiles(device, progress);
    EXPECT_EQ(builder.rootId, 5u);
    EXPECT_EQ(builder.flashes, 1);
    EXPECT_TRUE(builder.partition);
    CSearchedPartitionInfo* partitions[1] = {};
    EXPECT_EQ(search->GetPartitions(partitions, 0), 1u);
    EXPECT_EQ(partitions[0], nullptr);
    EXPECT_EQ(search->GetPartitions(partitions, 1), 1u);
    if (partitions[0]) {
        EXPECT_EQ(partitions[0]->sectorsPerCluster, 8u);
        EXPECT_EQ(partitions[0]->fileSystemType, kFileSystemNTFS);
        delete partitions[0];
    }
    std::set<uint64_t> ids;
    for (auto& [id, parent] : builder.offered) ids.insert(id);
    return ids;
}

}  // namespace

// The searcher itself: progress records, a damaged $MFT record (the $MFTMirr copy serves), a stop in
// the middle (the tree is still built), and an image that is no NTFS volume.
static void CheckQuickSearchProgressMirrorAndStop()
{
    kvtest::MemoryDevice device(g_image->image);
    CountingProgress progress;
    ResultCode code = 1;
    const std::set<uint64_t> all = ScanIds(&device, &progress, &code);
    EXPECT_EQ(code, 0u);
    EXPECT_GT(all.size(), 600u);
    ASSERT_GE(progress.records.size(), 3u);
    EXPECT_EQ(progress.records.front().kind, kProgressStart);
    EXPECT_EQ(progress.records.front().done, 0u);
    EXPECT_EQ(progress.records.back().kind, kProgressEnd);
    EXPECT_EQ(progress.records.back().done, progress.records.back().total);
    for (size_t i = 1; i + 1 < progress.records.size(); ++i) EXPECT_EQ(progress.records[i].done, 128u * i);

    // The $MFT record's magic destroyed: the mirror's runs find the same records, and the scan says
    // the record was damaged.
    std::vector<uint8_t> bytes = kvtest::ReadFileBytes(g_image->image);
    bytes[LoadLE64(bytes.data() + 48) * 4096] = 'X';  // the $MFT cluster of the boot sector
    kvtest::MemoryDevice damaged(bytes);
    CountingProgress again;
    EXPECT_EQ(ScanIds(&damaged, &again, &code), all);
    EXPECT_TRUE(IsNote(code)) << std::hex << code;
    EXPECT_EQ(ResultReasonOf(code), kReasonNTFSDamagedMftRecord);

    CountingProgress stopping;
    stopping.allowed = 3;
    const std::set<uint64_t> some = ScanIds(&device, &stopping, &code);
    EXPECT_LT(some.size(), all.size());
    EXPECT_EQ(stopping.records.back().kind, kProgressEnd);

    std::vector<uint8_t> none(1 << 20, 0);
    kvtest::MemoryDevice empty(none);
    ntfstest::RecordingBuilder builder;
    std::unique_ptr<IQuickFileSystemSearchController> search(CreateNTFSQuickSearch());
    search->SetTreeBuilder(&builder);
    EXPECT_EQ(search->QuickSearchFiles(&empty, &progress), kNTFSQuickNoBootSector);
    EXPECT_EQ(search->QuickSearchFiles(nullptr, &progress), kNTFSQuickNoDeviceOrProgress);
}
