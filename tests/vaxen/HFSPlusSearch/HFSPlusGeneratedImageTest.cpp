// Volumes written by the test generator (compressed files of every kind, an 11-extent file with an
// overflow record, HFSX names that differ only in case, a journal whose older leaves hold deleted
// files, other block sizes), each read first by sleuthkit and libfshfs, then by scan-image: the
// listing and the recovered bytes must equal what was written.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "HFSPlusImageMaker.h"
#include "support/TestSupport.h"

namespace {

using hfstest::HfsFile;
using hfstest::HfsImageOptions;

struct Listing {
    std::map<std::string, std::pair<bool, uint64_t>> files;  // path -> deleted, size
    std::string all;
    int status = -1;
};

Listing ScanImage(const std::vector<std::string>& args)
{
    // The engine's log of the run joins what it printed.
    kvtest::TempDir log;
    std::vector<std::string> withLog{"--log", log.path()};
    withLog.insert(withLog.end(), args.begin(), args.end());
    Listing l;
    const kvtest::CommandResult run = kvtest::RunScanImage(withLog, [&l](const std::string& line) {
        kvtest::ListedEntry entry;
        if (!kvtest::ParseListedEntry(line, &entry) || entry.path.back() == '/') return;
        l.files[kvtest::WithoutPartitionPrefix(entry.path)] = {entry.deleted, entry.size};
    });
    l.status = run.status;
    const std::vector<uint8_t> logBytes = kvtest::ReadFileBytes(log.File("kestrova.log"));
    l.all = run.output + run.errors + std::string(logBytes.begin(), logBytes.end());
    return l;
}

// fls -r -f hfs: path -> inode of every regular file.
std::map<std::string, std::string> Fls(const std::string& image)
{
    std::map<std::string, std::string> out;
    std::istringstream lines(kvtest::RunOrFail({"fls", "-r", "-p", "-f", "hfs", image}));
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("r/r ", 0) != 0) continue;
        const size_t tab = line.find('\t');
        const std::string path = line.substr(tab + 1);
        if (path.empty() || path[0] == '$') continue;
        out[path] = line.substr(4, line.find(':') - 4);
    }
    return out;
}

struct Case {
    const char* name;
    HfsImageOptions options;
    std::vector<HfsFile> files;
};

std::vector<Case> Cases()
{
    std::vector<Case> cases;
    {
        Case c{"compressed-and-fragmented", {}, {}};
        c.files = {
            {"readme.txt", kvtest::SeededText(1500, 1)},
            {"docs/report.txt", kvtest::SeededText(40000, 2)},
            {"docs/deep/notes.txt", kvtest::SeededText(300, 3)},
            {"docs/fragmented.bin", kvtest::SeededNoise(11 * 4096 - 100, 4), 0, false, 11},
            {"zlib/inline.txt", kvtest::SeededText(10000, 5), 3},
            {"zlib/inline-raw.bin", kvtest::SeededNoise(2000, 6), 3, true},
            {"zlib/chunks.txt", kvtest::SeededText(150000, 7), 4},
            {"zlib/chunks-raw.bin", kvtest::SeededNoise(70000, 8), 4, true},
            {"lzvn/inline.txt", kvtest::SeededText(9000, 9), 7},
            {"lzvn/inline-raw.bin", kvtest::SeededNoise(1500, 10), 7, true},
            {"lzvn/chunks.txt", kvtest::SeededText(200000, 11), 8},
            {"lzvn/chunks-fragmented.txt", kvtest::SeededText(100000, 12), 8, false, 3},
            {"empty.txt", {}},
        };
        cases.push_back(c);
    }
    {
        Case c{"hfsx-512-byte-blocks", {}, {}};
        c.options.hfsx = true;
        c.options.blockSize = 512;
        c.options.totalBlocks = 16384;
        c.options.volumeName = "CaseSensitive";
        c.files = {
            {"Report.txt", kvtest::SeededText(700, 20)},
            {"report.txt", kvtest::SeededText(900, 21)},
            {"Folder/data.bin", kvtest::SeededNoise(5000, 22), 0, false, 4},
            {"folder/data.bin", kvtest::SeededNoise(3000, 23)},
        };
        cases.push_back(c);
    }
    {
        Case c{"journaled-with-deleted-files", {}, {}};
        c.options.journaled = true;
        c.options.blockSize = 8192;
        c.options.totalBlocks = 1024;
        c.files = {
            {"kept/a.txt", kvtest::SeededText(5000, 30)},
            {"kept/gone.txt", kvtest::SeededText(12000, 31), 0, false, 1, true},
            {"kept/gone-compressed.txt", kvtest::SeededText(20000, 32), 3, false, 1, true},
            {"gone-too.bin", kvtest::SeededNoise(9000, 33), 0, false, 1, true},
            {"b.txt", kvtest::SeededText(100, 34)},
        };
        cases.push_back(c);
    }
    return cases;
}

class HFSPlusGeneratedImageTest : public ::testing::TestWithParam<size_t> {};

}  // namespace

TEST_P(HFSPlusGeneratedImageTest, ReadersAgreeThenTheScanRecoversEveryFile)
{
    KV_REQUIRE_TOOL("fls");
    KV_REQUIRE_TOOL("icat");
    KV_REQUIRE_TOOL("fshfsinfo");
    const Case c = Cases()[GetParam()];
    kvtest::TempDir dir;
    const std::string image = dir.File(std::string(c.name) + ".img");
    ASSERT_TRUE(kvtest::WriteFileBytes(image, hfstest::MakeHfsImage(c.options, c.files)));

    // The independent readers first: the generator is checked by them, not by the engine.
    const std::string fsstat = kvtest::RunOrFail({"fsstat", "-f", "hfs", image});
    EXPECT_NE(fsstat.find(c.options.hfsx ? "HFSX" : "HFS+"), std::string::npos) << fsstat;
    const auto fls = Fls(image);
    const std::string hierarchy = kvtest::RunOrFail({"fshfsinfo", "-H", image});
    for (const HfsFile& f : c.files) {
        if (f.deleted) {
            EXPECT_FALSE(fls.count(f.path)) << f.path;
            continue;
        }
        ASSERT_TRUE(fls.count(f.path)) << f.path;
        EXPECT_NE(hierarchy.find("/" + f.path + "\n"), std::string::npos) << f.path << "\n" << hierarchy;
        const std::string icat = kvtest::RunOrFail({"icat", "-f", "hfs", image, fls.at(f.path)});
        EXPECT_TRUE(icat == std::string(f.data.begin(), f.data.end())) << "icat " << f.path;
    }

    // Then the engine: quick scan and recovery.
    const std::string out = dir.File("out");
    const Listing scan = ScanImage({image, "--recover", out});
    ASSERT_EQ(scan.status, 0) << scan.all;
    // The volume's folder is named after the volume.
    const std::string root = out + "/HFS+_0001/" + c.options.volumeName + "/";
    for (const HfsFile& f : c.files) {
        ASSERT_TRUE(scan.files.count(f.path)) << f.path << "\n" << scan.all;
        EXPECT_EQ(scan.files.at(f.path).first, f.deleted) << f.path;
        EXPECT_EQ(scan.files.at(f.path).second, f.data.size()) << f.path;
        const auto recovered = kvtest::ReadFileBytes(root + f.path);
        EXPECT_TRUE(recovered == f.data) << "recovered " << f.path;
    }
}

INSTANTIATE_TEST_SUITE_P(Volumes, HFSPlusGeneratedImageTest, ::testing::Range<size_t>(0, 3),
                         [](const auto& info) {
                             std::string name = Cases()[info.param].name;
                             for (char& ch : name) ch = ch == '-' ? '_' : ch;
                             return name;
                         });

// A GPT disk with two generated volumes of different identity: the second journaled and with its
// primary volume header wiped, so its journal info block and alternate header must place it.
TEST(HFSPlusGeneratedDiskTest, DeepScanPlacesBothVolumesAndRecoversTheirFiles)
{
    KV_REQUIRE_TOOL("sgdisk");
    KV_REQUIRE_TOOL("icat");
    kvtest::TempDir dir;
    HfsImageOptions first;
    first.totalBlocks = 1024;
    const std::vector<HfsFile> firstFiles = {{"one/a.txt", kvtest::SeededText(9000, 40)},
                                             {"one/b.bin", kvtest::SeededNoise(20000, 41), 0, false, 3}};
    HfsImageOptions second;
    second.totalBlocks = 2048;
    second.journaled = true;
    second.createDate = 0xE1000000;
    second.volumeId = 0x99AA;
    const std::vector<HfsFile> secondFiles = {
        {"two/c.txt", kvtest::SeededText(30000, 42)},
        {"two/d.txt", kvtest::SeededText(50000, 43), 4},
        {"two/deleted.txt", kvtest::SeededText(7000, 44), 0, false, 1, true}};
    const auto a = hfstest::MakeHfsImage(first, firstFiles);
    auto b = hfstest::MakeHfsImage(second, secondFiles);
    const std::string plainB = dir.File("b.img");
    ASSERT_TRUE(kvtest::WriteFileBytes(plainB, b));
    const auto flsB = Fls(plainB);
    std::fill(b.begin() + 1024, b.begin() + 1536, 0);  // the primary header is lost
    const std::string disk = dir.File("disk.img");
    ASSERT_TRUE(kvtest::MakeSparseFile(disk, 24 << 20));
    kvtest::RunOrFail(
        {"sgdisk", "-n", "1:2048:+4M", "-t", "1:AF00", "-n", "2:10240:+8M", "-t", "2:AF00", disk});
    ASSERT_TRUE(kvtest::PatchFile(disk, 2048 * 512, a));
    ASSERT_TRUE(kvtest::PatchFile(disk, 10240 * 512, b));
    kvtest::RunOrFail({"fsstat", "-f", "hfs", "-o", "2048", disk});

    const std::string out = dir.File("out");
    const Listing scan = ScanImage({"--deep", disk, "--recover", out});
    ASSERT_EQ(scan.status, 0) << scan.all;
    EXPECT_NE(scan.all.find("HFS+ deep scan: volume 0: start 2048 sectors 8192"), std::string::npos)
        << scan.all;
    EXPECT_NE(scan.all.find("HFS+ deep scan: volume 1: start 10240 sectors 16384"), std::string::npos)
        << scan.all;
    const std::string root = out + "/HFS+_0001/disk.img/";
    // The first volume fills the tree; every further volume hangs below the builder's folder of
    // lost files, under its own root folder (named after the volume), apart from the first.
    const std::string secondRoot = "Other lost files/" + second.volumeName + "/";
    for (const auto* files : {&firstFiles, &secondFiles}) {
        for (const HfsFile& f : *files) {
            const std::string path = (files == &secondFiles ? secondRoot : std::string()) + f.path;
            ASSERT_TRUE(scan.files.count(path)) << path << "\n" << scan.all;
            // The deleted file's record is found in the journal's copy of its leaf.
            EXPECT_EQ(scan.files.at(path).first, f.deleted) << path;
            if (!f.deleted) {
                EXPECT_TRUE(kvtest::ReadFileBytes(root + path) == f.data) << path;
            }
        }
    }
    // The live files of the second volume equal what sleuthkit reads from its undamaged copy.
    const std::string icat = kvtest::RunOrFail({"icat", "-f", "hfs", plainB, flsB.at("two/c.txt")});
    const auto recovered = kvtest::ReadFileBytes(root + secondRoot + "two/c.txt");
    EXPECT_EQ(std::string(recovered.begin(), recovered.end()), icat);
}

// An Apple partition map (parted's "mac" label) with one generated volume: the deep scan finds it at
// its partition's start, and the quick scan of that partition lists the same files.
TEST(HFSPlusGeneratedDiskTest, ApplePartitionMapDisk)
{
    KV_REQUIRE_TOOL("parted");
    kvtest::TempDir dir;
    HfsImageOptions options;
    options.totalBlocks = 1024;
    const std::vector<HfsFile> files = {{"apm/one.txt", kvtest::SeededText(6000, 50)},
                                        {"apm/two.txt", kvtest::SeededText(7000, 51), 3}};
    const std::string disk = dir.File("apm.img");
    ASSERT_TRUE(kvtest::MakeSparseFile(disk, 16 << 20));
    kvtest::RunOrFail({"parted", "-s", disk, "mklabel", "mac", "mkpart", "hfs", "hfs+", "2048s", "10239s"});
    ASSERT_TRUE(kvtest::PatchFile(disk, 2048 * 512, hfstest::MakeHfsImage(options, files)));
    kvtest::RunOrFail({"fsstat", "-f", "hfs", "-o", "2048", disk});
    const Listing deep = ScanImage({"--deep", disk, "--recover", dir.File("deep")});
    ASSERT_EQ(deep.status, 0) << deep.all;
    EXPECT_NE(deep.all.find("HFS+ deep scan: volume 0: start 2048 sectors 8192"), std::string::npos)
        << deep.all;
    const Listing quick = ScanImage({"--offset", "2048", disk, "--recover", dir.File("quick")});
    ASSERT_EQ(quick.status, 0) << quick.all;
    for (const HfsFile& f : files) {
        ASSERT_TRUE(deep.files.count(f.path)) << f.path;
        ASSERT_TRUE(quick.files.count(f.path)) << f.path;
        EXPECT_TRUE(kvtest::ReadFileBytes(dir.File("deep") + "/HFS+_0001/apm.img/" + f.path) == f.data)
            << f.path;
    }
}

// Names that begin with a dot: a user's (".ssh", ".gitconfig", ".zshrc", a project's ".git") listed
// and recovered as they are, sleuthkit listing the same; the volume's own bookkeeping (".DS_Store",
// ".fseventsd", ".Spotlight-V100" and what they hold) left out.
TEST(HFSPlusGeneratedDotNamesTest, UserDotFilesKeptAsTheyAreBookkeepingLeftOut)
{
    KV_REQUIRE_TOOL("fls");
    kvtest::TempDir dir;
    HfsImageOptions options;
    options.journaled = true;
    options.totalBlocks = 1024;
    const std::vector<HfsFile> files = {
        {".ssh/id_ed25519", kvtest::SeededText(400, 50)},
        {".ssh/known_hosts", kvtest::SeededText(900, 51)},
        {".gitconfig", kvtest::SeededText(120, 52)},
        {".zshrc", kvtest::SeededText(2000, 53)},
        {"project/.git/HEAD", kvtest::SeededText(23, 54)},
        {"project/.env", kvtest::SeededText(60, 55)},
        {"project/main.c", kvtest::SeededText(3000, 56)},
        {"project/.old-notes", kvtest::SeededText(5000, 57), 0, false, 1, true},
        {".DS_Store", kvtest::SeededNoise(6148, 58)},
        {"project/.DS_Store", kvtest::SeededNoise(6148, 59)},
        {".fseventsd/0000000000a1b2c3", kvtest::SeededNoise(300, 60)},
        {".Spotlight-V100/Store-V2/store.db", kvtest::SeededNoise(8000, 61)},
    };
    const std::set<std::string> bookkeeping = {
        ".DS_Store", "project/.DS_Store", ".fseventsd/0000000000a1b2c3", ".Spotlight-V100/Store-V2/store.db"};
    const std::string image = dir.File("dots.img");
    ASSERT_TRUE(kvtest::WriteFileBytes(image, hfstest::MakeHfsImage(options, files)));
    const auto fls = Fls(image);
    const std::string out = dir.File("out");
    const Listing scan = ScanImage({image, "--recover", out});
    ASSERT_EQ(scan.status, 0) << scan.all;
    const std::string root = out + "/HFS+_0001/" + options.volumeName + "/";
    std::set<std::string> expected;
    for (const HfsFile& f : files) {
        if (f.deleted) {
            EXPECT_FALSE(fls.count(f.path)) << f.path;
        } else {
            EXPECT_TRUE(fls.count(f.path)) << f.path;  // sleuthkit reads every name as written
        }
        if (bookkeeping.count(f.path)) continue;
        expected.insert(f.path);
        ASSERT_TRUE(scan.files.count(f.path)) << f.path << "\n" << scan.all;
        EXPECT_EQ(scan.files.at(f.path).first, f.deleted) << f.path;
        EXPECT_TRUE(kvtest::ReadFileBytes(root + f.path) == f.data) << "recovered " << f.path;
    }
    std::set<std::string> listed;
    for (const auto& [path, entry] : scan.files) listed.insert(path);
    EXPECT_EQ(listed, expected);
}

// AppleDouble companions ("._name": the metadata and resource fork a foreign system writes beside a
// file) are left out while their data file or folder is in the same folder, matched as the volume
// matches names (case-insensitive on HFS+, exact on HFSX); without it (deleted, never there) a
// companion may hold the only copy of what it carries and is listed. sleuthkit lists every live
// name; the scans list the same less the companions of present entries.
TEST(HFSPlusGeneratedDotNamesTest, AppleDoubleCompanionsLeftOutOnlyBesideTheirDataFile)
{
    KV_REQUIRE_TOOL("fls");
    for (const bool hfsx : {false, true}) {
        SCOPED_TRACE(hfsx ? "HFSX" : "HFS+");
        kvtest::TempDir dir;
        HfsImageOptions options;
        options.journaled = true;
        options.hfsx = hfsx;
        options.totalBlocks = 1024;
        const std::vector<HfsFile> files = {
            {"report.txt", kvtest::SeededText(3000, 70)},
            {"._report.txt", kvtest::SeededNoise(4096, 71)},
            {"Photos/IMG_0001.JPG", kvtest::SeededNoise(9000, 72)},
            {"Photos/._img_0001.jpg", kvtest::SeededNoise(4096, 73)},
            {"project/main.c", kvtest::SeededText(700, 74)},
            {"._project", kvtest::SeededNoise(4096, 75)},
            {"._orphan.doc", kvtest::SeededNoise(4096, 76)},
            {"notes.txt", kvtest::SeededText(2500, 77), 0, false, 1, true},
            {"._notes.txt", kvtest::SeededNoise(4096, 78)},
            {"draft.txt", kvtest::SeededText(1800, 79)},
            {"._draft.txt", kvtest::SeededNoise(4096, 80), 0, false, 1, true},
            {"old/plan.txt", kvtest::SeededText(900, 81), 0, false, 1, true},
            {"old/._plan.txt", kvtest::SeededNoise(4096, 82), 0, false, 1, true},
            {"misc/._", kvtest::SeededNoise(300, 83)},
        };
        // Companions of a present entry: "._project" goes with the folder "project", and on HFS+
        // "._img_0001.jpg" with "IMG_0001.JPG".
        std::set<std::string> leftOut = {"._report.txt", "._project", "._draft.txt"};
        if (!hfsx) leftOut.insert("Photos/._img_0001.jpg");
        const std::string image = dir.File("double.img");
        ASSERT_TRUE(kvtest::WriteFileBytes(image, hfstest::MakeHfsImage(options, files)));
        const auto fls = Fls(image);
        for (const HfsFile& f : files) EXPECT_EQ(fls.count(f.path), f.deleted ? 0u : 1u) << f.path;
        for (const bool deep : {false, true}) {
            SCOPED_TRACE(deep ? "deep" : "quick");
            const std::string out = dir.File(deep ? "deep" : "quick");
            std::vector<std::string> args{image, "--recover", out};
            if (deep) args.insert(args.begin(), "--deep");
            const Listing scan = ScanImage(args);
            ASSERT_EQ(scan.status, 0) << scan.all;
            std::set<std::string> expected, listed;
            for (const HfsFile& f : files) {
                if (leftOut.count(f.path)) continue;
                expected.insert(f.path);
                ASSERT_TRUE(scan.files.count(f.path)) << f.path << "\n" << scan.all;
                EXPECT_EQ(scan.files.at(f.path).first, f.deleted) << f.path;
            }
            for (const auto& [path, entry] : scan.files) listed.insert(path);
            EXPECT_EQ(listed, expected) << scan.all;
            if (!deep) {
                const std::string root = out + "/HFS+_0001/" + options.volumeName + "/";
                for (const char* kept : {"._notes.txt", "._orphan.doc"}) {
                    const auto bytes = kvtest::ReadFileBytes(root + kept);
                    EXPECT_EQ(std::string(bytes.begin(), bytes.end()),
                              kvtest::RunOrFail({"icat", "-f", "hfs", image, fls.at(kept)}))
                        << kept;
                }
            }
        }
    }
}
