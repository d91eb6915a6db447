#pragma once
// What the three HFS+ tree kinds share: the tree file, its header node and header record, node
// creation, child and root lookup, and the CHFSPlusBTree working on the kind. A kind whose header
// cannot be read is still a usable object: searches and walks then fail with reason 2.

#include <cstdint>
#include <memory>

#include "HFSPlusLib/CHFSPlusBTNode.h"
#include "HFSPlusLib/CHFSPlusBTree.h"
#include "HFSPlusLib/IHFSPlusBTreeOption.h"

class CHFSPlusVolume;
class CHFSPlusRawfile;

class CHFSPlusBTreeOptionBase : public IHFSPlusBTreeOption {
public:
    ~CHFSPlusBTreeOptionBase() override;
    CHFSPlusBTreeOptionBase(const CHFSPlusBTreeOptionBase&) = delete;
    CHFSPlusBTreeOptionBase& operator=(const CHFSPlusBTreeOptionBase&) = delete;

    uint32_t GetChild(CHFSPlusBTNode* node, uint16_t index) override;
    uint32_t GetRoot() override;
    CHFSPlusBTNode* CreateNode(uint32_t nodeNumber) override;
    bool NodeUnanswered(uint32_t nodeNumber) override;
    bool AskUnansweredAgain() override;
    ResultCode GetLastError() override { return m_lastError; }
    const BTHeaderRec* GetHeaderRecord() override { return m_hasHeaderRecord ? &m_headerRecord : nullptr; }
    bool HasHeaderRecord() const { return m_hasHeaderRecord; }

    ResultCode Search(const HFSPlusBTreeKey& key, BTreeSearchResult* result, HFSPlusBTreeData* data);
    ResultCode Traverse(IDirectoryTreeBuilder* builder, CHFSPlusProgress* progress);
    uint32_t GetNodeSize() const { return m_nodeSize; }
    // The tree engine (for what its last walk skipped); null before CreateTree.
    const CHFSPlusBTree* Tree() const { return m_tree.get(); }
    // CHFSPlusBTree::SetLastHold of the tree engine.
    void SetLastHold(const UnansweredHold& hold)
    {
        if (m_tree) m_tree->SetLastHold(hold);
    }
    CHFSPlusVolume* GetVolume() const { return m_volume; }

protected:
    CHFSPlusBTreeOptionBase(CHFSPlusVolume* volume, CHFSPlusRawfile* treeFile);
    // Creates the kind's CHFSPlusBTree; the derived constructors call it once they are complete.
    void CreateTree();
    // Record index of a leaf node split into key bytes and data bytes (key length + 2 on); false
    // when the record is too short for its key.
    bool SplitRecord(CHFSPlusBTNode* node, uint16_t index, std::span<const uint8_t>* record,
                     std::span<const uint8_t>* data);

    CHFSPlusVolume* m_volume;
    CHFSPlusRawfile* m_treeFile;
    ResultCode m_lastError;
    uint32_t m_nodeSize = 0;
    std::unique_ptr<CHFSPlusBTNode> m_headerNode;
    BTHeaderRec m_headerRecord;
    bool m_hasHeaderRecord = false;
    std::unique_ptr<CHFSPlusBTree> m_tree;

private:
    ResultCode PreGetNodeSize();
};

// Catalog names: HFS+ case-insensitive order (TN1150), ':' taken as '/' after folding.
int CompareHFSPlusUnicodeName(const uint16_t* name1, uint32_t length1, const uint16_t* name2,
                              uint32_t length2);
// Code-unit order (HFSX binary compare), ':' taken as '/', a prefix sorting first.
int CompareHFSPlusBinaryName(const uint16_t* name1, uint32_t length1, const uint16_t* name2,
                             uint32_t length2);
// Catalog key order under a key compare type (0xCF folding, anything else binary).
int CompareCatalogKeys(const HFSPlusCatalogKey& recordKey, const HFSPlusCatalogKey& searchKey,
                       uint8_t compareType);
int CompareExtentKeys(const HFSPlusExtentKey& recordKey, const HFSPlusExtentKey& searchKey);
int CompareAttributeKeys(const HFSPlusAttributeKey& recordKey, const HFSPlusAttributeKey& searchKey);
