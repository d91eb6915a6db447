/*
 * Holds the numbers of a saved scan against the size of the device they are used on. Positions are
 * counted in device sectors and lengths in the partition's own sector size, and both are turned
 * into bytes before they are compared. Products of saved values go through CheckedMul, so an
 * overflow counts as lying past the device instead of wrapping to a small offset. The partition
 * test only answers yes or no, while the file test trims the caller's runs and size in place.
 */
#include "ops/RestoredBounds.h"

#include "base/ByteOrder.h"

uint64_t DeviceExtent::Bytes() const
{
    uint64_t bytes = 0;
    // A sector size of 0 counts as 512, and a product past 64 bits becomes the largest value.
    return CheckedMul<uint64_t>(sectorCount, sectorSize ? sectorSize : 512, &bytes) ? bytes : UINT64_MAX;
}

bool SavedPartitionFits(const CSearchedPartitionInfo& partition, const DeviceExtent& device)
{
    const uint64_t deviceSectorSize = device.sectorSize ? device.sectorSize : 512;
    const uint64_t deviceBytes = device.Bytes();
    uint64_t start = 0;
    uint64_t clusterBase = 0;
    if (!CheckedMul<uint64_t>(partition.volumeStartSector, deviceSectorSize, &start) || start >= deviceBytes)
        return false;
    if (!CheckedMul<uint64_t>(partition.startSector, deviceSectorSize, &clusterBase) ||
        clusterBase >= deviceBytes)
        return false;
    // Without a size there is no end to test, so the two start positions decide.
    if (partition.sectorCount == 0) return true;
    uint64_t length = 0;
    uint64_t end = 0;
    // An end exactly at the device's last byte fits: on 1000 sectors of 512 bytes, start 900 with
    // 100 sectors ends at 512000 and passes, with 101 it fails.
    return CheckedMul<uint64_t>(partition.sectorCount, partition.sectorSize, &length) &&
           CheckedAdd<uint64_t>(start, length, &end) && end <= deviceBytes;
}

bool FitSavedFileToDevice(std::vector<DataRun>* runs, uint64_t* size, bool resident, bool compressed,
                          const CSearchedPartitionInfo& partition, const DeviceExtent& device)
{
    if (!runs || !size || resident) return false;
    const uint64_t deviceSectorSize = device.sectorSize ? device.sectorSize : 512;
    const uint64_t deviceBytes = device.Bytes();
    uint64_t bytesPerCluster = 0;
    // A cluster of 0 bytes would make the division below fail, so the file is left as it is.
    if (!CheckedMul<uint64_t>(partition.sectorsPerCluster, partition.sectorSize, &bytesPerCluster) ||
        bytesPerCluster == 0)
        return false;
    bool cut = false;
    uint64_t covered = 0;
    for (size_t i = 0; i < runs->size(); ++i) {
        DataRun& run = (*runs)[i];
        uint64_t runBytes = 0;
        // An overflowing length becomes the largest value, so a run with a device position is then
        // cut at the device's end.
        if (!CheckedMul<uint64_t>(run.length, bytesPerCluster, &runBytes)) runBytes = UINT64_MAX;
        if (run.start >= 0) {
            // Device byte of the run: (cluster x sectors per cluster + cluster base) device sectors.
            uint64_t sector = 0;
            uint64_t first = 0;
            const bool addressable = CheckedMul<uint64_t>(static_cast<uint64_t>(run.start),
                                                          partition.sectorsPerCluster, &sector) &&
                                     CheckedAdd<uint64_t>(sector, partition.startSector, &sector) &&
                                     CheckedMul<uint64_t>(sector, deviceSectorSize, &first) &&
                                     first < deviceBytes;
            if (!addressable) {
                // The later runs go as well: a file's bytes follow its runs in order, so they
                // would move to wrong offsets.
                runs->resize(i);
                cut = true;
                break;
            }
            if (runBytes > deviceBytes - first) {
                // Only whole clusters are kept: with 10000 bytes left and clusters of 4096, the
                // length becomes 2. When not even one fits, the run itself is dropped.
                run.length = (deviceBytes - first) / bytesPerCluster;
                runBytes = run.length * bytesPerCluster;
                runs->resize(run.length ? i + 1 : i);
                cut = true;
                if (!CheckedAdd<uint64_t>(covered, runBytes, &covered)) covered = UINT64_MAX;
                break;
            }
        }
        // A run with a negative start reaches this line without a position check; its length still
        // counts towards what the runs hold.
        if (!CheckedAdd<uint64_t>(covered, runBytes, &covered)) covered = UINT64_MAX;
    }
    // Compressed data is smaller than the file; otherwise a size past both the runs and the whole
    // device is damage, not a file.
    if (!compressed && *size > covered && (*size > deviceBytes || cut)) {
        *size = covered;
        cut = true;
    }
    return cut;
}
