/*
 * Answers the node interface for a FAT file or folder out of the properties embedded in the node.
 * AttachFATProperties fills them and sets m_heldByNode; until then the getters give a null name
 * and zeros, and the setters here change nothing. Clone repeats that state in a new node, while
 * the ids, position and run list stay with the node itself.
 */
#include "fat/CFATFileNode.h"

#include <atomic>
#include <cstdio>
#include <new>
#include <string>

#include "base/EngineLog.h"
#include "nodes/IDataRunList.h"

namespace {

std::atomic<bool> g_nodeTrace{false};

// The name with bytes below 0x20 and DEL shown as \xNN, so a name from the disk
// cannot drive a terminal.
std::string EscapeForTrace(const char* name)
{
    std::string out;
    for (const char* p = name; p && *p; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        // The unsigned copy keeps bytes from 0x80 up, as in UTF-8 names, out of this branch; 0x1B
        // comes out as the four characters \x1b.
        if (c < 0x20 || c == 0x7F) {
            char hex[8];
            std::snprintf(hex, sizeof(hex), "\\x%02x", c);
            out += hex;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

}  // namespace

void SetFATNodeTrace(bool on)
{
    g_nodeTrace = on;
}

static_assert(sizeof(CFATFileNode) <= 184,
              "a scan holds one node per file found: keep it in a 192-byte heap block");

CFATFileNode::~CFATFileNode() = default;

const char* CFATFileNode::GetName()
{
    return m_properties.GetName();
}
uint64_t CFATFileNode::GetSize()
{
    return m_properties.GetSize();
}
uint16_t CFATFileNode::GetAttributes()
{
    return m_properties.GetAttributes();
}
FILETIME CFATFileNode::GetCreateTime()
{
    return m_properties.GetCreateTime();
}
FILETIME CFATFileNode::GetModifyTime()
{
    return m_properties.GetModifyTime();
}
FILETIME CFATFileNode::GetAccessTime()
{
    return m_properties.GetAccessTime();
}

uint32_t CFATFileNode::IsDirectory()
{
    return (GetAttributes() & 0x10) ? 1 : 0;
}

uint32_t CFATFileNode::IsDeleted()
{
    return m_properties.IsDeleted() ? 1 : 0;
}

void CFATFileNode::SetDeleted()
{
    // OR keeps the other bits: a rebuilt folder's 0x08 becomes 0x09.
    if (m_properties.m_heldByNode) m_properties.SetFlags(m_properties.GetFlags() | kFATFlagDeleted);
}

void CFATFileNode::NormalizeName()
{
    if (!m_properties.m_heldByNode || !m_properties.GetName()) return;
    const std::string trimmed = TrimLeadingDotsAndSpaces(m_properties.GetName());
    m_properties.SetName(trimmed.c_str());
}

void CFATFileNode::SetName(const char* name)
{
    if (m_properties.m_heldByNode && name) m_properties.SetName(name);
}

IFileNode* CFATFileNode::Clone()
{
    CFATFileNode* copy = new (std::nothrow) CFATFileNode();
    if (!copy) return nullptr;
    if (m_properties.m_heldByNode) {
        copy->m_properties.CopyFieldsFrom(m_properties);
        // CopyFieldsFrom leaves this mark out; without it the copy would report no properties and
        // ignore renames.
        copy->m_properties.m_heldByNode = true;
    }
    // Taken from the node, since SetNodeId may have made its id differ from the properties' own.
    copy->m_id = m_id;
    copy->m_parentId = m_parentId;
    copy->SetPosition(GetPosition());
    if (GetDataRunList()) copy->SetDataRunList(GetDataRunList()->Clone());
    copy->SetContentGuessed(IsContentGuessed());
    return copy;
}

void AttachFATProperties(CFATFileNode* node, CFATFileProperties* properties)
{
    // GetFATProperties hands out the embedded member; passing that back in must not reach the
    // delete below.
    if (!node || !properties || properties == &node->m_properties) return;
    // The move leaves the source nameless, so deleting it does not free a heap name the node now
    // owns.
    node->m_properties.MoveFrom(*properties);
    node->m_properties.m_heldByNode = true;
    delete properties;
    // Overwrites any earlier SetNodeId, so a different id must be set after attaching.
    node->m_id = node->m_properties.GetNodeId();
    if (g_nodeTrace) {
        const std::string name = EscapeForTrace(node->m_properties.GetName());
        WriteLog("FAT node %s: Current:%llx Parent:%llx\n", name.c_str(),
                 static_cast<unsigned long long>(node->m_id),
                 static_cast<unsigned long long>(node->m_parentId));
    }
}
