#pragma once
// Small stand-ins for the file-system side of the node layer: a plain file node and a run list that
// claims resident data.

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "devices/IStorageDevice.h"
#include "nodes/CDataRunList.h"
#include "nodes/CFileNode.h"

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
