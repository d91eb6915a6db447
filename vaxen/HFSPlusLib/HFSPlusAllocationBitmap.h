#pragma once
// The volume's allocation file: one bit per allocation block from block 0 (the most significant bit of
// each byte first), set while a file holds the block. The deleted-file verdict asks it whether a
// deleted file's blocks went to another file.

#include <cstdint>
#include <vector>

#include "nodes/ClusterAllocation.h"

class IStorageDevice;
struct HFSPlusVolumeHeader;

class CHFSPlusAllocationBitmap final : public IClusterAllocation {
public:
    static constexpr uint64_t kMaxBytes = uint64_t{64} << 20;

    // Reads the bits of the header's total blocks through the allocation file's eight extents in the
    // header. Any failure (a block size that is not whole device sectors, extents that leave the
    // volume or do not cover the bits, a failed read, more than kMaxBytes) leaves it unread: it then
    // says nothing of any block.
    bool Load(IStorageDevice* device, const HFSPlusVolumeHeader& header);
    bool IsLoaded() const { return !m_bits.empty(); }
    // Run clusters count allocation blocks from the volume's start.
    bool IsInUse(uint64_t runCluster) const override
    {
        return runCluster / 8 < m_bits.size() && ((m_bits[runCluster / 8] >> (7 - runCluster % 8)) & 1) != 0;
    }

private:
    std::vector<uint8_t> m_bits;
};
