#pragma once
// The quick controller: the quick searcher of the volume's file system walks its metadata.
// Run once per volume of a disk by the scan's per-volume loop; the tree builder and searcher of
// every volume scanned are kept for the controller's life, because their nodes stay on show and the
// per-root data-recovery objects read through them.

#include <atomic>
#include <map>
#include <vector>

#include "recovery/IRecoveryController.h"
#include "recovery/IRestoreContext.h"

class IDirectoryTreeBuilder;
class IQuickFileSystemSearchController;

class CDeletedRecoveryController : public IRecoveryController {
public:
    CDeletedRecoveryController() = default;
    ~CDeletedRecoveryController() override;
    CDeletedRecoveryController(const CDeletedRecoveryController&) = delete;
    CDeletedRecoveryController& operator=(const CDeletedRecoveryController&) = delete;

    uint32_t GetType() override { return kRecoveryQuick; }
    uint32_t SetFilter(IRecoveryFilter* filter) override;
    ResultCode Scan(IStorageDevice* device, IProgress* progress, IDirectoryTree* sink) override;
    // Over the newest volume's searcher, whatever the type (a quick scan has one searcher).
    IDataRecovery* CreateDataRecovery(uint32_t searcherType) override;
    void Release() override { delete this; }
    void SetRestoreContext(IRestoreContext* context) override { m_restoreContext = context; }

    void HandOverFound() override;

    IDirectoryTreeBuilder* GetTreeBuilder() const { return m_builder.load(); }
    IQuickFileSystemSearchController* GetSearcher() const { return m_searcher; }

private:
    IRestoreContext* m_restoreContext = nullptr;  // borrowed for one Scan
    // The newest, all are in m_builders; read by HandOverFound from another thread.
    std::atomic<IDirectoryTreeBuilder*> m_builder = nullptr;
    IRecoveryFilter* m_filter = nullptr;
    IStorageDevice* m_device = nullptr;
    IQuickFileSystemSearchController* m_searcher = nullptr;  // the newest; all are in m_searchers
    std::vector<IDirectoryTreeBuilder*> m_builders;
    std::vector<IQuickFileSystemSearchController*> m_searchers;
    std::map<uint32_t, std::vector<SavedPartitionImage>> m_savedPartitions;  // of a restored scan
    bool m_restored = false;
    IRestoreContext* m_activeContext = nullptr;  // the context while its saved trees are read
};
