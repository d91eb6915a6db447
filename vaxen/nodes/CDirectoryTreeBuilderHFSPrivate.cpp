// CDirectoryTreeBuilder: the HFS+ private folder ("HFS+ Private Data" at the root), which holds the
// targets of hard links; its subfolders are no user folders and never reach the results.
#include <algorithm>
#include <unordered_set>

#include "nodes/CDirectoryTreeBuilder.h"
#include "nodes/CDirectoryTreeBuilderTree.h"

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
            tree.RecountFirstWithChild(static_cast<int64_t>(node->GetId()));
        }
    }
    std::erase_if(tree.pending, dropped);
    tree.pendingChecked = 0;
    std::erase_if(tree.fresh, dropped);
    std::erase_if(tree.trashCandidates, dropped);
    if (auto* waiting = tree.waiting.Find(hiddenId)) std::erase_if(*waiting, dropped);
    tree.pendingCount -= drop.size();
    for (CFileNode* node : drop) node->Release();
}
