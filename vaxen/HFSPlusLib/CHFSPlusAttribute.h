/*
 * Supplies the key order and record decoding that CHFSPlusBTree calls while it searches or walks
 * this tree.
 */
#pragma once
// The attributes tree: extended attributes keyed by (file ID, name).

#include "HFSPlusLib/CHFSPlusBTreeOptionBase.h"

class CHFSPlusAttribute : public CHFSPlusBTreeOptionBase {
public:
    CHFSPlusAttribute(CHFSPlusVolume* volume, CHFSPlusRawfile* treeFile);
    int CompareKey(const HFSPlusBTreeKey& recordKey, const HFSPlusBTreeKey& searchKey) override;
    bool ReadKey(CHFSPlusBTNode* node, uint16_t index, HFSPlusBTreeKey* key) override;
    void DumpKey(const HFSPlusBTreeKey& key) override;
    bool ReadData(CHFSPlusBTNode* node, uint16_t index, HFSPlusBTreeData* data, bool* hasData) override;
    void DumpData(const HFSPlusBTreeData& data) override;
    // CHFSPlusBTree::Traverse hands records to a builder only for the catalog's ID, so this tree
    // adds no nodes.
    uint32_t GetFileId() const override { return kHFSAttributesFileId; }
};
