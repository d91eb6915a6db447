// The HFS+ deep searcher driven as the deep controller drives it, over generated volumes on devices
// of 512- and 4096-byte sectors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "HFSPlusImageMaker.h"
#include "HFSPlusSearch/CHFSPlusCompleteFileSystemSearchController.h"
#include "devices/CStorageDeviceWithCache.h"
#include "nodes/CSearchedPartitionInfo.h"
#include "nodes/IFileNode.h"
#include "support/CountingDevice.h"
#include "support/MemoryDevice.h"
#include "support/RecordingDoubles.h"

namespace {

std::vector<uint8_t> Bytes(size_t n, uint8_t seed)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
    return v;
}

// Runs the searcher over the whole device in blocks of 64 sectors.
void Scan(CHFSPlusCompleteFileSystemSearchController* searcher, kvtest::MemoryDevice* device,
          IDirectoryTreeBuilder* builder, uint32_t build = 1)
{
    searcher->SetDevice(device);
    searcher->SetBlockSectors(64);
    searcher->SetTreeBuilder(builder);
    searcher->BeginSearch();
    const int64_t sectors = static_cast<int64_t>(device->GetSectorCount());
    for (int64_t s = 0; s < sectors; s += 64) searcher->AnalyzeBlock(s, std::min<int64_t>(64, sectors - s));
    searcher->EndSearch(build);
}

}  // namespace

// A volume in a disk of 4 MiB blocks with one unreadable sector beside its catalog: the searcher finds
// what it finds on the healthy disk, and pays for the failing block with no read through the deep
// scan's cache (which read the block down to its bad sector), and with a few reads on a plain device:
// not one per sector of the block.
TEST(HFSPlusDeepScanTest, AFailingBlockCostsNoReadPerSector)
{
    hfstest::HfsImageOptions options;
    options.totalBlocks = 1024;
    const auto volume =
        hfstest::MakeHfsImage(options, {{"a/b.txt", Bytes(10000, 1)}, {"c.bin", Bytes(70000, 2)}});
    constexpr uint64_t kVolumeStart = 2048;
    constexpr uint32_t kBlockSectors = 8192;
    std::vector<uint8_t> disk(uint64_t{12} << 20, 0);
    std::copy(volume.begin(), volume.end(), disk.begin() + kVolumeStart * 512);
    // Free space of the volume, in the disk's first block, as its catalog.
    const uint64_t bad = kVolumeStart + 3 * 1024 * 1024 / 512;

    struct Result {
        std::set<std::string> names;
        std::vector<std::pair<int64_t, uint64_t>> volumes;
        uint64_t reads = 0;
    };
    auto scan = [&](bool failing, bool throughCache) {
        kvtest::MemoryDevice device(disk, 512, kStorageDeviceDisk);
        if (failing) device.FailSector(bad);
        CStorageDeviceWithCache cache(&device);
        cache.SetBlockSectors(kBlockSectors);
        kvtest::CountingDevice counted(throughCache ? static_cast<IStorageDevice*>(&cache) : &device);
        kvtest::RecordingTreeBuilder builder;
        CHFSPlusCompleteFileSystemSearchController searcher;
        searcher.SetDevice(&counted);
        searcher.SetBlockSectors(kBlockSectors);
        searcher.SetTreeBuilder(&builder);
        searcher.BeginSearch();
        if (throughCache) cache.StartReadAhead();
        const int64_t sectors = static_cast<int64_t>(device.GetSectorCount());
        for (int64_t b = 0; b * kBlockSectors < sectors; ++b) {
            if (throughCache) {
                EXPECT_TRUE(cache.LoadBlock(b));
            }
            searcher.AnalyzeBlock(b * kBlockSectors,
                                  std::min<int64_t>(kBlockSectors, sectors - b * kBlockSectors));
        }
        if (throughCache) {
            EXPECT_EQ(cache.GetBadSectors().Total(), failing ? 1u : 0u);
            cache.StopReadAhead();
        }
        Result result;
        result.reads = counted.ReadCount();
        searcher.EndSearch(1);
        for (IFileNode* n : builder.nodes)
            if (n->GetName()) result.names.insert(n->GetName());
        for (const auto& c : searcher.Candidates())
            result.volumes.emplace_back(c->startSector, c->sectorCount);
        return result;
    };
    for (const bool throughCache : {true, false}) {
        SCOPED_TRACE(throughCache ? "through the cache" : "a plain device");
        const Result healthy = scan(false, throughCache);
        const Result failing = scan(true, throughCache);
        EXPECT_TRUE(healthy.names.count("b.txt") && healthy.names.count("c.bin"));
        EXPECT_EQ(failing.names, healthy.names);
        EXPECT_EQ(failing.volumes, healthy.volumes);
        // Through the cache the failing block is looked at in place as a healthy one; a plain device
        // is asked again only around the bad sector.
        if (throughCache) {
            EXPECT_EQ(failing.reads, healthy.reads);
        } else {
            EXPECT_GT(failing.reads, healthy.reads);
            EXPECT_LE(failing.reads, healthy.reads + 64);
        }
    }
}

// A disk with a protective MBR and one volume at 64 KiB: on 4096-byte sectors the first candidate
// starts at sector 6 until the header, read at byte 1024 of the volume's first sector, places it.
TEST(HFSPlusDeepScanTest, FourKiBSectorDiskBehindAProtectiveMbr)
{
    hfstest::HfsImageOptions options;
    options.blockSize = 4096;
    options.totalBlocks = 1024;
    const std::vector<hfstest::HfsFile> files = {{"a/b.txt", Bytes(10000, 1)}, {"c.bin", Bytes(5000, 2), 4}};
    const auto volume = hfstest::MakeHfsImage(options, files);
    std::vector<uint8_t> disk(uint64_t{8} << 20, 0);
    disk[450] = 0xEE;
    disk[510] = 0x55;
    disk[511] = 0xAA;
    const uint64_t at = 16 * 4096;
    std::copy(volume.begin(), volume.end(), disk.begin() + at);
    kvtest::MemoryDevice device(disk, 4096, kStorageDeviceDisk);
    CHFSPlusCompleteFileSystemSearchController searcher;
    searcher.BeginSearch();  // without a device: nothing but an empty list
    EXPECT_TRUE(searcher.Candidates().empty());
    kvtest::RecordingTreeBuilder builder;
    searcher.SetDevice(&device);
    searcher.SetTreeBuilder(&builder);
    searcher.BeginSearch();
    ASSERT_EQ(searcher.Candidates().size(), 1u);
    EXPECT_EQ(searcher.Candidates()[0]->startSector, 6);  // the first usable sector of a 4Kn GPT
    Scan(&searcher, &device, &builder);
    ASSERT_GE(searcher.Candidates().size(), 1u);
    EXPECT_EQ(searcher.Candidates()[0]->startSector, 16);
    EXPECT_EQ(searcher.Candidates()[0]->sectorCount, 1024u);
    EXPECT_EQ(builder.flashed.size(), 1u);
    bool sawCompressed = false;
    for (IFileNode* n : builder.nodes) {
        if (n->GetName() && std::string(n->GetName()) == "c.bin") {
            sawCompressed = true;
            EXPECT_EQ(n->GetSize(), 5000u);  // the decmpfs size, resolved through the volume
        }
    }
    EXPECT_TRUE(sawCompressed);
    CSearchedPartitionInfo* records[4] = {};
    const uint64_t count = searcher.Candidates().size();
    EXPECT_EQ(searcher.GetPartitions(records, 0), count);
    EXPECT_EQ(records[0], nullptr);
    ASSERT_EQ(searcher.GetPartitions(records, 4), count);
    EXPECT_EQ(records[0]->startSector, 16u);
    EXPECT_EQ(records[0]->sectorsPerCluster, 1u);
    for (uint64_t i = 0; i < count; ++i) delete records[i];
}

// Two volumes of one size back to back on a plain device; a scan stopped before building leaves the
// candidates as they were found and builds nothing.
TEST(HFSPlusDeepScanTest, SecondVolumeAndUnbuiltResults)
{
    hfstest::HfsImageOptions a, b;
    a.totalBlocks = b.totalBlocks = 512;
    b.createDate = a.createDate + 100;
    b.volumeId = 0x55;
    const auto first = hfstest::MakeHfsImage(a, {{"x.txt", Bytes(3000, 3)}});
    const auto second = hfstest::MakeHfsImage(b, {{"y.txt", Bytes(4000, 4)}});
    std::vector<uint8_t> disk(first);
    disk.insert(disk.end(), second.begin(), second.end());
    disk.resize(disk.size() + (1 << 20), 0);
    kvtest::MemoryDevice device(disk, 512, kStorageDeviceDisk);
    kvtest::RecordingTreeBuilder builder;
    CHFSPlusCompleteFileSystemSearchController searcher;
    Scan(&searcher, &device, &builder, 0);
    EXPECT_TRUE(builder.flashed.empty());
    ASSERT_EQ(searcher.Candidates().size(), 2u);
    EXPECT_EQ(searcher.Candidates()[1]->startSector, 512 * 4096 / 512);
    std::vector<std::string> names;
    for (IFileNode* n : builder.nodes) {
        if (n->GetName()) names.push_back(n->GetName());
    }
    EXPECT_NE(std::find(names.begin(), names.end(), "y.txt"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "x.txt"), names.end());
}
