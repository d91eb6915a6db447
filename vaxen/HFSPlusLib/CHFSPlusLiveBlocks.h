#pragma once
// The allocation blocks the live files of one HFS+ volume hold: the extents of the volume header's
// special files, and the data and resource forks of every file record of the live catalog (with their
// extents overflow records). A deleted file's record that names one of these blocks describes bytes
// another file owns now.
//
// The allocation file is not asked: a catalog that lost records (removed from their leaf, a leaf that
// cannot be read) leaves their blocks allocated with no file to own them, and those blocks still hold
// the deleted file's own bytes. Only what a live record reaches counts as taken.

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "nodes/ClusterAllocation.h"

class CHFSPlusVolume;
struct HFSPlusCatalogRecord;
struct HFSPlusForkData;

class CHFSPlusLiveBlocks final : public IClusterAllocation {
public:
    // Walks the volume's live catalog (its leaf chain, and the leaves its index reaches when the chain
    // is broken). A volume without header or catalog gives an index that holds nothing.
    explicit CHFSPlusLiveBlocks(CHFSPlusVolume* volume);

    // Whether a live file's extent (or a special file's) holds the block.
    bool IsInUse(uint64_t block) const override;
    // Whether a live file record has this ID and the same data fork (first block and logical size):
    // an older record of a file that was only renamed or moved names that file's own bytes.
    bool IsLiveFileWithSameFork(const HFSPlusCatalogRecord& record) const;
    size_t RangeCount() const { return m_ranges.size(); }
    // Whether the walk read every live record: else a block that no record read reaches may still be
    // a live file's, and a deleted file's bytes are not known to be its own.
    bool IsComplete() const { return m_complete; }

private:
    void AddFork(CHFSPlusVolume* volume, uint32_t fileId, uint8_t forkType, const HFSPlusForkData& fork);
    void AddFileRecord(CHFSPlusVolume* volume, const HFSPlusCatalogRecord& record);

    // [first, end) block ranges, sorted and merged once the walk is over.
    std::vector<std::pair<uint32_t, uint32_t>> m_ranges;
    // Each live file's data fork, sorted by ID once the walk is over: a volume may hold millions.
    struct DataFork {
        uint32_t id;
        uint32_t firstBlock;
        uint64_t logicalSize;
        bool operator<(const DataFork& other) const { return id < other.id; }
    };
    std::vector<DataFork> m_dataForks;
    bool m_complete = false;
};
