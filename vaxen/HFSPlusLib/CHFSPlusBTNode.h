#pragma once
// One B-tree node of an HFS+ tree file, as read from disk (disk byte order), with its descriptor
// once the bytes validate. Records are handed out as spans inside the node bytes, bounded by the
// offset of the next record, so nothing read through a node can pass its end.

#include <cstdint>
#include <span>

#include "HFSPlusLib/HFSPlusUtility.h"

// The node test used by the node's construction, the journal scan and the deep scan: size (as 16
// bits) at least 512 and a multiple of 512; kind leaf (height 1), header (height 0), index or map;
// record 0 at offset 14; every following offset (the last is the free-space offset) greater than
// the one before and at most where the offset table starts.
bool IsValidBTreeNode(std::span<const uint8_t> bytes);
// A node whose offset table is damaged but whose descriptor and first record offsets hold: a node
// is made of it, and its records are checked one by one (IsDamaged).
bool IsUsableBTreeNode(std::span<const uint8_t> bytes);

class CHFSPlusBTNode {
public:
    // bytes must stay valid for the node's life; owns: the node frees them (they came from new[]).
    CHFSPlusBTNode(uint8_t* bytes, uint32_t size, bool owns);
    ~CHFSPlusBTNode();
    CHFSPlusBTNode(const CHFSPlusBTNode&) = delete;
    CHFSPlusBTNode& operator=(const CHFSPlusBTNode&) = delete;

    bool HasDescriptor() const { return m_hasDescriptor; }
    // The record count is cut to what the offset table can hold.
    const BTNodeDescriptor& Descriptor() const { return m_descriptor; }
    // The offset table failed the full check: a record that starts out of place is not handed out.
    bool IsDamaged() const { return m_damaged; }
    uint16_t GetRecordCount();
    // Record index inside the node: from its offset to the next record's offset. An empty span and
    // reason 2 without descriptor, reason 5 for an index beyond the records, and in a damaged node
    // reason 6 for a record out of place (one whose end is out of place runs to the next offset in place).
    std::span<const uint8_t> GetRecord(uint16_t index);
    // Offset of the free space (the entry after the last record's offset).
    uint16_t FreeSpaceOffset() const;
    // The file ID of the tree the leaf's records look like: 4 catalog, 8 attributes, 3 extents, 0.
    uint32_t TestNodeBelongToFile();

    std::span<const uint8_t> Bytes() const { return {m_bytes, m_size}; }
    uint32_t Size() const { return m_size; }
    ResultCode GetLastError() const { return m_lastError; }

private:
    uint16_t OffsetAt(uint32_t k) const;

    uint32_t m_size;
    ResultCode m_lastError;
    uint8_t* m_bytes;
    bool m_owns;
    bool m_hasDescriptor = false;
    bool m_damaged = false;
    BTNodeDescriptor m_descriptor;
};
