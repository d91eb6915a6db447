#pragma once
// The node of every tree the result browser shows: a wrapper of one engine file node (read, never
// owned), or a grouping node with a title of its own (the type tree's category and extension nodes,
// the date trees' roots, years and months). A grouping node keeps its own check state and keeps it
// consistent with its children; a wrapper reads and writes its file node's.
//
// Children are nodes or file entries (engine nodes), never both in one list: path-tree nodes and
// type roots 1-16 hold nodes, extension nodes and type root 32 hold file entries, date roots hold
// years, years months, months file entries. A node owns its children list (shared with whoever set
// it); the parent link is a back link. Main thread only. What it reads of a file node's chains and
// marks it reads under QVResultTreeLock (shared), what it changes there under the exclusive lock: the
// scan may still be linking files into the same trees.

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "nodes/EngineTypes.h"

class IFileNode;
class OpNodeData;

using OpNodePtr = std::shared_ptr<OpNodeData>;
// A child: a node, or a file entry (an engine node the tree builder owns).
using OpEntry = std::variant<OpNodePtr, IFileNode*>;
using OpEntryList = std::vector<OpEntry>;

// The view a grouping node belongs to.
enum OpNodeType : int32_t {
    kOpNodeWrapper = 0,
    kOpNodeTypeTree = 1,
    kOpNodeCreatedTree = 2,
    kOpNodeModifiedTree = 3,
    kOpNodeAccessedTree = 4,
};

// What a node is made from.
struct TreeNodeData {
    int32_t isDirect = 0;
    int32_t isDeleted = 0;
    int32_t isFileSystem = 0;
    IFileNode* fileNode = nullptr;
};

class OpNodeData {
public:
    // initWithNodeData: isFileSystem and the file node from the record, type 0, state 0, both times now.
    explicit OpNodeData(const TreeNodeData& data);
    // initWithFileNode: a wrapper of the file node.
    static OpNodePtr WithFileNode(IFileNode* file);
    static OpNodePtr Make(const TreeNodeData& data) { return std::make_shared<OpNodeData>(data); }
    ~OpNodeData();
    OpNodeData(const OpNodeData&) = delete;
    OpNodeData& operator=(const OpNodeData&) = delete;

    // The list becomes the children (shared) and every node in it gets this node as parent.
    void SetSubNode(std::shared_ptr<OpEntryList> list);
    // Appends a node or a file entry (making the list on first use); the entry's parent is not set.
    void AddChildObject(const OpEntry& entry);
    void SetParent(OpNodeData* parent) { m_parent = parent; }
    OpNodeData* GetParent() const { return m_parent; }
    std::shared_ptr<OpEntryList> Children() const { return m_children; }
    IFileNode* FileNode() const { return m_file; }
    int32_t IsFileSystem() const { return m_isFileSystem; }
    void SetType(int32_t type) { m_type = type; }
    int32_t Type() const { return m_type; }
    void SetFadeName(std::string name) { m_fadeName = std::move(name); }
    void SetExpandAble(int32_t expandable) { m_expandable = expandable; }
    int32_t IsExpandAble() const { return m_expandable; }
    void SetCreateTime(int64_t t) { m_createTime = t; }
    int64_t CreateTimeField() const { return m_createTime; }
    void SetModifyTime(int64_t t) { m_modifyTime = t; }
    int64_t ModifyTimeField() const { return m_modifyTime; }
    // Frees every child node and forgets the file node; the children list stays.
    void Free();

    int32_t IsFadeNode() const { return m_type != kOpNodeWrapper && !m_file ? 1 : 0; }
    std::string Name() const;
    std::string Path() const;
    int32_t IsDirect() const;
    uint64_t Size() const;
    int32_t IsDeleted() const;
    std::string CreateTimeText() const;
    std::string ModifyTimeText() const;
    std::string LastAccessTimeText() const;
    FILETIME CreateTimeValue() const;
    FILETIME ModifyTimeValue() const;
    int32_t State() const;
    int32_t IsShow() const;
    void SetShow(int32_t show);
    int32_t IsHasFolderChildren() const;
    // The icon kind, 0..10.
    int32_t NodeType() const;

    // The pages' check: s in 0..2.
    void SetNodeState(int32_t s);
    void SetParentNodeState(int32_t s);
    void SetChildrenNodeState(int32_t s);

    static int32_t IsFileNodeFolder(IFileNode* file);
    static int32_t IsFileNodeDeleted(IFileNode* file);
    // 1 when the file's content is a guess (a carved file whose end was not found, a file placed
    // by guess where its file system's record was damaged): recovered, but maybe not whole.
    static int32_t IsFileNodeGuessed(IFileNode* file);
    static int32_t FileNodeState(IFileNode* file);
    static void SetFileNodeWithState(IFileNode* file, int32_t s);
    static std::string FileNodeName(IFileNode* file);

    // How FILETIMEs become text (the application installs its localized long-date, short-time form);
    // by default the local time as "YYYY-MM-DD HH:MM".
    static void SetFileTimeFormatter(std::function<std::string(FILETIME)> formatter);
    static std::string FormatFileTime(FILETIME time);

private:
    // The path view's refresh (QVUIController::AddPathNodeToArray) keeps here how far it looked at the
    // wrapped folder's children: the chain's first child at its last walk (the tree builder only ever
    // puts new children in front) and the folders it passed over because they were hidden then.
    friend class QVUIController;
    IFileNode* m_walkedFirstChild = nullptr;
    std::vector<IFileNode*> m_hiddenFolders;

    int32_t m_type = kOpNodeWrapper;
    int32_t m_isFileSystem = 0;
    std::shared_ptr<OpEntryList> m_children;
    IFileNode* m_file = nullptr;
    int32_t m_state = 0;
    int32_t m_expandable = 0;
    int64_t m_createTime = 0;
    int64_t m_modifyTime = 0;
    std::string m_fadeName;
    OpNodeData* m_parent = nullptr;
};
