#include "HFSPlusLib/CHFSPlusBTree.h"

#include <cstddef>
#include <memory>
#include <vector>

#include "HFSPlusLib/CHFSPlusBTNode.h"
#include "HFSPlusLib/CHFSPlusFileNode.h"
#include "HFSPlusLib/CHFSPlusProgress.h"
#include "HFSPlusLib/CHFSPlusVolume.h"
#include "base/EngineLog.h"
#include "devices/IStorageDevice.h"
#include "nodes/EngineTypes.h"
#include "nodes/IDirectoryTreeBuilder.h"
#include "nodes/UnansweredReads.h"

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
    m_held.clear();
    const bool rootInTree = root != 0 && header && root < header->totalNodes;
    m_holdUnanswered = rootInTree;
    ResultCode result =
        rootInTree ? Walk(root, 0, builder, progress, &visited) : HFS_FAIL(kReasonBadSignature);
    bool rootLost = false;
    const ResultCode asked = AskHeldAgain(builder, progress, &visited, &rootLost);
    if (ResultReasonOf(asked) == kHFSReasonStopped || (result == 0 && IsFailure(asked))) result = asked;
    // A root that never answered: nothing below it was walked.
    if (rootLost && result == 0) result = HFS_FAIL(kHFSReasonShortRead);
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
    const uint64_t stallsBefore = ThisThreadStalls();
    std::unique_ptr<CHFSPlusBTNode> node(m_option->CreateNode(nodeNumber));
    if (!node) {
        const ResultCode error = m_option->GetLastError();
        if (!m_holdUnanswered || !m_option->NodeUnanswered(nodeNumber)) return damaged(error);
        // Walked once it answers.
        visited->erase(nodeNumber);
        Hold({nodeNumber, level, -1}, StalledSince(stallsBefore));
        return 0;
    }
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
    VisitLeaf(node.get(), nodeNumber, level, builder, progress);
    return result;
}

void CHFSPlusBTree::Hold(const HeldRead& held, bool renewed)
{
    m_held.push_back(held);
    if (renewed) m_lastHold.Note();
}

ResultCode CHFSPlusBTree::AskHeldAgain(IDirectoryTreeBuilder* builder, CHFSPlusProgress* progress,
                                       std::unordered_set<uint32_t>* visited, bool* rootLost)
{
    IStorageDevice* device = m_volume ? m_volume->GetDevice() : nullptr;
    ResultCode result = 0;
    for (int round = 0; round < kAskAgainRounds && !m_held.empty() && result == 0; ++round) {
        const DeviceAnswer answer = progress->IsContinue()
                                        ? AwaitDeviceAnswer(device, progress->Sink(), m_lastHold)
                                        : DeviceAnswer::kStopped;
        if (answer == DeviceAnswer::kStopped) result = HFS_CODE(kHFSReasonStopped);
        if (answer != DeviceAnswer::kAnswers) break;
        m_option->AskUnansweredAgain();
        std::vector<HeldRead> again;
        again.swap(m_held);
        WriteLog("HFS+ catalog: the device answers: %zu nodes and records read again\n", again.size());
        size_t k = 0;
        for (; k < again.size() && result == 0; ++k) {
            if (!progress->IsContinue()) {
                result = HFS_CODE(kHFSReasonStopped);
                break;
            }
            const HeldRead& held = again[k];
            if (held.record < 0) {
                // A node another path reached meanwhile is walked no more.
                if (visited->count(held.node)) continue;
                const ResultCode walked = Walk(held.node, held.level, builder, progress, visited);
                // A root that answers but cannot be walked fails the walk, as at its first read.
                if (ResultReasonOf(walked) == kHFSReasonStopped || (held.level == 0 && IsFailure(walked)))
                    result = walked;
                continue;
            }
            const uint64_t stallsBefore = ThisThreadStalls();
            std::unique_ptr<CHFSPlusBTNode> node(m_option->CreateNode(held.node));
            if (node) {
                VisitRecord(node.get(), held.node, held.level, static_cast<uint16_t>(held.record), builder,
                            progress);
            } else if (m_option->NodeUnanswered(held.node)) {
                Hold(held, StalledSince(stallsBefore));
            } else {
                ++m_damagedRecords;
            }
        }
        // A stop leaves the rest held.
        m_held.insert(m_held.end(), again.begin() + static_cast<ptrdiff_t>(k), again.end());
    }
    // What never answered is what could not be read.
    m_holdUnanswered = false;
    for (const HeldRead& held : m_held) {
        if (held.record >= 0) {
            ++m_damagedRecords;
            WriteLog("HFS+ catalog: record %d of node %u did not answer\n", held.record, held.node);
        } else if (held.level == 0) {
            *rootLost = true;
            WriteLog("HFS+ catalog: root node %u did not answer\n", held.node);
        } else {
            ++m_damagedNodes;
            WriteLog("HFS+ catalog: node %u did not answer\n", held.node);
        }
    }
    m_held.clear();
    return result;
}

ResultCode CHFSPlusBTree::WalkLeafChain(IDirectoryTreeBuilder* builder, CHFSPlusProgress* progress,
                                        std::unordered_set<uint32_t>* visited)
{
    const BTHeaderRec* header = m_option->GetHeaderRecord();
    if (!header) return HFS_FAIL(kReasonBadSignature);
    uint32_t leaves = 0;
    // The next leaf is named only by the one before: a leaf whose read went unanswered is waited for
    // (a few times in all, none once the device stayed silent), and the chain goes on once it answers.
    int waits = 0;
    IStorageDevice* device = m_volume ? m_volume->GetDevice() : nullptr;
    // Records whose extents or attributes reads went unanswered are held as in the walk of the index.
    m_held.clear();
    m_holdUnanswered = true;
    ResultCode result = 0;
    // Every node at most once, and none past the tree's last: a chain that loops or leaves the
    // tree ends there.
    for (uint32_t n = header->firstLeafNode; n != 0 && n < header->totalNodes && visited->insert(n).second;) {
        if (!progress->IsContinue()) {
            result = HFS_CODE(kHFSReasonStopped);
            break;
        }
        const uint64_t stallsBefore = ThisThreadStalls();
        std::unique_ptr<CHFSPlusBTNode> node(m_option->CreateNode(n));
        if (!node && waits < kAskAgainRounds && m_option->NodeUnanswered(n)) {
            if (StalledSince(stallsBefore)) m_lastHold.Note();
            ++waits;
            const DeviceAnswer answer = AwaitDeviceAnswer(device, progress->Sink(), m_lastHold);
            if (answer == DeviceAnswer::kStopped) {
                result = HFS_CODE(kHFSReasonStopped);
                break;
            }
            if (answer == DeviceAnswer::kAnswers) {
                m_option->AskUnansweredAgain();
                WriteLog("HFS+ catalog: the device answers: leaf %u is read again\n", n);
                visited->erase(n);
                continue;
            }
            waits = kAskAgainRounds;
        }
        if (!node || node->Descriptor().kind != kBTLeafNode) {
            if (!node && m_option->NodeUnanswered(n))
                WriteLog("HFS+ catalog: leaf %u did not answer: the chain of leaves ends there\n", n);
            break;
        }
        ++leaves;
        VisitLeaf(node.get(), n, 0, builder, progress);
        n = node->Descriptor().fLink;
    }
    bool rootLost = false;
    const ResultCode asked = AskHeldAgain(builder, progress, visited, &rootLost);
    if (result == 0 && ResultReasonOf(asked) == kHFSReasonStopped) result = asked;
    if (result != 0) return result;
    return leaves == 0 ? HFS_FAIL(kReasonBadSignature) : 0;
}

void CHFSPlusBTree::VisitLeaf(CHFSPlusBTNode* node, uint32_t nodeNumber, uint32_t level,
                              IDirectoryTreeBuilder* builder, CHFSPlusProgress* progress)
{
    const uint16_t count = node->Descriptor().numRecords;
    // A leaf whose offset table is damaged may hide records that cannot be told from its free space.
    if (node->IsDamaged()) ++m_damagedNodes;
    for (uint16_t i = 0; i < count && progress->IsContinue(); ++i)
        VisitRecord(node, nodeNumber, level, i, builder, progress);
}

void CHFSPlusBTree::VisitRecord(CHFSPlusBTNode* node, uint32_t nodeNumber, uint32_t level, uint16_t index,
                                IDirectoryTreeBuilder* builder, CHFSPlusProgress* progress)
{
    HFSPlusBTreeKey key;
    HFSPlusBTreeData data;
    bool hasData = false;
    if (!m_option->ReadKey(node, index, &key) || !m_option->ReadData(node, index, &data, &hasData)) {
        // One damaged record does not hide its neighbours, nor fail the walk.
        ++m_damagedRecords;
        return;
    }
    if (!builder) {
        m_option->DumpKey(key);
        m_option->DumpData(data);
        return;
    }
    if (!hasData || m_option->GetFileId() != kHFSCatalogFileId) return;
    // The file's extents past its record's eight and its attributes are read from their trees: a read
    // of them that went unanswered holds the record until the device answers.
    const uint64_t stallsBefore = ThisThreadStalls();
    // An AppleDouble companion ("._name") beside its data file is bookkeeping a foreign system
    // wrote; without its data file (deleted, lost) it may hold the only copy of the metadata
    // and resource fork, and is listed.
    if (m_volume && m_volume->IsCompanionOfLiveEntry(key.catalog)) return;
    auto* fileNode = new (std::nothrow) CHFSPlusFileNode(m_volume, &key.catalog, &data.catalog, false);
    if (!fileNode) return;
    if (m_holdUnanswered && StalledSince(stallsBefore)) {
        fileNode->Release();
        Hold({nodeNumber, level, index}, true);
        return;
    }
    if (fileNode->GetId() == CFileNode::kNoId) {
        fileNode->Release();
        return;
    }
    progress->Step();
    if (!builder->AddNode(fileNode, kSearcherHFSPlus)) fileNode->Release();
}
