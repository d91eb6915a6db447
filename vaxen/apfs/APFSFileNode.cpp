/*
 * Gathers what successive records say about one file or folder into a single node. Records may
 * repeat or disagree, so some setters let the first answer stand, guarded by bits in m_flags.
 * Extents go into a map keyed by logical offset, from which the run list is rebuilt, and their
 * total is weighed against the size to tell whether the file is complete. LinkChild ties nodes
 * into a tree through sibling links, folding same-named folders into twins.
 */
#include "apfs/APFSFileNode.h"

#include <strings.h>

#include <new>

#include "nodes/IDataRunList.h"

namespace {

// The Unix epoch in FILETIME's 100 ns ticks, which count from 1601.
constexpr uint64_t kUnixEpochFileTime = 116444736000000000ULL;

bool IsDsStore(const uint8_t* bytes, size_t length)
{
    // The 10 bytes include the terminating zero, so a 9-byte ".DS_Store" without one does not
    // match.
    return length == 10 && strncasecmp(reinterpret_cast<const char*>(bytes), ".DS_Store", 9) == 0 &&
           bytes[9] == 0;
}

}  // namespace

std::string MakeAPFSName(const uint8_t* bytes, size_t length)
{
    if (!bytes || IsDsStore(bytes, length)) return {};
    std::string name(reinterpret_cast<const char*>(bytes), length);
    const size_t zero = name.find('\0');
    if (zero != std::string::npos) name.resize(zero);
    return name;
}

bool IsAcceptedAPFSName(const uint8_t* bytes, size_t length)
{
    return bytes && !IsDsStore(bytes, length);
}

APFSFileNode::APFSFileNode()
{
    SetPartitionIndex(0);
}

FILETIME APFSFileNode::ToFileTime(uint64_t nanoseconds)
{
    // Fractions of a second are dropped: 1500000000 ns gives the epoch plus 10000000 ticks.
    return nanoseconds == 0 ? 0 : kUnixEpochFileTime + (nanoseconds / 1000000000ULL) * 10000000ULL;
}

void APFSFileNode::SetParentId(uint64_t id)
{
    if (m_flags & kExcluded) return;
    m_flags |= kParentSet;
    // The parent of a volume's root folder: the root folder of this node's volume.
    if (id == 1) id = (uint64_t{GetPartitionIndex()} << 32) | 2;
    m_parentId = id;
}

void APFSFileNode::SetKind(bool folder)
{
    if (m_flags & kKindDecided) return;
    m_flags |= kKindDecided;
    if (folder) m_flags |= kFolder;
}

void APFSFileNode::SetName(const uint8_t* bytes, size_t length)
{
    m_name = MakeAPFSName(bytes, length);
    m_hasName = true;
    // Setting kKindDecided here makes a later SetKind do nothing, so the node stays a folder.
    if (strcasecmp(m_name.c_str(), ".Trashes") == 0 || strcasecmp(m_name.c_str(), "Trashes") == 0)
        m_flags |= kFolder | kDeleted | kKindDecided;
}

void APFSFileNode::SetName(const char* name)
{
    if (!name) return;
    m_name = name;
    m_hasName = true;
}

void APFSFileNode::SetSize(uint64_t size)
{
    // A nonzero size is kept, except on a deleted node, where the latest one wins.
    if (m_size != 0 && !(m_flags & kDeleted)) return;
    m_size = size;
    m_flags &= ~kComplete;
}

bool APFSFileNode::IsComplete(uint32_t sectorSize)
{
    if (m_size == 0) {
        m_flags &= ~kComplete;
        return false;
    }
    uint64_t total = 0;
    for (const auto& [offset, extent] : m_extents) total += extent.sectors * sectorSize;
    const uint64_t rounded = (m_size + 4095) / 4096 * 4096;
    // With m_size 5000, rounded is 8192: extents totalling 8192 leave the size alone, but 12288
    // raise it to 12288. This test can therefore change what GetSize returns.
    if (total > rounded) m_size = total;
    const bool complete = total >= m_size;
    if (complete) {
        m_flags |= kComplete;
    } else {
        m_flags &= ~kComplete;
    }
    return complete;
}

bool APFSFileNode::AddExtent(uint64_t firstSector, uint64_t sectors, uint32_t sectorSize,
                             uint64_t logicalOffset)
{
    if (IsComplete(sectorSize)) return true;
    // An extent at offset 0 of another version of the file starts its map afresh.
    if (logicalOffset == 0 && !m_extents.empty()) m_extents.clear();
    auto found = m_extents.find(logicalOffset);
    if (found != m_extents.end()) {
        // For a known offset the first start sector wins; with the same start, the longer length
        // is kept.
        if (found->second.firstSector != firstSector) return IsComplete(sectorSize);
        if (found->second.sectors < sectors) found->second.sectors = sectors;
    } else {
        m_extents[logicalOffset] = Extent{firstSector, sectors};
    }
    RebuildRuns();
    return IsComplete(sectorSize);
}

void APFSFileNode::RebuildRuns()
{
    IDataRunList* runs = CreateDataRunList();
    if (!runs) return;
    // The map is sorted by logical offset, so the runs come out in file order.
    for (const auto& [offset, extent] : m_extents) {
        const DataRun run{static_cast<int64_t>(extent.firstSector), extent.sectors};
        runs->AddRun(&run);
    }
    SetDataRunList(runs);
}

bool APFSFileNode::IsReady(bool forceParent)
{
    if ((m_flags & (kExcluded | kTwin)) || !m_hasName) return false;
    if (!(m_flags & kFolder) && m_createTime == 0) return false;
    if (!forceParent) return m_parentId == 1 || m_parentId == 2 || m_parentNode != nullptr;
    // Forcing a node without a parent files it under ID 3 of its volume, and that ID stays set
    // after the call.
    if (m_parentId == kNoId) m_parentId = (uint64_t{GetPartitionIndex()} << 32) | 3;
    return true;
}

void APFSFileNode::LinkChild(APFSFileNode* parent, APFSFileNode* child)
{
    if (!parent || !child || parent == child) return;
    while (parent->m_twin && parent->m_twin != parent) parent = parent->m_twin;
    child->m_parentNode = parent;
    child->m_parentId = parent->m_id;
    if (child->m_flags & kFolder) {
        // A folder whose name a sibling folder already has becomes that sibling's twin and stays
        // out of the child list. Children linked to it later go to the sibling, through the m_twin
        // walk above.
        for (APFSFileNode* c = parent->m_firstChildNode; c; c = c->m_nextSiblingNode) {
            if ((c->m_flags & kFolder) && c != child && c->m_hasName && child->m_hasName &&
                c->m_name == child->m_name) {
                child->m_flags |= kTwin;
                child->m_twin = c;
                return;
            }
        }
    }
    if (child->m_flags & kTwin) return;
    for (APFSFileNode* c = parent->m_firstChildNode; c; c = c->m_nextSiblingNode) {
        // Inserting a listed node again would overwrite its sibling link and could close the list
        // into a loop.
        if (c == child) return;  // already linked
    }
    child->m_nextSiblingNode = parent->m_firstChildNode;
    parent->m_firstChildNode = child;
}

IFileNode* APFSFileNode::Clone()
{
    auto* copy = new (std::nothrow) APFSFileNode();
    if (!copy) return nullptr;
    copy->m_id = m_id;
    copy->m_parentId = m_parentId;
    copy->nodeFlags = nodeFlags;
    copy->m_name = m_name;
    copy->m_hasName = m_hasName;
    copy->m_size = m_size;
    copy->m_createTime = m_createTime;
    copy->m_modifyTime = m_modifyTime;
    copy->m_accessTime = m_accessTime;
    copy->m_block = m_block;
    copy->m_key = m_key;
    copy->m_parentKey = m_parentKey;
    // Without kExcluded the copy accepts SetParentId again. The parent, child, sibling and twin
    // pointers are not copied, so it starts outside the tree.
    copy->m_flags = m_flags & ~kExcluded;
    copy->m_extents = m_extents;
    if (GetDataRunList()) copy->SetDataRunList(GetDataRunList()->Clone());
    return copy;
}
