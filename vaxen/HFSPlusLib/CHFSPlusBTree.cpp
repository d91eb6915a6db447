#include "HFSPlusLib/CHFSPlusBTree.h"

#include <memory>

#include "HFSPlusLib/CHFSPlusBTNode.h"
#include "HFSPlusLib/CHFSPlusFileNode.h"
#include "HFSPlusLib/CHFSPlusProgress.h"
#include "HFSPlusLib/CHFSPlusVolume.h"
#include "base/EngineLog.h"
#include "nodes/EngineTypes.h"
#include "nodes/IDirectoryTreeBuilder.h"

CHFSPlusBTree::CHFSPlusBTree(CHFSPlusVolume* volume, IHFSPlusBTreeOption* option)
    : m_volume(volume), m_option(option), m_lastError(0)
{
    if (!volume || !option) m_lastError = HFS_FAIL(kReasonBadArgument);
}

uint32_t CHFSPlusBTree::DepthLimit()
{
    const BTHeaderRec* header = m_option->GetHeaderRecord();
    const uint32_t depth = header ? header->treeDepth : 0;
    return (depth == 0 || depth > kHFSMaxTreeDepth) ? kHFSMaxTreeDepth : depth;
}

ResultCode CHFSPlusBTree::Search(const HFSPlusBTreeKey& key, BTreeSearchResult* result,
                                 HFSPlusBTreeData* data)
{
    if (!m_option || !result) return m_lastError = HFS_FAIL(kReasonBadArgument);
    uint32_t nodeNumber = m_option->GetRoot();
    if (nodeNumber == 0) return m_lastError = m_option->GetLastError();
    *result = BTreeSearchResult{};
    const uint32_t limit = DepthLimit();
    std::unordered_set<uint32_t> visited;
    for (uint32_t level = 0;; ++level) {
        // A path longer than the tree is deep, or one that meets a node again, is a damaged tree.
        if (level >= limit || !visited.insert(nodeNumber).second)
            return m_lastError = HFS_FAIL(kReasonBadSignature);
        std::unique_ptr<CHFSPlusBTNode> node(m_option->CreateNode(nodeNumber));
        if (!node) return m_lastError = m_option->GetLastError();
        const int8_t kind = node->Descriptor().kind;
        const uint16_t count = node->Descriptor().numRecords;
        if (kind == kBTIndexNode) {
            uint16_t chosen = count;  // past the end: no key >= the search key
            int compared = 0;
            for (uint16_t i = 0; i < count; ++i) {
                HFSPlusBTreeKey recordKey;
                if (!m_option->ReadKey(node.get(), i, &recordKey))
                    return m_lastError = m_option->GetLastError();
                compared = m_option->CompareKey(recordKey, key);
                if (compared >= 0) {
                    chosen = i;
                    break;
                }
            }
            uint32_t childIndex = 0;
            if (chosen == count) {
                if (count == 0) return m_lastError = HFS_FAIL(kReasonBadArgument);
                childIndex = count - 1u;
            } else if (compared == 0) {
                childIndex = chosen;
            } else {
                // Smaller than the node's first key: no child covers it.
                if (chosen == 0) return m_lastError = HFS_CODE(kReasonBadArgument);
                childIndex = chosen - 1u;
            }
            const uint32_t child = m_option->GetChild(node.get(), static_cast<uint16_t>(childIndex));
            if (child == 0) return m_lastError = m_option->GetLastError();
            nodeNumber = child;
            continue;
        }
        if (kind != kBTLeafNode) return m_lastError = HFS_FAIL(kReasonBadSignature);
        for (uint16_t i = 0; i < count; ++i) {
            HFSPlusBTreeKey recordKey;
            // A damaged record of a leaf hides none of the others.
            if (!m_option->ReadKey(node.get(), i, &recordKey)) {
                if (node->IsDamaged()) continue;
                return m_lastError = m_option->GetLastError();
            }
            const int compared = m_option->CompareKey(recordKey, key);
            if (compared < 0) continue;
            *result = {nodeNumber, i, static_cast<uint16_t>(compared == 0 ? 1 : 0)};
            if (compared == 0 && data) {
                bool hasData = false;
                if (!m_option->ReadData(node.get(), i, data, &hasData))
                    return m_lastError = m_option->GetLastError();
            }
            return m_lastError = 0;
        }
        return m_lastError;
    }
}

ResultCode CHFSPlusBTree::Traverse(IDirectoryTreeBuilder* builder, CHFSPlusProgress* progress)
{
    if (!m_option) return m_lastError = HFS_FAIL(kReasonBadArgument);
    if (!progress) return m_lastError = 0;  // the walk needs a progress object
    const uint32_t root = m_option->GetRoot();
    if (root == 0 && IsFailure(m_option->GetLastError())) return m_lastError = m_option->GetLastError();
    const BTHeaderRec* header = m_option->GetHeaderRecord();
    std::unordered_set<uint32_t> visited;
    m_damagedNodes = 0;
    m_damagedRecords = 0;
    const bool rootInTree = root != 0 && header && root < header->totalNodes;
    ResultCode result =
        rootInTree ? Walk(root, 0, builder, progress, &visited) : HFS_FAIL(kReasonBadSignature);
    if (IsFailure(result) && ResultReasonOf(result) != kHFSReasonStopped) {
        // The index cannot be used: the leaves are still linked one to the next.
        WriteLog(
            "HFS+ catalog: root node %u of %u nodes cannot be walked, the leaves are read along their "
            "chain\n",
            root, header ? header->totalNodes : 0);
        visited.clear();
        result = WalkLeafChain(builder, progress, &visited);
        if (!IsFailure(result)) return m_lastError = KV_NOTE(kModuleHFSPlus, kHFSReasonDamagedHeader);
    }
    // Damage below the root costs the records it holds: the rest is listed and the walk answers a note.
    if (result == 0 && (m_damagedNodes != 0 || m_damagedRecords != 0))
        result = MakeNote(kModuleHFSPlus, static_cast<uint32_t>(__LINE__), kHFSReasonDamagedTree);
    return m_lastError = result;
}

ResultCode CHFSPlusBTree::Walk(uint32_t nodeNumber, uint32_t level, IDirectoryTreeBuilder* builder,
                               CHFSPlusProgress* progress, std::unordered_set<uint32_t>* visited)
{
    if (!progress->IsContinue()) return HFS_CODE(kHFSReasonStopped);
    // Below the root, a node that cannot be read or is no node of this walk costs its own records
    // only: it is counted and skipped, and the walk goes on with the next child.
    auto damaged = [&](ResultCode error) -> ResultCode {
        if (level == 0) return error;
        ++m_damagedNodes;
        return 0;
    };
    if (level >= DepthLimit() || !visited->insert(nodeNumber).second)
        return damaged(HFS_FAIL(kReasonBadSignature));
    std::unique_ptr<CHFSPlusBTNode> node(m_option->CreateNode(nodeNumber));
    if (!node) return damaged(m_option->GetLastError());
    const int8_t kind = node->Descriptor().kind;
    const uint16_t count = node->Descriptor().numRecords;
    ResultCode result = 0;
    if (kind == kBTIndexNode) {
        for (uint16_t i = 0; i < count && progress->IsContinue(); ++i) {
            const uint32_t child = m_option->GetChild(node.get(), i);
            if (child == 0) {
                ++m_damagedRecords;
                continue;
            }
            const ResultCode walked = Walk(child, level + 1, builder, progress, visited);
            if (ResultReasonOf(walked) == kHFSReasonStopped) return walked;
            if (IsFailure(walked) && result == 0) result = walked;
        }
        return result;
    }
    if (kind != kBTLeafNode) return damaged(HFS_FAIL(kReasonBadSignature));
    VisitLeaf(node.get(), builder, progress, &result);
    return result;
}

ResultCode CHFSPlusBTree::WalkLeafChain(IDirectoryTreeBuilder* builder, CHFSPlusProgress* progress,
                                        std::unordered_set<uint32_t>* visited)
{
    const BTHeaderRec* header = m_option->GetHeaderRecord();
    if (!header) return HFS_FAIL(kReasonBadSignature);
    uint32_t leaves = 0;
    ResultCode result = 0;
    // Every node at most once, and none past the tree's last: a chain that loops or leaves the
    // tree ends there.
    for (uint32_t n = header->firstLeafNode; n != 0 && n < header->totalNodes && visited->insert(n).second;) {
        if (!progress->IsContinue()) return HFS_CODE(kHFSReasonStopped);
        std::unique_ptr<CHFSPlusBTNode> node(m_option->CreateNode(n));
        if (!node || node->Descriptor().kind != kBTLeafNode) break;
        ++leaves;
        VisitLeaf(node.get(), builder, progress, &result);
        n = node->Descriptor().fLink;
    }
    return leaves == 0 ? HFS_FAIL(kReasonBadSignature) : 0;
}

void CHFSPlusBTree::VisitLeaf(CHFSPlusBTNode* node, IDirectoryTreeBuilder* builder,
                              CHFSPlusProgress* progress, ResultCode* /*result*/)
{
    const uint16_t count = node->Descriptor().numRecords;
    // A leaf whose offset table is damaged may hide records that cannot be told from its free space.
    if (node->IsDamaged()) ++m_damagedNodes;
    for (uint16_t i = 0; i < count && progress->IsContinue(); ++i) {
        HFSPlusBTreeKey key;
        HFSPlusBTreeData data;
        bool hasData = false;
        if (!m_option->ReadKey(node, i, &key) || !m_option->ReadData(node, i, &data, &hasData)) {
            // One damaged record does not hide its neighbours, nor fail the walk.
            ++m_damagedRecords;
            continue;
        }
        if (!builder) {
            m_option->DumpKey(key);
            m_option->DumpData(data);
            continue;
        }
        if (!hasData || m_option->GetFileId() != kHFSCatalogFileId) continue;
        // An AppleDouble companion ("._name") beside its data file is bookkeeping a foreign system
        // wrote; without its data file (deleted, lost) it may hold the only copy of the metadata
        // and resource fork, and is listed.
        if (m_volume && m_volume->IsCompanionOfLiveEntry(key.catalog)) continue;
        auto* fileNode = new (std::nothrow) CHFSPlusFileNode(m_volume, &key.catalog, &data.catalog, false);
        if (!fileNode) continue;
        if (fileNode->GetId() == CFileNode::kNoId) {
            fileNode->Release();
            continue;
        }
        progress->Step();
        if (!builder->AddNode(fileNode, kSearcherHFSPlus)) fileNode->Release();
    }
}
