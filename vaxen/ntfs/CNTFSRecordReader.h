#pragma once
// A base FILE record together with the extension records its $ATTRIBUTE_LIST names: attributes are
// found by type and index across all of them, with the sector of the record that holds each. Also
// the collection and placing of the extension-record references, and the readers of resident file
// content that the generic file reader calls for NTFS files.
//
// $ATTRIBUTE_LIST entries: 0 u32 type (0 ends)  4 u16 length (0 ends)  16 u64 record reference.
// A list is at most 256 KiB (NTFS never writes a longer one); longer ones are not read.

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "ntfs/CNTFSFileRecord.h"
#include "ntfs/NTFSDataRuns.h"

class IStorageDevice;
class IFileNode;

struct NTFSExtensionRecordRef {
    int64_t sector = -1;  // -1 while not placed
    uint64_t recordNumber = 0;
};
using NTFSExtensionRecordRefs = std::vector<NTFSExtensionRecordRef>;

constexpr uint64_t kNTFSMaxAttributeListBytes = 256 * 1024;

class CNTFSRecordReader {
public:
    // A reader over a copy of record (fixed up). Without a valid record the reader has no record and
    // every lookup gives nothing. refs (may be null) stay the caller's.
    CNTFSRecordReader(std::span<const uint8_t> record, uint64_t sector, IStorageDevice* device,
                      const NTFSExtensionRecordRefs* refs);
    // The same over a holder that already loaded the record (taken over).
    CNTFSRecordReader(CNTFSFileRecord&& loaded, uint64_t sector, IStorageDevice* device,
                      const NTFSExtensionRecordRefs* refs);
    CNTFSRecordReader(const CNTFSRecordReader&) = delete;
    CNTFSRecordReader& operator=(const CNTFSRecordReader&) = delete;

    bool HasRecord() const { return m_base.IsLoaded(); }
    std::span<const uint8_t> BaseRecord() const { return m_base.Bytes(); }
    uint64_t GetSector() const { return m_sector; }

    // The index-th attribute of type over the base record, then the extension records in list order.
    // offset: its offset inside the record that holds it; sector: that record's sector. The bytes stay
    // valid as long as the reader.
    std::span<const uint8_t> GetAttribute(uint32_t type, uint32_t index, uint32_t* offset = nullptr,
                                          uint64_t* sector = nullptr);
    // Hands the base record back (a walk over many records reuses its holder); the reader has no
    // record after.
    CNTFSFileRecord TakeBaseRecord() { return std::move(m_base); }

private:
    void TakeReferences(const NTFSExtensionRecordRefs* refs);
    struct Extension {
        int64_t sector = -1;
        uint64_t recordNumber = 0;
        bool tried = false;
        CNTFSFileRecord record;
    };
    // Reads and checks the entry's record on first use; false when it is not a valid FILE record.
    bool LoadExtension(Extension* extension);

    CNTFSFileRecord m_base;
    uint64_t m_sector = 0;
    IStorageDevice* m_device = nullptr;
    std::vector<Extension> m_extensions;
};

// The references of the record's $ATTRIBUTE_LIST (unique record numbers, sector -1), or empty.
NTFSExtensionRecordRefs CollectAttributeListReferences(std::span<const uint8_t> record, uint64_t startSector,
                                                       uint32_t sectorsPerCluster, IStorageDevice* device);
// Places every reference through the $MFT runs (sector -1 when its VCN lies outside them).
void MapExtensionRecordSectors(NTFSExtensionRecordRefs* refs, uint32_t sectorsPerCluster,
                               uint64_t startSector, const NTFSRunEntryList& mftRuns,
                               uint32_t sectorsPerRecord);
// Removes the base record itself (sector == ownSector) and unplaced references.
void DropUnusableReferences(NTFSExtensionRecordRefs* refs, int64_t ownSector);
// Collect, map, drop: the placed references of other records, empty when there are none.
NTFSExtensionRecordRefs BuildExtensionRecordList(std::span<const uint8_t> record, uint64_t ownSector,
                                                 uint32_t sectorsPerCluster, uint64_t startSector,
                                                 IStorageDevice* device, const NTFSRunEntryList& mftRuns,
                                                 uint32_t sectorsPerRecord);
// The device sector of an MFT record through the $MFT runs, -1 when none holds it.
int64_t MapRecordNumberToSector(uint64_t recordNumber, uint32_t sectorsPerCluster, uint64_t startSector,
                                const NTFSRunEntryList& mftRuns, uint32_t sectorsPerRecord);
// Reads the clusters of checked-or-not pairs (fields bounded, sparse runs left as zeros) into buffer,
// stopping at the first run that would not fit. True.
bool ReadRunsToBuffer(std::span<const uint8_t> pairs, std::span<uint8_t> buffer, uint64_t startSector,
                      uint32_t sectorsPerCluster, IStorageDevice* device);

// A reader over the record at sector (enough sectors for a 4096-byte record); null without a record.
CNTFSRecordReader* LoadNTFSRecordReaderAt(uint64_t sector, IStorageDevice* device,
                                          const NTFSExtensionRecordRefs* refs = nullptr);
// A reader for an NTFS file node (not a folder) at its properties' record sector with their
// extension records; null otherwise.
CNTFSRecordReader* LoadNTFSRecordReaderForNode(IFileNode* node, IStorageDevice* device);
// The first unnamed $DATA, or empty.
std::span<const uint8_t> FindFirstUnnamedData(CNTFSRecordReader* reader);
// Copies a resident value into buffer when it fits; false (nothing copied) otherwise.
bool CopyResidentValue(std::span<const uint8_t> attribute, uint8_t* buffer, uint64_t bufferSize,
                       uint64_t* outLength);
bool ReadResidentNTFSData(IFileNode* node, IStorageDevice* device, uint64_t* outLength, uint8_t* buffer,
                          uint32_t bufferSize);
bool ReadResidentNTFSDataAt(uint64_t sector, IStorageDevice* device, uint64_t* outLength, uint8_t* buffer,
                            uint32_t bufferSize);
// Registers the two readers above with the node layer (idempotent).
void RegisterNTFSResidentDataHooks();
