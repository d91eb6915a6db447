#include "fat/CFATFileNode.h"

#include <atomic>
#include <cstdio>
#include <new>
#include <string>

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

CFATFileNode::~CFATFileNode()
{
    delete m_properties;
}

const char* CFATFileNode::GetName()
{
    return m_properties ? m_properties->GetName() : nullptr;
}
uint64_t CFATFileNode::GetSize()
{
    return m_properties ? m_properties->GetSize() : 0;
}
uint16_t CFATFileNode::GetAttributes()
{
    return m_properties ? m_properties->GetAttributes() : 0;
}
FILETIME CFATFileNode::GetCreateTime()
{
    return m_properties ? m_properties->GetCreateTime() : 0;
}
FILETIME CFATFileNode::GetModifyTime()
{
    return m_properties ? m_properties->GetModifyTime() : 0;
}
FILETIME CFATFileNode::GetAccessTime()
{
    return m_properties ? m_properties->GetAccessTime() : 0;
}

uint32_t CFATFileNode::IsDirectory()
{
    return (GetAttributes() & 0x10) ? 1 : 0;
}

uint32_t CFATFileNode::IsDeleted()
{
    return (m_properties && (m_properties->GetFlags() & kFATFlagDeleted)) ? 1 : 0;
}

void CFATFileNode::SetDeleted()
{
    if (m_properties) m_properties->SetFlags(m_properties->GetFlags() | kFATFlagDeleted);
}

void CFATFileNode::NormalizeName()
{
    if (!m_properties || !m_properties->GetName()) return;
    const std::string trimmed = TrimLeadingDotsAndSpaces(m_properties->GetName());
    m_properties->SetName(trimmed.c_str());
}

void CFATFileNode::SetName(const char* name)
{
    if (m_properties && name) m_properties->SetName(name);
}

IFileNode* CFATFileNode::Clone()
{
    CFATFileNode* copy = new (std::nothrow) CFATFileNode();
    if (!copy) return nullptr;
    if (m_properties) {
        IFileProperties* properties = m_properties->Clone();
        if (!properties) {
            delete copy;
            return nullptr;
        }
        AttachFATProperties(copy, static_cast<CFATFileProperties*>(properties));
    }
    if (GetDataRunList()) copy->SetDataRunList(GetDataRunList()->Clone());
    copy->SetContentGuessed(IsContentGuessed());
    return copy;
}

void AttachFATProperties(CFATFileNode* node, CFATFileProperties* properties)
{
    if (!node || !properties || node->m_properties == properties) return;
    delete node->m_properties;
    node->m_properties = properties;
    node->m_id = properties->GetNodeId();
    node->m_parentId = properties->GetParentId();
    node->SetPosition(static_cast<int64_t>(properties->GetPosition()));
    if (g_nodeTrace) {
        const std::string name = EscapeForTrace(properties->GetName());
        std::printf("=====%s====== Current:%llx Parent:%llx\n", name.c_str(),
                    static_cast<unsigned long long>(node->m_id),
                    static_cast<unsigned long long>(node->m_parentId));
    }
}
