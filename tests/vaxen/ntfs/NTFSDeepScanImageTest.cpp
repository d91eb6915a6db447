// The deep scan over damaged copies of one NTFS volume (mkntfs, filled through ntfs-3g) inside a disk
// image: the boot sector zeroed, both boot sectors zeroed, the partition entry gone, the first MFT
// records zeroed together with one folder's record, the volume moved to an odd sector. Each time the
// searcher finds the volume where it was written and with its size, and scan-image --deep recovers
// every file byte for byte; files of the lost folder come back in the lost-files folder. A further copy
// has one file's $DATA cleared as Windows clears it on delete, with the undo data in the $LogFile: that
// file too is recovered whole. The folder of many files has INDX blocks, which its record places; the
// standard $AttrDef is found inside the volume's $AttrDef runs. The scan saved to a scan-result file
// and restored lists and recovers the same.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "NTFSClearedData.h"
#include "base/ByteOrder.h"
#include "nodes/IFileNode.h"
#include "ntfs/CNTFSSearchController.h"
#include "ntfs/CSearchedNTFSPartitionInfo.h"
#include "support/MemoryDevice.h"
#include "support/RecordingDoubles.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;

namespace {

const char* const kClearedFile = "Docs/Report.doc";
const std::string kScanImage = std::string(KV_BINARY_DIR) + "/tests/tools/scan-image";
constexpr uint64_t kVolumeBytes = 24ull << 20;
constexpr uint64_t kPartitionStart = 2048;
constexpr uint64_t kOddStart = 3001;
constexpr uint64_t kTailSectors = 2048;

std::vector<uint8_t> Pattern(size_t n, uint32_t seed)
{
    std::vector<uint8_t> out(n);
    uint32_t x = seed * 2654435761u + 1;
    for (uint8_t& b : out) {
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 16);
    }
    return out;
}

struct Volume {
    std::unique_ptr<kvtest::TempDir> dir;
    std::string image;
    std::map<std::string, std::vector<uint8_t>> files;  // path -> bytes
    uint64_t totalSectors = 0;                          // from the boot sector
    uint32_t sectorsPerCluster = 0;
    uint64_t mftSector = 0;  // volume sector of MFT record 0
    uint64_t lostFolderRecord = 0;
    uint64_t clearedRecord = 0;  // of kClearedFile
    uint64_t mftCluster = 0;
    uint64_t logCluster = 0, logClusters = 0;
    std::string error;    // why the tools could not make it
    std::string missing;  // what this machine lacks to make it
};

Volume* g_volume = nullptr;

std::string BaseName(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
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
    std::string error;
    std::error_code ec;
    for (const char* folder : {"Docs", "Docs/Sub", "Pics", "Lost"})
        fs::create_directories(mount + "/" + folder, ec);
    const std::vector<std::pair<std::string, size_t>> plan = {
        {"Top level.txt", 700},       {"Docs/Report.doc", 9000}, {"Docs/Sub/Notes.txt", 25000},
        {"Pics/Holiday.jpg", 200000}, {"Pics/Small.png", 300},   {"Lost/Orphan one.bin", 12000},
        {"Lost/Orphan two.txt", 333},
    };
    uint32_t seed = 1;
    for (const auto& [path, size] : plan) {
        std::vector<uint8_t> bytes = Pattern(size, seed++);
        if (!kvtest::WriteFileBytes(mount + "/" + path, bytes)) error = "write " + path;
        v->files[path] = std::move(bytes);
    }
    // A folder of many names: its index no longer fits the record and goes to INDX blocks.
    fs::create_directories(mount + "/Many", ec);
    for (int i = 0; i < 60; ++i)
        kvtest::WriteFileText(mount + "/Many/a rather long file name " + std::to_string(i) + ".txt", "x");
    struct stat st {};
    if (stat((mount + "/Lost").c_str(), &st) == 0) v->lostFolderRecord = st.st_ino;
    if (stat((mount + "/" + kClearedFile).c_str(), &st) == 0) v->clearedRecord = st.st_ino;
    kvtest::Unmount(mount);
    if (!error.empty()) return error;
    const std::vector<uint8_t> boot = kvtest::ReadFileBytes(v->image);
    if (boot.size() < 512 || LoadLE16(&boot[11]) != 512) return "unexpected boot sector";
    v->sectorsPerCluster = boot[13];
    v->totalSectors = LoadLE64(&boot[40]);
    v->mftCluster = LoadLE64(&boot[48]);
    v->mftSector = v->mftCluster * v->sectorsPerCluster;
    if (v->lostFolderRecord < 16 || v->clearedRecord < 16) return "no inode numbers";
    // The $LogFile's clusters as sleuthkit reads them (one run on a new volume).
    std::istringstream istat(kvtest::Run({"istat", v->image, "2"}).output);
    bool inData = false;
    for (std::string line; std::getline(istat, line);) {
        if (line.rfind("Type: ", 0) == 0) inData = line.find("$DATA (128-") != std::string::npos;
        if (!inData || line.rfind("Type: ", 0) == 0) continue;
        std::istringstream words(line);
        for (uint64_t c = 0; words >> c;) {
            if (v->logClusters == 0) v->logCluster = c;
            if (c != v->logCluster + v->logClusters) return "the $LogFile is not one run";
            ++v->logClusters;
        }
    }
    if (v->logClusters == 0) return "no $LogFile clusters from istat";
    return {};
}

enum class Damage {
    kBootSector,
    kBothBootSectors,
    kNoPartitionEntry,
    kFirstRecords,
    kOddSector,
    kClearedData
};

struct Case {
    const char* name;
    Damage damage;
};

bool ZeroSectors(const std::string& image, uint64_t first, uint64_t count)
{
    return kvtest::PatchFile(image, first * 512, std::vector<uint8_t>(count * 512, 0));
}

// The disk image: an MBR with one NTFS partition (none for the odd sector), the volume, free space.
bool MakeDisk(const Volume& v, Damage damage, const std::string& disk, uint64_t* start)
{
    *start = damage == Damage::kOddSector ? kOddStart : kPartitionStart;
    const uint64_t volumeSectors = kVolumeBytes / 512;
    if (!kvtest::MakeSparseFile(disk, (*start + volumeSectors + kTailSectors) * 512)) return false;
    if (damage != Damage::kOddSector &&
        !kvtest::Sfdisk(disk, "label: dos\nstart=" + std::to_string(*start) +
                                  ", size=" + std::to_string(volumeSectors) + ", type=7\n"))
        return false;
    if (!kvtest::PatchFile(disk, *start * 512, kvtest::ReadFileBytes(v.image))) return false;
    const uint64_t s = *start;
    switch (damage) {
        case Damage::kBootSector:
            return ZeroSectors(disk, s, 1);
        case Damage::kBothBootSectors:
            return ZeroSectors(disk, s, 1) && ZeroSectors(disk, s + v.totalSectors, 1);
        case Damage::kNoPartitionEntry:
            return ZeroSectors(disk, 0, 1);
        case Damage::kFirstRecords:
            // Records 0-15 (the metafiles and the root folder) and the folder "Lost".
            return ZeroSectors(disk, s + v.mftSector, 32) &&
                   ZeroSectors(disk, s + v.mftSector + 2 * v.lostFolderRecord, 2);
        case Damage::kOddSector:
            return true;
        case Damage::kClearedData:
            return ntfstest::ClearDataWithUndoLog(disk, s * 512, v.clearedRecord, v.mftCluster,
                                                  v.sectorsPerCluster, v.logCluster, v.logClusters)
                .empty();
    }
    return false;
}

class NTFSDeepScanImageTest : public ::testing::TestWithParam<Case> {
protected:
    static void SetUpTestSuite()
    {
        g_volume = new Volume();
        if (!kvtest::IsRoot() || !kvtest::HaveTool("mkntfs") || !kvtest::HaveTool("ntfs-3g") ||
            !kvtest::HaveTool("sfdisk") || !kvtest::HaveTool("istat") ||
            access("/dev/fuse", R_OK | W_OK) != 0) {
            g_volume->missing = "needs root, /dev/fuse, mkntfs, ntfs-3g, sfdisk and sleuthkit";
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

TEST_P(NTFSDeepScanImageTest, FindsTheVolumeAndRecoversItsFiles)
{
    const Case c = GetParam();
    const Volume& v = *g_volume;
    const std::string disk = v.dir->File(std::string(c.name) + ".img");
    uint64_t start = 0;
    ASSERT_TRUE(MakeDisk(v, c.damage, disk, &start));
    const std::string before = kvtest::Sha256OfFile(disk);

    // The searcher alone: one volume, where it was written, as long as its boot sector said.
    {
        kvtest::MemoryDevice device(disk);
        kvtest::RecordingTreeBuilder builder;
        CNTFSSearchController searcher;
        searcher.SetDevice(&device);
        searcher.SetBlockSectors(2048);
        searcher.SetTreeBuilder(&builder);
        searcher.BeginSearch();
        const int64_t sectors = static_cast<int64_t>(device.GetSectorCount());
        for (int64_t s = 0; s < sectors; s += 2048)
            searcher.AnalyzeBlock(s, std::min<int64_t>(2048, sectors - s));
        searcher.EndSearch(1);
        ASSERT_EQ(searcher.GetKept().size(), 1u);
        const CSearchedNTFSPartitionInfo& p = *searcher.GetKept()[0];
        EXPECT_EQ(p.startSector, start);
        EXPECT_EQ(p.volumeStartSector, start);
        EXPECT_EQ(p.sectorsPerCluster, v.sectorsPerCluster);
        EXPECT_EQ(p.sectorCount, v.totalSectors / v.sectorsPerCluster * v.sectorsPerCluster);
        EXPECT_EQ(p.fileSystemType, kFileSystemNTFS);
        if (c.damage != Damage::kFirstRecords) {
            EXPECT_NE(p.mftLocated, 0u);
            EXPECT_EQ(p.attrDefSectorsFound, 5u);  // the $AttrDef record (4) is gone with the first records
        }
        EXPECT_NE(p.evidenceFlags & kNTFSEvidenceIndexRecord, 0u);
        EXPECT_GE(p.evidenceB, 1u);
        ASSERT_EQ(builder.roots.size(), 1u);
        EXPECT_EQ(builder.roots[0], std::make_pair(uint32_t{kSearcherNTFS}, uint64_t{5}));
        EXPECT_EQ(builder.flashed, std::vector<uint32_t>{kSearcherNTFS});

        // The found-partition record's file form keeps the geometry.
        std::array<uint8_t, CSearchedPartitionInfo::kRecordSize> form{};
        p.WriteRecord(form);
        CSearchedPartitionInfo back;
        ASSERT_EQ(back.ReadRecord(form), ParseResult::kValid);
        EXPECT_EQ(back.startSector, p.startSector);
        EXPECT_EQ(back.sectorCount, p.sectorCount);
        EXPECT_EQ(back.sectorsPerCluster, p.sectorsPerCluster);
        EXPECT_EQ(back.fileSystemType, kFileSystemNTFS);
        std::array<uint8_t, CSearchedNTFSPartitionInfo::kEvidenceSize> evidence{};
        p.WriteEvidence(evidence);
        CSearchedNTFSPartitionInfo again;
        ASSERT_EQ(again.ReadEvidence(evidence), ParseResult::kValid);
        EXPECT_EQ(again.evidenceFlags, p.evidenceFlags);
        EXPECT_EQ(again.mftRecordSector, p.mftRecordSector);
        EXPECT_EQ(again.clusterCount, p.clusterCount);
    }

    const std::string dest = v.dir->File(std::string(c.name) + "-out");
    const std::string saved = v.dir->File(std::string(c.name) + ".kvs");
    const kvtest::CommandResult run =
        kvtest::Run({kScanImage, "--deep", disk, "--recover", dest, "--save", saved});
    ASSERT_TRUE(run.status == 0 || run.status == 3) << run.output << run.errors;

    const std::string prefix = "NTFS@" + std::to_string(start);
    std::map<std::string, std::string> listed;  // base name -> listed path
    std::istringstream lines(run.output);
    for (std::string line; std::getline(lines, line);) {
        if (line.size() < 3 || (line[0] != 'D' && line[0] != 'L') || line[1] != ' ' || line.back() == '/')
            continue;
        const std::string path = line.substr(line.find(' ', 2) + 1);
        if (path.rfind("NTFS@", 0) != 0) continue;
        EXPECT_EQ(path.substr(0, path.find('/')), prefix) << path;
        listed[BaseName(path)] = path;
    }
    const std::multimap<std::string, std::string> recovered = kvtest::FileHashesByName(dest);
    for (const auto& [path, bytes] : v.files) {
        const std::string name = BaseName(path);
        ASSERT_TRUE(listed.count(name)) << path << "\n" << run.output;
        const bool orphan = c.damage == Damage::kFirstRecords && path.rfind("Lost/", 0) == 0;
        if (orphan) {
            EXPECT_NE(listed[name].find("lost files"), std::string::npos) << listed[name];
        } else {
            EXPECT_EQ(listed[name], prefix + "/" + path);
        }
        bool same = false;
        auto range = recovered.equal_range(name);
        for (auto it = range.first; it != range.second; ++it)
            same = same || it->second == kvtest::Sha256OfBytes(bytes);
        EXPECT_TRUE(same) << path << " not recovered byte for byte";
    }

    // The scan-result file keeps the found NTFS partition: restored, the same tree is listed and
    // its files come back the same.
    const std::string again = v.dir->File(std::string(c.name) + "-restored");
    const kvtest::CommandResult restored =
        kvtest::Run({kScanImage, "--deep", disk, "--restore", saved, "--recover", again});
    // A restored scan recovers as the fresh one did: a file it cannot produce (exit 3) is a fault.
    ASSERT_EQ(restored.status, run.status) << restored.output << restored.errors;
    auto ntfsLines = [](const std::string& output) {
        std::set<std::string> out;
        std::istringstream in(output);
        for (std::string line; std::getline(in, line);) {
            if (line.find(" NTFS@") != std::string::npos) out.insert(line);
        }
        return out;
    };
    EXPECT_EQ(ntfsLines(restored.output), ntfsLines(run.output));
    const std::multimap<std::string, std::string> recoveredAgain = kvtest::FileHashesByName(again);
    for (const auto& [path, bytes] : v.files) {
        bool same = false;
        auto range = recoveredAgain.equal_range(BaseName(path));
        for (auto it = range.first; it != range.second; ++it)
            same = same || it->second == kvtest::Sha256OfBytes(bytes);
        EXPECT_TRUE(same) << path << " not recovered byte for byte from the restored scan";
    }
    EXPECT_EQ(kvtest::Sha256OfFile(disk), before) << "the scanned image was written to";
    fs::remove(disk);
    fs::remove(saved);
    fs::remove_all(dest);
    fs::remove_all(again);
}

INSTANTIATE_TEST_SUITE_P(Damage, NTFSDeepScanImageTest,
                         ::testing::Values(Case{"boot_sector", Damage::kBootSector},
                                           Case{"both_boot_sectors", Damage::kBothBootSectors},
                                           Case{"no_partition_entry", Damage::kNoPartitionEntry},
                                           Case{"first_records", Damage::kFirstRecords},
                                           Case{"odd_sector", Damage::kOddSector},
                                           Case{"cleared_data", Damage::kClearedData}),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return std::string(info.param.name);
                         });

// A volume copied while ntfs-3g still had it mounted, right after files were made and deleted: its
// $LogFile holds recent pages and the volume is marked in use. The searcher reads it whole, in blocks
// of an odd length so records and pages are cut at every place, and finds the volume.
TEST(NTFSDeepScanActivityTest, ReadsAVolumeCopiedWhileMounted)
{
    if (!kvtest::IsRoot() || !kvtest::HaveTool("mkntfs") || !kvtest::HaveTool("ntfs-3g") ||
        access("/dev/fuse", R_OK | W_OK) != 0)
        GTEST_SKIP() << "needs root, /dev/fuse, mkntfs and ntfs-3g";
    kvtest::TempDir dir;
    const std::string image = dir.File("busy.img");
    const std::string copy = dir.File("copy.img");
    const std::string mount = dir.File("mnt");
    mkdir(mount.c_str(), 0700);
    ASSERT_TRUE(kvtest::MakeSparseFile(image, 16ull << 20));
    ASSERT_EQ(kvtest::Run({"mkntfs", "-F", "-Q", "-q", image}).status, 0);
    ASSERT_EQ(kvtest::Run({"ntfs-3g", image, mount}).status, 0);
    std::error_code ec;
    fs::create_directories(mount + "/work", ec);
    for (int i = 0; i < 40; ++i)
        kvtest::WriteFileBytes(mount + "/work/f" + std::to_string(i), Pattern(3000 + 97 * i, 50 + i));
    for (int i = 0; i < 40; i += 3) fs::remove(mount + "/work/f" + std::to_string(i), ec);
    sync();
    const bool copied = kvtest::Run({"cp", image, copy}).status == 0;
    kvtest::Unmount(mount);
    ASSERT_TRUE(copied);

    kvtest::MemoryDevice device(copy);
    kvtest::RecordingTreeBuilder builder;
    CNTFSSearchController searcher;
    searcher.SetDevice(&device);
    searcher.SetBlockSectors(7);
    searcher.SetTreeBuilder(&builder);
    searcher.BeginSearch();
    const int64_t sectors = static_cast<int64_t>(device.GetSectorCount());
    for (int64_t s = 0; s < sectors; s += 7) searcher.AnalyzeBlock(s, std::min<int64_t>(7, sectors - s));
    searcher.EndSearch(1);
    ASSERT_EQ(searcher.GetKept().size(), 1u);
    EXPECT_EQ(searcher.GetKept()[0]->startSector, 0u);
    // Every file still present is listed once under its number.
    std::set<std::string> names;
    for (IFileNode* node : builder.nodes) names.insert(node->GetName() ? node->GetName() : "");
    for (int i = 1; i < 40; ++i) {
        if (i % 3 != 0) {
            EXPECT_TRUE(names.count("f" + std::to_string(i))) << i;
        }
    }
    EXPECT_TRUE(names.count("work"));
}
