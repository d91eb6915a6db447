#pragma once
// A partition or volume that a searcher found or confirmed. Belongs to whoever asked for it; the
// record never frees privateData (its own owner calls IPrivateData::ReleaseData).
//
// Scan-result files keep 104 bytes per record, little-endian, written and read field by field:
//   0 zeros (no object header in a file)    8 zeros (privateData never leaves the process)
//  16 partitionIndex u16  18 reserved u16   20 fileSystemType u32   24 sectorsPerCluster u32
//  28 reserved u32        32 startSector u64 40 volumeStartSector u64
//  48 evidenceA u64       56 evidenceB u64  64 sectorSize u32        68 reserved u32
//  72 sectorCount u64     80 score u64      88 sortWeight f64        96, 100 reserved u32
// Subclasses keep fields of their own after these; only these 104 bytes are saved.

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/ByteOrder.h"  // ParseResult
#include "devices/FileSystemType.h"

class IPrivateData;

class CSearchedPartitionInfo {
public:
    static constexpr size_t kRecordSize = 104;

    // sectorSize is kept only when it is a non-zero multiple of 512, else 512.
    explicit CSearchedPartitionInfo(uint32_t sectorSize = 512);
    virtual ~CSearchedPartitionInfo() = default;

    // Kind written in front of the record in scan-result files: 4 for this class, 1 for
    // CFATSearchedPartitionInfo, 0 for CSearchedNTFSPartitionInfo.
    virtual uint32_t GetKind() { return 4; }

    // Writes the 104-byte file form.
    void WriteRecord(std::span<uint8_t, kRecordSize> out) const;
    // Reads the file form into this record. Bytes 0-15 are ignored and privateData becomes null.
    // kError: fewer than 104 bytes. kNotThisStructure: values no searcher writes (sector size not a
    // power of two in 512..65536, sectors per cluster neither 0 nor a power of two, a cluster over
    // 32 MiB, a partition end past 2^63). On anything but kValid the record is unchanged. A caller
    // still checks start and count against the device it opens.
    ParseResult ReadRecord(std::span<const uint8_t> bytes);

    IPrivateData* privateData = nullptr;
    uint16_t partitionIndex = 0xFFFF;  // carried by file nodes in bits 8-23 of nodeFlags
    uint16_t reserved18 = 0;
    FileSystemType fileSystemType = kFileSystemUnknown;  // stored as u32
    uint32_t sectorsPerCluster = 0;
    uint32_t reserved28 = 0;
    uint64_t startSector = 0;        // device sector from which cluster numbers count
    uint64_t volumeStartSector = 0;  // first device sector of the partition
    uint64_t evidenceA = 0;
    uint64_t evidenceB = 0;
    uint32_t sectorSize = 512;
    uint32_t reserved68 = 0;
    uint64_t sectorCount = 0;
    uint64_t score = 1;
    double sortWeight = 0.0;
    uint32_t reserved96 = 0;
    uint32_t reserved100 = 0;
};

// Orders partition lists by descending sortWeight: false when a is null, true when b is null.
bool PartitionInfoCompare(CSearchedPartitionInfo* a, CSearchedPartitionInfo* b);
