#include "HFSPlusLib/CHFSPlusCatalogSlackScan.h"

#include <memory>

#include "HFSPlusLib/CHFSPlusBTNode.h"
#include "HFSPlusLib/CHFSPlusCatalog.h"
#include "HFSPlusLib/CHFSPlusProgress.h"

namespace {

// Nodes read at most, whatever the header claims (a 256 MiB catalog of 4 KiB nodes).
constexpr uint32_t kMaxSlackNodes = 65536;

}  // namespace

bool CHFSPlusCatalogSlackScan::CollectLiveIds(std::unordered_set<uint32_t>* live,
                                              std::unordered_set<uint32_t>* liveLeaves)
{
    CHFSPlusCatalog* tree = m_volume->GetCatalogTree();
    const BTHeaderRec* header = tree ? tree->GetHeaderRecord() : nullptr;
    if (!header) return false;
    // The leaf chain from the first leaf; a link met twice ends it.
    for (uint32_t n = header->firstLeafNode; n != 0 && liveLeaves->size() < kMaxSlackNodes;) {
        if (!liveLeaves->insert(n).second) break;
        std::unique_ptr<CHFSPlusBTNode> node(tree->CreateNode(n));
        if (!node || node->Descriptor().kind != kBTLeafNode) break;
        for (uint16_t i = 0; i < node->Descriptor().numRecords; ++i) {
            HFSPlusBTreeData data;
            bool hasData = false;
            if (tree->ReadData(node.get(), i, &data, &hasData) && hasData && data.catalog.Id() != 0) {
                live->insert(data.catalog.Id());
            }
        }
        n = node->Descriptor().fLink;
    }
    return true;
}

uint32_t CHFSPlusCatalogSlackScan::Collect(DeletedCatalogList* list, CHFSPlusProgress* progress)
{
    if (!m_volume || !list) return 0;
    std::unordered_set<uint32_t> live, liveLeaves;
    if (!CollectLiveIds(&live, &liveLeaves)) return 0;
    CHFSPlusCatalog* tree = m_volume->GetCatalogTree();
    const BTHeaderRec* header = tree->GetHeaderRecord();
    std::unordered_set<uint32_t> listed;
    for (const auto& entry : *list) listed.insert(entry.second.Id());
    uint32_t added = 0;
    auto take = [&](const HFSPlusCatalogKey& key, const HFSPlusCatalogRecord& record) {
        const uint32_t id = record.Id();
        if (live.count(id) || !listed.insert(id).second) return;
        list->emplace_back(key, record);
        ++added;
        if (progress) progress->Step();
    };
    const uint32_t nodes = std::min(header->totalNodes, kMaxSlackNodes);
    for (uint32_t n = 1; n < nodes; ++n) {
        if (progress && !progress->IsContinue()) break;
        std::unique_ptr<CHFSPlusBTNode> node(tree->CreateNode(n));
        if (!node || node->Descriptor().kind != kBTLeafNode) continue;
        const uint32_t size = node->Size();
        const uint32_t count = node->Descriptor().numRecords;
        const uint32_t tableStart = size - 2 * (count + 1);
        if (liveLeaves.count(n)) {
            ScanBytes(node->Bytes(), node->FreeSpaceOffset(), tableStart, take);
        } else {
            // A leaf outside the tree: its records, and its own free space.
            ScanBytes(node->Bytes(), kBTNodeDescriptorSize, tableStart, take);
        }
    }
    return added;
}
