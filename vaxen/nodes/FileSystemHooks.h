#pragma once
// Services of the file-system libraries that the node layer calls, registered at start-up so that
// kv_nodes does not depend on them.
//
// What each file system supplies, and how:
// - FAT and NTFS nodes: CFileNode::GetFileProperties (virtual), used by the tree builder for
//   kSearcherFAT and kSearcherNTFS.
// - FAT properties: IFileProperties::CopyFrom (virtual), when two FAT folders with one id and one
//   parent id but different names meet in the tree builder.
// - exFAT (and FAT) nodes: IFileNode::SetName (virtual), to give a recycled entry its former name.
// - NTFS: the resident-data readers below, registered with SetResidentDataHooks. Registration is
//   process-wide and happens before any scan; without it resident data cannot be read (the readers
//   fail cleanly).

#include <cstdint>

class IFileNode;
class IStorageDevice;

struct ResidentDataHooks {
    // True when node is an NTFS node whose properties locate its file record.
    bool (*isNTFSFileNode)(IFileNode* node) = nullptr;
    // Reads the node's file record (16 sectors at the record position its properties hold), takes
    // its first data attribute and, when that is resident and its value is not longer than capacity,
    // copies the value into buffer and sets *size. False for a folder, an unreadable or invalid
    // record, no data attribute, non-resident data or a value longer than capacity.
    bool (*readResidentNTFSData)(IFileNode* node, IStorageDevice* device, uint64_t* size, uint8_t* buffer,
                                 uint32_t capacity) = nullptr;
    // The same for the file record at recordSector.
    bool (*readResidentNTFSDataAt)(uint64_t recordSector, IStorageDevice* device, uint64_t* size,
                                   uint8_t* buffer, uint32_t capacity) = nullptr;
};

// Replaces the registered hooks (all at once). Thread-safe.
void SetResidentDataHooks(const ResidentDataHooks& hooks);
ResidentDataHooks GetResidentDataHooks();

// Reads the resident content of a node whose run list is resident: through readResidentNTFSData
// for an NTFS node, otherwise through readResidentNTFSDataAt with recordSector (the start of the
// list's first run). False when no hook is registered or the hook fails; *size never exceeds
// capacity on true.
bool ReadResidentData(IFileNode* node, uint64_t recordSector, IStorageDevice* device, uint64_t* size,
                      uint8_t* buffer, uint32_t capacity);
