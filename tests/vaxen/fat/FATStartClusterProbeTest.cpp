// The FAT32 start-cluster repair of deleted files reads its candidate sectors in a few
// merged reads, not one read per candidate, and still finds every file.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "base/ByteOrder.h"
#include "fat/CFATProbeCache.h"
#include "fat/CFATQuickSearcher.h"
#include "nodes/CFileNode.h"
#include "nodes/CFileReader.h"
#include "nodes/CSearchedPartitionInfo.h"
#include "support/FATImageScan.h"
#include "support/MemoryDevice.h"
#include "support/RecordingDoubles.h"
#include "support/TestSupport.h"

using namespace kvtest;

namespace {

// A Windows executable's first bytes ("MZ", and "PE" where byte 60 points), which the
// repair takes as a plausible file start, then the pattern.
std::vector<uint8_t> MakeExecutable(const std::string& hostPath, size_t bytes, uint32_t seed)
{
    std::vector<uint8_t> data = kvtest::MakePatternFile(hostPath, bytes, seed);
    data[0] = 'M';
    data[1] = 'Z';
    StoreLE32(&data[60], 64);
    data[64] = 'P';
    data[65] = 'E';
    EXPECT_TRUE(kvtest::WriteFileBytes(hostPath, data));
    return data;
}

}  // namespace

// A folder in the first band whose deleted files lie in the second band and lost the
// high half of their first cluster, as Windows leaves them.
TEST(FATStartClusterProbe, DeletedFilesOfAFolderAreProbedInAFewReads)
{
    KV_REQUIRE_TOOL("mkfs.vfat");
    KV_REQUIRE_TOOL("mcopy");
    kvtest::TempDir dir;
    const std::string image = dir.File("fat.img");
    ASSERT_TRUE(kvtest::MakeFatImage(image, 40ULL << 20, 32, {}, {"-s", "1"}));
    ASSERT_TRUE(kvtest::MtoolsMkdir(image, "Many"));
    kvtest::MakePatternFile(dir.File("filler"), 33u << 20, 99);
    ASSERT_TRUE(kvtest::MtoolsCopyIn(image, dir.File("filler"), "Filler.bin"));  // later clusters pass 0xFFFF
    constexpr int kFiles = 40;
    std::map<std::string, std::vector<uint8_t>> originals;
    for (int i = 0; i < kFiles; ++i) {
        const std::string name = "F" + std::to_string(10 + i) + ".EXE";
        const std::string host = dir.File(name);
        originals["Many/" + name] = MakeExecutable(host, 1200 + 37 * i, 1 + i);
        ASSERT_TRUE(kvtest::MtoolsCopyIn(image, host, "Many/" + name));
    }
    for (int i = 0; i < kFiles; ++i)
        ASSERT_TRUE(kvtest::MtoolsDelete(image, "Many/F" + std::to_string(10 + i) + ".EXE"));

    // Clear the high half of every deleted entry's first cluster; note the sectors the
    // repair looks at for each: the cluster's low half in the first and second band.
    std::vector<uint8_t> bytes = kvtest::ReadFileBytes(image);
    const uint64_t firstData = LoadLE16(&bytes[14]) + uint64_t{bytes[16]} * LoadLE32(&bytes[36]);
    std::set<uint64_t> candidateSectors;
    int patched = 0;
    for (size_t o = 0; o + 32 <= bytes.size(); o += 32) {
        if (bytes[o] != 0xE5 || std::memcmp(&bytes[o + 8], "EXE", 3) != 0 || bytes[o + 11] != 0x20) continue;
        const uint32_t cluster = uint32_t{LoadLE16(&bytes[o + 20])} << 16 | LoadLE16(&bytes[o + 26]);
        ASSERT_GT(cluster, 0xFFFFu);
        ASSERT_TRUE(kvtest::PatchFile(image, o + 20, {0, 0}));
        ++patched;
        candidateSectors.insert(firstData + (cluster & 0xFFFF) - 2);
        candidateSectors.insert(firstData + cluster - 2);
    }
    ASSERT_EQ(patched, kFiles);

    kvtest::MemoryDevice volume(kvtest::ReadFileBytes(image), 512);
    volume.AttachVolumeRecord(2);
    RecordingTreeBuilder builder;
    RecordingProgress progress;
    std::unique_ptr<IQuickFileSystemSearchController> searcher(CreateFATQuickSearcher());
    searcher->SetTreeBuilder(&builder);
    ASSERT_EQ(searcher->QuickSearchFiles(&volume, &progress), 0u);
    const auto scanReads = volume.ReadLog();
    CSearchedPartitionInfo* partitions[1] = {};
    ASSERT_EQ(searcher->GetPartitions(partitions, 1), 1u);
    std::unique_ptr<CSearchedPartitionInfo> partition(partitions[0]);

    // Every deleted file was found where it lies.
    int found = 0;
    for (IFileNode* node : builder.nodes) {
        std::string path = builder.PathOf(node);
        if (path.size() > 5 && path[5] == '_') path[5] = 'F';  // a deleted short name starts with '_'
        auto original = originals.find(path);
        if (original == originals.end()) continue;
        ++found;
        EXPECT_TRUE(node->IsDeleted());
        CFileReader reader;
        ASSERT_TRUE(reader.Open(&volume, node, partition.get())) << original->first;
        std::vector<uint8_t> read(node->GetSize());
        ASSERT_EQ(reader.Read(0, read.data(), static_cast<uint32_t>(read.size()), nullptr), read.size());
        EXPECT_EQ(read, original->second) << original->first;
    }
    EXPECT_EQ(found, kFiles);
    // Read one at a time, the candidates cost more than 40 reads; now each directory
    // cluster's candidates (the folder holds 42 entries: three 512-byte clusters) come
    // in one merged read per band.
    int candidateReads = 0;
    for (auto [first, count] : scanReads)
        if (candidateSectors.count(static_cast<uint64_t>(first))) ++candidateReads;
    EXPECT_LE(candidateReads, 3 * 2);
}

// The cache itself: the deleted entries' candidates in every band below the limit,
// neighbours read together, a failed read left out (the repair reads those itself).
TEST(FATStartClusterProbe, CacheGathersSortsAndMergesCandidates)
{
    // Bands are squeezed to 1000 sectors here: cluster (band << 16) + c lies at sector
    // band * 1000 + c, and the device ends in the fourth band.
    constexpr uint64_t kSectors = 3000;
    auto toSector = [](uint64_t c) { return (c >> 16) * 1000 + (c & 0xFFFF); };
    std::vector<uint8_t> disk(kSectors * 512);
    for (uint64_t s = 0; s < kSectors; ++s) StoreLE64(&disk[s * 512], s);
    kvtest::MemoryDevice device(std::move(disk), 512);
    device.FailSector(2015);

    auto entry = [](uint8_t first, uint8_t attributes, uint32_t cluster) {
        std::vector<uint8_t> e(32, ' ');
        e[0] = first;
        e[11] = attributes;
        StoreLE16(&e[20], static_cast<uint16_t>(cluster >> 16));
        StoreLE16(&e[26], static_cast<uint16_t>(cluster));
        return e;
    };
    std::vector<uint8_t> buffer;
    for (const auto& e : {entry(0xE5, 0x20, 10), entry(0xE5, 0x20, 20), entry('A', 0x20, 30),
                          entry(0xE5, 0x0F, 40), entry(0xE5, 0x20, 0x10050), entry(0xE5, 0x10, 0x10002)})
        buffer.insert(buffer.end(), e.begin(), e.end());
    CFATProbeCache cache;
    cache.Gather(&device, buffer.data(), buffer.size(), false, toSector, kSectors - 10);
    EXPECT_TRUE(cache.IsGathered());
    // Files 10 and 20 in three bands, the folder at 0x10002 in its own band and the
    // next; the live file, the long-name piece and the file above 0xFFFF are left out,
    // and so is the third band, whose one merged read fails.
    const std::set<uint64_t> held = {10, 20, 1002, 1010, 1020};
    std::vector<uint8_t> sector(512);
    for (uint64_t s : held) {
        EXPECT_TRUE(cache.Lookup(s, sector.data(), sector.size())) << s;
        EXPECT_EQ(LoadLE64(sector.data()), s);
    }
    EXPECT_EQ(cache.GetHeldSectors(), held.size());
    for (uint64_t s : {2002, 2010, 2020, 30, 40})
        EXPECT_FALSE(cache.Lookup(s, sector.data(), sector.size())) << s;
    // One read per band: [10, 20], [1002, 1020], [2002, 2020].
    EXPECT_EQ(cache.GetDeviceReads(), 3u);
    EXPECT_EQ(device.ReadLog(),
              (std::vector<std::pair<int64_t, uint64_t>>{{10, 11}, {1002, 19}, {2002, 19}}));

    // All entries of a deleted folder are deleted: the live file's bands come in too.
    cache.Gather(&device, buffer.data(), buffer.size(), true, toSector, kSectors - 10);
    EXPECT_TRUE(cache.Lookup(1030, sector.data(), sector.size()));
    cache.Clear();
    EXPECT_FALSE(cache.IsGathered());
    EXPECT_FALSE(cache.Lookup(10, sector.data(), sector.size()));

    // A device whose second band gives no answer (the read given up on, still held): the bands
    // after it are not asked, each such read would wait on the one it holds.
    class HangingFromSecondBand : public kvtest::MemoryDevice {
    public:
        using kvtest::MemoryDevice::MemoryDevice;
        bool ReadSectors(void* out, int64_t first, uint64_t count) override
        {
            if (first < 1000) return kvtest::MemoryDevice::ReadSectors(out, first, count);
            m_hung.push_back(first);
            return false;
        }
        int64_t LongestUnansweredReadMs(int64_t*) const override { return m_hung.empty() ? 0 : 3000; }
        std::vector<int64_t> m_hung;
    };
    std::vector<uint8_t> bytes(kSectors * 512);
    HangingFromSecondBand hanging(std::move(bytes), 512);
    cache.Gather(&hanging, buffer.data(), buffer.size(), false, toSector, kSectors - 10);
    EXPECT_TRUE(cache.Lookup(10, sector.data(), sector.size()));
    EXPECT_EQ(hanging.m_hung, std::vector<int64_t>{1002});
}
