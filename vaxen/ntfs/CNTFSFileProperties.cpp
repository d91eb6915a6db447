#include "ntfs/CNTFSFileProperties.h"

#include <new>

CNTFSFileProperties* CreateNTFSFileProperties()
{
    return new (std::nothrow) CNTFSFileProperties();
}

void CNTFSFileProperties::SetName(const char* name)
{
    if (!name) return;
    m_name = name;
    m_nameLength = static_cast<uint16_t>(m_name.size() + 1);
}

IDataRunList* CNTFSFileProperties::GetDataRunList()
{
    return DecodeNTFSRunListRecord(GetEncodedRunList());
}

IFileProperties* CNTFSFileProperties::Clone()
{
    auto* copy = new (std::nothrow) CNTFSFileProperties();
    if (!copy) return nullptr;
    copy->m_name = m_name;
    copy->m_nameLength = m_nameLength;
    copy->m_size = m_size;
    copy->m_attributes = m_attributes;
    copy->m_createTime = m_createTime;
    copy->m_modifyTime = m_modifyTime;
    copy->m_accessTime = m_accessTime;
    copy->m_flags = m_flags;
    copy->m_recordSector = m_recordSector;
    copy->m_runs = m_runs;
    if (m_extensionRecords)
        copy->m_extensionRecords = std::make_unique<NTFSExtensionRecordRefs>(*m_extensionRecords);
    copy->m_headerRecordNumber = m_headerRecordNumber;
    return copy;
}

void CNTFSFileProperties::SetRunList(IDataRunList* list)
{
    if (!list) return;
    std::unique_ptr<NTFSEncodedRunList> encoded = EncodeNTFSRunListRecord(list);
    m_runs = encoded ? std::move(*encoded) : NTFSEncodedRunList{};
}
