// exFAT images made by mkfs.exfat and written through exfat-fuse: scan-image's quick scan against
// sleuthkit's fls (paths and deleted flags), recovered bytes against the files written.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ExFatImageFixture.h"
#include "base/ByteOrder.h"
#include "devices/FileSystemType.h"
#include "exfat/CExFatQuickSearch.h"
#include "nodes/CFileNode.h"
#include "nodes/CFileReader.h"
#include "support/ExactOrMarked.h"
#include "support/FATImageScan.h"
#include "support/RecordingDoubles.h"
#include "support/TestSupport.h"

namespace {

const std::string kScanImage = std::string(KV_BINARY_DIR) + "/tests/tools/scan-image";

struct ScanListing {
    std::map<std::string, bool> entries;  // path (folders without their "/") -> deleted
    std::map<std::string, uint64_t> sizes;
    std::string recovered;
    int status = -1;
};

ScanListing RunScanImage(const std::vector<std::string>& args)
{
    std::vector<std::string> argv{kScanImage};
    argv.insert(argv.end(), args.begin(), args.end());
    const kvtest::CommandResult run = kvtest::Run(argv);
    ScanListing listing;
    listing.status = run.status;
    std::istringstream lines(run.output);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("recovered: ", 0) == 0) listing.recovered = line;
        if (line.size() < 3 || (line[0] != 'D' && line[0] != 'L') || line[1] != ' ') continue;
        const size_t space = line.find(' ', 2);
        std::string path = line.substr(space + 1);
        if (!path.empty() && path.back() == '/') path.pop_back();
        listing.entries[path] = line[0] == 'D';
        listing.sizes[path] = std::stoull(line.substr(2, space - 2));
    }
    return listing;
}

}  // namespace

// Nested folders, long and non-ASCII names (one outside the BMP), a contiguous and a fragmented
// file, empty files, a deleted file and a deleted folder with files.
TEST(ExFatImage, QuickScanListsWhatFlsListsAndRecoversTheOriginals)
{
    KV_REQUIRE_ROOT();
    KV_REQUIRE_TOOL("mkfs.exfat");
    KV_REQUIRE_TOOL("mount.exfat-fuse");
    KV_REQUIRE_TOOL("fls");
    setenv("TZ", "UTC", 1);
    kvtest::TempDir dir;
    exfattest::ExFatImageFixture fx(dir, "ex.img", 64ULL << 20, "");
    ASSERT_TRUE(fx.ok());
    const std::string longName =
        "A rather long file name that goes on and on " + std::string(120, 'x') + ".dat";
    ASSERT_TRUE(fx.Mkdir("Docs"));
    ASSERT_TRUE(fx.Mkdir("Docs/Sub Folder"));
    ASSERT_TRUE(fx.Mkdir("Docs/Sub Folder/Deep"));
    ASSERT_TRUE(fx.Put("Docs/Sub Folder/Deep/Notes about things.txt", 2500));
    ASSERT_TRUE(fx.Put("Docs/caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC.txt", 700));
    ASSERT_TRUE(fx.Put("smile \xF0\x9F\x98\x80.txt", 100));
    ASSERT_TRUE(fx.Put(longName, 5000));
    ASSERT_TRUE(fx.Put("Contiguous.bin", 300000));
    ASSERT_TRUE(fx.Put("Frag.bin", 5000));
    ASSERT_TRUE(fx.Put("Other.bin", 5000));
    ASSERT_TRUE(fx.Append("Frag.bin", 30000));  // its clusters now jump over Other.bin's
    ASSERT_TRUE(fx.Put("Empty.txt", 0));
    ASSERT_TRUE(fx.Put("Docs/Empty Two.txt", 0));
    ASSERT_TRUE(fx.Mkdir("Old Folder"));
    ASSERT_TRUE(fx.Mkdir("Old Folder/Inner"));
    ASSERT_TRUE(fx.Put("Old Folder/Inner File.bin", 3000));
    ASSERT_TRUE(fx.Put("Old Folder/Inner/Deeper.txt", 4000));
    ASSERT_TRUE(fx.Put("Gone.bin", 9000));
    ASSERT_TRUE(fx.Remove("Old Folder"));
    ASSERT_TRUE(fx.Remove("Gone.bin"));
    ASSERT_TRUE(fx.Finish());

    std::map<std::string, bool> expected;
    for (const kvtest::FlsEntry& entry : kvtest::FlsListing(fx.image())) expected[entry.path] = entry.deleted;
    const std::string dest = dir.File("recovered");
    const ScanListing scan = RunScanImage({fx.image(), "--recover", dest});
    ASSERT_EQ(scan.status, 0) << scan.recovered;
    EXPECT_EQ(scan.entries, expected);

    // Every file the metadata still describes comes back byte for byte: all present files, and the
    // deleted ones whose clusters are recorded in their entries (written in one go, so contiguous).
    auto check = [&](const std::map<std::string, std::vector<uint8_t>>& files) {
        for (const auto& [path, bytes] : files) {
            ASSERT_TRUE(scan.sizes.count(path)) << path;
            EXPECT_EQ(scan.sizes.at(path), bytes.size()) << path;
            const std::string copy = dest + "/ExFat_0001/ex.img/" + path;
            EXPECT_EQ(kvtest::Sha256OfFile(copy), kvtest::Sha256OfBytes(bytes)) << path;
        }
    };
    check(fx.originals());
    check(fx.removed());
    EXPECT_EQ(scan.recovered,
              "recovered: " + std::to_string(fx.originals().size() + fx.removed().size()) + " failed: 0");
}

// Deleted files that were stored in pieces around live ones (exfat-fuse clears a deleted file's FAT
// chain): the quick search places their clusters on free clusters only, as sleuthkit does, and marks
// a file whose placement skipped clusters in use as guessed.
TEST(ExFatImage, DeletedFragmentedFilesSkipLiveClusters)
{
    KV_REQUIRE_ROOT();
    KV_REQUIRE_TOOL("mkfs.exfat");
    KV_REQUIRE_TOOL("mount.exfat-fuse");
    KV_REQUIRE_TOOL("fls");
    KV_REQUIRE_TOOL("icat");
    kvtest::TempDir dir;
    exfattest::ExFatImageFixture fx(dir, "frag.img", 64ULL << 20, "");
    ASSERT_TRUE(fx.ok());
    ASSERT_TRUE(fx.Put("Frag.bin", 5000));
    ASSERT_TRUE(fx.Put("Live.bin", 9000));
    ASSERT_TRUE(fx.Append("Frag.bin", 85000));  // 90 000 bytes, its clusters jump over Live.bin's
    ASSERT_TRUE(fx.Put("Solo.bin", 20000));
    ASSERT_TRUE(fx.Put("After.bin", 3000));
    ASSERT_TRUE(fx.Remove("Frag.bin"));
    ASSERT_TRUE(fx.Remove("Solo.bin"));
    ASSERT_TRUE(fx.Finish());

    std::map<std::string, std::string> inodes;
    for (const kvtest::FlsEntry& entry : kvtest::FlsListing(fx.image())) inodes[entry.path] = entry.inode;
    std::unique_ptr<CVolumeDevice> device = kvtest::OpenImageVolume(fx.image(), kFileSystemEXFAT);
    ASSERT_NE(device, nullptr);
    kvtest::RecordingTreeBuilder builder;
    kvtest::RecordingProgress progress;
    CExFatQuickSearch search;
    search.SetTreeBuilder(&builder);
    ASSERT_EQ(search.QuickSearchFiles(device.get(), &progress), 0u);
    CSearchedPartitionInfo* partitions[1] = {};
    ASSERT_EQ(search.GetPartitions(partitions, 1), 1u);
    std::unique_ptr<CSearchedPartitionInfo> partition(partitions[0]);

    struct Want {
        const char* path;
        bool deleted;
        bool guessed;
    };
    for (const Want& want : {Want{"Frag.bin", true, true}, Want{"Solo.bin", true, false},
                             Want{"Live.bin", false, false}, Want{"After.bin", false, false}}) {
        SCOPED_TRACE(want.path);
        IFileNode* node = builder.Find(want.path);
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(node->IsDeleted() != 0, want.deleted);
        EXPECT_EQ(CFileNode::FromNode(node)->IsContentGuessed(), want.guessed);
        CFileReader reader;
        ASSERT_TRUE(reader.Open(device.get(), node, partition.get()));
        std::vector<uint8_t> read(node->GetSize());
        ASSERT_EQ(reader.Read(0, read.data(), static_cast<uint32_t>(read.size()), nullptr), read.size());
        const auto& written = want.deleted ? fx.removed() : fx.originals();
        EXPECT_TRUE(read == written.at(want.path));
        const std::string icat = kvtest::RunOrFail({"icat", fx.image(), inodes.at(want.path)});
        EXPECT_TRUE(read == std::vector<uint8_t>(icat.begin(), icat.end()));
    }

    // The deep scan places them the same way, from the bitmap its root folder names: both come back
    // exact, and only the one placed past a live file's clusters is reported as placed by guess.
    const std::string dest = dir.File("deep");
    const kvtest::CommandResult deep = kvtest::Run({kScanImage, "--deep", fx.image(), "--recover", dest});
    EXPECT_EQ(deep.status, 3) << deep.errors;
    const std::multimap<std::string, std::string> hashes = kvtest::FileHashesByName(dest);
    for (const char* name : {"Frag.bin", "Solo.bin"}) {
        bool exact = false;
        auto range = hashes.equal_range(name);
        for (auto it = range.first; it != range.second; ++it)
            exact = exact || it->second == kvtest::Sha256OfBytes(fx.removed().at(name));
        EXPECT_TRUE(exact) << name;
    }
    std::istringstream errors(deep.errors);
    int guessed = 0;
    for (std::string line; std::getline(errors, line);) {
        if (line.find("not recovered whole") == std::string::npos) continue;
        EXPECT_NE(line.find("/Frag.bin not recovered whole (code 0x"), std::string::npos) << line;
        EXPECT_NE(line.find("00000d07)"), std::string::npos) << line;
        ++guessed;
    }
    EXPECT_EQ(guessed, 1);
}

// A deleted file whose clusters a file written after the delete holds now: what lies there is the
// live file's (sleuthkit's icat reads it as the deleted file's). Quick and deep scans list it and say
// its copy is not whole (exit 3); the live file and a deleted file whose clusters are still free come
// back exact and unmarked.
TEST(ExFatImage, ADeletedFileWhoseClustersALiveFileHoldsIsNotPassedAsWhole)
{
    KV_REQUIRE_ROOT();
    KV_REQUIRE_TOOL("mkfs.exfat");
    KV_REQUIRE_TOOL("mount.exfat-fuse");
    KV_REQUIRE_TOOL("fls");
    KV_REQUIRE_TOOL("icat");
    kvtest::TempDir dir;
    exfattest::ExFatImageFixture fx(dir, "reused.img", 4ULL << 20, "");
    ASSERT_TRUE(fx.ok());
    ASSERT_TRUE(fx.Mkdir("d1"));
    ASSERT_TRUE(fx.Mkdir("d2"));
    ASSERT_TRUE(fx.Put("d1/a.txt", 6000));
    ASSERT_TRUE(fx.Remove("d1/a.txt"));
    ASSERT_TRUE(fx.Put("d2/b.txt", 9000));  // into a.txt's clusters
    ASSERT_TRUE(fx.Put("d2/c.txt", 3000));
    ASSERT_TRUE(fx.Remove("d2/c.txt"));  // its clusters stay free
    ASSERT_TRUE(fx.Finish());

    // The fixture holds the fault: the deleted a.txt's clusters now hold b.txt's bytes.
    std::map<std::string, std::string> inodes;
    for (const kvtest::FlsEntry& entry : kvtest::FlsListing(fx.image())) inodes[entry.path] = entry.inode;
    ASSERT_TRUE(inodes.count("d1/a.txt") && inodes.count("d2/c.txt"));
    const std::string taken = kvtest::RunOrFail({"icat", fx.image(), inodes.at("d1/a.txt")});
    const std::vector<uint8_t>& live = fx.originals().at("d2/b.txt");
    ASSERT_FALSE(taken.empty());  // icat reads as much of it as its cleared chain gives
    ASSERT_LE(taken.size(), 6000u);
    ASSERT_TRUE(std::equal(taken.begin(), taken.end(), live.begin(),
                           [](char a, uint8_t b) { return static_cast<uint8_t>(a) == b; }));

    // A fresh scan, saved; then the saved scan restored and recovered again.
    for (const bool deepScan : {false, true})
        for (const bool restored : {false, true}) {
            SCOPED_TRACE(std::string(deepScan ? "deep scan" : "quick scan") + (restored ? ", restored" : ""));
            const std::string saved = dir.File(deepScan ? "deep.scan" : "quick.scan");
            const std::string dest =
                dir.File(std::string(deepScan ? "deep" : "quick") + (restored ? "-restored" : ""));
            std::vector<std::string> argv{kScanImage, fx.image(),  restored ? "--restore" : "--save",
                                          saved,      "--recover", dest};
            if (deepScan) argv.insert(argv.begin() + 1, "--deep");
            const kvtest::CommandResult run = kvtest::Run(argv);
            EXPECT_EQ(run.status, 3) << run.output << run.errors;
            std::istringstream errors(run.errors);
            int marked = 0;
            for (std::string line; std::getline(errors, line);) {
                if (line.find("not recovered whole") == std::string::npos) continue;
                EXPECT_NE(line.find("/a.txt not recovered whole"), std::string::npos) << line;
                ++marked;
            }
            EXPECT_EQ(marked, 1) << run.errors;
            const std::multimap<std::string, std::string> hashes = kvtest::FileHashesByName(dest);
            auto exact = [&](const char* name, const std::vector<uint8_t>& bytes) {
                auto range = hashes.equal_range(name);
                for (auto it = range.first; it != range.second; ++it)
                    if (it->second == kvtest::Sha256OfBytes(bytes)) return true;
                return false;
            };
            EXPECT_TRUE(exact("b.txt", live));
            EXPECT_TRUE(exact("c.txt", fx.removed().at("d2/c.txt")));
        }
}

// A folder sector that cannot be read, with the volume alone and 2048 sectors into a disk: the
// scan's note names the sectors as the image counts them, the numbers --fail-sectors takes.
TEST(ExFatImage, AnUnreadableFolderSectorIsNamedAsTheDiskCountsIt)
{
    KV_REQUIRE_ROOT();
    for (const char* tool : {"mkfs.exfat", "mount.exfat-fuse"}) KV_REQUIRE_TOOL(tool);
    kvtest::TempDir dir;
    exfattest::ExFatImageFixture fx(dir, "exfat.img", 16u << 20, "");
    ASSERT_TRUE(fx.ok());
    // Enough files for the root's entries to fill more than its first sector.
    for (int i = 0; i < 30; ++i) ASSERT_TRUE(fx.Put("/file-" + std::to_string(i) + ".bin", 100));
    ASSERT_TRUE(fx.Finish());
    const std::string volume = fx.image(), disk = dir.File("disk.img");
    std::vector<uint8_t> bytes = kvtest::ReadFileBytes(volume);
    ASSERT_GT(bytes.size(), 512u);
    // The root folder's second sector.
    const uint64_t heap = LoadLE32(&bytes[88]), rootCluster = LoadLE32(&bytes[96]);
    const uint64_t rootSector = heap + ((rootCluster - 2) << bytes[109]) + 1;
    ASSERT_GE(bytes[109], 1);
    bytes.insert(bytes.begin(), 2048 * 512, 0);
    ASSERT_TRUE(kvtest::WriteFileBytes(disk, bytes));
    for (const uint64_t offset : {uint64_t{0}, uint64_t{2048}}) {
        SCOPED_TRACE(offset);
        const std::string bad = std::to_string(offset + rootSector);
        std::vector<std::string> argv{kScanImage, "--fail-sectors", bad + "-" + bad};
        if (offset == 0) {
            argv.push_back(volume);
        } else {
            argv.insert(argv.end(), {"--offset", "2048", disk});
        }
        const kvtest::CommandResult run = kvtest::Run(argv);
        EXPECT_EQ(run.status, 4) << run.errors;
        EXPECT_NE(run.errors.find("1 exFAT folder sectors could not be read, the first: " + bad + "-" + bad),
                  std::string::npos)
            << run.errors;
    }
}

// A card whose reads past a place hang, released after the read timeout and the silence window: the
// folder whose cluster lies past the place is read again once the card answers, so every file and
// folder sleuthkit lists is listed, the deleted one in it too, and each comes back exact. (Its read
// given up on during the hang used to cost the folder.)
TEST(ExFatImage, AFolderWhoseReadWentUnansweredIsReadAgainOnceTheCardAnswers)
{
    KV_REQUIRE_ROOT();
    for (const char* tool : {"mkfs.exfat", "mount.exfat-fuse", "fls"}) KV_REQUIRE_TOOL(tool);
    kvtest::TempDir dir;
    exfattest::ExFatImageFixture fx(dir, "exfat.img", 16u << 20, "CARD");
    ASSERT_TRUE(fx.ok());
    ASSERT_TRUE(fx.Mkdir("docs"));
    ASSERT_TRUE(fx.Put("docs/a.txt", 20000));
    ASSERT_TRUE(fx.Put("filler.bin", 8u << 20));
    ASSERT_TRUE(fx.Mkdir("late"));
    ASSERT_TRUE(fx.Put("late/e.txt", 6000));
    ASSERT_TRUE(fx.Put("late/gone.txt", 9000));
    ASSERT_TRUE(fx.Remove("late/gone.txt"));
    ASSERT_TRUE(fx.Finish());
    const std::vector<uint8_t> bytes = kvtest::ReadFileBytes(fx.image());
    // The place: a megabyte before the late folder's entries, inside the filler.
    size_t late = 0;
    const std::u16string name = u"e.txt";
    for (size_t at = 0; at + 512 <= bytes.size() && late == 0; at += 512) {
        if (bytes[at] != 0x85 || bytes[at + 32] != 0xC0 || bytes[at + 64] != 0xC1) continue;
        bool same = true;
        for (size_t i = 0; i < name.size() && same; ++i) same = LoadLE16(&bytes[at + 66 + 2 * i]) == name[i];
        if (same) late = at / 512;
    }
    ASSERT_GT(late, 8192u);
    std::set<std::string> oracle;
    for (const kvtest::FlsEntry& entry : kvtest::FlsListing(fx.image())) oracle.insert(entry.path);
    const std::string dest = dir.File("out");
    std::set<std::string> listed;
    const kvtest::CommandResult run = kvtest::RunScanImage(
        {"--read-timeout", "500", "--silence-window", "1500", "--hang-sectors",
         std::to_string(late - 2048) + "-" + std::to_string(bytes.size() / 512 - 1) + ":2500", fx.image(),
         "--recover", dest},
        [&](const std::string& line) {
            kvtest::ListedEntry entry;
            if (!kvtest::ParseListedEntry(line, &entry)) return;
            if (!entry.path.empty() && entry.path.back() == '/') entry.path.pop_back();
            listed.insert(entry.path);
        });
    EXPECT_EQ(listed, oracle) << run.errors;
    EXPECT_NE(run.output.find("recovered: 4 failed: 0"), std::string::npos) << run.output << run.errors;
    std::set<std::vector<uint8_t>> written;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dest))
        if (entry.is_regular_file()) written.insert(kvtest::ReadFileBytes(entry.path().string()));
    size_t exact = 0, files = 0;
    for (const auto* originals : {&fx.originals(), &fx.removed()}) {
        for (const auto& [path, content] : *originals) {
            ++files;
            exact += written.count(content);
        }
    }
    EXPECT_EQ(files, 4u);
    EXPECT_EQ(exact, files);
}

// The deep scan with one unreadable sector beside the root folder's cluster (in a file's data): the
// sectors around it are looked at, so every name the healthy deep scan lists is listed again.
TEST(ExFatImage, DeepScanLooksAroundAnUnreadableSector)
{
    KV_REQUIRE_ROOT();
    for (const char* tool : {"mkfs.exfat", "mount.exfat-fuse"}) KV_REQUIRE_TOOL(tool);
    kvtest::TempDir dir;
    exfattest::ExFatImageFixture fx(dir, "exfat.img", 16u << 20, "");
    ASSERT_TRUE(fx.ok());
    for (int i = 0; i < 30; ++i) ASSERT_TRUE(fx.Put("/file-" + std::to_string(i) + ".bin", 700));
    ASSERT_TRUE(fx.Mkdir("/sub"));
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(fx.Put("/sub/inner-" + std::to_string(i) + ".txt", 300));
    ASSERT_TRUE(fx.Remove("/file-7.bin"));
    ASSERT_TRUE(fx.Finish());
    const std::vector<uint8_t> bytes = kvtest::ReadFileBytes(fx.image());
    ASSERT_GT(bytes.size(), 512u);
    const uint64_t heap = LoadLE32(&bytes[88]), rootCluster = LoadLE32(&bytes[96]);
    const uint64_t rootEnd = heap + ((rootCluster - 1) << bytes[109]);  // the sector after its cluster

    auto deepScan = [&](const std::vector<std::string>& extra) {
        std::vector<std::string> args{"--deep"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(fx.image());
        std::map<std::string, bool> listed;
        const kvtest::CommandResult run = kvtest::RunScanImage(args, [&](const std::string& line) {
            kvtest::ListedEntry entry;
            if (kvtest::ParseListedEntry(line, &entry))
                listed[kvtest::WithoutPartitionPrefix(entry.path)] = entry.deleted;
        });
        return std::make_pair(run.status, listed);
    };
    const auto [healthyStatus, healthy] = deepScan({});
    ASSERT_EQ(healthyStatus, 0);
    ASSERT_TRUE(healthy.count("sub/inner-9.txt") && healthy.count("file-29.bin") &&
                healthy.count("file-7.bin"));
    const std::string bad = std::to_string(rootEnd);
    const auto [failingStatus, failing] = deepScan({"--fail-sectors", bad + "-" + bad});
    EXPECT_EQ(failingStatus, 4);
    EXPECT_EQ(failing, healthy);
}

// A camera's card (4 KiB clusters): a file written into the hole a deleted one left, and on past the
// file after that hole, is chained in the FAT. Once every file is deleted its chain is cleared, and
// reading on from its first cluster gives the file after the hole: its copy is marked, and the files
// stored in one piece come back exact.
TEST(ExFatImage, AFileStoredInPiecesWhoseChainADeletionClearedIsMarked)
{
    KV_REQUIRE_ROOT();
    KV_REQUIRE_TOOL("mkfs.exfat");
    KV_REQUIRE_TOOL("mount.exfat-fuse");
    kvtest::TempDir dir;
    exfattest::ExFatImageFixture fx(dir, "card.img", 4ULL << 20, "");
    ASSERT_TRUE(fx.ok());
    for (const char* name : {"a.bin", "b.bin", "c.bin"}) ASSERT_TRUE(fx.Put(name, 12000));
    ASSERT_TRUE(fx.Remove("b.bin"));
    ASSERT_TRUE(fx.Put("d.bin", 20000));  // three clusters in b.bin's hole, two after c.bin
    for (const char* name : {"a.bin", "c.bin", "d.bin"}) ASSERT_TRUE(fx.Remove(name));
    ASSERT_TRUE(fx.Finish());

    std::map<std::string, std::vector<uint8_t>> files;
    for (const char* name : {"a.bin", "c.bin", "d.bin"}) files[name] = fx.removed().at(name);
    const kvtest::RecoveredScan scan = kvtest::ScanAndRecover(fx.image(), dir.File("quick"), false);
    // The fixture holds the fault: d.bin's bytes do not follow one another.
    ASSERT_TRUE(scan.listed.count("d.bin")) << scan.run.errors;
    const std::vector<uint8_t> image = kvtest::ReadFileBytes(fx.image());
    const std::vector<uint8_t>& d = files.at("d.bin");
    const auto at = std::search(image.begin(), image.end(), d.begin(), d.begin() + 4096);
    ASSERT_NE(at, image.end());
    ASSERT_FALSE(std::equal(d.begin(), d.end(), at)) << "d.bin was stored in one piece";

    EXPECT_EQ(scan.run.status, 3) << scan.run.errors;
    EXPECT_EQ(kvtest::ExpectExactOrMarked(scan, files), 1u) << scan.run.errors;
    EXPECT_TRUE(kvtest::IsMarked(scan, "d.bin")) << scan.run.errors;
}

// A camera folder of 160 pictures (three entries each), then the card reformatted: the folder's chain
// is gone. Its second and third clusters are tied to the first by sets that run over a cluster's end;
// 128 sets fill three clusters exactly, so nothing ties the fourth: its 32 pictures went to the lost
// files instead of their folder.
TEST(ExFatImage, AReformattedCameraFolderKeepsItsLastCluster)
{
    KV_REQUIRE_ROOT();
    KV_REQUIRE_TOOL("mkfs.exfat");
    KV_REQUIRE_TOOL("mount.exfat-fuse");
    kvtest::TempDir dir;
    exfattest::ExFatImageFixture fx(dir, "card.img", 16ULL << 20, "CARD");
    ASSERT_TRUE(fx.ok());
    ASSERT_TRUE(fx.Mkdir("DCIM"));
    ASSERT_TRUE(fx.Mkdir("DCIM/100CANON"));
    for (int i = 1; i <= 160; ++i) {
        char name[40];
        std::snprintf(name, sizeof name, "DCIM/100CANON/IMG_%04d.JPG", i);
        ASSERT_TRUE(fx.Put(name, 1000 + 37 * static_cast<size_t>(i)));
    }
    ASSERT_TRUE(fx.Finish());
    const kvtest::CommandResult mkfs = kvtest::Run({"mkfs.exfat", "-L", "CARD", fx.image()});
    ASSERT_EQ(mkfs.status, 0) << mkfs.output;

    const ScanListing deep = RunScanImage({"--deep", fx.image()});
    size_t inFolder = 0;
    for (const auto& [path, deleted] : deep.entries) {
        if (path.find("IMG_") == std::string::npos) continue;
        if (path.find("/100CANON/IMG_") != std::string::npos) {
            ++inFolder;
        } else {
            ADD_FAILURE() << path << " is not in its folder";
        }
    }
    EXPECT_EQ(inFolder, 160u);
}
