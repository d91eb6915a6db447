/*
 * Builds a tree node and clones it through the same constructor, so only the four constructor
 * values carry over.
 */
#include "nodes/CFilesystemNode.h"

CFilesystemNode::CFilesystemNode(const char* name, const char* deviceName, uint32_t searcherType, uint64_t id)
    : m_searcherType(searcherType), m_name(name ? name : ""), m_deviceName(deviceName ? deviceName : "")
{
    m_id = id;
}

IFileNode* CFilesystemNode::Clone()
{
    return new CFilesystemNode(m_name.c_str(), m_deviceName.c_str(), m_searcherType, m_id);
}
