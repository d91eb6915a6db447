#pragma once
// What the generic B-tree engine asks of one tree kind (catalog, extents overflow, attributes): key
// comparison, key and data extraction, node creation. Keys and data are host-order copies the
// caller owns (value types here).

#include <cstdint>
#include <vector>

#include "HFSPlusLib/HFSPlusUtility.h"

class CHFSPlusBTNode;

// A key of any of the three trees; the tree kind reads and compares its own member.
struct HFSPlusBTreeKey {
    HFSPlusCatalogKey catalog;
    HFSPlusExtentKey extent;
    HFSPlusAttributeKey attribute;
};

// The data of a leaf record of any of the three trees.
struct HFSPlusBTreeData {
    HFSPlusCatalogRecord catalog;  // catalog tree
    HFSPlusExtent extents[8];      // extents tree
    // Attributes tree: the record type and the record's bytes in disk order (16 + size bytes for
    // inline data, 88 for fork data, 72 for extents); empty when the type is none of these.
    uint32_t attributeType = 0;
    std::vector<uint8_t> attributeBytes;
};

// Filled by a search: the node and record index reached, found = the record's key equals the key.
struct BTreeSearchResult {
    uint32_t node = 0;
    uint16_t index = 0;
    uint16_t found = 0;
};

class IHFSPlusBTreeOption {
public:
    virtual ~IHFSPlusBTreeOption() = default;
    // -1, 0, 1: the record's key against the search key.
    virtual int CompareKey(const HFSPlusBTreeKey& recordKey, const HFSPlusBTreeKey& searchKey) = 0;
    virtual bool ReadKey(CHFSPlusBTNode* node, uint16_t index, HFSPlusBTreeKey* key) = 0;
    virtual void DumpKey(const HFSPlusBTreeKey& key) = 0;
    // False on failure; true with hasData false when the record carries no data this kind keeps.
    virtual bool ReadData(CHFSPlusBTNode* node, uint16_t index, HFSPlusBTreeData* data, bool* hasData) = 0;
    virtual void DumpData(const HFSPlusBTreeData& data) = 0;
    // Child node number of index record i (0 on error).
    virtual uint32_t GetChild(CHFSPlusBTNode* node, uint16_t index) = 0;
    virtual uint32_t GetRoot() = 0;
    // A new validated node read from the tree file, owned by the caller; null on failure.
    virtual CHFSPlusBTNode* CreateNode(uint32_t nodeNumber) = 0;
    // After CreateNode failed: whether the node's read went unanswered (the device stalled there, it
    // did not fail), so that it may be asked again once the device answers.
    virtual bool NodeUnanswered(uint32_t /*nodeNumber*/) { return false; }
    // Lets the reads held for an answer ask the device again; false when none was held.
    virtual bool AskUnansweredAgain() { return false; }
    virtual ResultCode GetLastError() = 0;
    virtual const BTHeaderRec* GetHeaderRecord() = 0;
    // File ID of the tree (3, 4 or 8).
    virtual uint32_t GetFileId() const = 0;
};
