// The NTFS deep-scan searcher on small devices with planted boot sectors: which hypotheses a primary
// and a backup boot sector make and which survive, the partition list's calling rules, the evidence
// form and the score.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "base/ByteOrder.h"
#include "ntfs/CNTFSSearchController.h"
#include "ntfs/CSearchedNTFSPartitionInfo.h"
#include "support/MemoryDevice.h"
#include "support/RecordingDoubles.h"

namespace {

void PlantBoot(std::vector<uint8_t>* disk, uint64_t sector, uint64_t total, uint8_t spc, uint64_t serial)
{
    uint8_t* p = disk->data() + sector * 512;
    std::memset(p, 0, 512);
    p[0] = 0xEB;
    p[1] = 0x52;
    p[2] = 0x90;
    std::memcpy(p + 3, "NTFS    ", 8);
    StoreLE16(p + 11, 512);
    p[13] = spc;
    p[21] = 0xF8;
    StoreLE64(p + 40, total);
    StoreLE64(p + 48, 4);
    StoreLE64(p + 56, 2);
    p[64] = 0xF6;  // 1024-byte records
    StoreLE64(p + 72, serial);
    p[510] = 0x55;
    p[511] = 0xAA;
}

struct Scan {
    explicit Scan(std::vector<uint8_t> bytes, uint32_t block = 64) : device(std::move(bytes))
    {
        searcher.SetDevice(&device);
        searcher.SetBlockSectors(block);
        searcher.SetTreeBuilder(&builder);
        searcher.BeginSearch();
        const int64_t n = static_cast<int64_t>(device.GetSectorCount());
        for (int64_t s = 0; s < n; s += block) searcher.AnalyzeBlock(s, std::min<int64_t>(block, n - s));
    }
    kvtest::MemoryDevice device;
    kvtest::RecordingTreeBuilder builder;
    CNTFSSearchController searcher;
};

}  // namespace

TEST(NTFSSearchController, NothingFoundOnADeviceWithoutNTFS)
{
    std::vector<uint8_t> disk(1024 * 512, 0x00);
    std::memcpy(disk.data() + 700 * 512, "FILE", 4);  // a signature alone is no record
    Scan scan(std::move(disk));
    scan.searcher.EndSearch(1);
    EXPECT_EQ(scan.searcher.GetPartitions(nullptr, 0), 0u);
    EXPECT_TRUE(scan.builder.nodes.empty());
}

TEST(NTFSSearchController, BootSectorsMakeOneCandidatePerVolume)
{
    struct Case {
        const char* name;
        uint64_t start, total;
        bool primary, backup;
        uint64_t deviceSectors;
        uint64_t wantSectors;
    };
    const Case cases[] = {
        // Its backup hypothesis would start before sector 0; the device ends before the volume does.
        {"at 63, cut by the device", 63, 5000, true, false, 4000, (4000 - 63) / 8 * 8},
        // The backup copy confirms the primary; neither start - T nor start + T becomes a volume.
        {"both copies", 2000, 1000, true, true, 4000, 1000},
        // Only the backup copy: the volume is found where it started, not at the backup sector.
        {"backup only", 2000, 1000, false, true, 4000, 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> disk(c.deviceSectors * 512, 0);
        if (c.primary) PlantBoot(&disk, c.start, c.total, 8, 0x1234);
        if (c.backup) PlantBoot(&disk, c.start + c.total, c.total, 8, 0x1234);
        // Cut records and boot sectors at block ends: the block length does not matter.
        for (uint32_t block : {64u, 7u}) {
            Scan scan(disk, block);
            scan.searcher.EndSearch(1);
            ASSERT_EQ(scan.searcher.GetKept().size(), 1u) << block;
            const CSearchedNTFSPartitionInfo& p = *scan.searcher.GetKept()[0];
            EXPECT_EQ(p.startSector, c.start);
            EXPECT_EQ(p.volumeStartSector, c.start);
            EXPECT_EQ(p.sectorsPerCluster, 8u);
            EXPECT_EQ(p.sectorCount, c.wantSectors);
            EXPECT_EQ(p.volumeSerialNumber, 0x1234u);
            EXPECT_EQ((p.evidenceFlags & kNTFSEvidencePrimaryBoot) != 0, c.primary);
            EXPECT_EQ((p.evidenceFlags & kNTFSEvidenceBackupBoot) != 0, c.backup);
        }
    }
}

TEST(NTFSSearchController, PartitionListRulesAndEndWithoutResults)
{
    std::vector<uint8_t> disk(12000 * 512, 0);
    PlantBoot(&disk, 100, 3000, 8, 1);
    PlantBoot(&disk, 100 + 3000, 3000, 8, 1);
    PlantBoot(&disk, 5000, 3000, 4, 2);
    PlantBoot(&disk, 5000 + 3000, 3000, 4, 2);
    {
        Scan scan(disk);
        scan.searcher.EndSearch(0);  // nothing evaluated, the builder untouched
        EXPECT_EQ(scan.searcher.GetPartitions(nullptr, 0), 0u);
        EXPECT_TRUE(scan.builder.flashed.empty());
        EXPECT_EQ(scan.builder.userPartition, nullptr);
    }
    Scan scan(disk);
    scan.searcher.EndSearch(1);
    EXPECT_EQ(scan.searcher.GetPartitions(nullptr, 0), 2u);
    CSearchedPartitionInfo* one[1] = {nullptr};
    EXPECT_EQ(scan.searcher.GetPartitions(one, 1), 2u);
    EXPECT_EQ(one[0], nullptr);  // too small: nothing written
    CSearchedPartitionInfo* two[2] = {nullptr, nullptr};
    ASSERT_EQ(scan.searcher.GetPartitions(two, 2), 2u);
    EXPECT_EQ(two[0]->startSector, 100u);
    EXPECT_EQ(two[1]->startSector, 5000u);
    EXPECT_EQ(two[0]->GetKind(), 0u);
    EXPECT_EQ(two[1]->partitionIndex, 1u);
    EXPECT_GT(two[0]->sortWeight, two[1]->sortWeight);
    EXPECT_TRUE(PartitionInfoCompare(two[0], two[1]));
    delete two[0];
    delete two[1];
    // No file records: the partitions are listed and the NTFS root is registered and built.
    EXPECT_EQ(scan.builder.flashed, std::vector<uint32_t>{kSearcherNTFS});
}

TEST(NTFSSearchController, ScoreAndEvidenceForm)
{
    CSearchedNTFSPartitionInfo c;
    c.evidenceFlags = kNTFSEvidencePrimaryBoot | kNTFSEvidenceBackupBoot | kNTFSEvidenceMftConfirmed;
    c.upCaseSectorsFound = 256;
    c.attrDefSectorsFound = 5;
    c.logFileSectorsFound = 9999;
    EXPECT_EQ(ScoreNTFSPartitionCandidate(c), 90u);
    CSearchedNTFSPartitionInfo index;
    index.evidenceFlags = kNTFSEvidenceIndexRecord;
    EXPECT_EQ(ScoreNTFSPartitionCandidate(index), 0u);

    c.volumeSerialNumber = 0x1122334455667788ull;
    c.mftRecordSector = 4242;
    std::array<uint8_t, CSearchedNTFSPartitionInfo::kEvidenceSize> form{};
    c.WriteEvidence(form);
    EXPECT_EQ(LoadLE64(&form[0]), 0x1122334455667788ull);
    EXPECT_EQ(LoadLE32(&form[12]), c.evidenceFlags);
    EXPECT_EQ(LoadLE64(&form[56]), 4242u);
    CSearchedNTFSPartitionInfo back;
    ASSERT_EQ(back.ReadEvidence(form), ParseResult::kValid);
    EXPECT_EQ(back.mftRecordSector, 4242u);
    EXPECT_EQ(back.upCaseSectorsFound, 256u);
    EXPECT_EQ(back.ReadEvidence(std::span<const uint8_t>(form.data(), 95)), ParseResult::kError);
    StoreLE32(&form[12], 0x100);  // a bit no searcher writes
    EXPECT_EQ(back.ReadEvidence(form), ParseResult::kNotThisStructure);
    EXPECT_EQ(back.evidenceFlags, c.evidenceFlags);  // unchanged
}
