#pragma once
// A file or folder found in the MFT: id = its MFT record number (root folder 5), parent id = the
// parent named in its $FILE_NAME. It owns its CNTFSFileProperties and forwards name, size,
// attributes, times and the deleted flag to them.

#include "nodes/CFileNode.h"
#include "ntfs/CNTFSFileProperties.h"

class CCommonFileRecordInfo;

class CNTFSFileNode : public CFileNode {
public:
    CNTFSFileNode() = default;
    ~CNTFSFileNode() override;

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

    IFileProperties* GetFileProperties() override { return m_properties; }
    CNTFSFileProperties* GetNTFSProperties() const { return m_properties; }
    // Takes the properties: id 0, parent id 5, position = their record sector, run list = a decoded
    // copy of theirs.
    void SetProperties(CNTFSFileProperties* properties);
    void SetId(uint64_t recordNumber) { m_id = recordNumber; }
    void SetRecordInfo(CCommonFileRecordInfo* info) { m_recordInfo = info; }
    CCommonFileRecordInfo* GetRecordInfo() const { return m_recordInfo; }
    void SetRecordSector(uint64_t sector) { m_recordSector = sector; }

private:
    CNTFSFileProperties* m_properties = nullptr;
    CCommonFileRecordInfo* m_recordInfo = nullptr;
    uint64_t m_recordSector = 0;
};
