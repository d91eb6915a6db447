// CDirectoryTreeBuilder: the Windows recycle bin. Its entries are kept aside while the scan runs; at
// FlashBuild each "$R…" entry gets back its former name from its "$I…" info file, and the info files
// are dropped.
#include <algorithm>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "nodes/CDirectoryTreeBuilder.h"
#include "nodes/CDirectoryTreeBuilderTree.h"
#include "nodes/IFileProperties.h"
#include "nodes/NodeHeadReader.h"
#include "nodes/RecycleBinNames.h"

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

// Returns true when the node was put aside in one of the three lists, which AddRecycleBinNodes
// later empties; false leaves the node with the caller.
bool CDirectoryTreeBuilder::CollectRecycleBinNode(SearcherTree& tree, CFileNode* node)
{
    const char* name = node->GetName();
    const bool infoName = IsRecycledEntryName(name, 'I');
    const bool take = IsInRecycleBinFolder(node) || infoName || IsRecycledEntryName(name, 'R') ||
                      tree.collectedFolderIds.count(node->GetParentId()) != 0;
    if (!take) return false;
    if (node->IsDirectory()) {
        tree.recycleFolders.push_back(node);
        // Nodes that come later with this parent id are taken too, whatever their names, so nested
        // content follows its folder.
        tree.collectedFolderIds.insert(node->GetId());
    } else if (infoName && name[0] == '$') {
        tree.infoFiles.push_back(node);
    } else {
        tree.recycledFiles.push_back(node);
    }
    return true;
}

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
        // "$IAB12.TXT" is filed under "ab12.txt", the key that "$RAB12.txt" also yields. The map
        // holds positions in infoFiles, not pointers, so a used slot can be cleared. The length
        // check keeps the +2 inside the string.
        if (infoName && strlen(infoName) >= 2) tree.infoByName[AsciiLower(infoName + 2)].push_back(i);
    }
    // Folders of one parent stay together in arrival order. Ids compare as signed, so one with the
    // top bit set sorts before 5.
    std::stable_sort(folders.begin(), folders.end(), [](CFileNode* a, CFileNode* b) {
        return static_cast<int64_t>(a->GetParentId()) < static_cast<int64_t>(b->GetParentId());
    });
    for (CFileNode* folder : folders) {
        // The name is restored before the node is added, so the add already sees the former name.
        ProcessRecycleBin(tree, folder, searcherType);
        if (!AddNodeHeld(folder, searcherType)) folder->Release();
    }
    for (CFileNode* file : files) {
        ProcessRecycleBin(tree, file, searcherType);
        if (!AddNodeHeld(file, searcherType)) file->Release();
    }
    // Info files are never shown.
    for (CFileNode* info : tree.infoFiles)
        if (info) info->Release();
    tree.infoFiles.clear();
    tree.infoByName.clear();
}

// Each info file serves one entry at most: with two under the same key, the first entry takes the
// earlier one, and a third entry keeps its "$R" name.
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
    // The slot is cleared because the info file is released below; otherwise the closing loop of
    // AddRecycleBinNodes would release it again.
    slot = nullptr;
    RestoreRecycledName(entry, info, searcherType);
    info->Release();
}

// Every failure returns before a name is set, so the entry then keeps its "$R" name.
void CDirectoryTreeBuilder::RestoreRecycledName(CFileNode* entry, CFileNode* infoFile, uint32_t searcherType)
{
    NodeHeadReader reader;
    if (!reader.Open(m_userDevice, infoFile, m_userPartition)) return;
    // The minimum is taken in 64 bits before narrowing, so a huge recorded size cannot wrap or
    // drive the allocation.
    const size_t want = static_cast<size_t>(std::min<uint64_t>(infoFile->GetSize(), kRecycleInfoMaxBytes));
    std::vector<uint8_t> bytes(want);
    uint32_t count = 0;
    if (!reader.Read(0, bytes.data(), static_cast<int32_t>(want), &count) || count == 0) return;
    std::u16string path;
    // Only the bytes really read are parsed, as a read may end short of the requested size.
    if (ParseRecycleInfo(std::span<const uint8_t>(bytes.data(), count), &path) != ParseResult::kValid) return;
    std::string former;
    if (!FormerNameFromRecyclePath(path, &former)) return;
    // On exFAT, or when no properties come back, the name goes on the node itself.
    IFileProperties* properties =
        searcherType == kSearcherExFat ? nullptr : GetNodeProperties(entry, searcherType);
    if (properties)
        properties->SetName(former.c_str());
    else
        entry->SetName(former.c_str());
}
