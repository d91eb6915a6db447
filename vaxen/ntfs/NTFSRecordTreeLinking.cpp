/*
 * Turns record summaries into nodes in two passes over one multimap keyed by parent record number.
 * The walk from the root erases the entries it visits, so whatever is left is what the second pass
 * works on. A node is handed to the builder or released, and a summary gives up its properties
 * when its node is made, so a null properties pointer marks a summary that is already used.
 */
#include "ntfs/NTFSRecordTreeLinking.h"

#include <deque>
#include <new>
#include <utility>

#include "nodes/EngineTypes.h"
#include "nodes/IDirectoryTreeBuilder.h"
#include "ntfs/CCommonFileRecordInfo.h"
#include "ntfs/CNTFSFileNode.h"

namespace {

CNTFSFileNode* MakeNode(CCommonFileRecordInfo* info)
{
    auto* node = new (std::nothrow) CNTFSFileNode();
    if (!node) return nullptr;
    node->SetProperties(info->properties);
    // The node has the properties now; clearing the pointer keeps a second node from being made
    // out of the same summary.
    info->properties = nullptr;
    return node;
}

// Gives up the caller's hold on the node either way: on false it has been released and must not be
// touched again. A null builder counts as a refusal.
bool Offer(IDirectoryTreeBuilder* builder, CNTFSFileNode* node)
{
    if (builder && builder->AddNode(node, kSearcherNTFS)) return true;
    node->Release();
    return false;
}

// A node with the summary it was made from (nodes do not keep it).
using NodeAndInfo = std::pair<CNTFSFileNode*, CCommonFileRecordInfo*>;

// Makes a node for every unused summary filed under number and queues the accepted directories for
// their own turn. Children of a refused directory stay in the multimap.
void AttachChildren(int64_t number, RecordInfoMultimap* multimap, std::deque<NodeAndInfo>* queue,
                    IDirectoryTreeBuilder* builder, uint16_t partitionIndex)
{
    auto range = multimap->equal_range(number);
    for (auto it = range.first; it != range.second;) {
        CCommonFileRecordInfo* info = it->second;
        // Erasing before any test means a folder number met twice finds nothing the second time,
        // which ends cycles in the parent links. The end of the range stays valid, since only
        // entries before it are erased.
        it = multimap->erase(it);
        if (!info->properties) continue;
        CNTFSFileNode* node = MakeNode(info);
        if (!node) continue;
        node->SetParentId(static_cast<uint64_t>(number));
        node->SetId(static_cast<uint64_t>(info->recordNumber));
        node->SetPartitionIndex(partitionIndex);
        if (Offer(builder, node) && info->isDirectory) queue->emplace_back(node, info);
    }
}

bool IsSelfOrAncestor(IFileNode* candidate, IFileNode* of)
{
    // Parent links of linked nodes; the walk is bounded by the tree's depth.
    for (IFileNode* n = of; n; n = n->GetParent()) {
        if (n == candidate) return true;
    }
    return false;
}

}  // namespace

// Goes from device sector to cluster, through the runs to the position in the stream, then to a
// record. With 8 sectors per cluster and 2 per record, relative sector 82 is cluster 10, offset 2;
// if the runs place that cluster at VCN 4, the stream sector is 34 and the record 17.
int64_t RecordNumberFromSector(uint64_t sector, const CNTFSMftStream& stream, uint64_t start,
                               uint32_t sectorsPerCluster)
{
    if (sectorsPerCluster == 0 || stream.recordSectors == 0 || sector < start) return -1;
    const uint64_t relative = sector - start;
    const uint64_t c = relative / sectorsPerCluster, r = relative % sectorsPerCluster;
    if (c > INT64_MAX) return -1;
    const int64_t vcn = NTFSRunEntryLcnToVcn(stream.runs, static_cast<int64_t>(c));
    if (vcn < 0) return -1;
    uint64_t x = 0;
    if (!CheckedMul<uint64_t>(static_cast<uint64_t>(vcn), sectorsPerCluster, &x) || !CheckedAdd(x, r, &x))
        return -1;
    // A sector in the middle of a record names no record.
    if (x % stream.recordSectors != 0) return -1;
    return static_cast<int64_t>(x / stream.recordSectors);
}

void IndexRecordInfosByParent(const std::vector<CCommonFileRecordInfo*>& records,
                              RecordInfoMultimap* multimap)
{
    for (CCommonFileRecordInfo* info : records) {
        if (info) multimap->emplace(info->parentRecord, info);
    }
}

void LinkFromRoot(RecordInfoMultimap* multimap, CNTFSFileNode* root, const CNTFSMftStream& stream,
                  uint64_t start, uint32_t sectorsPerCluster, IDirectoryTreeBuilder* builder,
                  uint16_t partitionIndex)
{
    (void)root;
    std::deque<NodeAndInfo> queue;
    AttachChildren(5, multimap, &queue, builder, partitionIndex);
    // First in, first out: a folder has been offered before its children are.
    while (!queue.empty()) {
        CCommonFileRecordInfo* info = queue.front().second;
        queue.pop_front();
        int64_t number = info ? info->recordNumber : -1;
        // A summary without a record number can still be placed by the sector it was read from.
        if (number == -1 && info)
            number = RecordNumberFromSector(info->recordSector, stream, start, sectorsPerCluster);
        if (number == -1 || number == 5) continue;  // a folder naming the root again finds nothing new
        AttachChildren(number, multimap, &queue, builder, partitionIndex);
    }
}

void LinkUnreachedDirectories(RecordInfoMultimap* multimap, IDirectoryTreeBuilder* builder,
                              uint16_t partitionIndex, bool stopAfterFirst)
{
    // Each node with the summary it was made from (nodes do not keep it).
    std::multimap<int64_t, NodeAndInfo> nodes;
    for (auto& [parent, info] : *multimap) {
        if (!info->properties) continue;
        if (CNTFSFileNode* node = MakeNode(info)) nodes.emplace(parent, NodeAndInfo(node, info));
    }
    // Holds the nodes passed to Offer, accepted or not. A refused one is already released, so this
    // map must be asked before a node is dereferenced, and the last loop must skip it.
    std::map<CNTFSFileNode*, bool> handed;
    for (auto& [key, entry] : nodes) {
        auto [node, info] = entry;
        if (handed.count(node)) continue;
        if (!(node->GetAttributes() & kFileAttributeDirectory) || info->parentRecord < 25) continue;
        node->SetParentId(static_cast<uint64_t>(info->parentRecord));
        node->SetId(static_cast<uint64_t>(info->recordNumber));
        node->SetPartitionIndex(partitionIndex);
        handed[node] = true;
        if (!Offer(builder, node)) continue;
        auto children = nodes.equal_range(info->recordNumber);
        for (auto it = children.first; it != children.second; ++it) {
            auto [child, childInfo] = it->second;
            // The order of tests matters: handed is checked before the child is dereferenced. The
            // ancestor test keeps a loop of parent numbers from hanging a folder below itself.
            if (child == node || handed.count(child) || child->GetParent() || IsSelfOrAncestor(child, node))
                continue;
            child->SetParentId(static_cast<uint64_t>(info->recordNumber));
            child->SetId(static_cast<uint64_t>(childInfo->recordNumber));
            child->SetPartitionIndex(partitionIndex);
            handed[child] = true;
            Offer(builder, child);
        }
        // Reached only after an accepted directory; a refused one does not count as the first.
        if (stopAfterFirst) break;
    }
    // Nodes that were never offered still belong to this function.
    for (auto& [key, entry] : nodes) {
        if (!handed.count(entry.first)) entry.first->Release();
    }
}

CNTFSFileNode* LinkNTFSRecordTree(const std::vector<CCommonFileRecordInfo*>& records, CNTFSFileNode* root,
                                  const CNTFSMftStream& stream, uint64_t start, uint32_t sectorsPerCluster,
                                  IDirectoryTreeBuilder* builder, uint16_t partitionIndex,
                                  bool stopAfterFirst)
{
    RecordInfoMultimap multimap;
    IndexRecordInfosByParent(records, &multimap);
    // Must run before the second pass, which would otherwise make nodes for records that the root
    // can reach.
    LinkFromRoot(&multimap, root, stream, start, sectorsPerCluster, builder, partitionIndex);
    LinkUnreachedDirectories(&multimap, builder, partitionIndex, stopAfterFirst);
    multimap.clear();
    return root;
}
