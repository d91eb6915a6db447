// A small NTFS volume made by mkntfs and written through ntfs-3g: a file written and deleted, then a
// file written into the clusters it left (ntfs-3g hands them out again), and a second deleted file
// whose clusters stay free. sleuthkit's icat reads the first deleted file with the live file's bytes;
// quick and deep scans list it and say its copy is not whole, and every other file comes back exact.
// The same on copies whose metadata is damaged so that the $Bitmap is harder to reach (the $MFT
// record's first run moved, its $MFTMirr copy intact; the boot sector's record size changed).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/ByteOrder.h"
#include "support/TestSupport.h"

TEST(NTFSReusedClusters, ADeletedFileWhoseClustersALiveFileHoldsIsNotPassedAsWhole)
{
    KV_REQUIRE_ROOT();
    KV_REQUIRE_TOOL("mkntfs");
    KV_REQUIRE_TOOL("ntfs-3g");
    KV_REQUIRE_TOOL("fls");
    KV_REQUIRE_TOOL("icat");
    kvtest::TempDir dir;
    const std::string image = dir.File("ntfs.img");
    const std::string mount = dir.File("mnt");
    ASSERT_TRUE(kvtest::MakeNtfsImage(image, 4u << 20));
    const std::vector<uint8_t> gone = kvtest::SeededNoise(20000, 1);
    const std::vector<uint8_t> live = kvtest::SeededNoise(30000, 2);
    const std::vector<uint8_t> freed = kvtest::SeededNoise(12000, 3);
    {
        kvtest::Mounted mounted({"ntfs-3g", image, mount}, mount);
        ASSERT_TRUE(mounted.ok());
        ASSERT_EQ(mkdir((mount + "/d1").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((mount + "/d2").c_str(), 0755), 0);
        ASSERT_TRUE(kvtest::WriteFileBytes(mount + "/d1/a.bin", gone));
        ASSERT_EQ(kvtest::Run({"sync"}).status, 0);
        ASSERT_EQ(unlink((mount + "/d1/a.bin").c_str()), 0);
        ASSERT_TRUE(kvtest::WriteFileBytes(mount + "/d2/b.bin", live));
        ASSERT_TRUE(kvtest::WriteFileBytes(mount + "/d1/c.bin", freed));
        ASSERT_EQ(kvtest::Run({"sync"}).status, 0);
        ASSERT_EQ(unlink((mount + "/d1/c.bin").c_str()), 0);
    }

    // The fixture holds the fault: what sleuthkit reads for the deleted a.bin is b.bin's start.
    std::map<std::string, std::string> inodes;
    for (const kvtest::FlsEntry& entry : kvtest::FlsListing(image)) inodes[entry.path] = entry.inode;
    ASSERT_TRUE(inodes.count("d1/a.bin") && inodes.count("d1/c.bin"));
    const std::string taken = kvtest::RunOrFail({"icat", image, inodes.at("d1/a.bin")});
    ASSERT_EQ(taken.size(), gone.size());
    ASSERT_TRUE(std::equal(taken.begin(), taken.end(), live.begin(),
                           [](char a, uint8_t b) { return static_cast<uint8_t>(a) == b; }));

    const std::vector<uint8_t> clean = kvtest::ReadFileBytes(image);
    const uint64_t clusterBytes = uint64_t{LoadLE16(&clean[11])} * clean[13];
    const uint64_t mft = LoadLE64(&clean[0x30]) * clusterBytes;
    // The LCN of the first run of record 0's $DATA.
    auto moveFirstRun = [&](std::vector<uint8_t>& v) {
        for (size_t p = mft + LoadLE16(&v[mft + 20]); p + 64 < mft + 1024; p += LoadLE32(&v[p + 4])) {
            if (LoadLE32(&v[p]) != 0x80) continue;
            const size_t run = p + LoadLE16(&v[p + 32]);
            const size_t lcn = run + 1 + (v[run] & 0x0F);
            v[lcn] = static_cast<uint8_t>(v[lcn] + 16);
            return true;
        }
        return false;
    };
    struct Damage {
        const char* name;
        std::function<bool(std::vector<uint8_t>&)> edit;
    };
    const Damage damages[] = {
        {"undamaged", [](std::vector<uint8_t>&) { return true; }},
        {"the $MFT record's first run moved", moveFirstRun},
        {"clusters per MFT record 0xF5",
         [](std::vector<uint8_t>& v) {
             v[0x40] = 0xF5;
             return true;
         }},
    };
    for (const Damage& damage : damages)
        for (const bool deep : {false, true}) {
            SCOPED_TRACE(damage.name);
            SCOPED_TRACE(deep ? "deep scan" : "quick scan");
            std::vector<uint8_t> copy = clean;
            ASSERT_TRUE(damage.edit(copy));
            ASSERT_TRUE(kvtest::WriteFileBytes(image, copy));
            const std::string dest = dir.File(deep ? "deep" : "quick");
            std::filesystem::remove_all(dest);
            std::map<std::string, uint64_t> listed;
            const kvtest::CommandResult run = kvtest::ScanAndRecoverImage(image, dest, deep, &listed);
            EXPECT_EQ(run.status, 3) << run.output << run.errors;
            EXPECT_NE(run.errors.find("/a.bin not recovered whole"), std::string::npos) << run.errors;
            for (const char* path : {"d1/a.bin", "d2/b.bin", "d1/c.bin"})
                EXPECT_TRUE(listed.count(path)) << path << "\n" << run.output;
            std::istringstream errors(run.errors);
            int marked = 0;
            for (std::string line; std::getline(errors, line);) {
                if (line.find(" not recovered whole (") == std::string::npos) continue;
                EXPECT_NE(line.find("/a.bin not recovered whole"), std::string::npos) << line;
                ++marked;
            }
            EXPECT_EQ(marked, 1) << run.errors;
            const std::multimap<std::string, std::string> hashes = kvtest::FileHashesByName(dest);
            auto exact = [&](const char* name, const std::vector<uint8_t>& bytes) {
                auto range = hashes.equal_range(name);
                return std::any_of(range.first, range.second,
                                   [&](const auto& h) { return h.second == kvtest::Sha256OfBytes(bytes); });
            };
            EXPECT_TRUE(exact("b.bin", live));
            EXPECT_TRUE(exact("c.bin", freed));
        }
}
