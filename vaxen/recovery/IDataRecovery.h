#pragma once
// Copies found files of one file system out of the scanned device.
//
// A recovery controller makes one object per SearcherType and initialises it with the partitions its
// searcher found (or with saved partition records). Callers then pick a node and copy it, or take its
// embedded JPEG preview. Every call that uses the selected node holds the object's mutex; use
// RecoverNodeTo when another thread may share the object, so that no other SetRecoverNode can fall
// between selecting a node and copying it.
//
// Results (kModuleDataRecovery): kReasonBadArgument missing arguments, 0xD01 the searcher found no partition,
// 0xD02 no file selected (an empty output file is still made), 0x0F the output cannot be created,
// kReasonWriteFailed a write failed, 0xD04 recovered with holes (sectors that could not be read are zeros,
// every readable byte is there), 0xD05 stopped before the end, 0xD06 incomplete (part of the file lies past
// the device's end, or its recorded size is more than its runs or its reader hold: the copy holds what there
// is, never zeros for the rest and never more than the device holds), 0xD07 placed by guess (the file
// system's record of where the content lies was damaged, so the bytes may not be the file's). Only a file
// whose every byte was read from where its file system puts it, and written, gives 0.

#include <cstdint>

#include "base/ResultCode.h"

class IFileNode;
class IFileReader;
class IFileSystemSearchController;
class IProgress;
class IStorageDevice;
class CRecoveryTarget;

enum DataRecoveryReason : uint32_t {
    kReasonNoPartitionFound = 0xd01,
    kReasonNoFileSelected = 0xd02,
    kReasonCannotCreateOutput = 0x0f,
    kReasonRecoveryWriteFailed = 0xd03,
    kReasonRecoveryReadFailed = 0xd04,
    kReasonRecoveryStopped = 0xd05,
    kReasonRecoveryIncomplete = 0xd06,
    kReasonRecoveryGuessed = 0xd07,
    // The destination lies on the scanned device, or its device cannot be told: nothing was written.
    kReasonDestinationOnScannedDevice = 0xd08,
};

class IDataRecovery {
public:
    virtual ~IDataRecovery() = default;
    // Takes the searcher's partitions; neither the searcher nor the device is owned, and both (with
    // the nodes) must outlive the object.
    virtual ResultCode Init(IFileSystemSearchController* searcher, IStorageDevice* device) = 0;
    // Selects a file: null for a folder or a node that cannot be read (no file stays selected then);
    // else a clone of the node's reader, which the caller releases.
    virtual IFileReader* SetRecoverNode(IFileNode* node) = 0;
    // Copies the selected file to a new file at path (never overwrites: an existing path fails with
    // 0x0F), length 0 meaning the whole file, and gives it the node's creation time as access and
    // modification time. Progress records go to progress when given.
    virtual ResultCode RecoverTo(const char* path, IProgress* progress, int32_t length) = 0;
    // Copies an embedded JPEG of the selected file (at least 0x10000 bytes long) into buffer; its
    // length, or 0.
    virtual uint32_t GetThumbnail(uint8_t* buffer, uint32_t size) = 0;
    virtual void Release() = 0;
    // Selects node and copies it into the file target holds, under one hold of the object's mutex;
    // also dates the target's folders from the node's ancestors (never above the file-system folder).
    // When the copy fails before anything of a non-empty file was written, the target's file is
    // removed (CRecoveryTarget::RemoveFile).
    virtual ResultCode RecoverNodeTo(IFileNode* node, CRecoveryTarget* target, IProgress* progress,
                                     int32_t length) = 0;
    // The device byte where the node's content starts (its first run, in the partition it belongs
    // to); false for a folder, an empty or compressed file, content kept inside a file-system record,
    // a first run without storage, or a position that does not fit.
    virtual bool GetFirstDataByte(IFileNode* node, uint64_t* offset) = 0;
};

// The JPEG picture embedded in the first 64 KiB of the file reader reads, found and copied as
// IDataRecovery::GetThumbnail does for the selected file: its length, or 0 (also for a file or a
// buffer smaller than 64 KiB). buffer serves as the read's scratch. A caller that holds a reader of
// its own (SetRecoverNode's clone) asks through it: another thread's selection in between cannot
// change the file then.
uint32_t ReadEmbeddedThumbnail(IFileReader* reader, uint8_t* buffer, uint32_t size);

// A new, empty CDataRecovery owned by the caller (IDataRecovery::Release); null when memory runs out.
IDataRecovery* CreateDataRecovery();
