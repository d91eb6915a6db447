// A small NTFS volume made by mkntfs and written through ntfs-3g: a file written and deleted, then a
// file written into the clusters it left (ntfs-3g hands them out again), and a second deleted file
// whose clusters stay free. sleuthkit's icat reads the first deleted file with the live file's bytes;
// quick and deep scans list it and say its copy is not whole, and every other file comes back exact.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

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

    for (const bool deep : {false, true}) {
        SCOPED_TRACE(deep ? "deep scan" : "quick scan");
        const std::string dest = dir.File(deep ? "deep" : "quick");
        std::map<std::string, uint64_t> listed;
        const kvtest::CommandResult run = kvtest::ScanAndRecoverImage(image, dest, deep, &listed);
        EXPECT_EQ(run.status, 3) << run.output << run.errors;
        for (const char* path : {"d1/a.bin", "d2/b.bin", "d1/c.bin"})
            EXPECT_TRUE(listed.count(path)) << path << "\n" << run.output;
        std::istringstream errors(run.errors);
        int marked = 0;
        for (std::string line; std::getline(errors, line);) {
            if (line.find("not recovered whole") == std::string::npos) continue;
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
