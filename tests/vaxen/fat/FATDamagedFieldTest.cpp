// A FAT32 volume made by mkfs.vfat and filled by mtools (a folder of six long-named files in the
// root), then one field damaged: the first name byte of the folder's entry or of a file's entry
// become '.', a file's size 0 with its chain intact, the boot sector's FAT size one sector too large,
// the folder's entry naming a file's cluster, a file's first cluster an end-of-chain mark, a long-name
// piece's attribute byte 0xFF. One bad entry never costs its folder: the entry is kept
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
    // Two more, deleted: their entries stay in the folder for the scans to find.
    std::map<std::string, std::vector<uint8_t>> byName;
    for (const auto& [path, data] : files) byName[path.substr(path.rfind('/') + 1)] = data;
    for (uint32_t i = 7; i <= 8; ++i) {
        const std::string path = "Photos/holiday picture " + std::to_string(i) + ".jpg";
        byName[path.substr(7)] = kvtest::MakePatternFile(dir.File("host"), 2000 + 100 * i, i);
        ASSERT_TRUE(kvtest::MtoolsCopyIn(clean, dir.File("host"), path));
        ASSERT_TRUE(kvtest::MtoolsDelete(clean, path));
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
        // Both scans dropped the file in silence, exit 0: it is listed, its data cannot be placed.
        {"a file's start cluster an end-of-chain mark",
         [](std::vector<uint8_t>& v) {
             const size_t at = FindShortEntry(v, "HOLIDA~4JPG");
             if (at == 0) return false;
             StoreLE16(&v[at + 20], 0x0FFF);
             StoreLE16(&v[at + 26], 0xFFFF);
             return true;
         },
         3, 2},
        // The piece with the name's end, its attribute 0xFF: the name lost its extension. Its order
        // and checksum tie it to its short entry, as sleuthkit takes it.
        {"a long-name piece's attribute 0xFF",
         [](std::vector<uint8_t>& v) {
             const size_t at = FindShortEntry(v, "HOLIDA~6JPG");
             if (at < 64 || v[at - 64 + 11] != 0x0F) return false;
             v[at - 64 + 11] = 0xFF;
             return true;
         },
         0, 0},
        // Every cluster was read two sectors off: the quick scan listed nothing, exit 0; the deep scan
        // also read the folder through it, and gave wrong twins of the deleted files, unmarked.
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
        // Nor does any other copy under a file's name pass wrong bytes as whole (the deep scan read the
        // folder again through the damaged layout: twins of the files in "Other lost files").
        for (const auto& item : std::filesystem::recursive_directory_iterator(deep.dest)) {
            const auto known = byName.find(item.path().filename().string());
            if (!item.is_regular_file() || known == byName.end()) continue;
            if (deep.run.errors.find(item.path().string() + " not recovered whole") != std::string::npos)
                continue;
            EXPECT_TRUE(kvtest::ReadFileBytes(item.path().string()) == known->second)
                << item.path() << ": wrong bytes passed as whole";
        }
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
