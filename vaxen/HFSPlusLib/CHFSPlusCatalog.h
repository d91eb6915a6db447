/*
 * Plugs the catalog's own key order and its key and record decoding into the shared B-tree base;
 * ReadData answers through both its result and hasData, and the slack scan uses a record only when
 * both are true.
 */
#pragma once
// The catalog tree: folders, files and their threads keyed by (parent ID, name).

#include "HFSPlusLib/CHFSPlusBTreeOptionBase.h"

class CHFSPlusCatalog : public CHFSPlusBTreeOptionBase {
public:
    CHFSPlusCatalog(CHFSPlusVolume* volume, CHFSPlusRawfile* treeFile);
    int CompareKey(const HFSPlusBTreeKey& recordKey, const HFSPlusBTreeKey& searchKey) override;
    bool ReadKey(CHFSPlusBTNode* node, uint16_t index, HFSPlusBTreeKey* key) override;
    void DumpKey(const HFSPlusBTreeKey& key) override;
    bool ReadData(CHFSPlusBTNode* node, uint16_t index, HFSPlusBTreeData* data, bool* hasData) override;
    void DumpData(const HFSPlusBTreeData& data) override;
    uint32_t GetFileId() const override { return kHFSCatalogFileId; }
};
