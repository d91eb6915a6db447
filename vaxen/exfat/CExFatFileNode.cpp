#include "exfat/CExFatFileNode.h"

#include <new>

#include "exfat/ExFatEntries.h"
#include "exfat/ExFatVolumeGeometry.h"
#include "nodes/ClusterAllocation.h"
#include "nodes/IDataRunList.h"

IFileNode* CExFatFileNode::Clone()
{
    auto* copy = new (std::nothrow) CExFatFileNode();
    if (!copy) return nullptr;
    copy->m_name = m_name;
    copy->m_size = m_size;
    copy->m_attributes = m_attributes;
    copy->m_createTime = m_createTime;
    copy->m_modifyTime = m_modifyTime;
    copy->m_accessTime = m_accessTime;
    if (m_dataRuns) copy->SetDataRunList(m_dataRuns->Clone());
    copy->SetContentGuessed(IsContentGuessed());
    return copy;
}

void CExFatFileNode::NormalizeName()
{
    m_name = TrimLeadingDotsAndSpaces(m_name);
}

CExFatFileNode* CreateExFatFileNode(ExFatVolumeGeometry& geometry, const ExFatSetEntry& set)
{
    auto* node = new (std::nothrow) CExFatFileNode();
    if (!node) return nullptr;
    node->m_firstCluster = set.firstCluster;
    node->m_attributes = set.attributes;
    if (set.contiguous) node->m_attributes |= CExFatFileNode::kAttributeContiguous;
    node->m_createTime = ExFatTimestampToFileTime(set.createTime);
    node->m_modifyTime = ExFatTimestampToFileTime(set.modifyTime);
    node->m_accessTime = ExFatTimestampToFileTime(set.accessTime);
    node->m_name = set.name;
    node->m_size = set.dataLength;
    node->SetPosition(static_cast<int64_t>(set.position));
    if (!set.inUse) node->SetDeleted();
    bool guessed = false;
    node->SetDataRunList(BuildExFatDataRuns(geometry, set, &guessed));
    // A set whose checksum fails may carry a changed size or first cluster, and a heap nothing
    // confirms may lie elsewhere: what it gives back is not known to be the file.
    node->SetContentGuessed(guessed || set.checksumFailed || geometry.unconfirmed);
    // A deleted file's clusters that the allocation bitmap gives to a file now hold that file's bytes.
    MarkDeletedFileOnClustersInUse(node, ExFatBitmapAllocation(geometry));
    return node;
}
