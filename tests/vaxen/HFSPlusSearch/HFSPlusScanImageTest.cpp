// scan-image over the HFS+ samples: the listing against sleuthkit's fls, recovered bytes
// against icat and against the sample's manifest (sleuthkit lists no deleted HFS+ files, so the
// manifest is the oracle for those).
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>

#include "base/ByteOrder.h"
#include "support/TestSupport.h"

namespace {

const std::string kScanImage = std::string(KV_BINARY_DIR) + "/tests/tools/scan-image";

struct Listed {
    bool deleted = false;
    uint64_t size = 0;
};

struct ScanResult {
    std::map<std::string, Listed> files;  // path -> entry (folders left out)
    std::string tail;
    int status = -1;
};

ScanResult Scan(const std::vector<std::string>& args)
{
    std::vector<std::string> argv{kScanImage};
    argv.insert(argv.end(), args.begin(), args.end());
    const kvtest::CommandResult run = kvtest::Run(argv);
    ScanResult result;
    result.status = run.status;
    std::istringstream lines(run.output);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.size() > 2 && (line[0] == 'L' || line[0] == 'D') && line[1] == ' ') {
            std::istringstream fields(line.substr(2));
            Listed entry;
            entry.deleted = line[0] == 'D';
            std::string path;
            fields >> entry.size;
            std::getline(fields >> std::ws, path);
            path = kvtest::WithoutPartitionPrefix(path);
            if (!path.empty() && path.back() != '/') result.files[path] = entry;
        } else {
            result.tail += line + "\n";
        }
    }
    return result;
}

// The volume's own bookkeeping, which the scan leaves out by name: the file system events log, the
// search index, document versions, temporary items (folders at the root, with what they hold) and
// the Finder's ".DS_Store" files. Every other name is listed as it is, a leading dot kept.
bool MacBookkeeping(const std::string& path)
{
    const std::string top = path.substr(0, path.find('/'));
    const size_t slash = path.rfind('/');
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    return top == ".fseventsd" || top == ".Spotlight-V100" || top == ".DocumentRevisions-V100" ||
           top == ".TemporaryItems" || base == ".DS_Store";
}

// fls -r -p: files (regular files and links) -> inode.
std::map<std::string, std::string> FlsFiles(const std::string& image)
{
    std::map<std::string, std::string> files;
    std::istringstream lines(kvtest::RunOrFail({"fls", "-r", "-p", image}));
    std::string line;
    while (std::getline(lines, line)) {
        const size_t tab = line.find('\t');
        if (tab == std::string::npos || line.rfind("d/d", 0) == 0) continue;
        const std::string path = line.substr(tab + 1);
        if (path.empty() || path[0] == '$') continue;
        if (MacBookkeeping(path)) continue;
        std::string inode = line.substr(4, line.find(':') - 4);
        files[path] = inode;
    }
    return files;
}

std::map<std::string, std::string> Manifest(const std::string& path, std::set<std::string>* deleted)
{
    std::map<std::string, std::string> sums;
    std::istringstream lines(kvtest::RunOrFail({"cat", path}));
    std::string line;
    bool inDeleted = false;
    while (std::getline(lines, line)) {
        if (line.rfind("#", 0) == 0) {
            inDeleted = true;
            continue;
        }
        if (inDeleted) {
            if (!line.empty()) deleted->insert(line.substr(1));
        } else if (line.size() > 66) {
            sums[line.substr(67)] = line.substr(0, 64);
        }
    }
    return sums;
}

class HFSPlusScanImageTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!kvtest::HaveTool("fls") || !kvtest::HaveTool("icat")) KV_TOOL_MISSING("needs sleuthkit");
    }
    kvtest::TempDir m_dir;
};

}  // namespace

TEST_F(HFSPlusScanImageTest, QuickScanListsWhatFlsListsAndRecoversTheSameBytes)
{
    const std::string image = kvtest::Sample("hfsplus.raw");
    const std::string out = m_dir.File("out");
    const ScanResult scan = Scan({image, "--recover", out});
    ASSERT_EQ(scan.status, 0) << scan.tail;
    const auto fls = FlsFiles(image);
    std::set<std::string> ours, theirs;
    for (const auto& [path, entry] : scan.files) {
        EXPECT_FALSE(entry.deleted) << path;
        ours.insert(path);
    }
    for (const auto& [path, inode] : fls) theirs.insert(path);
    EXPECT_EQ(ours, theirs);
    EXPECT_EQ(fls.size(), 5u);
    EXPECT_NE(scan.tail.find("recovered: 5 failed: 0"), std::string::npos) << scan.tail;
    for (const auto& [path, inode] : fls) {
        const std::string icat = kvtest::RunOrFail({"icat", image, inode});
        // The volume's folder is named after the volume.
        const auto recovered = kvtest::ReadFileBytes(out + "/HFS+_0001/hfsplus_test/" + path);
        EXPECT_EQ(std::string(recovered.begin(), recovered.end()), icat) << path;
        EXPECT_EQ(scan.files.at(path).size, icat.size()) << path;
    }
}

// A catalog leaf that cannot be read costs the records it holds, nothing more: copies of those
// records in the catalog's free space are no reason to list a live file as deleted (its thread
// record, in a leaf that can be read, says it is live).
TEST_F(HFSPlusScanImageTest, AnUnreadableLeafTurnsNoLiveFileIntoADeletedOne)
{
    KV_REQUIRE_TOOL("xz");
    const std::string image = m_dir.File("deleted.img");
    const kvtest::CommandResult unpacked =
        kvtest::Run({"xz", "-dkc", kvtest::Sample("hfsplus-deleted.img.xz")});
    ASSERT_EQ(unpacked.status, 0);
    ASSERT_TRUE(kvtest::WriteFileText(image, unpacked.output));
    const std::vector<uint8_t> bytes = kvtest::ReadFileBytes(image);
    ASSERT_GT(bytes.size(), 2048u);
    const ScanResult whole = Scan({image});
    ASSERT_EQ(whole.status, 0) << whole.tail;
    // By name: a file whose folder's record was in the leaf is listed among the lost files.
    auto baseName = [](const std::string& path) { return path.substr(path.rfind('/') + 1); };
    std::map<std::string, bool> deletedByName;
    for (const auto& [path, entry] : whole.files) deletedByName[baseName(path)] = entry.deleted;
    // Each leaf of the catalog (one extent) along the leaf chain, made unreadable in turn.
    const uint64_t block = LoadBE32(&bytes[1024 + 40]);
    const uint64_t catalog = uint64_t{LoadBE32(&bytes[1024 + 272 + 16])} * block;
    const uint32_t nodeSize = LoadBE16(&bytes[catalog + 14 + 18]);
    int leaves = 0;
    for (uint32_t n = LoadBE32(&bytes[catalog + 14 + 10]); n != 0 && leaves < 16; ++leaves) {
        const uint64_t at = catalog + uint64_t{n} * nodeSize;
        ASSERT_LE(at + nodeSize, bytes.size());
        const std::string first = std::to_string(at / 512), last = std::to_string((at + nodeSize) / 512 - 1);
        SCOPED_TRACE("leaf " + std::to_string(n));
        const ScanResult damaged = Scan({image, "--fail-sectors", first + "-" + last});
        EXPECT_EQ(damaged.status, 4) << damaged.tail;
        for (const auto& [path, entry] : damaged.files) {
            // A file of the volume's bookkeeping whose folder's record was in the leaf is no longer
            // known as bookkeeping: it is listed among the lost files, as present.
            if (!deletedByName.count(baseName(path)) && path.rfind("Other lost files/", 0) == 0) {
                EXPECT_FALSE(entry.deleted) << path;
                continue;
            }
            ASSERT_TRUE(deletedByName.count(baseName(path))) << path;
            EXPECT_EQ(entry.deleted, deletedByName.at(baseName(path))) << path;
        }
        n = LoadBE32(&bytes[at]);
    }
    EXPECT_GE(leaves, 2);
}

TEST_F(HFSPlusScanImageTest, DeletedFilesFromTheCatalogFreeSpace)
{
    KV_REQUIRE_TOOL("xz");
    const std::string image = m_dir.File("deleted.img");
    const kvtest::CommandResult unpacked =
        kvtest::Run({"xz", "-dkc", kvtest::Sample("hfsplus-deleted.img.xz")});
    ASSERT_EQ(unpacked.status, 0);
    ASSERT_TRUE(kvtest::WriteFileText(image, unpacked.output));
    std::set<std::string> deleted;
    const auto sums = Manifest(kvtest::Sample("hfsplus-deleted.manifest.txt"), &deleted);
    ASSERT_EQ(deleted.size(), 4u);

    const std::string out = m_dir.File("out");
    const ScanResult scan = Scan({image, "--recover", out});
    ASSERT_EQ(scan.status, 0) << scan.tail;
    const std::string root = out + "/HFS+_0001/hfsplus_test/";
    // Present files: listed as present and recovered byte for byte.
    for (const auto& [path, sum] : sums) {
        if (deleted.count(path)) continue;
        ASSERT_TRUE(scan.files.count(path)) << path;
        EXPECT_FALSE(scan.files.at(path).deleted) << path;
        EXPECT_EQ(kvtest::Sha256OfFile(root + path), sum) << path;
    }
    // What the image still holds of the deleted files: note-3.txt whole; holiday_2.png only as its
    // record from before its data were written (size 0); note-5.txt and track.bin kept nothing but
    // their thread records, which name no data.
    ASSERT_TRUE(scan.files.count("Notes/note-3.txt"));
    EXPECT_TRUE(scan.files.at("Notes/note-3.txt").deleted);
    EXPECT_EQ(kvtest::Sha256OfFile(root + "Notes/note-3.txt"), sums.at("Notes/note-3.txt"));
    ASSERT_TRUE(scan.files.count("Photos/holiday_2.png"));
    EXPECT_TRUE(scan.files.at("Photos/holiday_2.png").deleted);
    EXPECT_FALSE(scan.files.count("Notes/note-5.txt"));
    EXPECT_FALSE(scan.files.count("Music/track.bin"));
    // Nothing live is reported twice or as deleted.
    for (const auto& [path, inode] : FlsFiles(image)) {
        ASSERT_TRUE(scan.files.count(path)) << path;
        EXPECT_FALSE(scan.files.at(path).deleted) << path;
    }
}

TEST_F(HFSPlusScanImageTest, DeepScanOfAVolumeListsWhatTheQuickScanLists)
{
    const std::string image = kvtest::Sample("hfsplus.raw");
    const ScanResult quick = Scan({image});
    const ScanResult deep = Scan({"--deep", image});
    ASSERT_EQ(deep.status, 0) << deep.tail;
    ASSERT_FALSE(quick.files.empty());
    for (const auto& [path, entry] : quick.files) {
        ASSERT_TRUE(deep.files.count(path)) << path;
        EXPECT_EQ(deep.files.at(path).size, entry.size) << path;
    }
}

// A GPT disk with two HFS+ volumes: the HFS+ sample at sector 2048 and the deleted-files sample at
// 12288 with its primary volume header wiped, so only its alternate header near its end tells
// where it starts.
TEST_F(HFSPlusScanImageTest, DeepScanFindsBothVolumesOfAGptDiskAtTheirStarts)
{
    KV_REQUIRE_TOOL("xz");
    KV_REQUIRE_TOOL("sgdisk");
    const std::string disk = m_dir.File("disk.img");
    const auto first = kvtest::ReadFileBytes(kvtest::Sample("hfsplus.raw"));
    const kvtest::CommandResult unpacked =
        kvtest::Run({"xz", "-dkc", kvtest::Sample("hfsplus-deleted.img.xz")});
    ASSERT_EQ(unpacked.status, 0);
    std::vector<uint8_t> second(unpacked.output.begin(), unpacked.output.end());
    std::fill(second.begin() + 1024, second.begin() + 1536, 0);
    ASSERT_TRUE(kvtest::MakeSparseFile(disk, 48 << 20));
    kvtest::RunOrFail(
        {"sgdisk", "-n", "1:2048:+4056K", "-t", "1:AF00", "-n", "2:12288:+32M", "-t", "2:AF00", disk});
    ASSERT_TRUE(kvtest::PatchFile(disk, 2048 * 512, first));
    ASSERT_TRUE(kvtest::PatchFile(disk, 12288 * 512, second));
    // sleuthkit reads the first volume and, without its header, not the second.
    kvtest::RunOrFail({"fsstat", "-o", "2048", disk});
    EXPECT_NE(kvtest::Run({"fsstat", "-f", "hfs", "-o", "12288", disk}).status, 0);

    const std::string out = m_dir.File("out");
    std::vector<std::string> argv{kScanImage, "--log", m_dir.path(), "--deep", disk, "--recover", out};
    const kvtest::CommandResult run = kvtest::Run(argv);
    ASSERT_EQ(run.status, 0) << run.errors;
    const std::vector<uint8_t> logBytes = kvtest::ReadFileBytes(m_dir.File("kestrova.log"));
    const std::string log(logBytes.begin(), logBytes.end());
    EXPECT_NE(log.find("HFS+ deep scan: volume 0: start 2048 sectors 8112"), std::string::npos) << log;
    EXPECT_NE(log.find("HFS+ deep scan: volume 1: start 12288 sectors 65536"), std::string::npos) << log;
    std::set<std::string> deleted;
    const auto sums = Manifest(kvtest::Sample("hfsplus-deleted.manifest.txt"), &deleted);
    const std::string root = out + "/HFS+_0001/disk.img/";
    // The second volume hangs below the folder of lost files, under its root folder.
    const std::string secondRoot = root + "Other lost files/hfsplus_test/";
    for (const auto& [path, sum] : sums) {
        if (!deleted.count(path)) {
            EXPECT_EQ(kvtest::Sha256OfFile(secondRoot + path), sum) << path;
        }
    }
    for (const auto& [path, inode] : FlsFiles(kvtest::Sample("hfsplus.raw"))) {
        const std::string icat = kvtest::RunOrFail({"icat", kvtest::Sample("hfsplus.raw"), inode});
        const auto recovered = kvtest::ReadFileBytes(root + path);
        EXPECT_EQ(std::string(recovered.begin(), recovered.end()), icat) << path;
    }
}
