// An exFAT volume made by mkfs.exfat and written through exfat-fuse (a folder of twelve files, one
// below it, one file in the root), then one field damaged: the boot sector's VolumeLength all ones
// (nothing else touched), the main boot sector's root cluster or heap offset (its region's checksum
// then fails; the backup's holds), a folder entry's date out of range, bytes inside a folder sector or the
// first sector of a folder, or of the root, zeroed. Every file listed comes back byte for byte or is marked,
// in quick and deep scans alike; a quick scan that lost entries says so (exit 4, a note that suggests a deep
// scan), and the deep scan finds the files sleuthkit still lists (every file of the folder whose entry was in
// the root's zeroed sector).
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ExFatImageFixture.h"
#include "base/ByteOrder.h"
#include "support/ExactOrMarked.h"
#include "support/TestSupport.h"

namespace {

// The sector that begins with the File entry of the set whose name is name: the first sector of
// the folder that holds it as its first entry.
size_t SectorStartingWithSet(const std::vector<uint8_t>& bytes, const std::u16string& name)
{
    for (size_t at = 0; at + 512 <= bytes.size(); at += 512) {
        if (bytes[at] != 0x85 || bytes[at + 32] != 0xC0 || bytes[at + 64] != 0xC1) continue;
        bool same = true;
        for (size_t i = 0; i < name.size() && same; ++i) same = LoadLE16(&bytes[at + 66 + 2 * i]) == name[i];
        if (same) return at;
    }
    return 0;
}

struct FieldCase {
    const char* name;
    std::function<bool(std::vector<uint8_t>&)> damage;  // false: the fixture could not be made
    int quickStatus;
    bool quickListsAll;  // else: a note that suggests a deep scan
    // The deep scan also finds every file below this folder (null: what sleuthkit lists).
    const char* deepFindsBelow;
};

}  // namespace

TEST(ExFatDamagedField, EveryFileExactOrMarkedAndLostEntriesAreSaid)
{
    KV_REQUIRE_ROOT();
    KV_REQUIRE_TOOL("mkfs.exfat");
    KV_REQUIRE_TOOL("mount.exfat-fuse");
    KV_REQUIRE_TOOL("fls");
    kvtest::TempDir dir;
    exfattest::ExFatImageFixture fx(dir, "ex.img", 8ULL << 20, "CARD");
    ASSERT_TRUE(fx.ok());
    ASSERT_TRUE(fx.Put("top.txt", 1500));
    ASSERT_TRUE(fx.Mkdir("d1"));
    for (int i = 1; i <= 12; ++i) ASSERT_TRUE(fx.Put("d1/f" + std::to_string(i) + ".bin", 3000 + 997 * i));
    ASSERT_TRUE(fx.Mkdir("d1/d2"));
    for (int i = 1; i <= 3; ++i) ASSERT_TRUE(fx.Put("d1/d2/g" + std::to_string(i) + ".bin", 20000 + i));
    ASSERT_TRUE(fx.Finish());
    const std::vector<uint8_t> clean = kvtest::ReadFileBytes(fx.image());
    const uint32_t heap = LoadLE32(&clean[88]), root = LoadLE32(&clean[96]);
    const uint32_t spc = 1u << clean[109];
    const size_t rootSector = (size_t{heap} + size_t{root - 2} * spc) * 512;

    const FieldCase cases[] = {
        // Read as a signed number it was -1: the deep scan placed no folder inside the volume and
        // read every file two clusters off.
        {"VolumeLength all ones",
         [](std::vector<uint8_t>& v) {
             std::fill(v.begin() + 72, v.begin() + 80, 0xFF);
             return true;
         },
         0, true, nullptr},
        // The main boot region fails its checksum and the backup's checks: the backup is read. (The
        // quick scan failed with a code, the deep scan read every file one cluster off, unmarked.)
        {"the main boot sector's root cluster garbage",
         [](std::vector<uint8_t>& v) {
             StoreLE32(&v[96], 0x010B00A8);
             return true;
         },
         0, true, nullptr},
        // (The quick scan read every file one sector off, unmarked.)
        {"the main boot sector's heap offset one sector on",
         [](std::vector<uint8_t>& v) {
             StoreLE32(&v[88], LoadLE32(&v[88]) + 1);
             return true;
         },
         0, true, nullptr},
        // A bit flipped in a date (month 13): the set fails its checksum, the folder and its files
        // stay listed.
        {"a date of folder d1's entry out of range",
         [&](std::vector<uint8_t>& v) {
             for (size_t at = rootSector; at + 96 <= rootSector + size_t{spc} * 512 && at + 96 <= v.size();
                  at += 32) {
                 if (v[at] != 0x85 || v[at + 32] != 0xC0 || v[at + 64] != 0xC1) continue;
                 if (LoadLE16(&v[at + 66]) != u'd' || LoadLE16(&v[at + 68]) != u'1') continue;
                 const uint16_t date = LoadLE16(&v[at + 10]);
                 const uint16_t damaged = static_cast<uint16_t>((date & ~(0xFu << 5)) | (13u << 5));
                 v[at + 10] = static_cast<uint8_t>(damaged);
                 v[at + 11] = static_cast<uint8_t>(damaged >> 8);
                 return true;
             }
             return false;
         },
         0, true, nullptr},
        {"the first sector of folder d1 zeroed",
         [](std::vector<uint8_t>& v) {
             const size_t at = SectorStartingWithSet(v, u"f1.bin");
             if (at == 0) return false;
             std::fill(v.begin() + static_cast<std::ptrdiff_t>(at),
                       v.begin() + static_cast<std::ptrdiff_t>(at + 512), 0);
             return true;
         },
         4, false, nullptr},
        // The deep scan stopped reading the sector there: the files after the hole in it were lost
        // though sleuthkit lists them.
        {"64 bytes zeroed inside folder d1's first sector",
         [](std::vector<uint8_t>& v) {
             const size_t at = SectorStartingWithSet(v, u"f1.bin");
             if (at == 0 || v[at + 96] != 0x85) return false;
             std::fill(v.begin() + static_cast<std::ptrdiff_t>(at + 96),
                       v.begin() + static_cast<std::ptrdiff_t>(at + 160), 0);
             return true;
         },
         4, false, nullptr},
        {"the first sector of the root zeroed",
         [&](std::vector<uint8_t>& v) {
             if (rootSector + 512 > v.size() || v[rootSector] == 0) return false;
             std::fill(v.begin() + static_cast<std::ptrdiff_t>(rootSector),
                       v.begin() + static_cast<std::ptrdiff_t>(rootSector + 512), 0);
             return true;
         },
         4, false, "d1/"},
    };
    for (const FieldCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes = clean;
        if (!c.damage(bytes)) {
            ADD_FAILURE() << "the fixture could not be made";
            continue;
        }
        const std::string image = dir.File("damaged.img");
        ASSERT_TRUE(kvtest::WriteFileBytes(image, bytes));

        const kvtest::RecoveredScan quick = kvtest::ScanAndRecover(image, dir.File("quick"), false);
        EXPECT_EQ(quick.run.status, c.quickStatus) << quick.run.errors;
        std::map<std::string, std::vector<uint8_t>> expected;
        if (c.quickListsAll) {
            kvtest::ExpectExactOrMarked(quick, fx.originals());
        } else {
            // The folder ends where its entries were cleared: the quick scan says so, and what it
            // lists is exact or marked.
            EXPECT_NE(quick.run.errors.find("; a deep scan finds"), std::string::npos) << quick.run.errors;
            EXPECT_LT(quick.listed.size(), fx.originals().size());
            std::map<std::string, std::vector<uint8_t>> listed;
            for (const auto& [path, data] : fx.originals())
                if (quick.listed.count(path)) listed[path] = data;
            kvtest::ExpectExactOrMarked(quick, listed);
            // What sleuthkit still reads of the folders, the deep scan finds. (Without the root's
            // first entries sleuthkit does not open the volume at all.)
            if (!c.deepFindsBelow) {
                for (const kvtest::FlsEntry& e : kvtest::FlsListing(image))
                    if (fx.originals().count(e.path)) expected[e.path] = fx.originals().at(e.path);
                EXPECT_FALSE(expected.empty());
            }
        }

        // The deep scan finds every file whose entries survive (a folder without its own entry
        // may come back under a name of its own: looked up by file name).
        const kvtest::RecoveredScan deep = kvtest::ScanAndRecover(image, dir.File("deep"), true);
        EXPECT_TRUE(deep.run.status == 0 || deep.run.status == 4) << deep.run.errors;
        if (c.quickListsAll) {
            EXPECT_EQ(kvtest::ExpectExactOrMarked(deep, fx.originals()), 0u);
        } else {
            if (c.deepFindsBelow) {
                for (const auto& [path, data] : fx.originals())
                    if (path.rfind(c.deepFindsBelow, 0) == 0) expected[path] = data;
            }
            for (const auto& [path, data] : expected) {
                const std::string name = path.substr(path.rfind('/') + 1);
                const std::string copy = kvtest::RecoveredCopy(deep, name);
                EXPECT_FALSE(copy.empty()) << path << " not found by the deep scan";
                if (!copy.empty() && !kvtest::IsMarked(deep, name)) {
                    EXPECT_TRUE(kvtest::ReadFileBytes(copy) == data)
                        << path << ": wrong bytes passed as whole";
                }
            }
        }
        std::filesystem::remove_all(dir.File("quick"));
        std::filesystem::remove_all(dir.File("deep"));
    }
}
