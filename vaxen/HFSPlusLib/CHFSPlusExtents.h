#pragma once
// The extents overflow tree: extent records keyed by (file ID, fork type, start block).

#include "HFSPlusLib/CHFSPlusBTreeOptionBase.h"

class CHFSPlusExtents : public CHFSPlusBTreeOptionBase {
public:
    CHFSPlusExtents(CHFSPlusVolume* volume, CHFSPlusRawfile* treeFile);
    int CompareKey(const HFSPlusBTreeKey& recordKey, const HFSPlusBTreeKey& searchKey) override;
    bool ReadKey(CHFSPlusBTNode* node, uint16_t index, HFSPlusBTreeKey* key) override;
    void DumpKey(const HFSPlusBTreeKey&) override {}
    bool ReadData(CHFSPlusBTNode* node, uint16_t index, HFSPlusBTreeData* data, bool* hasData) override;
    void DumpData(const HFSPlusBTreeData&) override {}
    uint32_t GetFileId() const override { return kHFSExtentsFileId; }
};
