#include "HFSPlusLib/CHFSPlusBTNode.h"

namespace {

// The big-endian offset of record k (k = record count gives the free-space offset).
uint16_t StoredOffset(const uint8_t* bytes, uint32_t size, uint32_t k)
{
    return LoadBE16(bytes + size - 2 * (k + 1));
}

// Size, descriptor, kind and height, and record 0 at offset 14: what every node check asks.
bool HasNodeShape(std::span<const uint8_t> bytes, BTNodeDescriptor* out)
{
    if (bytes.empty()) return false;
    const uint32_t size = static_cast<uint16_t>(bytes.size());
    if (size < 512 || size % 512 != 0 || size > bytes.size()) return false;
    BTNodeDescriptor d;
    if (ParseNodeDescriptor(bytes, &d) != ParseResult::kValid) return false;
    if (d.kind == kBTLeafNode) {
        if (d.height != 1) return false;
    } else if (d.kind == kBTHeaderNode) {
        if (d.height != 0) return false;
    } else if (d.kind != kBTIndexNode && d.kind != kBTMapNode) {
        return false;
    }
    if (StoredOffset(bytes.data(), size, 0) != kBTNodeDescriptorSize) return false;
    *out = d;
    return true;
}

// The most records whose offset table (count + 1 entries) fits behind the descriptor.
uint16_t MaxRecords(uint32_t size)
{
    return static_cast<uint16_t>((size - kBTNodeDescriptorSize) / 2 - 1);
}

}  // namespace

bool IsValidBTreeNode(std::span<const uint8_t> bytes)
{
    BTNodeDescriptor d;
    if (!HasNodeShape(bytes, &d)) return false;
    const uint32_t size = static_cast<uint16_t>(bytes.size());
    if (d.numRecords == 0) return true;
    if (d.numRecords > MaxRecords(size)) return false;
    uint32_t previous = kBTNodeDescriptorSize;
    for (uint32_t k = 1; k <= d.numRecords; ++k) {
        const uint32_t offset = StoredOffset(bytes.data(), size, k);
        if (offset <= previous || offset > size - 2 * (k + 1)) return false;
        previous = offset;
    }
    return true;
}

bool IsUsableBTreeNode(std::span<const uint8_t> bytes)
{
    BTNodeDescriptor d;
    if (!HasNodeShape(bytes, &d)) return false;
    if (IsValidBTreeNode(bytes)) return true;
    // A damaged offset table (an offset out of order or past the table, a count the table cannot
    // hold): a node still when its first record's end lies where a record can end.
    const uint32_t size = static_cast<uint16_t>(bytes.size());
    const uint32_t end = StoredOffset(bytes.data(), size, 1);
    return end > kBTNodeDescriptorSize && end <= size - 4;
}

CHFSPlusBTNode::CHFSPlusBTNode(uint8_t* bytes, uint32_t size, bool owns)
    : m_size(size), m_lastError(HFS_CODE(kReasonNotInitialised)), m_bytes(bytes), m_owns(owns)
{
    if (m_bytes && IsUsableBTreeNode({m_bytes, m_size})) {
        ParseNodeDescriptor({m_bytes, m_size}, &m_descriptor);
        m_hasDescriptor = true;
        m_damaged = !IsValidBTreeNode({m_bytes, m_size});
        if (m_descriptor.numRecords > MaxRecords(m_size)) {
            // A count the offset table cannot hold: the records are those whose offsets follow on in
            // place from the first (the real table is read from the node's end as always).
            uint16_t count = 0;
            for (uint32_t k = 1, previous = kBTNodeDescriptorSize; k <= MaxRecords(m_size); ++k) {
                const uint32_t offset = OffsetAt(k);
                if (offset <= previous || offset > m_size - 2 * (k + 1)) break;
                previous = offset;
                count = static_cast<uint16_t>(k);
            }
            m_descriptor.numRecords = count;
        }
        m_lastError = 0;
    } else {
        m_lastError = HFS_CODE(kReasonBadSignature);
    }
}

CHFSPlusBTNode::~CHFSPlusBTNode()
{
    if (m_owns) delete[] m_bytes;
}

uint16_t CHFSPlusBTNode::OffsetAt(uint32_t k) const
{
    return StoredOffset(m_bytes, m_size, k);
}

uint16_t CHFSPlusBTNode::GetRecordCount()
{
    if (!m_hasDescriptor) {
        m_lastError = HFS_CODE(kReasonNotInitialised);
        return 0;
    }
    return m_descriptor.numRecords;
}

uint16_t CHFSPlusBTNode::FreeSpaceOffset() const
{
    if (!m_hasDescriptor) return 0;
    // A damaged table's free-space offset is not trusted: no free space (nothing past the records).
    const uint32_t table = m_size - 2 * (uint32_t{m_descriptor.numRecords} + 1);
    const uint32_t offset = OffsetAt(m_descriptor.numRecords);
    return static_cast<uint16_t>(m_damaged || offset > table ? table : offset);
}

std::span<const uint8_t> CHFSPlusBTNode::GetRecord(uint16_t index)
{
    if (!m_hasDescriptor) {
        m_lastError = HFS_CODE(kReasonNotInitialised);
        return {};
    }
    if (index >= m_descriptor.numRecords) {
        m_lastError = HFS_CODE(kReasonBadArgument);
        return {};
    }
    const uint32_t start = OffsetAt(index);
    // A record ends at the latest where the table's entry after its own begins.
    const uint32_t limit = m_size - 2 * (uint32_t{index} + 2);
    if (!m_damaged) {
        // Validation made the offsets strictly increasing and inside the node.
        m_lastError = 0;
        return {m_bytes + start, OffsetAt(uint32_t{index} + 1) - start};
    }
    // A damaged table: each record is checked on its own. One that starts out of place (before the
    // one before it, inside the descriptor, past the table) is damaged; one whose end is out of place
    // runs to the next offset that is in place (its own lengths tell where it ends).
    const uint32_t before = index == 0 ? 0 : OffsetAt(uint32_t{index} - 1);
    const bool beforeInPlace = before >= kBTNodeDescriptorSize && before < limit;
    if ((index == 0) != (start == kBTNodeDescriptorSize) || start < kBTNodeDescriptorSize || start >= limit ||
        (index != 0 && beforeInPlace && before >= start)) {
        m_lastError = HFS_CODE(kReasonBadSignature);
        return {};
    }
    uint32_t stop = limit;
    for (uint32_t k = uint32_t{index} + 1; k <= m_descriptor.numRecords && k <= uint32_t{index} + 4u; ++k) {
        const uint32_t next = OffsetAt(k);
        if (next > start && next <= m_size - 2 * (k + 1)) {
            stop = next;
            break;
        }
    }
    m_lastError = 0;
    return {m_bytes + start, stop - start};
}

uint32_t CHFSPlusBTNode::TestNodeBelongToFile()
{
    if (!m_hasDescriptor) {
        m_lastError = HFS_CODE(kReasonNotInitialised);
        return 0;
    }
    uint32_t guess = 0;
    for (uint16_t i = 0; i < m_descriptor.numRecords; ++i) {
        const std::span<const uint8_t> record = GetRecord(i);
        if (record.empty() && m_damaged) continue;  // a record out of place: the others tell
        if (record.size() < 2) return guess;
        const uint32_t keyBytes = uint32_t{LoadBE16(record.data())} + 2;
        if (m_size <= keyBytes || keyBytes > record.size()) return guess;
        const std::span<const uint8_t> data = record.subspan(keyBytes);
        const uint16_t type16 = data.size() >= 2 ? LoadBE16(data.data()) : 0;
        const uint32_t type32 = data.size() >= 4 ? LoadBE32(data.data()) : 0;
        if (IsCatalogThreadRecord(data)) return kHFSCatalogFileId;
        if ((data.size() == kHFSCatalogFolderSize && type16 == kHFSFolderRecord) ||
            (data.size() == kHFSCatalogFileSize && type16 == kHFSFileRecord))
            return kHFSCatalogFileId;
        if ((data.size() == 88 && type32 == kHFSAttrForkData) ||
            (data.size() == 72 && type32 == kHFSAttrExtents)) {
            guess = kHFSAttributesFileId;
        } else if (data.size() == kHFSExtentRecordSize) {
            guess = kHFSExtentsFileId;
        }
    }
    return guess;
}
