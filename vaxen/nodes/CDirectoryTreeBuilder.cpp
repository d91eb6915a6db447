#include "nodes/CDirectoryTreeBuilder.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "nodes/CFileNode.h"
#include "nodes/CFilesystemNode.h"
#include "nodes/CSearchedPartitionInfo.h"
#include "nodes/IDataRunList.h"
#include "nodes/IDrirectoryTree.h"
#include "nodes/IFileProperties.h"
#include "nodes/IHandedNodeGuard.h"
#include "nodes/IRecoveryFilter.h"
#include "nodes/NodeHeadReader.h"
#include "nodes/RecycleBinNames.h"
#include "nodes/TreeIndexes.h"

namespace {

// A linking pass runs once more than this many nodes arrived since the last one, or after
// kLinkIntervalSeconds, so the sink receives few large batches.
constexpr uint32_t kLinkBatchThreshold = 1023;
constexpr time_t kLinkIntervalSeconds = 2;

constexpr char kLostFilesName[] = "Other lost files";
constexpr char kLostFilesDevice[] = "LostFiles";
// The folder where HFS+ keeps the targets of hard links; its subfolders are no user folders.
constexpr char kHFSPrivateDataName[] = "HFS+ Private Data";

enum NodeFlag : uint32_t {
    kPending = 1u << 0,         // accepted and not handed over; FlashBuild still considers it
    kHanded = 1u << 1,          // handed to the sink (reachable from the root once queued links are made)
    kWaiting = 1u << 2,         // listed under its parent id among the nodes waiting for a parent
    kHasFile = 1u << 3,         // a file, or a folder with a file linked somewhere below it
    kTrashCandidate = 1u << 4,  // a ".Trashes" or ".Trash" folder not yet known as the trash
    kAttachQueued = 1u << 5,    // its link under a handed-over node was queued (and may exist by now)
    kChildQueued = 1u << 6,     // a handed-over node that was given a queued child link
};

bool NameIs(IFileNode* node, const char* text)
{
    const char* name = node->GetName();
    return name && strcmp(name, text) == 0;
}

bool NameBeginsWithDot(IFileNode* node)
{
    const char* name = node->GetName();
    return name && name[0] == '.';
}

const char* RootLabel(uint32_t searcherType)
{
    switch (searcherType) {
        case kSearcherHFSPlus:
            return "(HFS+)";
        case kSearcherFAT:
            return "(FAT/FAT32)";
        case kSearcherExFat:
            return "(ExFat)";
        case kSearcherRAW:
            return "(RAW Files)";
        case kSearcherNTFS:
            return "(NTFS)";
        case kSearcherLabelRAW:
            return "(Label RAW Files)";
        case kSearcherAPFS:
            return "(APFS)";
        default:
            return "";
    }
}

std::mutex g_homeMutex;
std::string g_home;
bool g_homeSet = false;

std::string HomeOfRealUser()
{
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_dir)
        return {};
    return found->pw_dir;
}

}  // namespace

void SetTrashHomeFolder(const std::string& home)
{
    std::lock_guard<std::mutex> lock(g_homeMutex);
    g_home = home;
    g_homeSet = true;
}

std::string GetTrashHomeFolder()
{
    std::lock_guard<std::mutex> lock(g_homeMutex);
    if (!g_homeSet) {
        g_home = HomeOfRealUser();
        g_homeSet = true;
    }
    return g_home;
}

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
        auto it = queuedParent.find(node);
        return it == queuedParent.end() ? nullptr : it->second;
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
    std::unordered_map<CFileNode*, CFileNode*> queuedParent;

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

IDirecotryTreeBuilder* CreateDirectoryTreeBuilder(int32_t restoring)
{
    return new (std::nothrow) CDirectoryTreeBuilder(restoring != 0);
}

CDirectoryTreeBuilder::CDirectoryTreeBuilder(bool restoring) : m_restoring(restoring) {}

CDirectoryTreeBuilder::~CDirectoryTreeBuilder()
{
    for (auto& tree : m_trees) ReleaseTree(*tree);
}

void CDirectoryTreeBuilder::Release()
{
    delete this;
}

bool CDirectoryTreeBuilder::Init(const char* deviceName, IDrirectoryTree* sink, IRecoveryFilter* filter)
{
    if (!deviceName || !sink || !filter) return false;
    m_deviceName = deviceName[0] ? deviceName : "Disk";
    m_sink = sink;
    m_filter = filter;
    m_finalising = false;
    return true;
}

void CDirectoryTreeBuilder::SetUserData(CSearchedPartitionInfo* partition, IStorageDevice* device)
{
    m_userPartition = partition;
    m_userDevice = device;
}

CDirectoryTreeBuilder::SearcherTree* CDirectoryTreeBuilder::FindTree(uint32_t searcherType) const
{
    for (const auto& tree : m_trees)
        if (tree->root->GetSearcherType() == searcherType) return tree.get();
    return nullptr;
}

IFilesystemNode* CDirectoryTreeBuilder::GetRoot(uint32_t searcherType) const
{
    SearcherTree* tree = FindTree(searcherType);
    return tree ? tree->root : nullptr;
}

uint64_t CDirectoryTreeBuilder::GetAddedCount(uint32_t searcherType) const
{
    SearcherTree* tree = FindTree(searcherType);
    return tree ? tree->addedCount : 0;
}

uint64_t CDirectoryTreeBuilder::GetHandedOverCount(uint32_t searcherType) const
{
    SearcherTree* tree = FindTree(searcherType);
    return tree ? tree->handedOverCount : 0;
}

bool CDirectoryTreeBuilder::AddRootNode(uint32_t searcherType, uint64_t rootId)
{
    if (SearcherTree* tree = FindTree(searcherType)) {
        tree->rootId = rootId;
        tree->readyIds.push_back(rootId);
        return true;
    }
    const std::string name = m_deviceName + RootLabel(searcherType);
    auto tree = std::make_unique<SearcherTree>();
    tree->type = searcherType;
    tree->root = new CFilesystemNode(name.c_str(), m_deviceName.c_str(), searcherType, rootId);
    tree->rootId = rootId;
    tree->lastLinking = time(nullptr);
    m_trees.push_back(std::move(tree));
    return true;
}

bool CDirectoryTreeBuilder::AddNode(IFileNode* fileNode, uint32_t searcherType)
{
    if (!fileNode || !m_filter) return false;
    // The builder links through the node model's own fields, so it keeps CFileNodes only.
    CFileNode* node = CFileNode::FromNode(fileNode);
    if (!node || !m_filter->Match(fileNode)) return false;
    if (node->GetId() == node->GetParentId()) return false;
    SearcherTree* found = FindTree(searcherType);
    if (!found) return false;
    SearcherTree& tree = *found;

    if (!m_finalising && CollectRecycleBinNode(tree, node)) {
        node->SetDeleted();
        return true;
    }

    tree.addedCount += 1;
    tree.addedSinceLinking += 1;

    const bool folder = node->IsDirectory() != 0;
    if (!m_restoring && searcherType == kSearcherHFSPlus && tree.hiddenIds.empty() &&
        NameIs(node, kHFSPrivateDataName) && node->GetParentId() == tree.rootId) {
        tree.hiddenIds.push_back(node->GetId());
        HideHFSPrivateFolders(tree);
        return false;
    }

    bool trashCandidate = false;
    if (folder && !tree.trashSettled && (NameIs(node, ".Trashes") || NameIs(node, ".Trash"))) {
        if (node->GetParentId() == tree.rootId || IsHomeTrash(tree, node)) {
            tree.trashId = node->GetId();
            node->SetDeleted();
        } else {
            trashCandidate = true;
        }
    }

    if (folder) {
        if (!tree.hiddenIds.empty() && node->GetParentId() == tree.hiddenIds.front()) return false;
        if (NameBeginsWithDot(node)) node->NormalizeName();
    } else if (NameBeginsWithDot(node)) {
        return false;
    }
    if (!IndexNodeById(tree, folder, node)) return false;

    if (trashCandidate) {
        tree.trashCandidates.push_back(node);
        tree.State(node)->flags |= kTrashCandidate;
    }
    tree.pending.push_back(node);
    tree.pendingCount += 1;
    tree.fresh.push_back(node);
    // Nodes that waited for a folder of this id may link now.
    if (folder) tree.readyIds.push_back(node->GetId());

    std::vector<IFileNode*> batch;
    if (LinkPendingNodes(tree, batch, false) && !batch.empty()) {
        if (m_sink) tree.handedOverCount += batch.size();
        NotifyTreeSink(tree, batch, 0);
    }
    return true;
}

bool CDirectoryTreeBuilder::CollectRecycleBinNode(SearcherTree& tree, CFileNode* node)
{
    const char* name = node->GetName();
    const bool infoName = IsRecycledEntryName(name, 'I');
    const bool take = IsInRecycleBinFolder(node) || infoName || IsRecycledEntryName(name, 'R') ||
                      tree.collectedFolderIds.count(node->GetParentId()) != 0;
    if (!take) return false;
    if (node->IsDirectory()) {
        tree.recycleFolders.push_back(node);
        tree.collectedFolderIds.insert(node->GetId());
    } else if (infoName && name[0] == '$') {
        tree.infoFiles.push_back(node);
    } else {
        tree.recycledFiles.push_back(node);
    }
    return true;
}

bool CDirectoryTreeBuilder::IndexNodeById(SearcherTree& tree, bool folder, CFileNode* node)
{
    auto& entry = (folder ? tree.folders : tree.files)[static_cast<int64_t>(node->GetId())];
    if (!m_restoring) {
        for (CFileNode* existing : entry.Nodes()) {
            if (!IsDuplicateNode(tree, existing, node)) continue;
            // A copy that the application already holds is never changed; the new node is refused.
            if (node->GetSize() != 0 && existing->GetModifyTime() > node->GetModifyTime() &&
                !(tree.Flags(existing) & kHanded))
                TakeOverDuplicateData(existing, node);
            return false;
        }
    }
    entry.Add(node);
    SearcherTree::NodeState state;
    state.flags = kPending | (folder ? 0u : static_cast<uint32_t>(kHasFile));
    state.partition = node->GetPartitionIndex();
    tree.states[node] = state;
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

CFileNode* CDirectoryTreeBuilder::ChooseParentCandidate(SearcherTree& tree,
                                                        std::span<CFileNode* const> candidates,
                                                        CFileNode* child)
{
    if (candidates.empty()) return nullptr;
    if (candidates.size() == 1) return candidates.front();
    const uint16_t childPartition = tree.PartitionOf(child);
    for (CFileNode* candidate : candidates) {
        if (!candidate || !candidate->IsDirectory()) continue;
        if (tree.HasChild(candidate)) return candidate;
        if (tree.PartitionOf(candidate) != childPartition) continue;
        // Inside the trash (0: none known yet) a folder counts only while it is not deleted.
        if (tree.trashId != 0 && HasAncestorWithId(tree, candidate, tree.trashId) && !candidate->IsDeleted())
            return candidate;
    }
    return candidates.front();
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
    const auto* bucket = tree.folders.Find(static_cast<int64_t>(parentId));
    return bucket ? ChooseParentCandidate(tree, bucket->Nodes(), node) : nullptr;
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
        // Every node still without a parent gets another climb, in arrival order. The waiting index is
        // not needed for that and is left as it is.
        CompactPending(tree);
        const std::vector<CFileNode*> all = tree.pending;
        for (CFileNode* node : all) Climb(tree, node, batch, false);
        tree.fresh.clear();
        tree.readyIds.clear();
    } else {
        std::vector<uint64_t> ready;
        ready.swap(tree.readyIds);
        std::sort(ready.begin(), ready.end());
        ready.erase(std::unique(ready.begin(), ready.end()), ready.end());
        for (uint64_t id : ready) {
            std::vector<CFileNode*>* waiting = tree.waiting.Find(id);
            if (!waiting) continue;
            std::vector<CFileNode*> list;
            list.swap(*waiting);
            tree.waiting.Erase(id);
            for (CFileNode* node : list) {
                SearcherTree::NodeState* state = tree.State(node);
                // Entries of nodes linked meanwhile are stale.
                if (!state || !(state->flags & kWaiting)) continue;
                state->flags &= ~kWaiting;
                Climb(tree, node, batch, true);
            }
        }
        std::vector<CFileNode*> fresh;
        fresh.swap(tree.fresh);
        for (CFileNode* node : fresh) Climb(tree, node, batch, true);
        if (tree.pending.size() > 1024 && tree.pendingCount * 2 < tree.pending.size()) CompactPending(tree);
    }
    return true;
}

void CDirectoryTreeBuilder::CompactPending(SearcherTree& tree)
{
    std::erase_if(tree.pending, [&tree](CFileNode* node) { return !(tree.Flags(node) & kPending); });
}

void CDirectoryTreeBuilder::Climb(SearcherTree& tree, CFileNode* node, std::vector<IFileNode*>& batch,
                                  bool remember)
{
    SearcherTree::NodeState* state = tree.State(node);
    if (!state || !(state->flags & kPending)) return;
    const bool presentFiles = m_filter->IsEnabled();
    CFileNode* cur = node;
    // state belongs to cur; nothing below inserts into or removes from the state table.
    while (!cur->GetParentNode() && !(state->flags & kAttachQueued)) {
        CFileNode* parent = FindParent(tree, cur);
        if (!parent) break;
        if (parent->IsDeleted() && !cur->IsDeleted()) MarkDeleted(tree, cur);
        if (tree.type != kSearcherAPFS) {
            // A folder shows up only once a file lies below it; a present file only while the switch
            // lets present files in.
            const bool folder = cur->IsDirectory() != 0;
            if (folder && !(state->flags & kHasFile)) break;
            if (!folder && !cur->IsDeleted() && !presentFiles) break;
        }
        SearcherTree::NodeState* parentState = parent == tree.root ? nullptr : tree.State(parent);
        if (parent == tree.root || (parentState && (parentState->flags & kHanded))) {
            AttachToShown(tree, parent, cur, batch);
            return;
        }
        if (!parentState) break;
        // The node model refuses a link that would close a cycle of parent ids.
        if (!parent->AddChild(cur)) break;
        state->flags &= ~kWaiting;
        if ((state->flags & kHasFile) && !(parentState->flags & kHasFile)) {
            parentState->flags |= kHasFile;
            for (CFileNode* up = parent->GetParentNode(); up; up = up->GetParentNode()) {
                SearcherTree::NodeState* upState = tree.State(up);
                if (!upState || (upState->flags & kHasFile)) break;
                upState->flags |= kHasFile;
            }
        }
        // A parent already linked waits with the top of its own chain.
        if (parent->GetParentNode() || (parentState->flags & kAttachQueued)) return;
        cur = parent;
        state = parentState;
    }
    if (remember) tree.Wait(cur, state);
}

void CDirectoryTreeBuilder::AttachToShown(SearcherTree& tree, CFileNode* parent, CFileNode* child,
                                          std::vector<IFileNode*>& batch)
{
    if (child == parent || child->GetParentNode() || child->GetNextSiblingNode()) return;
    SearcherTree::NodeState* state = tree.State(child);
    if (!state) return;
    state->flags = (state->flags & ~kWaiting) | kAttachQueued;
    if (SearcherTree::NodeState* parentState = tree.State(parent)) parentState->flags |= kChildQueued;
    tree.queuedLinks.emplace_back(parent, child);
    tree.queuedParent[child] = parent;
    HandOverSubtree(tree, child, parent, batch);
}

void CDirectoryTreeBuilder::HandOverSubtree(SearcherTree& tree, CFileNode* top, CFileNode* parent,
                                            std::vector<IFileNode*>& batch)
{
    // Pre-order, so that every folder reaches the sink before what lies in it; iterative, so that a
    // tree of any depth is walked on a small stack. Each node is finished here: nothing changes it
    // once the sink holds it.
    auto visit = [&](CFileNode* node, CFileNode* above) {
        SearcherTree::NodeState* state = tree.State(node);
        if (!state || (state->flags & kHanded)) return;
        if (above && above->IsDeleted() && !node->IsDeleted()) MarkDeleted(tree, node);
        if ((state->flags & kTrashCandidate) && !tree.trashSettled && IsHomeTrash(tree, node))
            SettleTrashCandidate(tree, node);
        if (state->flags & kPending) tree.pendingCount -= 1;
        state->flags = (state->flags & ~(kPending | kWaiting)) | kHanded;
        batch.push_back(node);
    };
    visit(top, parent);
    CFileNode* cur = top->GetFirstChildNode();
    while (cur) {
        visit(cur, cur->GetParentNode());
        if (CFileNode* child = cur->GetFirstChildNode()) {
            cur = child;
            continue;
        }
        while (cur != top && !cur->GetNextSiblingNode()) cur = cur->GetParentNode();
        if (cur == top || !cur) break;
        cur = cur->GetNextSiblingNode();
    }
}

void CDirectoryTreeBuilder::NotifyTreeSink(SearcherTree& tree, std::vector<IFileNode*>& batch,
                                           uint32_t lastBatch)
{
    if (m_sink && !tree.rootAnnounced) {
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
        tree.queuedParent.clear();
    }
    if (m_sink && !batch.empty())
        m_sink->AddFileNodes(batch.data(), static_cast<uint32_t>(batch.size()), lastBatch);
}

bool CDirectoryTreeBuilder::IsHomeTrash(SearcherTree& tree, CFileNode* folder)
{
    std::string home = GetTrashHomeFolder();
    if (home.empty()) return false;
    if (home.back() != '/') home.push_back('/');

    // The folder's parent path through the folder index. The path only grows, so the climb ends once
    // it is longer than the home path, also on a cycle of parent ids.
    std::string path;
    bool reachedRoot = false;
    CFileNode* cur = folder;
    while (path.size() <= home.size()) {
        if (cur->GetParentId() == tree.rootId) {
            reachedRoot = true;
            break;
        }
        const auto* bucket = tree.folders.Find(static_cast<int64_t>(cur->GetParentId()));
        if (!bucket) break;
        CFileNode* parent = ChooseParentCandidate(tree, bucket->Nodes(), cur);
        if (!parent || parent == cur) break;
        const char* name = parent->GetName();
        path.insert(0, "/");
        path.insert(0, name ? name : "");
        cur = parent;
    }
    if (!reachedRoot) return false;
    path.insert(0, "/");
    return path == home;
}

void CDirectoryTreeBuilder::SettleTrashCandidate(SearcherTree& tree, CFileNode* folder)
{
    // A trash folder the application already shows keeps its mark; its id still decides parents.
    if (!(tree.Flags(folder) & kHanded)) MarkDeleted(tree, folder);
    tree.trashId = folder->GetId();
    tree.trashSettled = true;
}

bool CDirectoryTreeBuilder::PropagateDeletedToPending(SearcherTree& tree)
{
    std::vector<CFileNode*> work;
    for (CFileNode* node : tree.pending)
        if ((tree.Flags(node) & kPending) && !node->IsDeleted()) work.push_back(node);
    std::reverse(work.begin(), work.end());
    // Pending nodes by parent id, made only once a folder is marked (most scans mark none).
    std::unordered_map<uint64_t, std::vector<CFileNode*>> byParentId;
    bool indexed = false;
    bool changed = false;
    while (!work.empty()) {
        CFileNode* node = work.back();
        work.pop_back();
        if (node->IsDeleted()) continue;
        const auto* bucket = tree.folders.Find(static_cast<int64_t>(node->GetParentId()));
        if (!bucket) continue;
        CFileNode* parent = ChooseParentCandidate(tree, bucket->Nodes(), node);
        if (!parent || !parent->IsDeleted()) continue;
        MarkDeleted(tree, node);
        changed = true;
        if (!node->IsDirectory()) continue;
        if (!indexed) {
            for (CFileNode* other : tree.pending)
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

void CDirectoryTreeBuilder::HideHFSPrivateFolders(SearcherTree& tree)
{
    const uint64_t hiddenId = tree.hiddenIds.front();
    std::unordered_set<CFileNode*> drop;
    for (CFileNode* node : tree.pending) {
        const uint32_t flags = tree.Flags(node);
        if (!(flags & kPending) || !node->IsDirectory() || node->GetParentId() != hiddenId) continue;
        // Only a folder nothing is linked to can go without leaving a dangling link behind.
        if (tree.HasParent(node) || tree.HasChild(node)) continue;
        drop.insert(node);
    }
    if (drop.empty()) return;
    auto dropped = [&drop](CFileNode* node) { return drop.count(node) != 0; };
    for (CFileNode* node : drop) {
        if (auto* bucket = tree.folders.Find(static_cast<int64_t>(node->GetId()))) {
            bucket->Remove(node);
            if (bucket->Empty()) tree.folders.Erase(static_cast<int64_t>(node->GetId()));
        }
        tree.states.Erase(node);
    }
    std::erase_if(tree.pending, dropped);
    std::erase_if(tree.fresh, dropped);
    std::erase_if(tree.trashCandidates, dropped);
    if (auto* waiting = tree.waiting.Find(hiddenId)) std::erase_if(*waiting, dropped);
    tree.pendingCount -= drop.size();
    for (CFileNode* node : drop) node->Release();
}

namespace {

// Windows compares recycle-bin names without regard to case (ASCII letters only).
std::string AsciiLower(const char* text)
{
    std::string lower(text);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lower;
}

}  // namespace

void CDirectoryTreeBuilder::AddRecycleBinNodes(SearcherTree& tree, uint32_t searcherType)
{
    // Recycled entries are added also when their recycle-bin folder was never found: kept aside
    // they would be lost from the results.
    std::vector<CFileNode*> folders;
    std::vector<CFileNode*> files;
    folders.swap(tree.recycleFolders);
    files.swap(tree.recycledFiles);
    tree.collectedFolderIds.clear();
    tree.infoByName.clear();
    for (size_t i = 0; i < tree.infoFiles.size(); ++i) {
        const char* infoName = tree.infoFiles[i]->GetName();
        if (infoName && strlen(infoName) >= 2) tree.infoByName[AsciiLower(infoName + 2)].push_back(i);
    }
    std::stable_sort(folders.begin(), folders.end(), [](CFileNode* a, CFileNode* b) {
        return static_cast<int64_t>(a->GetParentId()) < static_cast<int64_t>(b->GetParentId());
    });
    for (CFileNode* folder : folders) {
        ProcessRecycleBin(tree, folder, searcherType);
        if (!AddNode(folder, searcherType)) folder->Release();
    }
    for (CFileNode* file : files) {
        ProcessRecycleBin(tree, file, searcherType);
        if (!AddNode(file, searcherType)) file->Release();
    }
    // Info files are never shown.
    for (CFileNode* info : tree.infoFiles)
        if (info) info->Release();
    tree.infoFiles.clear();
    tree.infoByName.clear();
}

void CDirectoryTreeBuilder::ProcessRecycleBin(SearcherTree& tree, CFileNode* entry, uint32_t searcherType)
{
    if (!m_userDevice || !m_userPartition) return;
    const char* name = entry->GetName();
    if (!name || name[0] != '$' || name[1] != 'R' || IsRecycleBinName(entry)) return;
    auto found = tree.infoByName.find(AsciiLower(name + 2));
    if (found == tree.infoByName.end() || found->second.empty()) return;
    CFileNode*& slot = tree.infoFiles[found->second.front()];
    found->second.pop_front();
    CFileNode* info = slot;
    slot = nullptr;
    RestoreRecycledName(entry, info, searcherType);
    info->Release();
}

void CDirectoryTreeBuilder::RestoreRecycledName(CFileNode* entry, CFileNode* infoFile, uint32_t searcherType)
{
    NodeHeadReader reader;
    if (!reader.Open(m_userDevice, infoFile, m_userPartition)) return;
    const size_t want = static_cast<size_t>(std::min<uint64_t>(infoFile->GetSize(), kRecycleInfoMaxBytes));
    std::vector<uint8_t> bytes(want);
    uint32_t count = 0;
    if (!reader.Read(0, bytes.data(), static_cast<int32_t>(want), &count) || count == 0) return;
    std::u16string path;
    if (ParseRecycleInfo(std::span<const uint8_t>(bytes.data(), count), &path) != ParseResult::kValid)
        return;
    std::string former;
    if (!FormerNameFromRecyclePath(path, &former)) return;
    IFileProperties* properties =
        searcherType == kSearcherExFat ? nullptr : GetNodeProperties(entry, searcherType);
    if (properties)
        properties->SetName(former.c_str());
    else
        entry->SetName(former.c_str());
}

bool CDirectoryTreeBuilder::BuildLostNodes(SearcherTree& tree, std::vector<IFileNode*>& batch)
{
    printf("CDirectoryTreeBuilder::BuildLostNodes entry\n");
    if (!tree.root) return false;
    auto* lost =
        new CFilesystemNode(kLostFilesName, kLostFilesDevice, tree.root->GetSearcherType(), CFileNode::kNoId);
    const bool presentFiles = m_filter->IsEnabled();
    std::vector<CFileNode*> adopted;
    for (CFileNode* node : tree.pending) {
        if (!(tree.Flags(node) & kPending) || tree.HasParent(node)) continue;
        const bool folder = node->IsDirectory() != 0;
        const bool stays = folder ? !(tree.Flags(node) & kHasFile)
                                  : node->GetSize() == 0 || (!node->IsDeleted() && !presentFiles);
        if (stays) continue;
        if (lost->AddChild(node)) adopted.push_back(node);
    }
    // The lost-files folder comes first in its batch, as every folder comes before what lies in it.
    // What hangs below a node that stays pending stays with it.
    batch.push_back(lost);
    for (CFileNode* node : adopted) HandOverSubtree(tree, node, lost, batch);
    printf("CDirectoryTreeBuilder BuildLostNodes nodsNotify.size() = %ld.\n",
           static_cast<long>(batch.size() - 1));
    if (batch.size() == 1) {
        batch.clear();
        lost->Release();
        return false;
    }
    tree.lostFolders.push_back(lost);
    tree.queuedLinks.emplace_back(tree.root, lost);
    return true;
}

void CDirectoryTreeBuilder::ReleaseNodesNotHandedOver(SearcherTree& tree)
{
    for (SearcherTree::IdIndex* index : {&tree.files, &tree.folders}) {
        int released = 0;
        index->ForEach([&](int64_t, NodeBucket<CFileNode>& bucket) {
            for (CFileNode* node : bucket.Nodes()) {
                if (tree.Flags(node) & kHanded) continue;
                tree.states.Erase(node);
                node->Release();
                released += 1;
            }
        });
        index->Clear();
        printf("CDirectoryTreeBuilder::ReleaseNodeByFilter --- nReleasedCount = %d\n", released);
    }
    std::erase_if(tree.trashCandidates, [&tree](CFileNode* node) { return tree.State(node) == nullptr; });
}

void CDirectoryTreeBuilder::FlashBuild(uint32_t searcherType)
{
    SearcherTree* found = FindTree(searcherType);
    if (!found) return;
    SearcherTree& tree = *found;
    m_finalising = true;

    AddRecycleBinNodes(tree, searcherType);

    auto forcedPasses = [this, &tree]() {
        for (;;) {
            std::vector<IFileNode*> batch;
            LinkPendingNodes(tree, batch, true);
            if (batch.empty()) break;
            NotifyTreeSink(tree, batch, 0);
        }
    };
    forcedPasses();

    if (!tree.trashSettled) {
        for (CFileNode* candidate : tree.trashCandidates) {
            if (tree.State(candidate) && IsHomeTrash(tree, candidate)) {
                SettleTrashCandidate(tree, candidate);
                break;
            }
        }
    }
    PropagateDeletedToPending(tree);
    forcedPasses();

    std::vector<IFileNode*> lostBatch;
    if (BuildLostNodes(tree, lostBatch)) NotifyTreeSink(tree, lostBatch, 1);

    // What is still pending never reaches the sink.
    for (CFileNode* node : tree.pending)
        if (SearcherTree::NodeState* state = tree.State(node)) state->flags &= ~(kPending | kWaiting);
    tree.pending.clear();
    tree.pendingCount = 0;
    tree.fresh.clear();
    tree.waiting.Clear();
    tree.readyIds.clear();
    if (!m_restoring) ReleaseNodesNotHandedOver(tree);

    printf("CDirectoryTreeBuilder::FlashBuild  searcherType : %d, total files: %lld\n",
           static_cast<int>(searcherType), static_cast<long long>(tree.handedOverCount));
    printf("CDirectoryTreeBuilder::FlashBuild  searcherType : %d, total added files: %lld\n",
           static_cast<int>(searcherType), static_cast<long long>(tree.addedCount));
    m_finalising = false;
}

void CDirectoryTreeBuilder::ReleaseTree(SearcherTree& tree)
{
    // Every node the tree owns goes exactly once: linked or not, handed over or not. Node destructors
    // never touch other nodes, so the order does not matter.
    tree.states.ForEach([](CFileNode* node, SearcherTree::NodeState&) {
        if (node) node->Release();
    });
    tree.states.Clear();
    for (CFilesystemNode* lost : tree.lostFolders) lost->Release();
    for (CFileNode* node : tree.recycledFiles) node->Release();
    for (CFileNode* node : tree.recycleFolders) node->Release();
    for (CFileNode* node : tree.infoFiles)
        if (node) node->Release();
    if (tree.root) tree.root->Release();
    tree.root = nullptr;
}
