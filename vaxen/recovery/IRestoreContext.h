#pragma once
// What a recovery controller needs of a saved scan that it rebuilds instead of reading the device.
// The scan-result reader implements it; the controller borrows it for one scan only and keeps owned
// copies of anything it needs later (the saved partition records).

#include <array>
#include <cstdint>
#include <vector>

#include "base/ResultCode.h"
#include "nodes/CSearchedPartitionInfo.h"

class IDirectoryTreeBuilder;
class IProgress;
class IStorageDevice;

using SavedPartitionImage = std::array<uint8_t, CSearchedPartitionInfo::kRecordSize>;

class IRestoreContext {
public:
    virtual ~IRestoreContext() = default;
    // Rebuilds the saved trees through the builder (roots, nodes, FlashBuild) for the device.
    virtual ResultCode RestoreSavedScan(IDirectoryTreeBuilder* builder, IProgress* progress,
                                        IStorageDevice* device) = 0;
    // Copies of the 104-byte saved partition records of that SearcherType's tree, in saved order.
    virtual std::vector<SavedPartitionImage> GetSavedPartitions(uint32_t searcherType) = 0;
};
