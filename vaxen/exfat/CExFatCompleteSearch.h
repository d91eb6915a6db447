#pragma once
// The exFAT member of the deep scan. Every sector is sorted into one of four kinds of evidence: an
// exFAT boot sector, the start of a FAT, the start of an up-case table, or a sector of folder
// entries (gathered into folder runs). The partition builder turns them into exFAT partitions and
// file trees at the end. Sectors are examined two sectors late, so the two that follow a sector are
// always at hand when a set runs on into them.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "exfat/CExFatBootSector.h"
#include "exfat/CExFatPartitionBuilder.h"
#include "exfat/ExFatDirectoryScanner.h"
#include "nodes/CSearchedPartitionInfo.h"
#include "nodes/ICompleteFileSystemSearchController.h"

class CExFatCompleteSearch : public ICompleteFileSystemSearchController {
public:
    CExFatCompleteSearch() = default;
    ~CExFatCompleteSearch() override = default;

    void SetTreeBuilder(IDirectoryTreeBuilder* builder) override { m_builder = builder; }
    // The selected partitions (start sector = the cluster heap); nothing written when the array
    // cannot hold them all.
    uint64_t GetPartitions(CSearchedPartitionInfo** partitions, int32_t capacity) override;
    void SetDevice(IStorageDevice* device) override { m_device = device; }
    void SetBlockSectors(uint32_t sectors) override { m_blockSectors = sectors; }
    void BeginSearch() override {}
    void EndSearch(uint32_t buildResults) override;
    void AnalyzeBlock(int64_t firstSector, int64_t sectorCount) override;

    const std::vector<std::unique_ptr<ExFatVolumeCandidate>>& GetSelected() const { return m_selected; }

private:
    void AnalyzePiece(int64_t firstSector, int64_t sectorCount);
    bool PrepareBlock(int64_t firstSector, int64_t sectorCount);
    void AnalyzeSector(int64_t s, const uint8_t* bytes);
    void CloseAndRegister(int64_t s);
    // Sums the sector into the boot regions still open, and hands the builder each boot sector whose
    // region is complete (or can no longer be).
    void FollowBootRegions(int64_t s, std::span<const uint8_t> sector);
    void FinishBootRegion(int64_t s, const CExFatBootSector& boot, bool checked);
    void BuildTrees();

    IStorageDevice* m_device = nullptr;
    uint32_t m_blockSectors = 0;
    IDirectoryTreeBuilder* m_builder = nullptr;
    uint32_t m_sectorSize = 0;
    uint32_t m_sectorShift = 9;
    uint64_t m_deviceSectors = 0;
    std::vector<uint8_t> m_buffer;
    uint64_t m_carried = 0;  // bytes of the sectors after the last analysed one, moved to the front
    ExFatDirectoryScanner m_scanner;
    CExFatPartitionBuilder m_partitionBuilder;
    // The boot sector whose region's checksum is being summed (at most one: a region holds one).
    struct OpenBootRegion {
        int64_t sector = 0;
        CExFatBootSector boot;
        uint32_t checksum = 0;
    };
    std::vector<OpenBootRegion> m_openBoots;
    // The last sectors named exFAT whose region did not check (damaged main boot sectors), newest last.
    std::vector<int64_t> m_damagedBoots;
    std::vector<std::unique_ptr<ExFatVolumeCandidate>> m_selected;
    CSearchedPartitionInfo m_userRecord;
};

// A new complete searcher; owned by the caller.
ICompleteFileSystemSearchController* CreateExFatCompleteSearch();
