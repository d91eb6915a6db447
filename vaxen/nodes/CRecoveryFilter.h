#pragma once
// The only IRecoveryFilter. The selection is one atomic mask and the table an immutable snapshot
// swapped atomically, so the file-type picker may change the selection, and the bridge the lists,
// while a scan thread asks.

#include <atomic>
#include <memory>

#include "nodes/CFilterHashTable.h"
#include "nodes/IRecoveryFilter.h"

class CRecoveryFilter : public IRecoveryFilter {
public:
    CRecoveryFilter();

    bool IsEnabled() override { return m_enabled.load() != 0; }
    void SetEnabled(uint32_t value) override;
    bool Match(IFileNode* node) override;
    void SetCategories(uint32_t mask) override;
    uint32_t GetCategoryBit(IFileNode* node) override;
    void Release() override {}

    // Category 2..7 of a node by the extension of its name.
    uint32_t GetCategory(IFileNode* node);
    // Category 2..7 of a name.
    uint32_t GetCategoryOfName(const char* name);
    uint32_t GetLastMask() const { return m_lastMask.load(); }

private:
    struct Table {
        uint64_t version = 0;
        CFilterHashTable hashes;
    };
    std::shared_ptr<const Table> CurrentTable();

    std::atomic<uint32_t> m_enabled{0};
    std::atomic<uint32_t> m_lastMask{0};
    std::atomic<std::shared_ptr<const Table>> m_table;
    // Bit c set: category c selected; 0 means no filtering.
    std::atomic<uint32_t> m_selected{0};
};
