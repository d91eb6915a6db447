#pragma once
// A scan-result file has no check over its contents: before a restored tree is used, every saved
// partition and every file's runs and size are held against the device the file names, so a damaged
// file cannot send a recovery outside the device or past what a file's runs hold.

#include <cstdint>
#include <vector>

#include "nodes/CSearchedPartitionInfo.h"
#include "nodes/IDataRunList.h"

struct DeviceExtent {
    uint64_t sectorCount = 0;
    uint32_t sectorSize = 512;
    uint64_t Bytes() const;
};

// True when the partition lies inside the device: its first sector, the sector its clusters count
// from, and its end (when it has a size).
bool SavedPartitionFits(const CSearchedPartitionInfo& partition, const DeviceExtent& device);

// Cuts a file's runs at the first one that leaves the device (that run to the part inside), and a
// size that neither its runs nor the device could hold to what the runs hold. Resident and compressed
// files keep their size (their runs do not measure it). True when anything was cut.
bool FitSavedFileToDevice(std::vector<DataRun>* runs, uint64_t* size, bool resident, bool compressed,
                          const CSearchedPartitionInfo& partition, const DeviceExtent& device);
