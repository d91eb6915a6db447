#pragma once
// The volume's $Bitmap (MFT record 6): one bit per cluster from cluster 0, set while a file holds it.
// The deleted-file verdict asks it whether a deleted file's clusters went to another file.

#include <cstdint>
#include <span>
#include <vector>

#include "nodes/ClusterAllocation.h"
#include "ntfs/NTFSDataRuns.h"

class IStorageDevice;

// The largest bitmap read (a volume of 2^32 clusters); a larger one is left unread.
constexpr uint64_t kNTFSMaxBitmapBytes = uint64_t{1} << 29;

class CNTFSVolumeBitmap final : public IClusterAllocation {
public:
    // Reads the bitmap that the fixed-up $Bitmap record's unnamed $DATA gives (resident or through its
    // runs, counted from the volume's first device sector): the bytes for volumeClusters clusters, no more
    // than the attribute's data size. Any failure (no $DATA, runs that leave the volume or do not
    // cover the bytes, a read that fails, a size past kNTFSMaxBitmapBytes) leaves it unread: it then
    // says nothing of any cluster.
    bool Load(IStorageDevice* device, uint64_t volumeStart, std::span<const uint8_t> record,
              uint32_t sectorsPerCluster, uint64_t volumeClusters);
    // Finds the $Bitmap record (record 6) through the MFT's runs and loads it as above; recordSectors is
    // the device sectors of one record.
    bool LoadFromMft(IStorageDevice* device, uint64_t volumeStart, const NTFSRunEntryList& mftRuns,
                     uint32_t sectorsPerCluster, uint32_t recordSectors, uint64_t volumeClusters);
    bool IsLoaded() const { return !m_bits.empty(); }
    void Clear() { m_bits = {}; }
    // Run clusters count from the volume's cluster 0.
    bool IsInUse(uint64_t runCluster) const override
    {
        return runCluster / 8 < m_bits.size() && ((m_bits[runCluster / 8] >> (runCluster % 8)) & 1) != 0;
    }

private:
    std::vector<uint8_t> m_bits;
};
