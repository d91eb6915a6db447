#pragma once
// The state CDirectoryTreeBuilder keeps per tree, shared by the files the builder is split into
// (CDirectoryTreeBuilder.cpp and CDirectoryTreeBuilder<Section>.cpp). Nothing else includes it.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <deque>
#include <span>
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

// A node's flags, kept in the node (CFileNode::BuilderFlags) while the tree's indexes hold it.
enum NodeFlag : uint8_t {
    kPending = 1u << 0,         // accepted and not handed over; FlashBuild still considers it
    kHanded = 1u << 1,          // handed to the sink (reachable from the root once queued links are made)
    kWaiting = 1u << 2,         // listed under its parent id among the nodes waiting for a parent
    kHasFile = 1u << 3,         // a file, or a folder with a file linked somewhere below it
    kTrashCandidate = 1u << 4,  // a ".Trashes" or ".Trash" folder not yet known as the trash
    kAttachQueued = 1u << 5,    // its link under a handed-over node was queued (and may exist by now)
    kChildQueued = 1u << 6,     // a handed-over node that was given a queued child link
    kSharesId = 1u << 7,        // indexed while another node of its kind had its id
};

struct CDirectoryTreeBuilder::SearcherTree {
    // What the index keeps beside a node: its partition index, so that a handed-over node's flag word,
    // which the application changes, is not read.
    struct NodeState {
        uint16_t partition = CFileNode::kNoPartition;
    };
    using Bucket = NodeBucket<CFileNode, NodeState>;
    using Entry = Bucket::Entry;
    // Nodes by id: the one table a node of the tree costs while it is built.
    using IdIndex = FlatMap<int64_t, Bucket, INT64_MIN>;

    // The flags of a node the tree holds in its indexes, null for any other node (the root, a
    // lost-files folder, a node handed over before the indexes were emptied). A node carries the
    // tag of the indexes that took it, and the tree changes its tag when it empties them, so this
    // reads the node alone.
    uint8_t* State(CFileNode* node) { return node->GetBuilderTag() == tag ? &node->BuilderFlags() : nullptr; }
    uint32_t Flags(CFileNode* node)
    {
        const uint8_t* state = State(node);
        return state ? *state : 0;
    }
    // The index's entry of a node it holds, null for any other node.
    Entry* IndexEntry(CFileNode* node)
    {
        if (!State(node)) return nullptr;
        FlushFileInserts();
        const int64_t id = static_cast<int64_t>(node->GetId());
        for (IdIndex* index : {&folders, &files}) {
            Bucket* bucket = index->Find(id);
            if (Entry* entry = bucket ? bucket->Find(node) : nullptr) return entry;
        }
        return nullptr;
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
        const Entry* entry = IndexEntry(node);
        return entry ? entry->state.partition : node->GetPartitionIndex();
    }
    // Before nodes[i] is looked at in a loop over nodes not touched for a while (waiting nodes,
    // orphans): asks for the nodes some steps ahead. Without it such a loop waits for memory at
    // every node. A loop that reads a node's links, ids and flags but not its properties (a climb, a
    // hand-over, a look at the flags) asks for the two lines that hold its first 80 bytes alone.
    enum class Reads { kWholeNode, kLinks };
    static constexpr size_t kNodeAhead = 16;
    static void Prefetch(const CFileNode* node, Reads reads)
    {
        const char* bytes = reinterpret_cast<const char*>(node);
        __builtin_prefetch(bytes);
        __builtin_prefetch(bytes + 79);
        // The properties, which a file system's node keeps after its run list.
        if (reads == Reads::kWholeNode) __builtin_prefetch(bytes + 143);
    }
    void PrefetchAhead(std::span<CFileNode* const> nodes, size_t i, Reads reads = Reads::kWholeNode)
    {
        if (i + kNodeAhead < nodes.size()) Prefetch(nodes[i + kNodeAhead], reads);
    }
    // Before a climb from nodes[i] in a loop over new nodes, whose own memory is asked for by
    // PrefetchAhead: asks for what the climb of a node some steps ahead reads next, its parent folder
    // and its place among the nodes waiting for that parent.
    void PrefetchParentAhead(std::span<CFileNode* const> nodes, size_t i)
    {
        constexpr size_t kAhead = 8;
        if (i + kAhead >= nodes.size()) return;
        const uint64_t parentId = nodes[i + kAhead]->GetParentId();
        waiting.Prefetch(parentId);
        Bucket* bucket = folders.Find(static_cast<int64_t>(parentId));
        if (bucket && !bucket->Empty()) {
            // Its links, and its flags in the node's second line.
            const char* parent = reinterpret_cast<const char*>(bucket->Entries().front().node);
            __builtin_prefetch(parent);
            __builtin_prefetch(parent + 64);
        }
    }
    // Notes that a folder the indexes hold was given a child (linked or queued), so that the first
    // folder of its id with a child is found at once (ChooseParentCandidate). Only needed for a
    // folder marked kSharesId.
    void NoteChildOf(CFileNode* folder)
    {
        const int64_t id = static_cast<int64_t>(folder->GetId());
        Bucket* bucket = folders.Find(id);
        if (!bucket || bucket->Entries().size() < 2) return;
        const Entry* entry = bucket->Find(folder);
        if (!entry) return;
        const uint32_t position = static_cast<uint32_t>(entry - bucket->Entries().data());
        if (uint32_t* first = firstWithChild.Find(id))
            *first = std::min(*first, position);
        else
            firstWithChild[id] = position;
    }
    static bool HasChildAt(Bucket& bucket, size_t position)
    {
        const Entry& entry = bucket.Entries()[position];
        return entry.node->GetFirstChildNode() || (entry.node->BuilderFlags() & kChildQueued);
    }
    // Finds the first folder of that id with a child again, after the bucket changed otherwise.
    void RecountFirstWithChild(int64_t id)
    {
        firstWithChild.Erase(id);
        Bucket* bucket = folders.Find(id);
        if (!bucket || bucket->Entries().size() < 2) return;
        for (size_t i = 0; i < bucket->Entries().size(); ++i) {
            if (HasChildAt(*bucket, i)) {
                firstWithChild[id] = static_cast<uint32_t>(i);
                return;
            }
        }
    }
    void Wait(CFileNode* node, uint8_t* state)
    {
        if (!state || !(*state & kPending) || (*state & kWaiting) || HasParent(node)) return;
        *state |= kWaiting;
        waiting[node->GetParentId()].push_back(node);
    }

    uint32_t type = kSearcherNone;
    uint32_t tag = 0;  // carried by the nodes the indexes hold; a new one each time they are emptied
    CFilesystemNode* root = nullptr;
    uint64_t rootId = 0;
    uint64_t trashId = 0;  // 0 while no trash is known
    std::vector<CFileNode*> trashCandidates;
    IdIndex folders;
    IdIndex files;
    // While the tree knows how many nodes come (ExpectNodes): every id of files and fileInserts, so
    // that a file of an id no file had is told apart without a look at its slot, and files of such
    // ids, accepted and not in files yet. They go in together, their slots asked for ahead: one by
    // one, each insert into a table of millions of slots waited for memory.
    KeyFilter fileIds;
    struct FileInsert {
        int64_t id;
        CFileNode* node;
        NodeState state;
    };
    std::vector<FileInsert> fileInserts;
    static constexpr size_t kFileInsertBatch = 128;
    // Puts fileInserts into files; before anything reads files.
    void FlushFileInserts()
    {
        if (fileInserts.empty()) return;
        files.MakeRoomFor(fileInserts.size());
        for (const FileInsert& insert : fileInserts) files.Prefetch(insert.id);
        for (const FileInsert& insert : fileInserts) files[insert.id].Add(insert.node, insert.state);
        fileInserts.clear();
    }
    // Folder id -> the place in its bucket of the first folder with a child, kept for ids of two
    // folders or more where one has a child, so that a child among many folders of its parent id
    // finds its parent without walking them all.
    FlatMap<int64_t, uint32_t, INT64_MIN> firstWithChild;
    std::vector<uint64_t> hiddenIds;  // ids of "HFS+ Private Data" folders; the first is used
    // Ids of a Mac volume's bookkeeping folders (".fseventsd" ...) and the folders inside them:
    // what they hold is left out too.
    std::vector<uint64_t> bookkeepingIds;

    // Nodes handed over whose index entries were dropped once the tree was built; with the indexes,
    // every node the tree owns.
    std::vector<CFileNode*> handedNodes;
    // Nodes handed over that the indexes still hold, in hand-over order: they join handedNodes when
    // the indexes are emptied.
    std::vector<CFileNode*> handedIndexed;
    // Whether no folder can take in that node, a pending one without a parent: its climb finds none.
    bool Orphan(CFileNode* node)
    {
        const uint64_t parentId = node->GetParentId();
        if (parentId == rootId) return false;
        const Bucket* bucket = folders.Find(static_cast<int64_t>(parentId));
        return !bucket || bucket->Empty();
    }
    std::vector<CFileNode*> pending;  // arrival order; skips nodes no longer pending
    // The nodes of the pending list the final passes still climb from, once the first of them found
    // which (climbersKnown): not the nodes no folder can take in, whose climbs find no parent, as no
    // folder comes any more. Most of the list of a large scan is such nodes, files whose folder is
    // gone, and the passes after the first do not read them again.
    std::vector<CFileNode*> climbers;
    bool climbersKnown = false;
    size_t pendingCount = 0;
    size_t pendingChecked = 0;      // entries of pending before it were found pending by the last check
    std::vector<CFileNode*> fresh;  // accepted since the last pass
    // (top, its parent) for each node attached under a handed-over node in this pass: their subtrees
    // are handed over together at the end of the pass.
    std::vector<std::pair<CFileNode*, CFileNode*>> tops;
    std::vector<CFileNode*> subtree;  // the nodes below the tops being handed over
    std::vector<CFileNode*> chains;   // the chains of siblings its walk has reached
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
