#pragma once
// The nodes a saved scan is rebuilt from. Every field comes from the scan-result file; the tree
// builder links them like the nodes of a fresh scan and owns them.

#include <string>

#include "nodes/CDataRunList.h"
#include "nodes/CFileNode.h"

namespace SaveRestoreResult {

// A plain run list whose resident flag is the saved one (a clone keeps it).
class RestoredDataRunList : public CDataRunList {
public:
    explicit RestoredDataRunList(uint32_t resident) { m_resident = resident; }
    IDataRunList* Clone() override;
};

class RestoreFileNode : public CFileNode {
public:
    RestoreFileNode();
    ~RestoreFileNode() override = default;

    const char* GetName() override { return m_name.c_str(); }
    uint64_t GetSize() override { return m_size; }
    uint16_t GetAttributes() override { return m_attributes; }
    FILETIME GetCreateTime() override { return m_createTime; }
    FILETIME GetModifyTime() override { return m_modifyTime; }
    FILETIME GetAccessTime() override { return m_accessTime; }
    uint32_t IsDirectory() override { return m_directory; }
    uint32_t IsDeleted() override { return m_deleted; }
    // Every field copied, links included, with a clone of the run list.
    IFileNode* Clone() override;
    void SetDeleted() override { m_deleted = 1; }
    // A compressed file of a tree whose kind decodes its files itself gets that kind's reader
    // (RestoredReaders.h); every other node is read through its runs.
    IFileReader* CreateFileReader(IPrivateData* privateData) override;
    uint32_t IsCompressed() override { return m_compressed; }
    void NormalizeName() override {}

    // Filled by the scan-result reader.
    void SetIds(uint64_t id, uint64_t parentId)
    {
        m_id = id;
        m_parentId = parentId;
    }
    void SetFields(uint64_t size, uint16_t attributes, FILETIME created, FILETIME modified, FILETIME accessed,
                   uint32_t directory, uint32_t deleted);
    void SetCompressed(uint32_t compressed) { m_compressed = compressed ? 1 : 0; }
    void SetSavedName(std::string name) { m_name = std::move(name); }
    // A size cut to what the file's runs and its device hold (a damaged saved file).
    void SetSavedSize(uint64_t size) { m_size = size; }

protected:
    void CopyFieldsTo(RestoreFileNode* other) const;

private:
    std::string m_name;
    uint64_t m_size = 0;
    uint16_t m_attributes = 0;
    FILETIME m_createTime = 0;
    FILETIME m_modifyTime = 0;
    FILETIME m_accessTime = 0;
    uint32_t m_directory = 0;
    uint32_t m_deleted = 0;
};

// Carries a saved root descriptor while it is read: the root's own record, its SearcherType and the
// name of the device its tree was built for. The tree root itself is made by the tree builder.
class RestoreSystemNode : public RestoreFileNode {
public:
    uint32_t GetSearcherType() override { return m_searcherType; }
    const char* GetDeviceName() override { return m_deviceName.c_str(); }
    virtual uint32_t GetSavedSearcherType() { return m_searcherType; }
    virtual const std::string& GetRootName() { return m_deviceName; }
    void SetRoot(uint32_t searcherType, std::string deviceName)
    {
        m_searcherType = searcherType;
        m_deviceName = std::move(deviceName);
    }

private:
    uint32_t m_searcherType = kSearcherNone;
    std::string m_deviceName;
};

}  // namespace SaveRestoreResult
