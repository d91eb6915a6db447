#pragma once
// A file or folder found in an exFAT folder. Its id is the device sector of its first cluster; its
// data runs count clusters from cluster 2 of its volume.

#include <cstdint>
#include <string>

#include "nodes/CFileNode.h"

struct ExFatSetEntry;
struct ExFatVolumeGeometry;

class CExFatFileNode : public CFileNode {
public:
    static constexpr uint32_t kAttributeContiguous = 1u << 30;
    static constexpr uint32_t kAttributeDeleted = 1u << 31;

    CExFatFileNode() = default;

    const char* GetName() override { return m_name.c_str(); }
    uint64_t GetSize() override { return m_size; }
    uint16_t GetAttributes() override { return static_cast<uint16_t>(m_attributes); }
    FILETIME GetCreateTime() override { return m_createTime; }
    FILETIME GetModifyTime() override { return m_modifyTime; }
    FILETIME GetAccessTime() override { return m_accessTime; }
    uint32_t IsDirectory() override { return (m_attributes & 0x10) ? 1 : 0; }
    uint32_t IsDeleted() override { return (m_attributes & kAttributeDeleted) ? 1 : 0; }
    void SetDeleted() override { m_attributes |= kAttributeDeleted; }
    // Same attributes, times, name and size, deleted when this one is, and a clone of the run list;
    // ids, position and first cluster are not carried over.
    IFileNode* Clone() override;
    // Leading dots and blanks removed from the name, in place.
    void NormalizeName() override;
    void SetName(const char* name) override
    {
        if (name) m_name = name;
    }
    // The tree builder moves a duplicate's runs and size together; both must follow.
    void SetSize(uint64_t size) override { m_size = size; }

    void SetNodeId(uint64_t id) { m_id = id; }
    uint32_t GetFirstCluster() const { return m_firstCluster; }
    bool IsContiguous() const { return (m_attributes & kAttributeContiguous) != 0; }

    friend CExFatFileNode* CreateExFatFileNode(ExFatVolumeGeometry& geometry, const ExFatSetEntry& set);

private:
    std::string m_name;
    uint64_t m_size = 0;
    uint32_t m_attributes = 0;
    FILETIME m_createTime = 0;
    FILETIME m_modifyTime = 0;
    FILETIME m_accessTime = 0;
    uint32_t m_firstCluster = 0xFFFFFFFF;
};

// A node for a finished set: name, size, attributes, contiguous and deleted flags, times, the set's
// position and its data runs. Id and parent id are left to the caller. Null when memory runs out.
CExFatFileNode* CreateExFatFileNode(ExFatVolumeGeometry& geometry, const ExFatSetEntry& set);
