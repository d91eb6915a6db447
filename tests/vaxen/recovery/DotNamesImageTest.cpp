// A Linux home folder on FAT32 (mkfs.vfat and mtools), exFAT (mkfs.exfat and exfat-fuse) and NTFS
// (mkntfs and ntfs-3g): names that begin with a dot, live and deleted, are listed as sleuthkit's fls
// lists them and recovered under their own names, dot included, with the bytes icat reads; ".config"
// and "config" stay two folders.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ExFatImageFixture.h"
#include "support/TestSupport.h"

namespace {

const std::string kScanImage = std::string(KV_BINARY_DIR) + "/tests/tools/scan-image";

// The home folder: folders first, then files; the files marked deleted are removed afterwards.
const char* const kFolders[] = {".ssh", ".config", "config", "project", ".cache"};
// Paths are relative to the volume's root, with no leading slash. A folder used in one must also
// stand in kFolders, since the makers create those folders and no others.
struct HomeFile {
    const char* path;
    size_t bytes;
    bool deleted;
};
// The two settings.ini files differ in size (1500 and 1400 bytes) as well as in content, so a
// mix-up of ".config" and "config" shows in the hashes.
const HomeFile kFiles[] = {
    {".bashrc", 3700, false},
    {".profile", 800, true},
    {".gitconfig", 120, false},
    {".ssh/id_rsa", 2600, false},
    {".ssh/known_hosts", 900, true},
    {".config/settings.ini", 1500, false},
    {"config/settings.ini", 1400, false},
    {"project/.gitignore", 60, false},
    {"project/.env", 300, true},
    {"project/main.c", 5000, false},
    {".cache/Blob data.bin", 7000, true},
};

struct Volume {
    std::string image;
    std::map<std::string, std::vector<uint8_t>> written;  // path -> bytes, deleted files included
};

// All files are copied in before the first is deleted. A copy made after a deletion could take
// over the freed clusters or the directory entry, and the deleted file could no longer be
// recovered.
bool MakeFat32(const kvtest::TempDir& dir, Volume* out)
{
    out->image = dir.File("fat32.img");
    // One sector per cluster keeps this small volume a valid FAT32: 40 MiB is 81920 sectors, so
    // somewhat fewer clusters, still above the 65525 that FAT32 needs. Two sectors per cluster
    // would give at most 40960.
    if (!kvtest::MakeFatImage(out->image, 40u << 20, 32, "HOME", {"-s", "1"})) return false;
    for (const char* folder : kFolders)
        if (!kvtest::MtoolsMkdir(out->image, folder)) return false;
    uint32_t seed = 1;
    for (const HomeFile& file : kFiles) {
        const std::string host = dir.File("host" + std::to_string(seed));
        // The seed also numbers the host file, so the first entry is "host1" made with seed 1, and
        // each file gets a pattern of its own.
        out->written[file.path] = kvtest::MakePatternFile(host, file.bytes, seed++);
        if (!kvtest::MtoolsCopyIn(out->image, host, file.path)) return false;
    }
    for (const HomeFile& file : kFiles)
        if (file.deleted && !kvtest::MtoolsDelete(out->image, file.path)) return false;
    return true;
}

bool MakeExfat(const kvtest::TempDir& dir, Volume* out)
{
    exfattest::ExFatImageFixture fixture(dir, "exfat.img", 40u << 20, "HOME");
    if (!fixture.ok()) return false;
    for (const char* folder : kFolders)
        if (!fixture.Mkdir(folder)) return false;
    for (const HomeFile& file : kFiles)
        if (!fixture.Put(file.path, file.bytes)) return false;
    // Taken before the removals, so that the bytes of the files about to be deleted are in it
    // whatever Remove does to the fixture's record.
    out->written = fixture.originals();
    for (const HomeFile& file : kFiles)
        if (file.deleted && !fixture.Remove(file.path)) return false;
    if (!fixture.Finish()) return false;
    out->image = fixture.image();
    return true;
}

bool MakeNtfs(const kvtest::TempDir& dir, Volume* out)
{
    out->image = dir.File("ntfs.img");
    const std::string mountPoint = dir.File("ntfs.mnt");
    mkdir(mountPoint.c_str(), 0700);
    if (!kvtest::MakeNtfsImage(out->image, 40u << 20, "HOME") ||
        kvtest::Run({"ntfs-3g", out->image, mountPoint}).status != 0)
        return false;
    // Once the volume is mounted, a failure is only noted here instead of returned at once, so
    // that control still reaches the unmount below.
    bool ok = true;
    for (const char* folder : kFolders) ok = ok && mkdir((mountPoint + "/" + folder).c_str(), 0755) == 0;
    uint32_t seed = 1;
    for (const HomeFile& file : kFiles) {
        out->written[file.path] = kvtest::SeededNoise(file.bytes, seed++);
        ok = ok && kvtest::WriteFileBytes(mountPoint + "/" + file.path, out->written[file.path]);
    }
    for (const HomeFile& file : kFiles)
        if (file.deleted) ok = ok && unlink((mountPoint + "/" + file.path).c_str()) == 0;
    // The unmount comes before anything reads the image, because ntfs-3g may hold back writes
    // until then. fusermount is the second try when umount fails.
    if (kvtest::Run({"umount", mountPoint}).status != 0) kvtest::Run({"fusermount", "-u", mountPoint});
    return ok;
}

// One file system under test: the maker that fills a Volume, and the program that must be
// installed before it is called.
struct Maker {
    const char* name;
    bool (*make)(const kvtest::TempDir&, Volume*);
    const char* tool;
};

// GoogleTest finds this by argument-dependent lookup and prints the name for a parameter instead
// of its raw bytes.
void PrintTo(const Maker& maker, std::ostream* os)
{
    *os << maker.name;
}

class DotNamesImageTest : public ::testing::TestWithParam<Maker> {};

}  // namespace

TEST_P(DotNamesImageTest, DotNamesAreListedAndRecoveredAsTheyAre)
{
    KV_REQUIRE_TOOL(GetParam().tool);
    KV_REQUIRE_TOOL("fls");
    KV_REQUIRE_TOOL("icat");
    KV_REQUIRE_ROOT();
    kvtest::TempDir dir;
    Volume volume;
    ASSERT_TRUE(GetParam().make(dir, &volume));

    std::map<std::string, kvtest::FlsEntry> fls;
    // Keyed by path, so if fls lists a path twice the later entry stays.
    for (kvtest::FlsEntry& entry : kvtest::FlsListing(volume.image)) fls[entry.path] = entry;
    const std::string dest = dir.File("recovered");
    const kvtest::CommandResult run = kvtest::Run({kScanImage, volume.image, "--recover", dest});
    ASSERT_EQ(run.status, 0) << run.errors;

    // Every name written is listed, with its dot and as deleted or not as fls says.
    std::map<std::string, bool> listed;
    std::istringstream lines(run.output);
    for (std::string line; std::getline(lines, line);) {
        if (line.size() < 3 || (line[0] != 'D' && line[0] != 'L') || line[1] != ' ') continue;
        // The path starts after the second space and runs to the end of the line, so "D 800
        // .profile" gives ".profile", and the space in ".cache/Blob data.bin" is kept.
        std::string path = line.substr(line.find(' ', 2) + 1);
        // Folders are listed with a closing slash; without it they match the names in kFolders.
        if (!path.empty() && path.back() == '/') path.pop_back();
        listed[path] = line[0] == 'D';
    }
    for (const HomeFile& file : kFiles) {
        SCOPED_TRACE(file.path);
        // These two assertions end the test before the at() calls below could throw on a missing
        // path.
        ASSERT_TRUE(fls.count(file.path));
        ASSERT_TRUE(listed.count(file.path));
        EXPECT_EQ(listed.at(file.path), fls.at(file.path).deleted);
        EXPECT_EQ(listed.at(file.path), file.deleted);
    }
    for (const char* folder : kFolders) EXPECT_TRUE(listed.count(folder)) << folder;

    // The copies lie below one folder named after the volume, each under its own path, and hold
    // the bytes written, which are also what icat reads.
    std::string top;
    for (const std::string& path : kvtest::ListTree(dest)) {
        // The match must end the path: in "HOME/.bashrc" the slash is at 4, and 4 + 8 is the
        // length 12, so top becomes dest plus "/HOME".
        const size_t at = path.rfind("/.bashrc");
        if (at != std::string::npos && at + 8 == path.size()) top = dest + "/" + path.substr(0, at);
    }
    ASSERT_FALSE(top.empty()) << "no .bashrc recovered";
    std::set<std::string> expected;
    // The sets are compared whole, so an extra or renamed entry fails too. ".cache/" is expected
    // although its only file was deleted.
    for (const char* folder : kFolders) expected.insert(std::string(folder) + "/");
    for (const HomeFile& file : kFiles) expected.insert(file.path);
    EXPECT_EQ(kvtest::ListTree(top), expected);
    for (const HomeFile& file : kFiles) {
        SCOPED_TRACE(file.path);
        const std::string copy = kvtest::Sha256OfFile(top + "/" + file.path);
        EXPECT_EQ(copy, kvtest::Sha256OfBytes(volume.written.at(file.path)));
        // icat reads by inode number, not by name, so the number comes from the fls entry; this
        // works for deleted files as well.
        const std::string icat = kvtest::RunOrFail({"icat", volume.image, fls.at(file.path).inode});
        EXPECT_EQ(copy, kvtest::Sha256OfBytes({icat.begin(), icat.end()}));
    }
}

INSTANTIATE_TEST_SUITE_P(Volumes, DotNamesImageTest,
                         ::testing::Values(Maker{"FAT32", MakeFat32, "mcopy"},
                                           Maker{"exFAT", MakeExfat, "mount.exfat-fuse"},
                                           Maker{"NTFS", MakeNtfs, "ntfs-3g"}),
                         [](const ::testing::TestParamInfo<Maker>& info) {
                             // The name becomes the end of the test's name, as in "/FAT32", so it
                             // may hold only letters, digits and underscores.
                             return std::string(info.param.name);
                         });
