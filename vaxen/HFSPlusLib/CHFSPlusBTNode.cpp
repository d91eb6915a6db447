#include "HFSPlusLib/CHFSPlusBTNode.h"

namespace {

// The big-endian offset of record k (k = record count gives the free-space offset).
uint16_t StoredOffset(const uint8_t* bytes, uint32_t size, uint32_t k)
{
    return LoadBE16(bytes + size - 2 * (k + 1));
}

}  // namespace

bool IsValidBTreeNode(std::span<const uint8_t> bytes)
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
    const uint8_t* p = bytes.data();
    if (StoredOffset(p, size, 0) != kBTNodeDescriptorSize) return false;
    if (d.numRecords == 0) return true;
    // The offset table of count + 1 entries must fit behind the descriptor.
    if (kBTNodeDescriptorSize + 2 * (uint32_t{d.numRecords} + 1) > size) return false;
    uint32_t previous = kBTNodeDescriptorSize;
    for (uint32_t k = 1; k <= d.numRecords; ++k) {
        const uint32_t offset = StoredOffset(p, size, k);
        if (offset <= previous || offset > size - 2 * (k + 1)) return false;
        previous = offset;
    }
    return true;
}

CHFSPlusBTNode::CHFSPlusBTNode(uint8_t* bytes, uint32_t size, bool owns)
    : m_size(size), m_lastError(HFS_CODE(kReasonNotInitialised)), m_bytes(bytes), m_owns(owns)
{
    if (m_bytes && IsValidBTreeNode({m_bytes, m_size})) {
        ParseNodeDescriptor({m_bytes, m_size}, &m_descriptor);
        m_hasDescriptor = true;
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
    return m_hasDescriptor ? OffsetAt(m_descriptor.numRecords) : 0;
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
    // Validation made the offsets strictly increasing and inside the node.
    const uint32_t start = OffsetAt(index);
    const uint32_t end = OffsetAt(uint32_t{index} + 1);
    m_lastError = 0;
    return {m_bytes + start, end - start};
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
