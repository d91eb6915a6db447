#pragma once
// A file or folder found in the MFT: id = its MFT record number (root folder 5), parent id = the
// parent named in its $FILE_NAME. It owns its CNTFSFileProperties and forwards name, size,
// attributes, times and the deleted flag to them.

#include <cstddef>
#include <new>

#include "nodes/CFileNode.h"
#include "ntfs/CNTFSFileProperties.h"

class CNTFSFileNode : public CFileNode {
public:
    CNTFSFileNode() = default;
    ~CNTFSFileNode() override;

    // Nodes made with new lie in a slab of their own (NodeSlab): a scan makes one per MFT record.
    static void* operator new(size_t size);
    static void* operator new(size_t size, const std::nothrow_t&) noexcept;
    static void operator delete(void* block, size_t size) noexcept;

    const char* GetName() override;
    uint64_t GetSize() override;
    uint16_t GetAttributes() override;
    FILETIME GetCreateTime() override;
    FILETIME GetModifyTime() override;
    FILETIME GetAccessTime() override;
    uint32_t IsDirectory() override { return (GetAttributes() & kNTFSFileDirectory) != 0; }
    uint32_t IsDeleted() override;
    void SetParentId(uint64_t id) override { m_parentId = id; }
    // Not supported for NTFS nodes.
    IFileNode* Clone() override { return nullptr; }
    void SetDeleted() override;
    // A new, unopened CCompressFileReader; the caller opens it with CFileReader::Open.
    IFileReader* CreateFileReader(IPrivateData* privateData) override;
    uint32_t IsCompressed() override { return (GetAttributes() & kNTFSFileCompressed) != 0; }
    void NormalizeName() override;

    IFileProperties* GetFileProperties() override { return Properties(); }
    CNTFSFileProperties* GetNTFSProperties() { return Properties(); }
    // Takes the properties over and releases the object they came in: id 0, parent id 5, position =
    // their record sector, run list = theirs. Null leaves the node without properties.
    void SetProperties(CNTFSFileProperties* properties);
    // The properties inside a node that holds none yet, to be filled in place (a walk over many
    // records makes no second object per file); AdoptOwnProperties then holds them as SetProperties
    // holds others.
    CNTFSFileProperties* OwnPropertiesToFill() { return &m_properties; }
    void AdoptOwnProperties();
    void SetId(uint64_t recordNumber) { m_id = recordNumber; }

private:
    static constexpr uint8_t kHasProperties = 1;  // in m_classBits

    CNTFSFileProperties* Properties() { return (m_classBits & kHasProperties) ? &m_properties : nullptr; }
    void HoldOwnProperties();

    // Inside the node, the only field beside the base: a scan holds one node per file, and the node
    // and its properties come and go together.
    CNTFSFileProperties m_properties;
};
