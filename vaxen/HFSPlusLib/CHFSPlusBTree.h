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
//
// Stalling disks: a node whose read went unanswered (the device stalled, it did not fail), and a
// record whose file could not be made for the same reason (a stalled read of the extents overflow or
// attributes tree), is held while the walk goes on with the rest. Once the walk is done it waits for
// the device to answer (AwaitDeviceAnswer) and reads what it held again, a few rounds at most; what
// never answers is counted as damaged, as a node or record that fails is. Along the leaf chain (the
// index unusable) the next leaf is named only by the one before: a leaf whose read went unanswered
// is waited for there (a few times in all, none once the device stayed silent), and records are held
// as in the walk of the index.

#include <cstdint>
#include <unordered_set>
#include <vector>

#include "HFSPlusLib/IHFSPlusBTreeOption.h"
#include "nodes/UnansweredReads.h"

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
    // When reads of the tree were last held before the walk (by a read of the catalog's free space):
    // a node the walk finds held since then, asking the device nothing new, is waited for from then.
    void SetLastHold(const UnansweredHold& hold) { m_lastHold = hold; }

private:
    ResultCode Walk(uint32_t nodeNumber, uint32_t level, IDirectoryTreeBuilder* builder,
                    CHFSPlusProgress* progress, std::unordered_set<uint32_t>* visited);
    ResultCode WalkLeafChain(IDirectoryTreeBuilder* builder, CHFSPlusProgress* progress,
                             std::unordered_set<uint32_t>* visited);
    void VisitLeaf(CHFSPlusBTNode* node, uint32_t nodeNumber, uint32_t level, IDirectoryTreeBuilder* builder,
                   CHFSPlusProgress* progress);
    void VisitRecord(CHFSPlusBTNode* node, uint32_t nodeNumber, uint32_t level, uint16_t index,
                     IDirectoryTreeBuilder* builder, CHFSPlusProgress* progress);
    uint32_t DepthLimit();

    // A node (record < 0) or one record of a leaf held for the device's answer.
    struct HeldRead {
        uint32_t node = 0;
        uint32_t level = 0;
        int32_t record = -1;
    };
    // renewed: the device was asked now (the wait for its answer starts anew).
    void Hold(const HeldRead& held, bool renewed);
    // Reads what the walk held again once the device answers, a few rounds at most, and counts what
    // never answered as damaged. A stop, or the failure of a root read again, comes back; else 0.
    // rootLost: the root itself never answered.
    ResultCode AskHeldAgain(IDirectoryTreeBuilder* builder, CHFSPlusProgress* progress,
                            std::unordered_set<uint32_t>* visited, bool* rootLost);

    CHFSPlusVolume* m_volume;
    IHFSPlusBTreeOption* m_option;
    ResultCode m_lastError;
    uint32_t m_damagedNodes = 0;
    uint32_t m_damagedRecords = 0;
    bool m_holdUnanswered = false;  // while Traverse walks
    std::vector<HeldRead> m_held;
    UnansweredHold m_lastHold;
};
