// The $LogFile reader on volumes made by mkntfs and filled through ntfs-3g.
// - A volume copied while still mounted, right after files were made and deleted: the reader finds
//   record 2, its runs are those istat shows, and the log (as ntfs-3g leaves it: every page 0xFF)
//   reads without a page or record. Its $AttrDef (icat) is the deep scan's standard content.
// - A file whose delete cleared its $DATA attribute (sizes 0, mapping pairs gone, as Windows leaves
//   it; sleuthkit's icat then gives nothing) and whose log holds the undo data: the quick scan and
//   the deep scan list it with its size and recover it byte for byte (sha256 against what was
//   written). The restart pages of that log place the volume in the deep scan, and its one record
//   page and the standard $AttrDef are counted inside the volume's $LogFile and $AttrDef runs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "NTFSClearedData.h"
#include "base/ByteOrder.h"
#include "ntfs/CNTFSAttrDefLocator.h"
#include "ntfs/CNTFSFileRecord.h"
#include "ntfs/CNTFSLogFile.h"
#include "ntfs/CNTFSSearchController.h"
#include "ntfs/CSearchedNTFSPartitionInfo.h"
#include "support/MemoryDevice.h"
#include "support/RecordingDoubles.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;

namespace {

const std::string kScanImage = std::string(KV_BINARY_DIR) + "/tests/tools/scan-image";

std::vector<uint8_t> Pattern(size_t n, uint32_t seed)
{
    std::vector<uint8_t> out(n);
    uint32_t x = seed * 2654435761u + 7;
    for (uint8_t& b : out) {
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 16);
    }
    return out;
}

bool Usable()
{
    return kvtest::IsRoot() && kvtest::HaveTool("mkntfs") && kvtest::HaveTool("ntfs-3g") &&
           kvtest::HaveTool("istat") && kvtest::HaveTool("icat") && access("/dev/fuse", R_OK | W_OK) == 0;
}

// The clusters istat lists for the unnamed $DATA of an inode, in order.
std::vector<uint64_t> IstatClusters(const std::string& image, uint64_t inode)
{
    const std::string out = kvtest::Run({"istat", image, std::to_string(inode)}).output;
    std::vector<uint64_t> clusters;
    bool inData = false;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("Type: ", 0) == 0) {
            inData =
                line.find("$DATA (128-") != std::string::npos && line.find("Name: N/A") != std::string::npos;
            continue;
        }
        if (!inData) continue;
        std::istringstream words(line);
        for (std::string w; words >> w;) {
            if (!w.empty() && std::all_of(w.begin(), w.end(), ::isdigit)) clusters.push_back(std::stoull(w));
        }
    }
    return clusters;
}

struct Geometry {
    uint32_t spc = 0;
    uint64_t mftCluster = 0;
};

Geometry ReadGeometry(const std::string& image)
{
    const std::vector<uint8_t> boot = kvtest::ReadFileBytes(image);
    Geometry g;
    if (boot.size() < 512 || LoadLE16(&boot[11]) != 512 || static_cast<int8_t>(boot[64]) != -10)
        return g;  // 1 KiB records
    g.spc = boot[13];
    g.mftCluster = LoadLE64(&boot[48]);
    return g;
}

}  // namespace

TEST(NTFSLogFileImage, ReadsTheLogOfAVolumeCopiedWhileMounted)
{
    if (!Usable()) GTEST_SKIP() << "needs root, /dev/fuse, mkntfs, ntfs-3g and sleuthkit";
    kvtest::TempDir dir;
    const std::string image = dir.File("busy.img"), copy = dir.File("copy.img"), mount = dir.File("mnt");
    mkdir(mount.c_str(), 0700);
    ASSERT_TRUE(kvtest::MakeSparseFile(image, 16ull << 20));
    ASSERT_EQ(kvtest::Run({"mkntfs", "-F", "-Q", "-q", image}).status, 0);
    ASSERT_EQ(kvtest::Run({"ntfs-3g", image, mount}).status, 0);
    std::error_code ec;
    for (int i = 0; i < 20; ++i)
        kvtest::WriteFileBytes(mount + "/f" + std::to_string(i), Pattern(2000 + 300 * i, i));
    for (int i = 0; i < 20; i += 2) fs::remove(mount + "/f" + std::to_string(i), ec);
    sync();
    const bool copied = kvtest::Run({"cp", image, copy}).status == 0;
    kvtest::Unmount(mount);
    ASSERT_TRUE(copied);

    const Geometry g = ReadGeometry(copy);
    ASSERT_NE(g.spc, 0u);
    kvtest::MemoryDevice device(copy);
    CNTFSLogFile log;
    ASSERT_TRUE(log.Open(&device, 0, {NTFSRunEntry{static_cast<int64_t>(g.mftCluster), 0, 16}}, g.spc));
    ASSERT_TRUE(log.IsOpened());
    std::vector<uint64_t> ours;
    for (const NTFSRunEntry& e : log.GetRuns()) {
        for (uint64_t c = 0; c < e.length; ++c) ours.push_back(static_cast<uint64_t>(e.lcn) + c);
    }
    EXPECT_EQ(ours, IstatClusters(copy, 2));
    // The whole log is read, no more: its size as sleuthkit reads it.
    EXPECT_EQ(log.LogBytes(), kvtest::Run({"icat", copy, "2"}).output.size());
    EXPECT_TRUE(log.Parse());
    EXPECT_TRUE(log.IsParsed());
    EXPECT_TRUE(log.GetEntries().empty());
    EXPECT_TRUE(log.GetImages().empty());

    // The deep scan's standard $AttrDef is what mkntfs writes (sleuthkit reads record 4).
    const std::string attrDef = kvtest::Run({"icat", copy, "4"}).output;
    const auto& standard = CNTFSAttrDefLocator::StandardContent();
    EXPECT_EQ(attrDef, std::string(standard.begin(), standard.end()));

    // Record 2 that is not the $LogFile (a volume of another kind at that place): opened false.
    CNTFSLogFile other;
    EXPECT_TRUE(
        other.Open(&device, 0, {NTFSRunEntry{static_cast<int64_t>(g.mftCluster) + 1000, 0, 16}}, g.spc));
    EXPECT_FALSE(other.IsOpened());
    EXPECT_FALSE(other.Open(&device, 0, {}, g.spc));
}

TEST(NTFSLogFileImage, QuickAndDeepScanRecoverAFileWhoseDeleteClearedItsData)
{
    if (!Usable()) GTEST_SKIP() << "needs root, /dev/fuse, mkntfs, ntfs-3g and sleuthkit";
    kvtest::TempDir dir;
    const std::string image = dir.File("vol.img"), mount = dir.File("mnt");
    mkdir(mount.c_str(), 0700);
    ASSERT_TRUE(kvtest::MakeSparseFile(image, 16ull << 20));
    ASSERT_EQ(kvtest::Run({"mkntfs", "-F", "-Q", "-q", image}).status, 0);
    ASSERT_EQ(kvtest::Run({"ntfs-3g", image, mount}).status, 0);
    const std::vector<uint8_t> content = Pattern(50000, 99);
    kvtest::WriteFileBytes(mount + "/keep.txt", Pattern(3000, 5));
    kvtest::WriteFileBytes(mount + "/cleared.bin", content);
    struct stat st {};
    const bool statted = stat((mount + "/cleared.bin").c_str(), &st) == 0;
    kvtest::Unmount(mount);
    ASSERT_TRUE(statted);
    const uint64_t number = st.st_ino;
    const Geometry g = ReadGeometry(image);
    ASSERT_NE(g.spc, 0u);

    // The delete clears the record's $DATA; the log holds its undo data. The log's clusters from istat.
    const std::vector<uint64_t> logClusters = IstatClusters(image, 2);
    ASSERT_FALSE(logClusters.empty());
    for (size_t i = 1; i < logClusters.size(); ++i) ASSERT_EQ(logClusters[i], logClusters[0] + i);
    ASSERT_EQ(ntfstest::ClearDataWithUndoLog(image, 0, number, g.mftCluster, g.spc, logClusters[0],
                                             logClusters.size()),
              "");
    EXPECT_TRUE(kvtest::Run({"icat", image, std::to_string(number)}).output.empty())
        << "sleuthkit still reads it";

    // The restart pages place the volume (the log's first page at its first cluster, the second after it).
    {
        kvtest::MemoryDevice device(image);
        kvtest::RecordingTreeBuilder builder;
        CNTFSSearchController searcher;
        searcher.SetDevice(&device);
        searcher.SetBlockSectors(256);
        searcher.SetTreeBuilder(&builder);
        searcher.BeginSearch();
        const int64_t sectors = static_cast<int64_t>(device.GetSectorCount());
        for (int64_t s = 0; s < sectors; s += 256)
            searcher.AnalyzeBlock(s, std::min<int64_t>(256, sectors - s));
        searcher.EndSearch(1);
        ASSERT_EQ(searcher.GetKept().size(), 1u);
        const CSearchedNTFSPartitionInfo& p = *searcher.GetKept()[0];
        EXPECT_EQ(p.startSector, 0u);
        EXPECT_EQ(p.evidenceFlags & (kNTFSEvidenceLogFileRestart1 | kNTFSEvidenceLogFileRestart2),
                  uint32_t{kNTFSEvidenceLogFileRestart1 | kNTFSEvidenceLogFileRestart2});
        EXPECT_EQ(p.logFileRecordSector, g.mftCluster * g.spc + 4);
        EXPECT_EQ(p.logFileSectorsFound, 8u);  // one record page
        EXPECT_EQ(p.attrDefSectorsFound, 5u);
    }

    // Then with the log's reads hanging and answered only later (past the read timeout and the silence
    // window; for the deep scan, after its pass gave up on them): the log is read again once the disk
    // answers, and the file still comes back (it was listed empty: the log was given up on).
    const std::string hang = std::to_string(logClusters.front() * g.spc) + "-" +
                             std::to_string((logClusters.back() + 1) * g.spc - 1) + ":";
    const struct {
        bool deep;
        std::vector<std::string> hung;
    } cases[] = {
        {false, {}},
        {true, {}},
        {false, {"--read-timeout", "300", "--silence-window", "2000", "--hang-sectors", hang + "2500"}},
        {true, {"--read-timeout", "100", "--silence-window", "500", "--hang-sectors", hang + "3300"}},
    };
    for (const auto& [deep, hung] : cases) {
        SCOPED_TRACE(std::string(deep ? "deep" : "quick") + (hung.empty() ? "" : ", the log hung"));
        const std::string dest =
            dir.File(std::string(deep ? "deep" : "quick") + (hung.empty() ? "" : "-hung"));
        std::vector<std::string> argv{kScanImage};
        if (deep) argv.push_back("--deep");
        argv.insert(argv.end(), hung.begin(), hung.end());
        argv.insert(argv.end(), {image, "--recover", dest});
        const kvtest::CommandResult run = kvtest::Run(argv);
        // A deep pass that met the hang says what it could not read then.
        ASSERT_TRUE(run.status == 0 || run.status == 3 || (deep && !hung.empty() && run.status == 4))
            << run.output << run.errors;
        bool listed = false;
        std::istringstream lines(run.output);
        for (std::string line; std::getline(lines, line);) {
            if (line.size() > 12 && line.compare(line.size() - 11, 11, "cleared.bin") == 0 &&
                (line[line.size() - 12] == '/' || line[line.size() - 12] == ' ')) {
                listed = true;
                EXPECT_EQ(line.rfind("D 50000 ", 0), 0u) << line;
            }
        }
        EXPECT_TRUE(listed) << run.output;
        bool same = false;
        for (const auto& entry : fs::recursive_directory_iterator(dest)) {
            if (entry.path().filename() == "cleared.bin")
                same = same || kvtest::Sha256OfFile(entry.path().string()) == kvtest::Sha256OfBytes(content);
        }
        EXPECT_TRUE(same) << (deep ? "deep" : "quick") << " scan did not recover the file byte for byte";
    }
}
