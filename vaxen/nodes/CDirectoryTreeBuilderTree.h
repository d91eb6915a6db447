#pragma once
// The state CDirectoryTreeBuilder keeps per tree, shared by the files the builder is split into
// (CDirectoryTreeBuilder.cpp and CDirectoryTreeBuilder<Section>.cpp). Nothing else includes it.

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <deque>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "nodes/CDirectoryTreeBuilder.h"
#include "nodes/CFileNode.h"
#include "nodes/CFilesystemNode.h"
#include "nodes/EngineTypes.h"
#include "nodes/TreeIndexes.h"

enum NodeFlag : uint32_t {
    kPending = 1u << 0,         // accepted and not handed over; FlashBuild still considers it
    kHanded = 1u << 1,          // handed to the sink (reachable from the root once queued links are made)
    kWaiting = 1u << 2,         // listed under its parent id among the nodes waiting for a parent
    kHasFile = 1u << 3,         // a file, or a folder with a file linked somewhere below it
    kTrashCandidate = 1u << 4,  // a ".Trashes" or ".Trash" folder not yet known as the trash
    kAttachQueued = 1u << 5,    // its link under a handed-over node was queued (and may exist by now)
    kChildQueued = 1u << 6,     // a handed-over node that was given a queued child link
};

struct CDirectoryTreeBuilder::SearcherTree {
    struct NodeState {
        uint32_t flags = 0;
        uint16_t partition = CFileNode::kNoPartition;  // kept so a handed-over node's flag word is not read
    };
    using IdIndex = FlatMap<int64_t, NodeBucket<CFileNode>, INT64_MIN>;

    NodeState* State(CFileNode* node) { return states.Find(node); }
    uint32_t Flags(CFileNode* node)
    {
        const NodeState* state = State(node);
        return state ? state->flags : 0;
    }
    bool IsShown(CFileNode* node) { return node == root || (Flags(node) & kHanded); }
    bool HasParent(CFileNode* node) { return node->GetParentNode() || (Flags(node) & kAttachQueued); }
    bool HasChild(CFileNode* node) { return node->GetFirstChildNode() || (Flags(node) & kChildQueued); }
    CFileNode* ParentOf(CFileNode* node)
    {
        if (CFileNode* parent = node->GetParentNode()) return parent;
        CFileNode* const* queued = queuedParent.Find(node);
        return queued ? *queued : nullptr;
    }
    uint16_t PartitionOf(CFileNode* node)
    {
        const NodeState* state = State(node);
        return state ? state->partition : node->GetPartitionIndex();
    }
    void Wait(CFileNode* node, NodeState* state)
    {
        if (!state || !(state->flags & kPending) || (state->flags & kWaiting) || HasParent(node)) return;
        state->flags |= kWaiting;
        waiting[node->GetParentId()].push_back(node);
    }

    uint32_t type = kSearcherNone;
    CFilesystemNode* root = nullptr;
    uint64_t rootId = 0;
    uint64_t trashId = 0;  // 0 while no trash is known
    std::vector<CFileNode*> trashCandidates;
    IdIndex folders;
    IdIndex files;
    std::vector<uint64_t> hiddenIds;  // ids of "HFS+ Private Data" folders; the first is used

    FlatMap<CFileNode*, NodeState, nullptr> states;  // every node the tree owns
    std::vector<CFileNode*> pending;                 // arrival order; skips nodes no longer pending
    size_t pendingCount = 0;
    std::vector<CFileNode*> fresh;                                   // accepted since the last pass
    FlatMap<uint64_t, std::vector<CFileNode*>, UINT64_MAX> waiting;  // parent id -> nodes waiting for it
    std::vector<uint64_t> readyIds;  // parent ids whose waiting nodes may link now
    std::vector<CFilesystemNode*> lostFolders;
    std::vector<std::pair<CFileNode*, CFileNode*>> queuedLinks;  // (handed-over parent, child)
    FlatMap<CFileNode*, CFileNode*, nullptr> queuedParent;

    // Recycle-bin content of this tree, kept out of it until FlashBuild.
    std::vector<CFileNode*> recycledFiles;
    std::vector<CFileNode*> recycleFolders;
    std::vector<CFileNode*> infoFiles;
    // infoFiles by their name after "$I" in lower case, in arrival order; built at FlashBuild
    // so that each recycled entry finds its info file at once.
    std::unordered_map<std::string, std::deque<size_t>> infoByName;
    std::unordered_set<uint64_t> collectedFolderIds;

    uint32_t addedSinceLinking = 0;
    uint64_t handedOverCount = 0;
    uint64_t addedCount = 0;
    time_t lastLinking = 0;
    bool trashSettled = false;
    bool rootAnnounced = false;
};
