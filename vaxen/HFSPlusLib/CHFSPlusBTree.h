#pragma once
// The generic B-tree engine over one tree kind: keyed search and the depth-first walk.
//
// Hostile trees: every descent and walk is bounded by the header's tree depth (at most 16 levels)
// and never enters a node twice, so child numbers that lead back up the tree end the path instead
// of recursing without end. Below the root, a node that cannot be read (or is damaged) and a record
// that cannot be parsed are skipped and counted; the walk goes on and ends with a note
// (kHFSReasonDamagedTree) instead of 0. A root the header places outside the tree (0 or past its
// last node), or one that cannot be walked, costs the index only: the leaves are read along their
// chain from the header's first leaf, and the walk ends with a note (kHFSReasonDamagedHeader).

#include <cstdint>
#include <unordered_set>

#include "HFSPlusLib/IHFSPlusBTreeOption.h"

class CHFSPlusVolume;
class CHFSPlusProgress;
class IDirectoryTreeBuilder;

constexpr uint32_t kHFSMaxTreeDepth = 16;

class CHFSPlusBTree {
public:
    CHFSPlusBTree(CHFSPlusVolume* volume, IHFSPlusBTreeOption* option);

    // Finds the first leaf record whose key is >= key; result.found when equal, and then data (when
    // asked) holds its data. A key smaller than every key of an index node fails with reason 5.
    ResultCode Search(const HFSPlusBTreeKey& key, BTreeSearchResult* result, HFSPlusBTreeData* data);
    // Every leaf record in tree order: with a builder, catalog records become file nodes handed to
    // the builder (each added one steps the progress object); without, the records are dumped.
    ResultCode Traverse(IDirectoryTreeBuilder* builder, CHFSPlusProgress* progress);
    ResultCode GetLastError() const { return m_lastError; }
    // What the last Traverse had to skip.
    uint32_t GetDamagedNodeCount() const { return m_damagedNodes; }
    uint32_t GetDamagedRecordCount() const { return m_damagedRecords; }

private:
    ResultCode Walk(uint32_t nodeNumber, uint32_t level, IDirectoryTreeBuilder* builder,
                    CHFSPlusProgress* progress, std::unordered_set<uint32_t>* visited);
    ResultCode WalkLeafChain(IDirectoryTreeBuilder* builder, CHFSPlusProgress* progress,
                             std::unordered_set<uint32_t>* visited);
    void VisitLeaf(CHFSPlusBTNode* node, IDirectoryTreeBuilder* builder, CHFSPlusProgress* progress,
                   ResultCode* result);
    uint32_t DepthLimit();

    CHFSPlusVolume* m_volume;
    IHFSPlusBTreeOption* m_option;
    ResultCode m_lastError;
    uint32_t m_damagedNodes = 0;
    uint32_t m_damagedRecords = 0;
};
