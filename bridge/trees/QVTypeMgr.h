#pragma once
// The result browser's view by file type and the file-type vocabulary: the FileType property list
// (keys "1", "2", "4", "8", "16", "32", each an array of extensions without the dot), six category
// roots, one extension node per extension found below the root of its category, and the files below
// them (files whose extension the list does not know hang directly under the root of 32). Refreshes
// are incremental: each adds only the files the scan reported since the previous one, while the scan
// lists the same result; when its listing changes (a deep scan ends and its own result replaces the
// one it deepened) the tree is built afresh.
//
// Main thread only; the scan's category map is copied under the scan's own lock.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "trees/OpNodeData.h"

class QVTypeMgr {
public:
    static constexpr uint32_t kCategoryBits[] = {1, 2, 4, 8, 16, 32};

    // The instance; on first use it loads "FileType.plist" from the application's resources.
    static QVTypeMgr& Share();
    QVTypeMgr();

    // Reads a FileType property list (XML or binary); false when it cannot be read (nothing changes
    // then). Builds the extension dictionary (an extension in several arrays belongs to the last
    // of 1, 2, 4, 8, 16, 32) and forgets the extension nodes.
    bool LoadFileTypeList(const std::string& path);
    // The six roots in the order 1, 2, 4, 8, 16, 32.
    std::vector<OpNodePtr> GetRootNode();
    // The category of an extension ("" none), as the key string.
    std::string CategoryOf(const std::string& extension) const;
    // The list's array for the bit joined with ";" ("" without one).
    std::string GetTypeString(uint32_t bit) const;
    int32_t IsOtherNode(const OpNodeData* node) const;
    // Whether the extension has an icon; the icons themselves come from the interface layer.
    bool HasImageForType(const std::string& extension) const { return m_typeDict.count(extension) != 0; }
    OpNodePtr InsertSubNodeToTree(const std::string& extension);
    void RefreshTypeTree();
    // A node whose children are file entries: 2 when all (at least one) are checked, 1 when some,
    // else 0, carried to its root.
    void SetNodeState(OpNodeData* node);
    void RefreshTypeTreeState();
    void Clear();
    void ClearData();
    void SetSearch(int32_t flag);
    // The extension node made for an extension (tests), or null.
    OpNodePtr GetSubNode(const std::string& extension) const;

private:
    void InitRootNode();
    void InitTypeMap();

    std::map<std::string, uint32_t> m_typeDict;
    std::map<uint32_t, std::vector<std::string>> m_lists;
    std::map<uint32_t, OpNodePtr> m_rootNode;
    std::map<std::string, OpNodePtr> m_subNodeDict;
    std::unordered_set<IFileNode*> m_insertFileNodeMap;
    std::map<int32_t, size_t> m_typeIndexMap;
    std::optional<uint64_t> m_listing;  // the scan's listing the tree was built from
};
