// A small NTFS volume made by mkntfs and filled through ntfs-3g (a folder of files of a few clusters
// each), then one field of one file's MFT record damaged: its data run's cluster number made
// negative, its starting VCN set to 2^44, its last VCN or allocated size changed, random bytes over
// its mapping pairs, its base-record field set. Each way, every file sleuthkit lists is listed, or
// the quick scan says it could not read everything (exit 4), and every file listed comes back byte
// for byte or marked: never zeros or another file's bytes passed as whole.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "base/ByteOrder.h"
#include "support/ExactOrMarked.h"
#include "support/TestSupport.h"

namespace {

// Offsets inside one file's record, as the image holds it.
struct DataAttribute {
    size_t record = 0;  // the record's first byte
    size_t data = 0;    // its non-resident $DATA attribute
    size_t pairs = 0;   // that attribute's mapping pairs
};

// The record of MFT entry number and its $DATA attribute; record 0 when not found. The MFT of a
// fresh small volume lies in one piece from its first cluster.
DataAttribute FindData(const std::vector<uint8_t>& v, uint64_t number)
{
    DataAttribute a;
    const uint64_t clusterBytes = uint64_t{LoadLE16(&v[11])} * v[13];
    const uint64_t at = LoadLE64(&v[0x30]) * clusterBytes + number * 1024;
    if (at + 1024 > v.size() || std::string(v.begin() + static_cast<std::ptrdiff_t>(at),
                                            v.begin() + static_cast<std::ptrdiff_t>(at + 4)) != "FILE")
        return a;
    for (size_t p = at + LoadLE16(&v[at + 20]); p + 16 < at + 1024;) {
        const uint32_t type = LoadLE32(&v[p]), length = LoadLE32(&v[p + 4]);
        if (type == 0xFFFFFFFF || length == 0) break;
        if (type == 0x80 && v[p + 8] == 1) {
            a.record = at;
            a.data = p;
            a.pairs = p + LoadLE16(&v[p + 32]);
            return a;
        }
        p += length;
    }
    return a;
}

struct FieldCase {
    const char* name;
    const char* file;  // the file whose record is damaged
    std::function<void(std::vector<uint8_t>&, const DataAttribute&)> damage;
    bool unreadable;  // its bytes are no longer where any field says: it may not come back exact
};

}  // namespace

TEST(NTFSDamagedField, EveryFileExactOrMarkedOrSaid)
{
    KV_REQUIRE_ROOT();
    KV_REQUIRE_TOOL("mkntfs");
    KV_REQUIRE_TOOL("ntfs-3g");
    KV_REQUIRE_TOOL("fls");
    if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "needs /dev/fuse";
    kvtest::TempDir dir;
    const std::string clean = dir.File("clean.img");
    ASSERT_TRUE(kvtest::MakeNtfsImage(clean, 8ULL << 20));
    std::map<std::string, std::vector<uint8_t>> files;
    {
        kvtest::Mounted mount({"ntfs-3g", clean, dir.File("mnt")}, dir.File("mnt"));
        ASSERT_TRUE(mount.ok());
        ASSERT_EQ(mkdir((mount.point() + "/dir").c_str(), 0755), 0);
        for (int i = 1; i <= 8; ++i) {
            const std::string path = "dir/f" + std::to_string(i) + ".bin";
            files[path] = kvtest::SeededNoise(10000 + 200 * i, static_cast<uint32_t>(i));
            ASSERT_TRUE(kvtest::WriteFileBytes(mount.point() + "/" + path, files[path]));
        }
    }
    const std::vector<uint8_t> image = kvtest::ReadFileBytes(clean);
    std::map<std::string, uint64_t> records;  // path -> MFT entry, as sleuthkit reads them
    for (const kvtest::FlsEntry& e : kvtest::FlsListing(clean))
        if (files.count(e.path)) records[e.path] = std::stoull(e.inode);
    ASSERT_EQ(records.size(), files.size());

    std::mt19937 noise(59);
    const FieldCase cases[] = {
        // Read as a hole, it gave 10 200 zero bytes passed as whole.
        {"a data run whose cluster number is negative", "dir/f1.bin",
         [](std::vector<uint8_t>& v, const DataAttribute& a) {
             const size_t offsetBytes = v[a.pairs] >> 4, lengthBytes = v[a.pairs] & 0x0F;
             v[a.pairs + lengthBytes + offsetBytes] |= 0x80;  // the offset's sign bit
         },
         true},
        {"a starting VCN of 2^44", "dir/f2.bin",
         [](std::vector<uint8_t>& v, const DataAttribute& a) {
             StoreLE64(&v[a.data + 16], uint64_t{1} << 44);
         },
         true},
        {"a last VCN one too high", "dir/f3.bin",
         [](std::vector<uint8_t>& v, const DataAttribute& a) {
             StoreLE64(&v[a.data + 24], LoadLE64(&v[a.data + 24]) + 1);
         },
         false},
        {"an allocated size one cluster larger", "dir/f4.bin",
         [](std::vector<uint8_t>& v, const DataAttribute& a) {
             StoreLE64(&v[a.data + 40], LoadLE64(&v[a.data + 40]) + 4096);
         },
         false},
        {"random bytes over the mapping pairs", "dir/f5.bin",
         [&](std::vector<uint8_t>& v, const DataAttribute& a) {
             for (size_t i = 0; i < 4; ++i) v[a.pairs + i] = static_cast<uint8_t>(noise());
         },
         true},
        // icat reads it; a record with a base record is an extension record, and was passed over.
        {"a base-record field set", "dir/f6.bin",
         [](std::vector<uint8_t>& v, const DataAttribute& a) {
             StoreLE64(&v[a.record + 32], (uint64_t{1} << 48) | 27);
         },
         false},
    };
    for (const FieldCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes = image;
        const DataAttribute a = FindData(bytes, records.at(c.file));
        ASSERT_NE(a.record, 0u) << "no $DATA attribute found in the record";
        c.damage(bytes, a);
        const std::string damaged = dir.File("damaged.img");
        ASSERT_TRUE(kvtest::WriteFileBytes(damaged, bytes));
        const std::vector<kvtest::FlsEntry> fls = kvtest::FlsListing(damaged);

        // A file sleuthkit lists that a scan does not: only when the quick scan said it could not
        // read everything (exit 4, a note that suggests a deep scan); never in silence.
        int quickStatus = -1;
        for (const bool deep : {false, true}) {
            SCOPED_TRACE(deep ? "deep scan" : "quick scan");
            const std::string dest = dir.File(deep ? "deep" : "quick");
            const kvtest::RecoveredScan scan = kvtest::ScanAndRecover(damaged, dest, deep);
            ASSERT_TRUE(scan.run.status == 0 || scan.run.status == 3 || scan.run.status == 4)
                << scan.run.errors;
            if (!deep) quickStatus = scan.run.status;
            std::map<std::string, std::vector<uint8_t>> expected = files;
            for (const kvtest::FlsEntry& e : fls) {
                if (!files.count(e.path) || scan.listed.count(e.path)) continue;
                EXPECT_EQ(quickStatus, 4) << e.path << " dropped in silence\n" << scan.run.errors;
                expected.erase(e.path);
            }
            if (!scan.listed.count(c.file)) expected.erase(c.file);
            const size_t marked = kvtest::ExpectExactOrMarked(scan, expected);
            EXPECT_LE(marked, 1u) << scan.run.errors;
            if (c.unreadable && expected.count(c.file)) {
                EXPECT_TRUE(kvtest::IsMarked(scan, c.file)) << scan.run.errors;
            }
            std::filesystem::remove_all(dest);
        }
    }
}
