/*
 * Serves a file node's calls from the properties stored inside it and takes its memory from a
 * slab. A bit in m_classBits says whether those properties count; while it is clear, the getters
 * answer null or 0, and SetDeleted and NormalizeName do nothing. Properties arrive through
 * SetProperties, which moves them out of another object, or are filled in place and confirmed by
 * AdoptOwnProperties. Both ways end in HoldOwnProperties, which hands position and runs to the
 * base node.
 */
#include "ntfs/CNTFSFileNode.h"

#include <new>

#include "nodes/NodeSlab.h"
#include "ntfs/CCompressFileReader.h"

static_assert(sizeof(CNTFSFileNode) <= 200, "a node and its properties in one 200-byte slab block");

namespace {

// Never destroyed: a node may be released by whatever runs last at exit.
NodeSlab& Slab()
{
    static NodeSlab* slab = new NodeSlab(sizeof(CNTFSFileNode), alignof(CNTFSFileNode));
    return *slab;
}

}  // namespace

void* CNTFSFileNode::operator new(size_t size)
{
    // The nothrow form picks slab or heap; this one only turns its null into the exception that
    // plain new must give.
    void* block = operator new(size, std::nothrow);
    if (!block) throw std::bad_alloc();
    return block;
}

void* CNTFSFileNode::operator new(size_t size, const std::nothrow_t&) noexcept
{
    // A larger class derived from this one comes from the heap.
    if (size > Slab().BlockSize()) return ::operator new(size, std::nothrow);
    return Slab().Allocate();
}

void CNTFSFileNode::operator delete(void* block, size_t size) noexcept
{
    // Has to be the same test as in operator new, or a block would go back to the wrong allocator.
    // The virtual destructor makes size that of the object's real class.
    if (size > Slab().BlockSize())
        ::operator delete(block);
    else
        Slab().Free(block);
}

CNTFSFileNode::~CNTFSFileNode() = default;

const char* CNTFSFileNode::GetName()
{
    return Properties() ? Properties()->GetName() : nullptr;
}

uint64_t CNTFSFileNode::GetSize()
{
    return Properties() ? Properties()->GetSize() : 0;
}

uint16_t CNTFSFileNode::GetAttributes()
{
    return Properties() ? Properties()->GetAttributes() : 0;
}

FILETIME CNTFSFileNode::GetCreateTime()
{
    return Properties() ? Properties()->GetCreateTime() : 0;
}

FILETIME CNTFSFileNode::GetModifyTime()
{
    return Properties() ? Properties()->GetModifyTime() : 0;
}

FILETIME CNTFSFileNode::GetAccessTime()
{
    return Properties() ? Properties()->GetAccessTime() : 0;
}

uint32_t CNTFSFileNode::IsDeleted()
{
    return Properties() ? (Properties()->GetFlags() & 1u) : 0;
}

void CNTFSFileNode::SetDeleted()
{
    // Only the deleted bit is added; the other flag bits keep their values.
    if (CNTFSFileProperties* properties = Properties())
        properties->SetFlags(static_cast<uint8_t>(properties->GetFlags() | 1u));
}

IFileReader* CNTFSFileNode::CreateFileReader(IPrivateData* /*privateData*/)
{
    return new (std::nothrow) CCompressFileReader();
}

void CNTFSFileNode::NormalizeName()
{
    CNTFSFileProperties* properties = Properties();
    if (!properties) return;
    // The trimmed text is a string of its own, so SetName does not read from the name it is
    // replacing.
    const std::string trimmed = TrimLeadingDotsAndSpaces(properties->GetName());
    properties->SetName(trimmed.c_str());
}

void CNTFSFileNode::SetProperties(CNTFSFileProperties* properties)
{
    m_id = 0;
    m_parentId = 5;
    // The node's own properties are a member and not a heap object, so they must not reach the
    // delete below.
    if (properties == &m_properties) return;
    if (!properties) {
        // Taking from an empty object resets each field and releases runs that are still held.
        CNTFSFileProperties none;
        m_properties.TakeFrom(none);
        m_classBits &= static_cast<uint8_t>(~kHasProperties);
        return;
    }
    m_properties.TakeFrom(*properties);
    delete properties;
    HoldOwnProperties();
}

void CNTFSFileNode::AdoptOwnProperties()
{
    m_id = 0;
    m_parentId = 5;
    HoldOwnProperties();
}

void CNTFSFileNode::HoldOwnProperties()
{
    m_classBits |= kHasProperties;
    // A record sector above 2^39 is not passed on, and the position stays as it was.
    if (m_properties.GetRecordSector() <= (uint64_t{1} << 39))
        SetPosition(static_cast<int64_t>(m_properties.GetRecordSector()));
    // Moves the runs out: from here on the properties hold none, and their GetDataRunList returns
    // null.
    SetDataRunList(m_properties.TakeRunList());
    if (m_properties.GetFlags() & kNTFSPropertyLengthContradicted) SetContentGuessed(true);
}
