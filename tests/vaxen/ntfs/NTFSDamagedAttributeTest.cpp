// A small NTFS volume made by mkntfs and filled through ntfs-3g, then one attribute of one file's MFT
// record damaged in place (its header, its length so that the chain cannot be walked past it, its type,
// the name's length, the chain's start). A record that still holds its file's name and data is listed by
// both scans and its copy marked (its bytes are those icat reads from the undamaged volume); a record left
// without a name is missing, and both scans say they could not read everything (exit 4) rather than end as
// if nothing were lost; a file left without data is listed, its copy marked, and the scans say so.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/ByteOrder.h"
#include "support/ExactOrMarked.h"
#include "support/TestSupport.h"

namespace {

// The first byte of MFT entry number's record and of its attribute of type (0 when there is none).
// The MFT of a fresh small volume lies in one piece from its first cluster.
struct Located {
    size_t record = 0;
    size_t attribute = 0;
};

Located FindAttribute(const std::vector<uint8_t>& v, uint64_t number, uint32_t type)
{
    Located found;
    const uint64_t clusterBytes = uint64_t{LoadLE16(&v[11])} * v[13];
    const uint64_t at = LoadLE64(&v[0x30]) * clusterBytes + number * 1024;
    if (at + 1024 > v.size() || std::string(v.begin() + static_cast<std::ptrdiff_t>(at),
                                            v.begin() + static_cast<std::ptrdiff_t>(at + 4)) != "FILE")
        return found;
    found.record = at;
    for (size_t p = at + LoadLE16(&v[at + 20]); p + 16 < at + 1024;) {
        const uint32_t t = LoadLE32(&v[p]), length = LoadLE32(&v[p + 4]);
        if (t == 0xFFFFFFFF || length == 0) break;
        if (t == type) {
            found.attribute = p;
            return found;
        }
        p += length;
    }
    return found;
}

// What the scans make of the damaged file.
enum class Outcome {
    kKept,    // its name and data are left: listed and marked, its bytes exact
    kSaid,    // no name left: not listed, the record counted as damaged
    kNoData,  // a name but no data: listed, its copy marked (never an empty file passed as whole), said
};

struct AttributeCase {
    const char* name;
    const char* file;
    uint32_t type;  // the attribute damaged
    std::function<void(std::vector<uint8_t>&, const Located&)> damage;
    Outcome outcome;
};

}  // namespace

TEST(NTFSDamagedAttribute, AFileWithItsNameAndDataIsKeptMarkedAndOneWithoutIsSaid)
{
    KV_REQUIRE_ROOT();
    KV_REQUIRE_TOOL("mkntfs");
    KV_REQUIRE_TOOL("ntfs-3g");
    KV_REQUIRE_TOOL("fls");
    KV_REQUIRE_TOOL("icat");
    if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "needs /dev/fuse";
    kvtest::TempDir dir;
    const std::string clean = dir.File("clean.img");
    ASSERT_TRUE(kvtest::MakeNtfsImage(clean, 8ULL << 20));
    std::map<std::string, std::vector<uint8_t>> files;
    {
        kvtest::Mounted mount({"ntfs-3g", clean, dir.File("mnt")}, dir.File("mnt"));
        ASSERT_TRUE(mount.ok());
        ASSERT_EQ(mkdir((mount.point() + "/dir").c_str(), 0755), 0);
        for (int i = 1; i <= 4; ++i) {
            const std::string path = "dir/f" + std::to_string(i) + ".bin";
            files[path] = kvtest::SeededNoise(9000 + 300 * i, static_cast<uint32_t>(i));
            ASSERT_TRUE(kvtest::WriteFileBytes(mount.point() + "/" + path, files[path]));
        }
        // Small enough to stay inside its record.
        files["dir/note.txt"] = kvtest::SeededText(300, 7);
        ASSERT_TRUE(kvtest::WriteFileBytes(mount.point() + "/dir/note.txt", files["dir/note.txt"]));
    }
    const std::vector<uint8_t> image = kvtest::ReadFileBytes(clean);
    std::map<std::string, std::string> inodes;
    for (const kvtest::FlsEntry& e : kvtest::FlsListing(clean))
        if (files.count(e.path)) inodes[e.path] = e.inode;
    ASSERT_EQ(inodes.size(), files.size());
    // The oracle: what icat reads of each file on the undamaged volume.
    for (const auto& [path, bytes] : files) {
        const kvtest::CommandResult icat = kvtest::Run({"icat", clean, inodes.at(path)});
        ASSERT_EQ(icat.status, 0) << icat.errors;
        ASSERT_TRUE(std::vector<uint8_t>(icat.output.begin(), icat.output.end()) == bytes) << path;
    }

    const AttributeCase cases[] = {
        {"a $STANDARD_INFORMATION name that runs past its attribute", "dir/f1.bin", 0x10,
         [](std::vector<uint8_t>& v, const Located& a) {
             v[a.attribute + 9] = 0xFF;
             StoreLE16(&v[a.attribute + 10], 0x200);
         },
         Outcome::kKept},
        {"a $STANDARD_INFORMATION length past the record", "dir/f2.bin", 0x10,
         [](std::vector<uint8_t>& v, const Located& a) { StoreLE32(&v[a.attribute + 4], 0x7FFF0); },
         Outcome::kKept},
        {"the same on a file whose data lies in its record", "dir/note.txt", 0x10,
         [](std::vector<uint8_t>& v, const Located& a) { StoreLE32(&v[a.attribute + 4], 0x7FFF0); },
         Outcome::kKept},
        {"every attribute overwritten", "dir/f3.bin", 0x10,
         [](std::vector<uint8_t>& v, const Located& a) {
             for (size_t i = a.attribute; i < a.record + 510; ++i) v[i] = static_cast<uint8_t>(0x5A + i);
         },
         Outcome::kSaid},
        // Damage the attribute checks let through: the chain still walks, the name or data is gone.
        {"$FILE_NAME's type changed", "dir/f4.bin", 0x30,
         [](std::vector<uint8_t>& v, const Located& a) { v[a.attribute] = 0x31; }, Outcome::kSaid},
        {"the attributes zeroed behind a valid header (fixups kept)", "dir/f4.bin", 0x10,
         [](std::vector<uint8_t>& v, const Located& a) {
             std::fill(v.begin() + static_cast<std::ptrdiff_t>(a.attribute),
                       v.begin() + static_cast<std::ptrdiff_t>(a.record + 510), 0);
             std::fill(v.begin() + static_cast<std::ptrdiff_t>(a.record + 512),
                       v.begin() + static_cast<std::ptrdiff_t>(a.record + 1022), 0);
         },
         Outcome::kSaid},
        {"$FILE_NAME's name length 0", "dir/f4.bin", 0x30,
         [](std::vector<uint8_t>& v, const Located& a) {
             v[a.attribute + LoadLE16(&v[a.attribute + 20]) + 64] = 0;
         },
         Outcome::kSaid},
        {"the first attribute's offset moved by 8", "dir/f4.bin", 0x10,
         [](std::vector<uint8_t>& v, const Located& a) {
             StoreLE16(&v[a.record + 20], static_cast<uint16_t>(LoadLE16(&v[a.record + 20]) + 8));
         },
         Outcome::kSaid},
        {"$DATA's type changed", "dir/f4.bin", 0x80,
         [](std::vector<uint8_t>& v, const Located& a) { v[a.attribute] = 0x81; }, Outcome::kNoData},
    };
    for (const AttributeCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes = image;
        const Located a = FindAttribute(bytes, std::stoull(inodes.at(c.file)), c.type);
        ASSERT_NE(a.attribute, 0u) << "the attribute was not found in the record";
        c.damage(bytes, a);
        const std::string damaged = dir.File("damaged.img");
        ASSERT_TRUE(kvtest::WriteFileBytes(damaged, bytes));
        for (const bool deep : {false, true}) {
            SCOPED_TRACE(deep ? "deep scan" : "quick scan");
            const std::string dest = dir.File(deep ? "deep" : "quick");
            const kvtest::RecoveredScan scan = kvtest::ScanAndRecover(damaged, dest, deep);
            std::map<std::string, std::vector<uint8_t>> others = files;
            others.erase(c.file);
            EXPECT_EQ(kvtest::ExpectExactOrMarked(scan, others), 0u) << scan.run.errors;
            if (c.outcome == Outcome::kKept) {
                EXPECT_EQ(scan.run.status, 3) << scan.run.errors;
                ASSERT_TRUE(scan.listed.count(c.file)) << scan.run.errors;
                EXPECT_TRUE(kvtest::IsMarked(scan, c.file)) << scan.run.errors;
                const std::string copy = kvtest::RecoveredCopy(scan, c.file);
                ASSERT_FALSE(copy.empty()) << scan.run.errors;
                EXPECT_TRUE(kvtest::ReadFileBytes(copy) == files.at(c.file)) << "the kept file's bytes";
            } else if (c.outcome == Outcome::kNoData) {
                EXPECT_EQ(scan.run.status, 3) << scan.run.errors;
                ASSERT_TRUE(scan.listed.count(c.file)) << scan.run.errors;
                EXPECT_TRUE(kvtest::IsMarked(scan, c.file)) << scan.run.errors;
                EXPECT_NE(scan.run.errors.find("MFT records hold no readable data"), std::string::npos)
                    << scan.run.errors;
            } else {
                EXPECT_FALSE(scan.listed.count(c.file));
                EXPECT_EQ(scan.run.status, 4) << scan.run.errors;
                EXPECT_NE(scan.run.errors.find("MFT records are damaged"), std::string::npos)
                    << scan.run.errors;
            }
            std::filesystem::remove_all(dest);
        }
    }
}
