#pragma once
// Collects every node the searchers of one scan report, links each under its parent by id as soon as
// the parent is known, one tree per SearcherType under a CFilesystemNode root, and hands what reached
// a root to the application through IDirectoryTree while the scan goes on. Owns every node it
// accepts and frees each exactly once, when it refuses it later or when it is released.
//
// How it stays fast and safe on whatever a disk holds:
// - Each node costs one slot in an id index (open addressing, its state kept beside it), and the
//   indexes of a scan are dropped once its tree is built (a restored scan keeps them).
// - Nodes still waiting for their parent are indexed by parent id; a linking pass climbs only from
//   nodes that arrived since the last pass and from those whose parent id has just become known, so
//   passes do not slow down as orphans pile up. FlashBuild makes full passes once per tree.
// - Every walk (climbing to the root, handing over a subtree, propagating the deleted mark, building
//   the path of a trash folder) is iterative, and climbs over parent ids stop on cycles.
// - A node is complete before the application sees it: deleted marks, trash marks and restored
//   names are set before the hand-over. Links under nodes already handed over (and under the root)
//   are made inside IHandedNodeGuard::UpdateHandedNodes when the sink offers it. A duplicate never
//   changes a node that was already handed over.
// - Recycle-bin info files are read through the searcher's partition record (SetUserData) and parsed
//   by their header, in 16-bit units.
//
// Every call comes from the scan's worker thread, and the sink is called there, but HandOverLinked:
// it may come from another thread, so each call that changes the trees holds m_mutex (taken by the
// worker alone, it costs next to nothing).
//
// The class is split along its sections: CDirectoryTreeBuilder.cpp (roots, accepting nodes, the final
// pass), CDirectoryTreeBuilderLinking.cpp, CDirectoryTreeBuilderTrash.cpp,
// CDirectoryTreeBuilderHFSPrivate.cpp and CDirectoryTreeBuilderRecycleBin.cpp; the state of one tree
// is in CDirectoryTreeBuilderTree.h.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "nodes/IDirectoryTreeBuilder.h"
#include "nodes/IFoundFileCounter.h"

class CFileNode;
class CFilesystemNode;
class IFilesystemNode;

class CDirectoryTreeBuilder final : public IDirectoryTreeBuilder {
public:
    explicit CDirectoryTreeBuilder(bool restoring);
    ~CDirectoryTreeBuilder() override;
    CDirectoryTreeBuilder(const CDirectoryTreeBuilder&) = delete;
    CDirectoryTreeBuilder& operator=(const CDirectoryTreeBuilder&) = delete;

    bool Init(const char* deviceName, IDirectoryTree* sink, IRecoveryFilter* filter) override;
    bool AddNode(IFileNode* node, uint32_t searcherType) override;
    bool AddRootNode(uint32_t searcherType, uint64_t rootId) override;
    void SetVolumeFileSystem(uint32_t fileSystemType) override { m_volumeFileSystem = fileSystemType; }
    void FlashBuild(uint32_t searcherType) override;
    void Release() override;
    void SetUserData(CSearchedPartitionInfo* partition, IStorageDevice* device) override;
    void ExpectNodes(uint32_t searcherType, uint64_t count) override;
    void HandOverLinked() override;

    // Pause after a tree's root is first announced to the sink. None unless set: the sink files the
    // root before AddFileSystemNode returns, so the first nodes follow it by construction. Only the
    // benchmarks set one, to compare with scans that paid a fixed pause there.
    void SetAnnounceDelay(std::chrono::milliseconds delay) { m_announceDelay = delay; }

    // The root of the tree of that type, null when none was registered.
    IFilesystemNode* GetRoot(uint32_t searcherType) const;
    // Nodes accepted into the tree of that type (recycle-bin content once it joins the tree).
    uint64_t GetAddedCount(uint32_t searcherType) const;
    // Nodes handed to the sink by the linking passes that AddNode ran.
    uint64_t GetHandedOverCount(uint32_t searcherType) const;

    struct SearcherTree;

private:
    SearcherTree* FindTree(uint32_t searcherType) const;
    // AddNode with m_mutex held (the final pass adds the recycle bin's nodes through it).
    bool AddNodeHeld(IFileNode* node, uint32_t searcherType);
    bool CollectRecycleBinNode(SearcherTree& tree, CFileNode* node);
    bool IndexNodeById(SearcherTree& tree, bool folder, CFileNode* node);
    // Equal for two nodes of one id and kind whenever IsDuplicateNode may hold for them; partition is
    // the node's partition index as the tree keeps it.
    static uint64_t DuplicateKey(SearcherTree& tree, CFileNode* node, uint16_t partition);
    bool IsDuplicateNode(SearcherTree& tree, CFileNode* existing, CFileNode* node);
    void TakeOverDuplicateData(CFileNode* existing, CFileNode* node);
    bool LinkPendingNodes(SearcherTree& tree, std::vector<IFileNode*>& batch, bool force);
    // Drops the nodes no longer pending from the pending list, from that position on.
    void CompactPending(SearcherTree& tree, size_t from);
    void Climb(SearcherTree& tree, CFileNode* node, bool remember);
    CFileNode* FindParent(SearcherTree& tree, CFileNode* node);
    // The node or one of its linked ancestors has that id.
    bool HasAncestorWithId(SearcherTree& tree, CFileNode* node, uint64_t id);
    // The folder of that id that child goes under, null when there is none.
    CFileNode* ChooseParentCandidate(SearcherTree& tree, uint64_t parentId, CFileNode* child);
    void AttachToShown(SearcherTree& tree, CFileNode* parent, CFileNode* child);
    // Hands one node over (it goes into batch) unless it was; above is the node it lies under.
    void HandOverNode(SearcherTree& tree, CFileNode* node, CFileNode* above, std::vector<IFileNode*>& batch);
    // Hands over the tops attached in this pass (SearcherTree::tops) and the subtrees below them.
    void HandOverSubtrees(SearcherTree& tree, std::vector<IFileNode*>& batch);
    void NotifyTreeSink(SearcherTree& tree, std::vector<IFileNode*>& batch, uint32_t lastBatch);
    bool IsHomeTrash(SearcherTree& tree, CFileNode* folder);
    void SettleTrashCandidate(SearcherTree& tree, CFileNode* folder);
    void MarkDeleted(SearcherTree& tree, CFileNode* node);
    bool PropagateDeletedToPending(SearcherTree& tree);
    void HideHFSPrivateFolders(SearcherTree& tree);
    void AddRecycleBinNodes(SearcherTree& tree, uint32_t searcherType);
    void ProcessRecycleBin(SearcherTree& tree, CFileNode* entry, uint32_t searcherType);
    void RestoreRecycledName(CFileNode* entry, CFileNode* infoFile, uint32_t searcherType);
    bool BuildLostNodes(SearcherTree& tree, std::vector<IFileNode*>& batch);
    void ReleaseNodesNotHandedOver(SearcherTree& tree);
    void ReleaseTree(SearcherTree& tree);
    // A tag no tree of this builder carried before (see CFileNode::BuilderFlags).
    uint32_t NextTag() { return ++m_lastTag; }
    // From this many expected nodes on, a tree keeps a filter of its file ids (SearcherTree::fileIds).
    static constexpr size_t kFilteredFrom = 16384;

    // Held by every call that changes the trees (see HandOverLinked).
    std::timed_mutex m_mutex;
    bool m_restoring;
    bool m_finalising = false;
    std::vector<std::unique_ptr<SearcherTree>> m_trees;
    IDirectoryTree* m_sink = nullptr;
    IFoundFileCounter* m_counter = nullptr;  // m_sink, when it counts what is found
    IRecoveryFilter* m_filter = nullptr;
    std::string m_deviceName;
    IStorageDevice* m_userDevice = nullptr;
    CSearchedPartitionInfo* m_userPartition = nullptr;
    uint32_t m_volumeFileSystem = UINT32_MAX;  // see SetVolumeFileSystem; none by default
    std::chrono::milliseconds m_announceDelay{0};
    uint32_t m_lastTag = 0;
};

// The home folder of the user who runs the application, with or without a final '/'. The tree builder
// takes a folder ".Trash" directly inside the folder of that path on the scanned volume as that
// user's trash; while no home is set it knows no home trash. The builder only reads this setting: the
// application runs as root, where the environment's HOME names root's home, so the bridge sets the
// invoking user's home here (resolved from that user's id) before a scan, and a recovery controller
// sets the home of the process's real user id when nobody did (SetDefaultTrashHomeFolder).
void SetTrashHomeFolder(const std::string& home);
// Sets the home only when none was set yet; true when it did.
bool SetDefaultTrashHomeFolder(const std::string& home);
std::string GetTrashHomeFolder();
