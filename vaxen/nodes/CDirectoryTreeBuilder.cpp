#include "nodes/CDirectoryTreeBuilder.h"

// The builder's life cycle, its roots, accepting nodes and the final pass. Linking, the trash, the
// HFS+ private folder and the recycle bin live in CDirectoryTreeBuilder<Section>.cpp.

#include <strings.h>
#include <algorithm>
#include <cstring>
#include <ctime>
#include <functional>
#include <new>
#include <vector>

#include "base/EngineLog.h"
#include "devices/FileSystemType.h"
#include "nodes/CDirectoryTreeBuilderTree.h"
#include "nodes/CFileNode.h"
#include "nodes/CFilesystemNode.h"
#include "nodes/IDirectoryTree.h"
#include "nodes/IRecoveryFilter.h"

namespace {

constexpr char kLostFilesName[] = "Other lost files";
constexpr char kLostFilesDevice[] = "LostFiles";
// The folder where HFS+ keeps the targets of hard links; its subfolders are no user folders.
constexpr char kHFSPrivateDataName[] = "HFS+ Private Data";
// Folders below a Mac volume's bookkeeping folders that are remembered; those past it are listed.
constexpr size_t kMaxBookkeepingFolders = 4096;

bool NameIs(IFileNode* node, const char* text)
{
    const char* name = node->GetName();
    return name && strcmp(name, text) == 0;
}

// A Mac volume holds files and folders of the system's own bookkeeping; they are left out by name.
// Every other name that begins with '.' is a user's (".ssh", ".gitconfig", ".zshrc", a project's
// ".git") and is listed as it is.
bool MacVolume(uint32_t searcherType)
{
    return searcherType == kSearcherHFSPlus || searcherType == kSearcherAPFS;
}

bool MacBookkeepingFile(IFileNode* node)
{
    const char* name = node->GetName();
    return name && strcasecmp(name, ".DS_Store") == 0;
}

// Folders at a volume's root: the file system events log, the search index, document versions
// and the temporary items folder.
bool MacBookkeepingFolder(IFileNode* node)
{
    static const char* const kNames[] = {".fseventsd", ".Spotlight-V100", ".DocumentRevisions-V100",
                                         ".TemporaryItems"};
    const char* name = node->GetName();
    if (!name) return false;
    for (const char* known : kNames)
        if (strcmp(name, known) == 0) return true;
    return false;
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

}  // namespace

IDirectoryTreeBuilder* CreateDirectoryTreeBuilder(int32_t restoring)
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

bool CDirectoryTreeBuilder::Init(const char* deviceName, IDirectoryTree* sink, IRecoveryFilter* filter)
{
    if (!deviceName || !sink || !filter) return false;
    std::lock_guard<std::timed_mutex> hold(m_mutex);
    m_deviceName = deviceName[0] ? deviceName : "Disk";
    m_sink = sink;
    m_counter = dynamic_cast<IFoundFileCounter*>(sink);
    m_filter = filter;
    m_finalising = false;
    return true;
}

void CDirectoryTreeBuilder::SetUserData(CSearchedPartitionInfo* partition, IStorageDevice* device)
{
    std::lock_guard<std::timed_mutex> hold(m_mutex);
    m_userPartition = partition;
    m_userDevice = device;
}

void CDirectoryTreeBuilder::ExpectNodes(uint32_t searcherType, uint64_t count)
{
    std::lock_guard<std::timed_mutex> hold(m_mutex);
    SearcherTree* tree = FindTree(searcherType);
    if (!tree) return;
    const size_t expected = static_cast<size_t>(std::min(count, kMaxExpectedNodes));
    tree->files.Expect(expected);
    // Only worth it for a large tree, and only while it is empty, so that the filter holds every id.
    if (expected >= kFilteredFrom && tree->files.Size() == 0 && !tree->fileIds.Enabled()) {
        try {
            tree->fileIds = KeyFilter(expected);
        } catch (const std::bad_alloc&) {
            // Every file looks at its slot at once.
        }
    }
    // Room for the lists of what is handed over and of what waits: a large list comes from the kernel
    // as untouched pages, so a count that never comes costs address space only, and a right one
    // spares the lists' moves as they grow.
    try {
        if (!m_restoring && tree->handedIndexed.capacity() < expected) tree->handedIndexed.reserve(expected);
        if (tree->pending.capacity() < expected) tree->pending.reserve(expected);
    } catch (const std::bad_alloc&) {
        // The lists grow as they go.
    }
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
    std::lock_guard<std::timed_mutex> hold(m_mutex);
    if (SearcherTree* tree = FindTree(searcherType)) {
        tree->rootId = rootId;
        tree->readyIds.push_back(rootId);
        return true;
    }
    std::string label = RootLabel(searcherType);
    // A FAT tree of one volume is named after the file system the volume holds.
    if (searcherType == kSearcherFAT) {
        switch (m_volumeFileSystem) {
            case kFileSystemFAT12:
                label = "(FAT12)";
                break;
            case kFileSystemFAT16:
                label = "(FAT16)";
                break;
            case kFileSystemFAT32:
                label = "(FAT32)";
                break;
            default:
                break;
        }
    }
    const std::string name = m_deviceName + label;
    auto tree = std::make_unique<SearcherTree>();
    tree->type = searcherType;
    tree->root = new CFilesystemNode(name.c_str(), m_deviceName.c_str(), searcherType, rootId);
    tree->tag = NextTag();
    tree->rootId = rootId;
    tree->lastLinking = time(nullptr);
    m_trees.push_back(std::move(tree));
    return true;
}

bool CDirectoryTreeBuilder::AddNode(IFileNode* fileNode, uint32_t searcherType)
{
    std::lock_guard<std::timed_mutex> hold(m_mutex);
    return AddNodeHeld(fileNode, searcherType);
}

bool CDirectoryTreeBuilder::AddNodeHeld(IFileNode* fileNode, uint32_t searcherType)
{
    if (!fileNode || !m_filter) return false;
    // The builder links through the node model's own fields, so it keeps CFileNodes only.
    CFileNode* node = CFileNode::FromNode(fileNode);
    if (!node || !m_filter->Match(fileNode)) return false;
    if (node->GetId() == node->GetParentId()) return false;
    SearcherTree* found = FindTree(searcherType);
    if (!found) return false;
    SearcherTree& tree = *found;
    // The node's index slot is asked for now and is read once the checks below are done.
    if (tree.fileIds.Enabled())
        tree.fileIds.Prefetch(node->GetId());
    else
        tree.files.Prefetch(static_cast<int64_t>(node->GetId()));
    tree.folders.Prefetch(static_cast<int64_t>(node->GetId()));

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

    if (folder && !tree.hiddenIds.empty() && node->GetParentId() == tree.hiddenIds.front()) return false;
    if (MacVolume(searcherType)) {
        if (!folder && MacBookkeepingFile(node)) return false;
        const bool inBookkeeping = std::find(tree.bookkeepingIds.begin(), tree.bookkeepingIds.end(),
                                             node->GetParentId()) != tree.bookkeepingIds.end();
        if (inBookkeeping || (folder && node->GetParentId() == tree.rootId && MacBookkeepingFolder(node))) {
            if (folder && tree.bookkeepingIds.size() < kMaxBookkeepingFolders)
                tree.bookkeepingIds.push_back(node->GetId());
            return false;
        }
    }
    if (!IndexNodeById(tree, folder, node)) return false;

    if (trashCandidate) {
        tree.trashCandidates.push_back(node);
        *tree.State(node) |= kTrashCandidate;
    }
    tree.pending.push_back(node);
    tree.pendingCount += 1;
    tree.fresh.push_back(node);
    if (m_counter && !folder) m_counter->NoteFilesFound(1, node->GetSize());
    // Nodes that waited for a folder of this id may link now.
    if (folder) tree.readyIds.push_back(node->GetId());

    std::vector<IFileNode*> batch;
    if (LinkPendingNodes(tree, batch, false) && !batch.empty()) {
        if (m_sink) tree.handedOverCount += batch.size();
        NotifyTreeSink(tree, batch, 0);
    }
    return true;
}

bool CDirectoryTreeBuilder::BuildLostNodes(SearcherTree& tree, std::vector<IFileNode*>& batch)
{
    if (!tree.root) return false;
    auto* lost =
        new CFilesystemNode(kLostFilesName, kLostFilesDevice, tree.root->GetSearcherType(), CFileNode::kNoId);
    const bool presentFiles = m_filter->IsEnabled();
    // The lost-files folder comes first in its batch, as every folder comes before what lies in it,
    // then the nodes it takes in, then what lies below them. What hangs below a node that stays
    // pending stays with it. Every node it hands over is a pending one.
    batch.reserve(batch.size() + tree.pendingCount + 1);
    batch.push_back(lost);
    // A node taken in is handed over at once, while it is in the cache (most are files that waited
    // for a folder that never came, read here for the first time in long), in the order the
    // hand-over of the tops would take. Handing over a trash folder may settle the trash, which the
    // hand-over does only once every node is taken in: from such a folder on, the tops wait for it.
    bool handNow = true;
    for (size_t i = 0; i < tree.pending.size(); ++i) {
        tree.PrefetchAhead(tree.pending, i);
        CFileNode* node = tree.pending[i];
        const uint32_t flags = tree.Flags(node);
        if (!(flags & kPending) || tree.HasParent(node)) continue;
        const bool folder = node->IsDirectory() != 0;
        const bool stays =
            folder ? !(flags & kHasFile) : node->GetSize() == 0 || (!node->IsDeleted() && !presentFiles);
        if (stays || !lost->AddChild(node)) continue;
        handNow = handNow && !(flags & kTrashCandidate);
        if (handNow) HandOverNode(tree, node, lost, batch);
        // A top handed over already only has its subtree handed over.
        if (!handNow || node->GetFirstChildNode()) tree.tops.emplace_back(node, lost);
    }
    HandOverSubtrees(tree, batch);
    WriteLog("Result tree of searcher %d: %ld nodes without a folder go to the lost-files folder\n",
             static_cast<int>(tree.root->GetSearcherType()), static_cast<long>(batch.size() - 1));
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
    // Every node the indexes hold was handed over or is still pending, and each pending one is in the
    // pending list: those go now. What was handed over is kept in a plain list until the tree is
    // released, and the indexes go as a whole.
    long released = 0;
    // Most scans hand over every node (the lost-files folder takes in the rest): then the list is not
    // walked again.
    for (size_t i = 0; tree.pendingCount != 0 && i < tree.pending.size(); ++i) {
        tree.PrefetchAhead(tree.pending, i);
        CFileNode* node = tree.pending[i];
        if (!(tree.Flags(node) & kPending)) continue;
        node->Release();
        released += 1;
    }
    std::vector<CFileNode*>().swap(tree.pending);
    if (tree.handedNodes.empty()) {
        tree.handedNodes.swap(tree.handedIndexed);
    } else {
        tree.handedNodes.insert(tree.handedNodes.end(), tree.handedIndexed.begin(), tree.handedIndexed.end());
    }
    std::vector<CFileNode*>().swap(tree.handedIndexed);
    std::vector<SearcherTree::FileInsert>().swap(tree.fileInserts);
    tree.fileIds = KeyFilter();
    tree.files.Clear();
    tree.folders.Clear();
    tree.firstWithChild.Clear();
    // The nodes handed over keep the old tag: the tree no longer holds them in its indexes.
    tree.tag = NextTag();
    WriteLog("Result tree: %ld nodes the filter leaves out were released\n", released);
    std::vector<CFileNode*>().swap(tree.trashCandidates);
}

void CDirectoryTreeBuilder::FlashBuild(uint32_t searcherType)
{
    std::lock_guard<std::timed_mutex> hold(m_mutex);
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

    // What is still pending never reaches the sink. A scan releases it with the indexes; a restored
    // scan keeps every node indexed.
    if (m_restoring) {
        for (size_t i = 0; i < tree.pending.size(); ++i) {
            tree.PrefetchAhead(tree.pending, i);
            if (uint8_t* state = tree.State(tree.pending[i])) *state &= ~(kPending | kWaiting);
        }
    } else {
        ReleaseNodesNotHandedOver(tree);
    }
    std::vector<CFileNode*>().swap(tree.pending);
    tree.pendingChecked = 0;
    tree.pendingCount = 0;
    std::vector<CFileNode*>().swap(tree.climbers);
    tree.climbersKnown = false;
    std::vector<CFileNode*>().swap(tree.fresh);
    std::vector<CFileNode*>().swap(tree.subtree);
    std::vector<CFileNode*>().swap(tree.chains);
    tree.waiting.Clear();
    std::vector<uint64_t>().swap(tree.readyIds);

    WriteLog("Result tree of searcher %d built: %lld nodes added, %lld handed over\n",
             static_cast<int>(searcherType), static_cast<long long>(tree.addedCount),
             static_cast<long long>(tree.handedOverCount));
    m_finalising = false;
}

void CDirectoryTreeBuilder::ReleaseTree(SearcherTree& tree)
{
    // Every node the tree owns goes exactly once: linked or not, handed over or not. Node destructors
    // never touch other nodes, so any order is right; they go in address order, roughly the order
    // they were made in, so the allocator frees neighbours one after the other instead of chunks
    // scattered over the whole heap (in the table's order a million nodes took seconds to free).
    std::vector<CFileNode*> nodes;
    nodes.swap(tree.handedNodes);
    std::vector<CFileNode*>().swap(tree.handedIndexed);  // the indexes hold these
    size_t total = nodes.size() + tree.fileInserts.size();
    for (SearcherTree::IdIndex* index : {&tree.files, &tree.folders})
        index->ForEach([&total](int64_t, SearcherTree::Bucket& bucket) { total += bucket.Entries().size(); });
    try {
        nodes.reserve(total);
    } catch (const std::bad_alloc&) {
        // No room for the list: the indexed nodes go in the tables' order, slower but the same.
    }
    for (SearcherTree::IdIndex* index : {&tree.files, &tree.folders}) {
        index->ForEach([&nodes](int64_t, SearcherTree::Bucket& bucket) {
            for (const SearcherTree::Entry& entry : bucket.Entries()) {
                if (nodes.capacity() > nodes.size())
                    nodes.push_back(entry.node);
                else
                    entry.node->Release();
            }
        });
        index->Clear();
        tree.firstWithChild.Clear();
    }
    for (const SearcherTree::FileInsert& insert : tree.fileInserts) {
        if (nodes.capacity() > nodes.size())
            nodes.push_back(insert.node);
        else
            insert.node->Release();
    }
    tree.fileInserts.clear();
    std::sort(nodes.begin(), nodes.end(), std::less<CFileNode*>());
    for (CFileNode* node : nodes) node->Release();
    for (CFilesystemNode* lost : tree.lostFolders) lost->Release();
    for (CFileNode* node : tree.recycledFiles) node->Release();
    for (CFileNode* node : tree.recycleFolders) node->Release();
    for (CFileNode* node : tree.infoFiles)
        if (node) node->Release();
    if (tree.root) tree.root->Release();
    tree.root = nullptr;
}
