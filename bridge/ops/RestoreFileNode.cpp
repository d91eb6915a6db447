/*
 * Copies the file nodes and data-run lists of a restored result and opens readers on the nodes.
 * Cloning a node copies its fields and clones its run list in turn. Reading depends on the tree,
 * since the root found for a node selects the kind of reader.
 */
#include "ops/RestoreFileNode.h"

#include <new>

#include "ops/QVCPPPublic.h"
#include "ops/RestoredReaders.h"

namespace SaveRestoreResult {

IDataRunList* RestoredDataRunList::Clone()
{
    // Null when memory runs out, as with the node's Clone below.
    auto* copy = new (std::nothrow) RestoredDataRunList(m_resident);
    if (copy) CopyRunsTo(copy);
    return copy;
}

RestoreFileNode::RestoreFileNode()
{
    m_id = 0;
    m_parentId = 0;
    SetShow(0);
}

void RestoreFileNode::SetFields(uint64_t size, uint16_t attributes, FILETIME created, FILETIME modified,
                                FILETIME accessed, uint32_t directory, uint32_t deleted)
{
    m_size = size;
    m_attributes = attributes;
    m_createTime = created;
    m_modifyTime = modified;
    m_accessTime = accessed;
    // Any nonzero value becomes 1, so 4 is stored as 1.
    m_directory = directory ? 1 : 0;
    m_deleted = deleted ? 1 : 0;
}

void RestoreFileNode::CopyFieldsTo(RestoreFileNode* other) const
{
    other->m_name = m_name;
    other->m_size = m_size;
    other->m_attributes = m_attributes;
    other->m_createTime = m_createTime;
    other->m_modifyTime = m_modifyTime;
    other->m_accessTime = m_accessTime;
    other->m_directory = m_directory;
    other->m_deleted = m_deleted;
    other->m_compressed = m_compressed;
    other->m_id = m_id;
    other->m_parentId = m_parentId;
    other->nodeFlags = nodeFlags;
    other->SetContentGuessed(IsContentGuessed());
    // The copy gets a run list object of its own; without runs here, other keeps the list it had.
    if (m_dataRuns) other->SetDataRunList(m_dataRuns->Clone());
}

IFileNode* RestoreFileNode::Clone()
{
    auto* copy = new (std::nothrow) RestoreFileNode();
    if (!copy) return nullptr;
    CopyFieldsTo(copy);
    return copy;
}

IFileReader* RestoreFileNode::CreateFileReader(IPrivateData* privateData)
{
    IFileNode* root = SharedCPPPublic().GetFileSystemNode(this);
    // A node without a root, or one that is itself the root, has no reader.
    if (!root || root == this) return nullptr;
    return CreateRestoredReader(root->GetSearcherType(), this, root, privateData);
}

}  // namespace SaveRestoreResult
