#pragma once
// The APFS member of the deep scan's searchers. APFS containers are recognised
// and named, not searched: every operation accepts its arguments and does
// nothing, so a deep scan adds no APFS root, no node and no partition.

#include <cstdint>

#include "nodes/ICompleteFileSystemSearchController.h"
#include "nodes/IQuickFileSystemSearchController.h"

class APFSDeepScan : public ICompleteFileSystemSearchController {
public:
    APFSDeepScan() = default;
    ~APFSDeepScan() override = default;

    void SetTreeBuilder(IDirectoryTreeBuilder* builder) override { m_treeBuilder = builder; }
    uint64_t GetPartitions(CSearchedPartitionInfo** partitions, int32_t capacity) override;
    void SetDevice(IStorageDevice* device) override { m_device = device; }
    void SetBlockSectors(uint32_t /*sectors*/) override {}
    void BeginSearch() override {}
    void EndSearch(uint32_t /*buildResults*/) override {}
    void AnalyzeBlock(int64_t /*firstSector*/, int64_t /*sectorCount*/) override {}
    void SetProgress(IProgress* progress) override { m_progress = progress; }

private:
    [[maybe_unused]] IDirectoryTreeBuilder* m_treeBuilder = nullptr;
    [[maybe_unused]] IStorageDevice* m_device = nullptr;
    [[maybe_unused]] IProgress* m_progress = nullptr;
};

// There is no quick search of APFS: always null (the quick controller then
// reports an unsupported file system).
IQuickFileSystemSearchController* CreateAPFSQuickSearch();
// A new do-nothing deep-scan member, owned by the caller; null only when memory runs out.
ICompleteFileSystemSearchController* CreateAPFSDeepScan();
