#pragma once
// A tree root, and the lost-files folder of the tree builder.

#include <string>

#include "nodes/CFileNode.h"

class CFilesystemNode : public CFileNode {
public:
    // Null texts are taken as empty.
    CFilesystemNode(const char* name, const char* deviceName, uint32_t searcherType, uint64_t id);

    const char* GetName() override { return m_name.c_str(); }
    uint64_t GetSize() override { return 0; }
    uint16_t GetAttributes() override { return 0; }
    FILETIME GetCreateTime() override { return GetModifyTime(); }
    FILETIME GetModifyTime() override { return 0; }
    FILETIME GetAccessTime() override { return GetModifyTime(); }
    uint32_t IsDirectory() override { return 1; }
    uint32_t IsDeleted() override { return 0; }
    void SetDeleted() override {}
    void NormalizeName() override {}
    uint32_t GetSearcherType() override { return m_searcherType; }
    const char* GetDeviceName() override { return m_deviceName.c_str(); }
    // Same name, device name, searcher type and id; otherwise initial fields.
    IFileNode* Clone() override;

private:
    uint32_t m_searcherType;
    std::string m_name;
    std::string m_deviceName;
};
