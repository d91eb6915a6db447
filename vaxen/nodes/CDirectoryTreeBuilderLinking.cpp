// CDirectoryTreeBuilder: indexing nodes by id, duplicates, linking waiting nodes under their parents
// and handing what reached a root to the sink.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "nodes/CDirectoryTreeBuilder.h"
#include "nodes/CDirectoryTreeBuilderTree.h"
#include "nodes/IDirectoryTree.h"
#include "nodes/IFileProperties.h"
#include "nodes/IHandedNodeGuard.h"
#include "nodes/IRecoveryFilter.h"

namespace {

// A linking pass runs once more than this many nodes arrived since the last one, or after
// kLinkIntervalSeconds, so the sink receives few large batches.
constexpr uint32_t kLinkBatchThreshold = 1023;
constexpr time_t kLinkIntervalSeconds = 2;

constexpr uint64_t kKeySeed = 0x9e3779b97f4a7c15ULL;
constexpr uint64_t kNoNameKey = 0xc2b2ae3d27d4eb4fULL;  // a node without a name

uint64_t Mix(uint64_t key, uint64_t value)
{
    key ^= value + kKeySeed + (key << 6) + (key >> 2);
    key ^= key >> 33;
    key *= 0xff51afd7ed558ccdULL;
    return key ^ (key >> 33);
}

}  // namespace

uint64_t CDirectoryTreeBuilder::DuplicateKey(SearcherTree& tree, CFileNode* node, uint16_t partition)
{
    // Equal for any two nodes of one id and kind that IsDuplicateNode may take for one another, made
    // of what does not change while a node is indexed. A FAT folder takes over the properties (the
    // name too) of a newer folder of its id and parent, so FAT folders are keyed by their parent alone.
    uint64_t key = Mix(kKeySeed, node->GetParentId());
    const bool folder = node->IsDirectory() != 0;
    if (folder && tree.type == kSearcherFAT) return key;
    const char* name = node->GetName();
    key = Mix(key, name ? std::hash<std::string_view>{}(name) : kNoNameKey);
    if (folder) return key;
    if (tree.type == kSearcherHFSPlus) return Mix(Mix(key, node->GetCreateTime()), node->GetSize());
    return Mix(key, partition);
}

bool CDirectoryTreeBuilder::IndexNodeById(SearcherTree& tree, bool folder, CFileNode* node)
{
    if (!folder && tree.fileIds.Enabled()) {
        const uint64_t id = node->GetId();
        if (!tree.fileIds.MayHold(id)) {
            // No file had this id: there is nothing to compare with, and the slot is filled later.
            tree.fileIds.Add(id);
            tree.fileInserts.push_back({static_cast<int64_t>(id), node, {node->GetPartitionIndex()}});
            node->BuilderFlags() = kPending | kHasFile;
            node->SetBuilderTag(tree.tag);
            if (tree.fileInserts.size() >= SearcherTree::kFileInsertBatch) tree.FlushFileInserts();
            return true;
        }
        tree.fileIds.Add(id);
        tree.FlushFileInserts();
    }
    auto& bucket = (folder ? tree.folders : tree.files)[static_cast<int64_t>(node->GetId())];
    if (!m_restoring && !bucket.Empty()) {
        // Only the entries of the node's key can be its duplicates, so a bucket of many nodes is not
        // walked whole for each new one.
        SearcherTree::Entry* existing = bucket.FindFirst(
            DuplicateKey(tree, node, node->GetPartitionIndex()),
            [&](SearcherTree::Entry& entry) { return IsDuplicateNode(tree, entry.node, node); });
        if (existing) {
            // A copy that the application already holds is never changed; the new node is refused.
            if (node->GetSize() != 0 && existing->node->GetModifyTime() > node->GetModifyTime() &&
                !(tree.Flags(existing->node) & kHanded))
                TakeOverDuplicateData(existing->node, node);
            return false;
        }
    }
    SearcherTree::NodeState state;
    state.partition = node->GetPartitionIndex();
    uint8_t flags = kPending | (folder ? 0 : kHasFile);
    if (!bucket.Empty()) {
        flags |= kSharesId;
        if (bucket.Entries().size() == 1) {
            bucket.Entries()[0].node->BuilderFlags() |= kSharesId;
            if (folder && SearcherTree::HasChildAt(bucket, 0))
                tree.firstWithChild[static_cast<int64_t>(node->GetId())] = 0;
        }
    }
    bucket.Add(node, state, [&](const SearcherTree::Entry& entry) {
        return DuplicateKey(tree, entry.node, entry.state.partition);
    });
    node->BuilderFlags() = flags;
    node->SetBuilderTag(tree.tag);
    return true;
}

bool CDirectoryTreeBuilder::IsDuplicateNode(SearcherTree& tree, CFileNode* existing, CFileNode* node)
{
    const bool folder = node->IsDirectory() != 0;
    if (existing->GetId() != node->GetId() || (existing->IsDirectory() != 0) != folder ||
        existing->GetParentId() != node->GetParentId())
        return false;
    const char* a = existing->GetName();
    const char* b = node->GetName();
    const bool sameName = (a && b) ? strcmp(a, b) == 0 : a == b;
    if (!sameName) {
        // Two FAT folders of one id and parent: the newer entry's properties win, unless the older
        // one is already in the application's hands.
        if (tree.type == kSearcherFAT && folder && node->GetCreateTime() >= existing->GetCreateTime() &&
            !(tree.Flags(existing) & kHanded)) {
            IFileProperties* mine = existing->GetFileProperties();
            IFileProperties* theirs = node->GetFileProperties();
            if (mine && theirs) mine->CopyFrom(theirs);
        }
        return false;
    }
    if (folder) return true;
    if (tree.type == kSearcherHFSPlus)
        return existing->GetCreateTime() == node->GetCreateTime() && existing->GetSize() == node->GetSize();
    return tree.PartitionOf(existing) == node->GetPartitionIndex();
}

void CDirectoryTreeBuilder::TakeOverDuplicateData(CFileNode* existing, CFileNode* node)
{
    existing->SetDataRunList(node->TakeDataRunList());
    existing->SetSize(node->GetSize());
}

void CDirectoryTreeBuilder::MarkDeleted(SearcherTree& tree, CFileNode* node)
{
    if (node->IsDeleted()) return;
    node->SetDeleted();
    // Present files kept out while the switch is off may follow a folder that is now deleted.
    if (node->IsDirectory()) tree.readyIds.push_back(node->GetId());
}

CFileNode* CDirectoryTreeBuilder::ChooseParentCandidate(SearcherTree& tree, uint64_t parentId,
                                                        CFileNode* child)
{
    SearcherTree::Bucket* bucket = tree.folders.Find(static_cast<int64_t>(parentId));
    if (!bucket) return nullptr;
    const std::span<const SearcherTree::Entry> candidates = bucket->Entries();
    if (candidates.empty()) return nullptr;
    if (candidates.size() == 1) return candidates.front().node;
    if (tree.trashId == 0) {
        // Without a trash the first folder with a child is taken, else the first folder.
        const uint32_t* first = tree.firstWithChild.Find(static_cast<int64_t>(parentId));
        if (!first) return candidates.front().node;
        if (*first < candidates.size() && SearcherTree::HasChildAt(*bucket, *first))
            return candidates[*first].node;
    }
    const uint16_t childPartition = tree.PartitionOf(child);
    for (const SearcherTree::Entry& entry : candidates) {
        CFileNode* candidate = entry.node;
        if (!candidate || !candidate->IsDirectory()) continue;
        if (candidate->GetFirstChildNode() || (candidate->BuilderFlags() & kChildQueued)) return candidate;
        if (entry.state.partition != childPartition) continue;
        // Inside the trash (0: none known yet) a folder counts only while it is not deleted.
        if (tree.trashId != 0 && HasAncestorWithId(tree, candidate, tree.trashId) && !candidate->IsDeleted())
            return candidate;
    }
    return candidates.front().node;
}

bool CDirectoryTreeBuilder::HasAncestorWithId(SearcherTree& tree, CFileNode* node, uint64_t id)
{
    for (CFileNode* up = node; up; up = tree.ParentOf(up))
        if (up->GetId() == id) return true;
    return false;
}

CFileNode* CDirectoryTreeBuilder::FindParent(SearcherTree& tree, CFileNode* node)
{
    const uint64_t parentId = node->GetParentId();
    if (parentId == tree.rootId) return tree.root;
    return ChooseParentCandidate(tree, parentId, node);
}

void CDirectoryTreeBuilder::HandOverLinked()
{
    // A call of the scan under way ends in a moment, unless it waits on the disk (the recycle bin's
    // files are read in the final pass): then the final pass hands everything over itself.
    std::unique_lock<std::timed_mutex> hold(m_mutex, std::chrono::milliseconds(500));
    if (!hold.owns_lock() || m_finalising) return;
    for (auto& entry : m_trees) {
        SearcherTree& tree = *entry;
        // The pass the next node would run, however few came since the last one.
        tree.addedSinceLinking = kLinkBatchThreshold + 1;
        std::vector<IFileNode*> batch;
        if (LinkPendingNodes(tree, batch, false) && !batch.empty()) {
            if (m_sink) tree.handedOverCount += batch.size();
            NotifyTreeSink(tree, batch, 0);
        }
    }
}

bool CDirectoryTreeBuilder::LinkPendingNodes(SearcherTree& tree, std::vector<IFileNode*>& batch, bool force)
{
    const time_t now = time(nullptr);
    if (!force) {
        if (tree.addedSinceLinking <= kLinkBatchThreshold && now - tree.lastLinking <= kLinkIntervalSeconds)
            return false;
        // An HFS+ tree waits for its private folder, whose subfolders must stay out.
        if (tree.type == kSearcherHFSPlus && tree.hiddenIds.empty()) return false;
    }
    tree.addedSinceLinking = 0;
    tree.lastLinking = now;

    if (force) {
        // Every node still without a parent gets another climb, in arrival order: in the first final
        // pass from every pending node, which finds the climbers, in the passes after it from those
        // (SearcherTree::climbers). The waiting index is not needed for that and is left as it is.
        // What leaves pending leaves the list in the same walk (a climb never changes the list).
        const bool first = !tree.climbersKnown;
        std::vector<CFileNode*>& list = first ? tree.pending : tree.climbers;
        size_t kept = 0;
        for (size_t i = 0; i < list.size(); ++i) {
            tree.PrefetchAhead(list, i, SearcherTree::Reads::kLinks);
            CFileNode* node = list[i];
            Climb(tree, node, false);
            if (!(tree.Flags(node) & kPending)) continue;
            list[kept++] = node;
            // The climb looked up the parent folders just now.
            if (first && (node->GetParentNode() || !tree.Orphan(node))) tree.climbers.push_back(node);
        }
        // What this hands over stays in the list until the next pass, which the hand-over calls for.
        HandOverSubtrees(tree, batch);
        list.resize(kept);
        if (first) tree.pendingChecked = kept;
        tree.climbersKnown = m_finalising;
        tree.fresh.clear();
        tree.readyIds.clear();
    } else {
        std::vector<uint64_t> ready;
        ready.swap(tree.readyIds);
        std::sort(ready.begin(), ready.end());
        ready.erase(std::unique(ready.begin(), ready.end()), ready.end());
        std::vector<CFileNode*> woken;
        for (uint64_t id : ready) {
            std::vector<CFileNode*>* waiting = tree.waiting.Find(id);
            if (!waiting) continue;
            woken.insert(woken.end(), waiting->begin(), waiting->end());
            tree.waiting.Erase(id);
        }
        // The woken nodes waited long and are no longer in the cache. In address order, about the
        // order they were made in, they are read one after the other instead of all over the heap.
        std::sort(woken.begin(), woken.end(), std::less<CFileNode*>());
        for (size_t i = 0; i < woken.size(); ++i) {
            tree.PrefetchAhead(woken, i, SearcherTree::Reads::kLinks);
            CFileNode* node = woken[i];
            uint8_t* state = tree.State(node);
            // Entries of nodes linked meanwhile are stale.
            if (!state || !(*state & kWaiting)) continue;
            *state &= ~kWaiting;
            Climb(tree, node, true);
        }
        std::vector<CFileNode*> fresh;
        fresh.swap(tree.fresh);
        for (size_t i = 0; i < fresh.size(); ++i) {
            tree.PrefetchAhead(fresh, i, SearcherTree::Reads::kLinks);
            tree.PrefetchParentAhead(fresh, i);
            Climb(tree, fresh[i], true);
        }
        // The list keeps its room for the next pass.
        fresh.clear();
        if (tree.fresh.empty()) tree.fresh.swap(fresh);
        HandOverSubtrees(tree, batch);
        // Most nodes are handed over in the pass after they came: they leave the end of the list
        // while they are still in the cache. The whole list, mostly nodes that wait long or for
        // ever, is looked at again only once it is mostly stale.
        CompactPending(tree, tree.pendingChecked);
        if (tree.pending.size() > 1024 && tree.pendingCount * 2 < tree.pending.size())
            CompactPending(tree, 0);
    }
    return true;
}

void CDirectoryTreeBuilder::CompactPending(SearcherTree& tree, size_t from)
{
    std::vector<CFileNode*>& pending = tree.pending;
    size_t kept = std::min(from, pending.size());
    for (size_t i = kept; i < pending.size(); ++i) {
        tree.PrefetchAhead(pending, i, SearcherTree::Reads::kLinks);
        if (tree.Flags(pending[i]) & kPending) pending[kept++] = pending[i];
    }
    pending.resize(kept);
    tree.pendingChecked = kept;
}

void CDirectoryTreeBuilder::Climb(SearcherTree& tree, CFileNode* node, bool remember)
{
    uint8_t* state = tree.State(node);
    if (!state || !(*state & kPending)) return;
    const bool presentFiles = m_filter->IsEnabled();
    CFileNode* cur = node;
    // state belongs to cur; nothing below adds nodes to or removes nodes from the indexes.
    while (!cur->GetParentNode() && !(*state & kAttachQueued)) {
        CFileNode* parent = FindParent(tree, cur);
        if (!parent) break;
        if (parent->IsDeleted() && !cur->IsDeleted()) MarkDeleted(tree, cur);
        if (tree.type != kSearcherAPFS) {
            // A folder shows up only once a file lies below it (a file is marked so from the start,
            // and its kind is not read here: on a file system's node that is a look at its
            // properties); a present file only while the switch lets present files in.
            if (!(*state & kHasFile)) break;
            if (!presentFiles && !cur->IsDeleted() && !cur->IsDirectory()) break;
        }
        uint8_t* parentState = parent == tree.root ? nullptr : tree.State(parent);
        if (parent == tree.root || (parentState && (*parentState & kHanded))) {
            AttachToShown(tree, parent, cur);
            return;
        }
        if (!parentState) break;
        // The node model refuses a link that would close a cycle of parent ids.
        if (!parent->AddChild(cur)) break;
        if (*parentState & kSharesId) tree.NoteChildOf(parent);
        *state &= ~kWaiting;
        if ((*state & kHasFile) && !(*parentState & kHasFile)) {
            *parentState |= kHasFile;
            for (CFileNode* up = parent->GetParentNode(); up; up = up->GetParentNode()) {
                uint8_t* upState = tree.State(up);
                if (!upState || (*upState & kHasFile)) break;
                *upState |= kHasFile;
            }
        }
        // A parent already linked waits with the top of its own chain.
        if (parent->GetParentNode() || (*parentState & kAttachQueued)) return;
        cur = parent;
        state = parentState;
    }
    if (remember) tree.Wait(cur, state);
}

void CDirectoryTreeBuilder::AttachToShown(SearcherTree& tree, CFileNode* parent, CFileNode* child)
{
    if (child == parent || child->GetParentNode() || child->GetNextSiblingNode()) return;
    uint8_t* state = tree.State(child);
    if (!state) return;
    *state = (*state & ~kWaiting) | kAttachQueued;
    if (uint8_t* parentState = tree.State(parent)) {
        *parentState |= kChildQueued;
        if (*parentState & kSharesId) tree.NoteChildOf(parent);
    }
    tree.queuedLinks.emplace_back(parent, child);
    tree.queuedParent[child] = parent;
    // Handed over with the other subtrees attached in this pass (HandOverSubtrees).
    tree.tops.emplace_back(child, parent);
}

void CDirectoryTreeBuilder::HandOverNode(SearcherTree& tree, CFileNode* node, CFileNode* above,
                                         std::vector<IFileNode*>& batch)
{
    // The node is finished here: nothing changes it once the sink holds it.
    uint8_t* state = tree.State(node);
    if (!state || (*state & kHanded)) return;
    if (above && above->IsDeleted() && !node->IsDeleted()) MarkDeleted(tree, node);
    if ((*state & kTrashCandidate) && !tree.trashSettled && IsHomeTrash(tree, node))
        SettleTrashCandidate(tree, node);
    if (*state & kPending) tree.pendingCount -= 1;
    *state = (*state & ~(kPending | kWaiting)) | kHanded;
    if (!m_restoring) tree.handedIndexed.push_back(node);
    batch.push_back(node);
}

void CDirectoryTreeBuilder::HandOverSubtrees(SearcherTree& tree, std::vector<IFileNode*>& batch)
{
    if (tree.tops.empty()) return;
    // Every folder reaches the sink before what lies in it; the walk is iterative, so that a tree of
    // any depth is walked on a small stack.
    // The nodes below were linked over a long time and are no longer in the cache. The walk through
    // their links comes first, one step at a time along every chain of siblings it has reached under
    // every top at once, so that the chains wait for memory together rather than one node after
    // the other (a folder of many files is one long chain); each node is then finished with its
    // memory asked for ahead. The tops come first, and a node still comes after its parent.
    std::vector<CFileNode*>& below = tree.subtree;
    std::vector<CFileNode*>& chains = tree.chains;
    below.clear();
    chains.clear();
    // There are many tops when the lost-files folder takes in every node without a folder, each
    // read long ago.
    auto prefetchTopAhead = [&tree](size_t i) {
        if (i + SearcherTree::kNodeAhead < tree.tops.size())
            SearcherTree::Prefetch(tree.tops[i + SearcherTree::kNodeAhead].first,
                                   SearcherTree::Reads::kLinks);
    };
    for (size_t i = 0; i < tree.tops.size(); ++i) {
        prefetchTopAhead(i);
        if (CFileNode* first = tree.tops[i].first->GetFirstChildNode()) chains.push_back(first);
    }
    while (!chains.empty()) {
        const size_t walked = chains.size();
        size_t kept = 0;
        for (size_t i = 0; i < walked; ++i) {
            CFileNode* node = chains[i];
            below.push_back(node);
            if (CFileNode* child = node->GetFirstChildNode()) {
                __builtin_prefetch(child);
                chains.push_back(child);
            }
            if (CFileNode* next = node->GetNextSiblingNode()) {
                __builtin_prefetch(next);
                chains[kept++] = next;
            }
        }
        // The chains begun in this round follow those that go on.
        chains.erase(chains.begin() + static_cast<std::ptrdiff_t>(kept),
                     chains.begin() + static_cast<std::ptrdiff_t>(walked));
    }
    for (size_t i = 0; i < tree.tops.size(); ++i) {
        prefetchTopAhead(i);
        HandOverNode(tree, tree.tops[i].first, tree.tops[i].second, batch);
    }
    tree.tops.clear();
    for (size_t i = 0; i < below.size(); ++i) {
        tree.PrefetchAhead(below, i, SearcherTree::Reads::kLinks);
        HandOverNode(tree, below[i], below[i]->GetParentNode(), batch);
    }
}

void CDirectoryTreeBuilder::NotifyTreeSink(SearcherTree& tree, std::vector<IFileNode*>& batch,
                                           uint32_t lastBatch)
{
    if (m_sink && !tree.rootAnnounced) {
        // Returns once the application has filed the root (see IDirectoryTree): the batch below
        // can follow at once.
        m_sink->AddFileSystemNode(tree.root);
        tree.rootAnnounced = true;
        if (m_announceDelay.count() > 0) std::this_thread::sleep_for(m_announceDelay);
    }
    if (!tree.queuedLinks.empty()) {
        auto links = std::move(tree.queuedLinks);
        tree.queuedLinks.clear();
        auto link = [&links]() {
            for (auto& [parent, child] : links) parent->AddChild(child);
        };
        if (auto* guard = dynamic_cast<IHandedNodeGuard*>(m_sink))
            guard->UpdateHandedNodes(link);
        else
            link();
        // The queued flags stay: once the links exist they say nothing the links do not.
        tree.queuedParent.Clear();
    }
    if (m_sink && !batch.empty())
        m_sink->AddFileNodes(batch.data(), static_cast<uint32_t>(batch.size()), lastBatch);
}

bool CDirectoryTreeBuilder::PropagateDeletedToPending(SearcherTree& tree)
{
    // A node no folder can take in has no parent to follow: once the climbers are known, the others
    // are not looked at.
    const std::vector<CFileNode*>& list = tree.climbersKnown ? tree.climbers : tree.pending;
    std::vector<CFileNode*> work;
    for (size_t i = 0; i < list.size(); ++i) {
        tree.PrefetchAhead(list, i);
        CFileNode* node = list[i];
        if ((tree.Flags(node) & kPending) && !node->IsDeleted()) work.push_back(node);
    }
    std::reverse(work.begin(), work.end());
    // Pending nodes by parent id, made only once a folder is marked (most scans mark none).
    std::unordered_map<uint64_t, std::vector<CFileNode*>> byParentId;
    bool indexed = false;
    bool changed = false;
    while (!work.empty()) {
        CFileNode* node = work.back();
        work.pop_back();
        if (node->IsDeleted()) continue;
        CFileNode* parent = ChooseParentCandidate(tree, node->GetParentId(), node);
        if (!parent || !parent->IsDeleted()) continue;
        MarkDeleted(tree, node);
        changed = true;
        if (!node->IsDirectory()) continue;
        if (!indexed) {
            for (CFileNode* other : list)
                if ((tree.Flags(other) & kPending) && !other->IsDeleted())
                    byParentId[other->GetParentId()].push_back(other);
            indexed = true;
        }
        auto children = byParentId.find(node->GetId());
        if (children != byParentId.end())
            work.insert(work.end(), children->second.begin(), children->second.end());
    }
    return changed;
}
