#include "HFSPlusLib/CHFSPlusLiveBlocks.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <memory>
#include <unordered_set>

#include "HFSPlusLib/CHFSPlusBTNode.h"
#include "HFSPlusLib/CHFSPlusCatalog.h"
#include "HFSPlusLib/CHFSPlusVolume.h"

namespace {

// Catalog nodes read at most, whatever the header claims.
constexpr uint32_t kMaxLiveNodes = uint32_t{1} << 22;

}  // namespace

CHFSPlusLiveBlocks::CHFSPlusLiveBlocks(CHFSPlusVolume* volume)
{
    if (!volume || !volume->HasHeader()) return;
    const HFSPlusVolumeHeader& header = volume->Header();
    const std::pair<uint32_t, const HFSPlusForkData*> special[] = {
        {kHFSExtentsFileId, &header.extentsFile},       {kHFSCatalogFileId, &header.catalogFile},
        {kHFSAttributesFileId, &header.attributesFile}, {kHFSAllocationFileId, &header.allocationFile},
        {kHFSStartupFileId, &header.startupFile},
    };
    for (const auto& [id, fork] : special) AddFork(volume, id, kHFSDataFork, *fork);

    CHFSPlusCatalog* tree = volume->GetCatalogTree();
    const BTHeaderRec* treeHeader = tree ? tree->GetHeaderRecord() : nullptr;
    if (treeHeader) {
        const uint32_t limit = std::min(treeHeader->totalNodes, kMaxLiveNodes);
        std::unordered_set<uint32_t> leaves;
        uint64_t records = 0;  // leaf records read
        bool recordLost = false;
        auto collect = [&](CHFSPlusBTNode* node) {
            if (node->IsDamaged()) recordLost = true;
            for (uint16_t i = 0; i < node->Descriptor().numRecords; ++i) {
                HFSPlusBTreeData data;
                bool hasData = false;
                if (!tree->ReadData(node, i, &data, &hasData)) {
                    recordLost = true;
                    continue;
                }
                ++records;
                if (hasData) AddFileRecord(volume, data.catalog);
            }
        };
        // The leaf chain from the first leaf; a link met twice, or one out of the tree, ends it. A
        // tree with records whose header names no first leaf has its chain broken at its start.
        bool chainWhole = false;
        for (uint32_t n = treeHeader->firstLeafNode;;) {
            if (n == 0) {
                chainWhole = !leaves.empty() || treeHeader->leafRecords == 0;
                break;
            }
            if (n >= limit || !leaves.insert(n).second) break;
            std::unique_ptr<CHFSPlusBTNode> node(tree->CreateNode(n));
            if (!node || node->Descriptor().kind != kBTLeafNode) break;
            collect(node.get());
            n = node->Descriptor().fLink;
        }
        // A broken chain: the leaves the index reaches are live too.
        if (!chainWhole) {
            std::vector<uint32_t> pending{treeHeader->rootNode};
            std::unordered_set<uint32_t> seen;
            while (!pending.empty() && seen.size() < limit) {
                const uint32_t n = pending.back();
                pending.pop_back();
                if (n == 0 || n >= limit || !seen.insert(n).second) continue;
                std::unique_ptr<CHFSPlusBTNode> node(tree->CreateNode(n));
                if (!node) continue;
                if (node->Descriptor().kind == kBTIndexNode) {
                    for (uint16_t i = 0; i < node->Descriptor().numRecords; ++i)
                        pending.push_back(tree->GetChild(node.get(), i));
                } else if (node->Descriptor().kind == kBTLeafNode && leaves.insert(n).second) {
                    collect(node.get());
                }
            }
        }
        // Every record of every leaf read, as many as the header counts: no live file was missed.
        m_complete = !recordLost && records >= treeHeader->leafRecords;
    }
    std::sort(m_ranges.begin(), m_ranges.end());
    std::vector<std::pair<uint32_t, uint32_t>> merged;
    for (const auto& range : m_ranges) {
        if (!merged.empty() && range.first <= merged.back().second) {
            merged.back().second = std::max(merged.back().second, range.second);
        } else {
            merged.push_back(range);
        }
    }
    m_ranges.swap(merged);
    m_ranges.shrink_to_fit();
    std::sort(m_dataForks.begin(), m_dataForks.end());
    m_dataForks.shrink_to_fit();
}

void CHFSPlusLiveBlocks::AddFork(CHFSPlusVolume* volume, uint32_t fileId, uint8_t forkType,
                                 const HFSPlusForkData& fork)
{
    if (fork.totalBlocks == 0) return;
    std::vector<HFSPlusExtent> extents;
    // Strict: only the live extents overflow records; what was collected before a missing one counts.
    volume->CollectForkExtents(fileId, forkType, fork, &extents, true);
    for (const HFSPlusExtent& e : extents) {
        if (e.blockCount == 0) continue;
        const uint64_t end = uint64_t{e.startBlock} + e.blockCount;
        m_ranges.emplace_back(e.startBlock, static_cast<uint32_t>(std::min<uint64_t>(end, UINT32_MAX)));
    }
}

void CHFSPlusLiveBlocks::AddFileRecord(CHFSPlusVolume* volume, const HFSPlusCatalogRecord& record)
{
    if (record.recordType != kHFSFileRecord) return;
    const HFSPlusCatalogFile& f = record.file;
    AddFork(volume, f.fileID, kHFSDataFork, f.dataFork);
    AddFork(volume, f.fileID, kHFSResourceFork, f.resourceFork);
    if (f.dataFork.totalBlocks != 0)
        m_dataForks.push_back({f.fileID, f.dataFork.extents[0].startBlock, f.dataFork.logicalSize});
}

bool CHFSPlusLiveBlocks::IsInUse(uint64_t block) const
{
    if (block > UINT32_MAX) return false;
    const auto b = static_cast<uint32_t>(block);
    // The last range starting at or before the block.
    auto after = std::upper_bound(m_ranges.begin(), m_ranges.end(), b,
                                  [](uint32_t value, const auto& range) { return value < range.first; });
    if (after == m_ranges.begin()) return false;
    return b < std::prev(after)->second;
}

bool CHFSPlusLiveBlocks::IsLiveFileWithSameFork(const HFSPlusCatalogRecord& record) const
{
    if (record.recordType != kHFSFileRecord || record.file.dataFork.totalBlocks == 0) return false;
    // A catalog holds one record per ID; a damaged one may hold more, and any of them may match.
    const DataFork key{record.file.fileID, 0, 0};
    for (auto live = std::lower_bound(m_dataForks.begin(), m_dataForks.end(), key);
         live != m_dataForks.end() && live->id == key.id; ++live) {
        if (live->firstBlock == record.file.dataFork.extents[0].startBlock &&
            live->logicalSize == record.file.dataFork.logicalSize)
            return true;
    }
    return false;
}
