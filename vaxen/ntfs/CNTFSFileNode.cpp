#include "ntfs/CNTFSFileNode.h"

#include <new>

#include "ntfs/CCompressFileReader.h"

CNTFSFileNode::~CNTFSFileNode()
{
    delete m_properties;
}

const char* CNTFSFileNode::GetName()
{
    return m_properties ? m_properties->GetName() : nullptr;
}

uint64_t CNTFSFileNode::GetSize()
{
    return m_properties ? m_properties->GetSize() : 0;
}

uint16_t CNTFSFileNode::GetAttributes()
{
    return m_properties ? m_properties->GetAttributes() : 0;
}

FILETIME CNTFSFileNode::GetCreateTime()
{
    return m_properties ? m_properties->GetCreateTime() : 0;
}

FILETIME CNTFSFileNode::GetModifyTime()
{
    return m_properties ? m_properties->GetModifyTime() : 0;
}

FILETIME CNTFSFileNode::GetAccessTime()
{
    return m_properties ? m_properties->GetAccessTime() : 0;
}

uint32_t CNTFSFileNode::IsDeleted()
{
    return m_properties ? (m_properties->GetFlags() & 1u) : 0;
}

void CNTFSFileNode::SetDeleted()
{
    if (m_properties) m_properties->SetFlags(static_cast<uint8_t>(m_properties->GetFlags() | 1u));
}

IFileReader* CNTFSFileNode::CreateFileReader(IPrivateData* /*privateData*/)
{
    return new (std::nothrow) CCompressFileReader();
}

void CNTFSFileNode::NormalizeName()
{
    if (!m_properties) return;
    const std::string trimmed = TrimLeadingDotsAndSpaces(m_properties->GetName());
    m_properties->SetName(trimmed.c_str());
}

void CNTFSFileNode::SetProperties(CNTFSFileProperties* properties)
{
    if (properties != m_properties) delete m_properties;
    m_properties = properties;
    m_id = 0;
    m_parentId = 5;
    if (!properties) return;
    if (properties->GetRecordSector() <= (uint64_t{1} << 39))
        SetPosition(static_cast<int64_t>(properties->GetRecordSector()));
    SetDataRunList(properties->TakeRunList());
}
