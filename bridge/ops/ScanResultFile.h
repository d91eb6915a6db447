#pragma once
// The sections of a scan-result file and their records, written and read field by field through the
// scan-result container. A file holds the header (kind 1) and three blocks in this order:
//
//   ScanSettingsSection  u32 8 (length of the rest), u32 scan mode, u32 deep flag
//   DeviceSection        u64 capacity, i32 disk index, i32 volume index (-1 a whole disk),
//                        u32 FileSystemType, u32 name length n (readers take up to 4095), n bytes
//   NodeTreeSection      u64 root count R, then R entries:
//                          u32 1; root's node record; u32 SearcherType; u32 m (1..511); m bytes of
//                          the device name the tree was built for;
//                          u32 partition count P (0..512); P x {u32 kind (0..4), 104-byte record};
//                          per node below the root, breadth first: u32 0, node record;
//                          u32 0xFFFFFFFF
//
// Node record: u64 id, u64 parent id, u64 size, u16 attributes, u64 creation, modification and access
// time (FILETIME), u32 directory, u32 deleted, u32 run count n, u32 resident flag, n x {i64 start,
// u64 length}, u32 name length k, k bytes of UTF-8 name, u32 shown, u16 partitionIndex, i64 position
// (the signed sector of nodeFlags bits 24-63), u32 compressed. Flags are written as 0 or 1.
//
// Limits kept by both sides so that a reader never loses its place: the writer cuts a root's device
// name to 511 bytes and a node name to 65535 (on a UTF-8 boundary), writes at most 512 partitions and
// writes a node with more than 65535 runs with run count 0; the reader skips (in 64-bit arithmetic)
// whatever declared bytes it does not take, and ends at a value no writer produces.

#include <cstdint>
#include <string>
#include <vector>

#include "rsdata/QVScanFileHeader.h"

class CRSData;
class CSearchedPartitionInfo;
class IFileNode;
class IProgress;
class IStorageDevice;

namespace SaveRestoreResult {
class RestoreFileNode;
class RestoreSystemNode;
}  // namespace SaveRestoreResult

constexpr RSDataTag kScanSettingsSectionTag = {0x94, 0x63, 0x9b, 0x40, 0x81, 0xf6, 0x88, 0x4e,
                                               0xa2, 0x0f, 0x5d, 0x63, 0x57, 0x82, 0xed, 0x75};
constexpr RSDataTag kDeviceSectionTag = {0x76, 0xa6, 0x72, 0xb0, 0x48, 0x05, 0x8b, 0x46,
                                         0xba, 0x9e, 0x91, 0x09, 0x3a, 0x63, 0xb5, 0x17};
constexpr RSDataTag kNodeTreeSectionTag = {0x6c, 0xf2, 0x08, 0xd2, 0x8c, 0x07, 0x34, 0x4e,
                                           0x9d, 0x71, 0xd9, 0x1f, 0x53, 0x5f, 0x7b, 0x57};

constexpr uint32_t kScanFileKind = 1;
constexpr uint32_t kSettingsLength = 8;
constexpr uint32_t kRootEntryMarker = 1;
constexpr uint32_t kNodeMarker = 0;
constexpr uint32_t kRootEndMarker = 0xFFFFFFFF;
constexpr uint32_t kMaxSavedDeviceName = 4095;
constexpr uint32_t kMaxSavedRootName = 511;
constexpr uint32_t kMaxSavedPartitions = 512;
constexpr uint32_t kMaxSavedPartitionKind = 4;
constexpr uint32_t kMaxSavedRuns = 65535;
constexpr uint32_t kMaxSavedNodeName = 65535;
// A node record's "shown" word: bit 0 shown (a reader shows every node whatever it says), bit 1
// the node's content was placed or ended by a guess, so a restored scan still says so.
constexpr uint32_t kSavedNodeShown = 1;
constexpr uint32_t kSavedNodeContentGuessed = 2;

struct SavedScanSettings {
    uint32_t scanMode = 0;  // 0 quick scan of a volume, 1 deep scan of a volume, 2 of a whole disk
    uint32_t deep = 0;
};

// The scanned device as the device lists describe it.
struct SavedDeviceDescription {
    uint64_t capacity = 0;
    int32_t diskIndex = -1;
    int32_t volumeIndex = -1;
    uint32_t fileSystemType = 10;
    std::string name;
};

// One result tree to save: its root and the partitions its files are read through (null or empty:
// the root is saved without partitions and without nodes).
struct SavedRootSource {
    IFileNode* root = nullptr;
    std::vector<CSearchedPartitionInfo*> partitions;
};

// Why a save or a restore ended early: the codes of their error events.
enum ScanResultError : uint32_t {
    kScanResultOk = 0,
    kScanResultNoContainer = 1,   // save: the container cannot be made
    kScanResultCannotOpen = 2,    // the file cannot be opened
    kScanResultBadHeader = 3,     // restore: bad header or kind
    kScanResultNoSettings = 4,    // restore: settings section missing
    kScanResultNoDevice = 5,      // restore: device section missing or its name length out of range
    kScanResultDeviceAbsent = 6,  // restore: the saved device is not present
    kScanResultWriteFailed = 7,   // save: a write failed; the file is incomplete
    kScanResultDamaged = 8,       // restore: the file is damaged (a check fails, it ends early or
                                  // holds values no writer makes): what is damaged is not restored
    kScanResultOtherVolume = 9,   // restore: the device found does not hold the saved volume
};

// The error in words for a log line.
const char* DescribeScanResultError(ScanResultError error);

// Writers; false when a write failed. Container exceptions pass through.
bool WriteNodeRecord(IFileNode* node, CRSData* data);
bool WriteFileSystemRoot(IFileNode* root, CRSData* data);
// Header, ScanSettingsSection and DeviceSection.
bool WriteScanHeaderSections(CRSData* data, const SavedScanSettings& settings,
                             const SavedDeviceDescription& device);
// The NodeTreeSection: every root with its partitions and its nodes, breadth first. progress gets the
// save's nominal progress (SaveRestoreProgress) and is asked IsContinue between roots and nodes.
// rootStarts (when given) gets the file offset of every root entry and, last, the section's end.
bool WriteNodeTreeSection(CRSData* data, const std::vector<SavedRootSource>& roots, IProgress* progress,
                          std::vector<uint64_t>* rootStarts = nullptr);

// Readers. ReadNodeRecord fills node (or a new RestoreFileNode when null) and returns it; it throws
// CRSException when the file ends inside the record and kScanResultDamaged (as a CRSException) for a
// declared length past the end of the section.
SaveRestoreResult::RestoreFileNode* ReadNodeRecord(CRSData* data, SaveRestoreResult::RestoreFileNode* node);
SaveRestoreResult::RestoreSystemNode* ReadFileSystemRoot(CRSData* data);
// The settings and device description; kScanResultOk or the error code of the restore. A settings
// section whose length field is not 8 gives kScanResultDamaged.
ScanResultError ReadScanHeaderSections(CRSData* data, SavedScanSettings* settings,
                                       SavedDeviceDescription* device);

// A present device that a saved description names.
struct SavedDeviceCandidate {
    IStorageDevice* device = nullptr;
    SavedDeviceDescription description;
};
// FindSavedDevice's rule over candidates in device-list order: the candidate at the saved disk and
// volume index when its capacity is the saved one; else the first whose name (byte for byte),
// FileSystemType and capacity equal the saved ones, disks before their volumes as listed; else null.
IStorageDevice* FindSavedDeviceIn(const std::vector<SavedDeviceCandidate>& candidates,
                                  const SavedDeviceDescription& saved);
