#pragma once
// The quick search of one HFS+ volume (FileSystemType 8): first the deleted catalog records the
// journal and the catalog's free space still hold, then every live record of the catalog, all under
// the tree of searcher type 31 whose root is folder ID 2. The opened volume stays in the private
// data of the partition record, so the data recovery reads found files through it; the searcher
// frees it when it is destroyed (after the tree builder and the data recoveries made from it).

#include <cstdint>

#include "base/ResultCode.h"
#include "nodes/IQuickFileSystemSearchController.h"

class CHFSPlusPrivateData;
class IDirectoryTreeBuilder;
class IProgress;
class IStorageDevice;

class CHFSPlusQuickFileSystemSearchController : public IQuickFileSystemSearchController {
public:
    CHFSPlusQuickFileSystemSearchController() = default;
    ~CHFSPlusQuickFileSystemSearchController() override;

    void SetTreeBuilder(IDirectoryTreeBuilder* builder) override { m_builder = builder; }
    // One record (start 0, the device's sectors, sectors per cluster = block size / sector size,
    // privateData = the volume) once a volume was opened; capacity below 1 only counts it.
    uint64_t GetPartitions(CSearchedPartitionInfo** partitions, int32_t capacity) override;
    // Always ends with a kind-3 progress record. Returns the error of opening the volume, else the
    // walk's (a partial tree is still built).
    ResultCode QuickSearchFiles(IStorageDevice* device, IProgress* progress) override;

private:
    IDirectoryTreeBuilder* m_builder = nullptr;
    CHFSPlusPrivateData* m_privateData = nullptr;
    IStorageDevice* m_device = nullptr;
    IProgress* m_progress = nullptr;
    uint32_t m_blockSize = 0;
};

// A new controller with all fields empty; null only when memory runs out.
IQuickFileSystemSearchController* CreateHFSPlusQuickSearch();
