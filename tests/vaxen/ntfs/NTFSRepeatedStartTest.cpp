// The NTFS deep search on disks that hold a volume's first sectors many times, and on a disk formatted
// again over an older volume. A disk filled with copies of a 4 MiB volume's first 32 KiB as mkntfs
// writes them (its boot sector and first MFT records, the same serial number in every copy) holds one
// volume per volume length, not one per copy: the searcher keeps those, and the end of the search
// reads at most twice the device whatever the number of copies. With a serial number of its own in
// each copy every copy is a volume, and the records and logs they share are still read a few times
// only. An older volume (another serial number) left inside a newer one at another offset is still
// found, with its file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/ByteOrder.h"
#include "nodes/CFileNode.h"
#include "nodes/EngineTypes.h"
#include "ntfs/CNTFSSearchController.h"
#include "ntfs/CSearchedNTFSPartitionInfo.h"
#include "support/MemoryDevice.h"
#include "support/RecordingDoubles.h"
#include "support/TestSupport.h"

namespace {

constexpr uint32_t kBlock = 2048;

bool MakeNtfs(const std::string& image, uint64_t bytes)
{
    return kvtest::MakeSparseFile(image, bytes) &&
           kvtest::Run({"mkntfs", "-F", "-Q", "-q", image}).status == 0;
}

uint64_t SectorsRead(const kvtest::MemoryDevice& device)
{
    uint64_t n = 0;
    for (const auto& [first, count] : device.ReadLog()) n += count;
    return n;
}

// The volume's start copied end to end over bytes; with serials, each copy's boot sector gets a
// serial number of its own.
std::vector<uint8_t> Repeated(const std::vector<uint8_t>& start, uint64_t bytes, bool serials)
{
    std::vector<uint8_t> disk;
    disk.reserve(bytes);
    for (uint64_t k = 0; disk.size() < bytes; ++k) {
        const size_t at = disk.size();
        disk.insert(disk.end(), start.begin(), start.end());
        if (serials) StoreLE64(&disk[at + 72], 0x5EED0000u + k);
    }
    disk.resize(bytes);
    return disk;
}

struct DeepScan {
    explicit DeepScan(std::vector<uint8_t> bytes) : device(std::move(bytes))
    {
        searcher.SetDevice(&device);
        searcher.SetBlockSectors(kBlock);
        searcher.SetTreeBuilder(&builder);
        searcher.BeginSearch();
        const int64_t n = static_cast<int64_t>(device.GetSectorCount());
        for (int64_t s = 0; s < n; s += kBlock) searcher.AnalyzeBlock(s, std::min<int64_t>(kBlock, n - s));
        scanned = SectorsRead(device);
        searcher.EndSearch(1);
        atEnd = SectorsRead(device) - scanned;
    }
    kvtest::MemoryDevice device;
    kvtest::RecordingTreeBuilder builder;
    CNTFSSearchController searcher;
    uint64_t scanned = 0;
    uint64_t atEnd = 0;  // sectors read by EndSearch
};

}  // namespace

TEST(NTFSRepeatedStart, CopiesOfAVolumeStartAreOneVolumePerVolumeLength)
{
    KV_REQUIRE_TOOL("mkntfs");
    kvtest::TempDir dir;
    const std::string image = dir.File("small.img");
    ASSERT_TRUE(MakeNtfs(image, 4u << 20));
    std::vector<uint8_t> start = kvtest::ReadFileBytes(image);
    ASSERT_GE(start.size(), 32768u);
    start.resize(32768);
    const uint64_t total = LoadLE64(&start[40]);  // 8191 sectors
    const uint8_t spc = start[13];
    ASSERT_GT(spc, 0);
    const uint64_t length = total / spc * spc;  // the sectors one found volume spans

    // Twice the copies: the same volumes per length, and the reads at the end stay within the device.
    for (uint64_t mib : {8u, 16u}) {
        SCOPED_TRACE(mib);
        DeepScan scan(Repeated(start, mib << 20, false));
        const uint64_t sectors = (mib << 20) / 512;
        // A volume at every copy that lies past the end of the one kept before it.
        std::vector<uint64_t> want;
        for (uint64_t s = 0; s < sectors; s += 64) {
            if (want.empty() || s >= want.back() + length) want.push_back(s);
        }
        std::vector<uint64_t> kept;
        for (const auto& p : scan.searcher.GetKept()) {
            kept.push_back(p->startSector);
            EXPECT_EQ(p->sectorsPerCluster, spc);
        }
        EXPECT_EQ(kept, want);
        EXPECT_LE(scan.atEnd, 2 * sectors) << "sectors read to build the volumes' trees";
    }
}

// Each copy with a serial number of its own: every copy is a volume of its own, overlapping the
// ones before it. The records and logs they share are read by a few of them, not by all.
TEST(NTFSRepeatedStart, OverlappingVolumesReadTheirSharedSectorsAFewTimes)
{
    KV_REQUIRE_TOOL("mkntfs");
    kvtest::TempDir dir;
    const std::string image = dir.File("small.img");
    ASSERT_TRUE(MakeNtfs(image, 4u << 20));
    std::vector<uint8_t> start = kvtest::ReadFileBytes(image);
    ASSERT_GE(start.size(), 32768u);
    start.resize(32768);
    for (uint64_t mib : {8u, 16u}) {
        SCOPED_TRACE(mib);
        DeepScan scan(Repeated(start, mib << 20, true));
        const uint64_t sectors = (mib << 20) / 512;
        EXPECT_EQ(scan.searcher.GetKept().size(), sectors / 64);
        // Each volume reading every record and log inside it would read some 70 times the device.
        EXPECT_LE(scan.atEnd, 6 * sectors) << "sectors read to build the volumes' trees";
    }
}

TEST(NTFSRepeatedStart, OlderVolumeInsideANewerOneIsFound)
{
    if (!kvtest::IsRoot() || !kvtest::HaveTool("mkntfs") || !kvtest::HaveTool("ntfs-3g") ||
        access("/dev/fuse", R_OK | W_OK) != 0)
        GTEST_SKIP() << "needs root, /dev/fuse, mkntfs and ntfs-3g";
    kvtest::TempDir dir;
    const std::string old = dir.File("old.img");
    const std::string disk = dir.File("disk.img");
    ASSERT_TRUE(MakeNtfs(old, 8u << 20));
    {
        kvtest::Mounted mount({"ntfs-3g", old, dir.File("mnt")}, dir.File("mnt"));
        ASSERT_TRUE(mount.ok());
        ASSERT_TRUE(
            kvtest::WriteFileText(mount.point() + "/old.txt", "written before the disk was formatted"));
    }
    // The older volume 20 MiB into the disk, then a new volume over the whole disk: mkntfs writes
    // nothing of its own there, so the older one stays whole.
    constexpr uint64_t kOldStart = (20u << 20) / 512;
    const std::vector<uint8_t> oldBytes = kvtest::ReadFileBytes(old);
    ASSERT_TRUE(kvtest::MakeSparseFile(disk, 32u << 20));
    ASSERT_TRUE(kvtest::PatchFile(disk, kOldStart * 512, oldBytes));
    ASSERT_EQ(kvtest::Run({"mkntfs", "-F", "-Q", "-q", disk}).status, 0);
    std::vector<uint8_t> bytes = kvtest::ReadFileBytes(disk);
    ASSERT_TRUE(std::equal(oldBytes.begin(), oldBytes.begin() + 65536, bytes.begin() + kOldStart * 512));

    DeepScan scan(std::move(bytes));
    std::vector<uint64_t> kept;
    for (const auto& p : scan.searcher.GetKept()) kept.push_back(p->startSector);
    EXPECT_EQ(kept, (std::vector<uint64_t>{0, kOldStart}));
    bool listed = false;
    for (IFileNode* node : scan.builder.nodes) {
        const auto* file = dynamic_cast<CFileNode*>(node);
        if (file && node->GetName() && std::string(node->GetName()) == "old.txt")
            listed = listed || file->GetPartitionIndex() == 1;
    }
    EXPECT_TRUE(listed) << "the older volume's file";
}
