// A FAT32 volume made by mkfs.vfat and filled by mtools (a folder of six long-named files in the
// root), then one field damaged: the first name byte of the folder's entry or of a file's entry
// become '.', a file's size 0 with its chain intact, the boot sector's FAT size one sector too large,
// the folder's entry naming a file's cluster. One bad entry never costs its folder: the entry is kept
// (marked when it is a file's) and every other file comes back byte for byte; a quick scan that
// could not read what the volume holds says so (exit 4, a note that suggests a deep scan).
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/ByteOrder.h"
#include "support/ExactOrMarked.h"
#include "support/TestSupport.h"

namespace {

// The short entry named name11 (8.3, space-padded) at a 32-byte boundary; 0 when none.
size_t FindShortEntry(const std::vector<uint8_t>& v, const std::string& name11)
{
    for (size_t at = 0; at + 32 <= v.size(); at += 32)
        if (std::equal(name11.begin(), name11.end(), v.begin() + static_cast<std::ptrdiff_t>(at))) return at;
    return 0;
}

struct FieldCase {
    const char* name;
    std::function<bool(std::vector<uint8_t>&)> damage;  // false: the fixture could not be made
    int quickStatus;
    int marked;  // copies marked by either scan
};

}  // namespace

TEST(FATDamagedField, OneBadEntryNeverCostsItsFolder)
{
    KV_REQUIRE_TOOL("mkfs.vfat");
    KV_REQUIRE_TOOL("mcopy");
    KV_REQUIRE_TOOL("fls");
    kvtest::TempDir dir;
    const std::string clean = dir.File("clean.img");
    ASSERT_TRUE(kvtest::MakeFatImage(clean, 34ULL << 20, 32, "STICK", {"-s", "1"}));
    ASSERT_TRUE(kvtest::MtoolsMkdir(clean, "Photos"));
    std::map<std::string, std::vector<uint8_t>> files;
    for (uint32_t i = 1; i <= 6; ++i) {
        const std::string path = "Photos/holiday picture " + std::to_string(i) + ".jpg";
        files[path] = kvtest::MakePatternFile(dir.File("host"), 2000 + 100 * i, i);
        ASSERT_TRUE(kvtest::MtoolsCopyIn(clean, dir.File("host"), path));
    }
    const std::vector<uint8_t> image = kvtest::ReadFileBytes(clean);

    const FieldCase cases[] = {
        // The volume's only folder vanished from both scans: "0 files, 0 folders", exit 0.
        {"the folder's entry begins with '.'",
         [](std::vector<uint8_t>& v) {
             const size_t at = FindShortEntry(v, "PHOTOS     ");
             if (at == 0) return false;
             v[at] = '.';
             return true;
         },
         0, 0},
        // Taken for a third "." entry, it made its folder no folder at all.
        {"a file's entry begins with '.'",
         [](std::vector<uint8_t>& v) {
             const size_t at = FindShortEntry(v, "HOLIDA~3JPG");
             if (at == 0) return false;
             v[at] = '.';
             return true;
         },
         3, 2},
        {"a file's size 0 with its chain intact",
         [](std::vector<uint8_t>& v) {
             const size_t at = FindShortEntry(v, "HOLIDA~2JPG");
             if (at == 0) return false;
             StoreLE32(&v[at + 28], 0);
             return true;
         },
         3, 2},
        // Every cluster was read two sectors off: the quick scan listed nothing, exit 0.
        {"BPB_FATSz32 one sector too large",
         [](std::vector<uint8_t>& v) {
             StoreLE32(&v[36], LoadLE32(&v[36]) + 1);
             return true;
         },
         0, 0},
    };
    for (const FieldCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes = image;
        if (!c.damage(bytes)) {
            ADD_FAILURE() << "the fixture could not be made";
            continue;
        }
        const std::string damaged = dir.File("damaged.img");
        ASSERT_TRUE(kvtest::WriteFileBytes(damaged, bytes));
        const kvtest::RecoveredScan quick = kvtest::ScanAndRecover(damaged, dir.File("quick"), false);
        EXPECT_EQ(quick.run.status, c.quickStatus) << quick.run.errors;
        size_t marked = kvtest::ExpectExactOrMarked(quick, files);
        const kvtest::RecoveredScan deep = kvtest::ScanAndRecover(damaged, dir.File("deep"), true);
        marked += kvtest::ExpectExactOrMarked(deep, files);
        EXPECT_EQ(marked, static_cast<size_t>(c.marked)) << quick.run.errors << deep.run.errors;
        std::filesystem::remove_all(dir.File("quick"));
        std::filesystem::remove_all(dir.File("deep"));
    }
}

// A live folder's entry that names a cluster holding no folder (a damaged cluster number): the quick
// scan cannot list the folder's files and says so; the deep scan finds them.
TEST(FATDamagedField, AFolderNotWhereItsEntrySaysIsSaid)
{
    KV_REQUIRE_TOOL("mkfs.vfat");
    KV_REQUIRE_TOOL("mcopy");
    kvtest::TempDir dir;
    const std::string image = dir.File("fat32.img");
    ASSERT_TRUE(kvtest::MakeFatImage(image, 34ULL << 20, 32, "STICK", {"-s", "1"}));
    ASSERT_TRUE(kvtest::MtoolsMkdir(image, "DOCS"));
    std::map<std::string, std::vector<uint8_t>> files;
    for (uint32_t i = 1; i <= 3; ++i) {
        const std::string path = "DOCS/NOTE" + std::to_string(i) + ".TXT";
        files[path] = kvtest::MakePatternFile(dir.File("host"), 3000 * i, i);
        ASSERT_TRUE(kvtest::MtoolsCopyIn(image, dir.File("host"), path));
    }
    std::vector<uint8_t> bytes = kvtest::ReadFileBytes(image);
    const size_t folder = FindShortEntry(bytes, "DOCS       ");
    const size_t note = FindShortEntry(bytes, "NOTE2   TXT");
    ASSERT_NE(folder, 0u);
    ASSERT_NE(note, 0u);
    StoreLE16(&bytes[folder + 26], LoadLE16(&bytes[note + 26]));
    StoreLE16(&bytes[folder + 20], LoadLE16(&bytes[note + 20]));
    ASSERT_TRUE(kvtest::WriteFileBytes(image, bytes));

    const kvtest::RecoveredScan quick = kvtest::ScanAndRecover(image, dir.File("quick"), false);
    EXPECT_EQ(quick.run.status, 4) << quick.run.errors;
    EXPECT_NE(quick.run.errors.find("1 FAT folders are not where their entries say; a deep scan finds"),
              std::string::npos)
        << quick.run.errors;
    const kvtest::RecoveredScan deep = kvtest::ScanAndRecover(image, dir.File("deep"), true);
    for (const auto& [path, data] : files) {
        const std::string name = path.substr(path.rfind('/') + 1);
        const std::string copy = kvtest::RecoveredCopy(deep, name);
        EXPECT_FALSE(copy.empty()) << path << " not found by the deep scan\n" << deep.run.errors;
        if (!copy.empty() && !kvtest::IsMarked(deep, name)) {
            EXPECT_TRUE(kvtest::ReadFileBytes(copy) == data) << path;
        }
    }
}
