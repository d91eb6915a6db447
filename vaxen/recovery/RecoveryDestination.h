#pragma once
// The one check of a recovery's destination folder: recovered files never go onto the device the scan
// read. Every recovery driver asks it before it makes the first folder or file below the destination,
// and the result page asks it before it offers to start.

#include <cstdint>
#include <string>
#include <vector>

class IStorageDevice;

enum class DestinationPlace {
    kOtherDevice,    // shown to lie on another device: the recovery may write there
    kScannedDevice,  // on the scanned device, a partition of it, or a mount of it or of its image
    kUnknownDevice,  // the device behind the folder cannot be told: refused like the scanned device
};

struct DestinationCheck {
    DestinationPlace place = DestinationPlace::kOtherDevice;
    std::string reason;  // why it was refused (for the log and messages); empty for kOtherDevice
    bool Allowed() const { return place == DestinationPlace::kOtherDevice; }
};

// The kernel devices (as kernel names) and image files (as absolute paths) whose bytes a device
// reads: the paths it was opened with, through the windows it is made of, and the names its records
// give. Empty for a device that reads neither (memory).
std::vector<std::string> SourcesOfScannedDevice(IStorageDevice* device);

// Where the folder (links followed; missing folders judged by their nearest existing parent) lies
// against the devices and image files named (see SourcesOfScannedDevice). With no sources, every
// folder is another device's.
DestinationCheck CheckDestinationDevice(const std::vector<std::string>& scannedSources,
                                        const std::string& folder);
DestinationCheck CheckDestinationDevice(IStorageDevice* scanned, const std::string& folder);

// Whether the bytes a recovery is to write fit in the free space of the file system that holds the
// folder (a missing folder judged by its nearest existing parent). Asked before the first file is
// written: a recovery that cannot fit is refused with its figures, not left to fill the disk.
struct DestinationSpace {
    bool known = false;  // the free space could be read
    uint64_t freeBytes = 0;
    uint64_t neededBytes = 0;
    bool Fits() const { return !known || neededBytes <= freeBytes; }
};
DestinationSpace CheckDestinationSpace(const std::string& folder, uint64_t neededBytes);
