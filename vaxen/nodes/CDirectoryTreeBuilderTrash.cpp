// CDirectoryTreeBuilder: the trash folder (".Trashes" at a volume's root, ".Trash" in the user's
// home), whose content counts as deleted.
#include <mutex>
#include <string>

#include "nodes/CDirectoryTreeBuilder.h"
#include "nodes/CDirectoryTreeBuilderTree.h"

namespace {

std::mutex g_homeMutex;
std::string g_home;
bool g_homeSet = false;

}  // namespace

void SetTrashHomeFolder(const std::string& home)
{
    std::lock_guard<std::mutex> lock(g_homeMutex);
    g_home = home;
    g_homeSet = true;
}

bool SetDefaultTrashHomeFolder(const std::string& home)
{
    std::lock_guard<std::mutex> lock(g_homeMutex);
    if (g_homeSet) return false;
    g_home = home;
    g_homeSet = true;
    return true;
}

std::string GetTrashHomeFolder()
{
    std::lock_guard<std::mutex> lock(g_homeMutex);
    return g_home;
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
        CFileNode* parent = ChooseParentCandidate(tree, cur->GetParentId(), cur);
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
