// The HFS+ deep searcher driven as the deep controller drives it, over generated volumes on devices
// of 512- and 4096-byte sectors.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "HFSPlusImageMaker.h"
#include "HFSPlusSearch/CHFSPlusCompleteFileSystemSearchController.h"
#include "nodes/CSearchedPartitionInfo.h"
#include "nodes/IFileNode.h"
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
