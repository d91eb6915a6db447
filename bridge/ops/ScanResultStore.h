#pragma once
// Writing a whole scan-result file and opening one for a restore: the parts of the save and restore
// threads that do not depend on the scan operation, shared with the command-line tools.

#include <string>
#include <vector>

#include "ops/ScanResultCheck.h"
#include "ops/ScanResultFile.h"

class CRSData;
class IProgress;

// Writes header, settings, device and node trees to "<path>.part" beside the path and renames it to
// the path once every byte is written, so a failed save never leaves a file that looks whole. The
// file is 0600 and, when the process runs as root for a user, handed to that user. progress gets the
// nominal save progress (not its start or end record). kScanResultOk, kScanResultCannotOpen or
// kScanResultWriteFailed.
// identity: what tells the saved volume from another of its size (VolumeIdentity), kept in the
// file's check.
ScanResultError SaveScanResultFile(const std::string& path, const SavedScanSettings& settings,
                                   const SavedDeviceDescription& device,
                                   const std::vector<SavedRootSource>& roots, IProgress* progress,
                                   const std::vector<uint8_t>& identity = {});

// Opens path in data (a reading container), checks its contents (CheckScanFile: check, when given,
// gets the outcome) and reads the settings and the device description with the saved volume's
// identity (in check); kScanResultOk or the restore's error code (2 to 5, or 8 for a file whose check fails
// before its first tree or a settings section of another length).
ScanResultError OpenScanResultFile(const std::string& path, CRSData* data, SavedScanSettings* settings,
                                   SavedDeviceDescription* device, ScanFileCheck* check = nullptr);
