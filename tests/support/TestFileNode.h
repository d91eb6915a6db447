#pragma once
// Stand-ins for the file-system side of the node layer: a plain file node (with ids for the tree
// builder's tests, or without for hand-made trees of the recovery tests) and a run list that claims
// resident data. Tests that use them link kv_nodes.

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "devices/IStorageDevice.h"
#include "nodes/CDataRunList.h"
#include "nodes/CFileNode.h"
#include "nodes/CFilesystemNode.h"

namespace kvtest {

// A found file or folder as a searcher would make one.
class TestFileNode : public CFileNode {
public:
    TestFileNode(uint64_t id, uint64_t parentId, const char* name, bool folder = false, uint64_t size = 0)
        : m_name(name ? name : ""), m_hasName(name != nullptr), m_folder(folder), m_size(size)
    {
        m_id = id;
        m_parentId = parentId;
    }

    const char* GetName() override { return m_hasName ? m_name.c_str() : nullptr; }
    uint64_t GetSize() override { return m_size; }
    uint16_t GetAttributes() override { return m_folder ? kFileAttributeDirectory : 0; }
    FILETIME GetCreateTime() override { return createTime; }
    FILETIME GetModifyTime() override { return modifyTime; }
    FILETIME GetAccessTime() override { return accessTime; }
    uint32_t IsDirectory() override { return m_folder ? 1 : 0; }
    uint32_t IsDeleted() override { return m_deleted ? 1 : 0; }
    void SetDeleted() override { m_deleted = true; }
    void NormalizeName() override { m_name = TrimLeadingDotsAndSpaces(m_name); }
    void SetSize(uint64_t size) override { m_size = size; }
    void SetName(const char* name) override
    {
        if (!name) return;
        m_name = name;
        m_hasName = true;
    }
    IFileNode* Clone() override
    {
        auto* copy = new TestFileNode(m_id, m_parentId, GetName(), m_folder, m_size);
        copy->m_deleted = m_deleted;
        copy->createTime = createTime;
        copy->modifyTime = modifyTime;
        copy->accessTime = accessTime;
        return copy;
    }
    IFileProperties* GetFileProperties() override { return properties; }
    // Runs of whole clusters: {start, length} pairs.
    void SetRuns(const std::vector<DataRun>& runs)
    {
        IDataRunList* list = CreateDataRunList();
        for (const DataRun& run : runs) list->AddRun(&run);
        SetDataRunList(list);
    }

    FILETIME createTime = 0;
    FILETIME modifyTime = 0;
    FILETIME accessTime = 0;
    IFileProperties* properties = nullptr;  // not owned

private:
    std::string m_name;
    bool m_hasName;
    bool m_folder;
    uint64_t m_size;
    bool m_deleted = false;
};

// A node of a hand-made tree (the recovery tests): no ids, times set by the test. Never cloned.
class TestNode : public TestFileNode {
public:
    TestNode(const std::string& name, bool folder, uint64_t size = 0)
        : TestFileNode(0, 0, name.c_str(), folder, size)
    {
    }
    FILETIME GetModifyTime() override { return modifyTime; }
    FILETIME GetAccessTime() override { return accessTime; }
    void NormalizeName() override {}
    IFileNode* Clone() override { return nullptr; }

    FILETIME modifyTime = 0;
    FILETIME accessTime = 0;
};

// Owns the nodes of hand-made trees (nodes never free their children).
class NodeStore {
public:
    CFilesystemNode* Root(const char* device, uint32_t searcherType)
    {
        auto* root = new CFilesystemNode(device, device, searcherType, 0);
        m_nodes.emplace_back(root);
        return root;
    }
    TestNode* Add(CFileNode* parent, const std::string& name, bool folder, uint64_t size = 0)
    {
        auto* node = new TestNode(name, folder, size);
        m_nodes.emplace_back(node);
        if (parent) parent->AddChild(node);
        return node;
    }

private:
    std::vector<std::unique_ptr<CFileNode>> m_nodes;
};

// A run list whose data lies inside a file-system record; clones keep their class.
class TestResidentRunList : public CDataRunList {
public:
    TestResidentRunList() { m_resident = 1; }
    IDataRunList* Clone() override
    {
        auto* copy = new TestResidentRunList();
        CopyRunsTo(copy);
        return copy;
    }
    uint32_t GetListType() override { return kDataRunListNTFSResident; }
};

}  // namespace kvtest
