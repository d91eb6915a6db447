#pragma once
// The volume-analysis controller: runs the recogniser factories over one device
// in a fixed order and keeps, and owns, every recogniser a factory returns.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "volumes/IVolumeAnalyzeController.h"

// A recogniser factory: a new recogniser for (device, startSector), or null
// when the device does not hold that file system (some factories always
// return one and report kFileSystemUnknown instead).
using VolumeAnalyzeFactory = IVolumeAnalyze* (*)(IStorageDevice* device, uint64_t startSector);

// The engine's recognisers in the order that decides which one is reported
// when several claim a device: FAT, exFAT, NTFS, HFS+, APFS. A slot whose file
// system has no recogniser in this build is null and skipped.
std::span<const VolumeAnalyzeFactory> GetVolumeAnalyzeFactories();

class CVolumeAnalyzeController : public IVolumeAnalyzeController {
public:
    // Runs every factory of the table (the engine's by default) in order with
    // (device, startSector) and appends each non-null result to the list.
    CVolumeAnalyzeController(IStorageDevice* device, uint64_t startSector);
    CVolumeAnalyzeController(IStorageDevice* device, uint64_t startSector,
                             std::span<const VolumeAnalyzeFactory> factories);
    // Deletes every recogniser in the list.
    ~CVolumeAnalyzeController() override;
    CVolumeAnalyzeController(const CVolumeAnalyzeController&) = delete;
    CVolumeAnalyzeController& operator=(const CVolumeAnalyzeController&) = delete;

    IVolumeAnalyze* GetVolumeAnalyze() override;

    // The recognisers held, in the order they were created (still owned by the controller).
    const std::vector<IVolumeAnalyze*>& GetVolumeAnalyzers() const { return m_analyzers; }

private:
    std::vector<IVolumeAnalyze*> m_analyzers;
};
