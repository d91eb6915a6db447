#pragma once
// An NTFS volume the deep scan believes in: one (start sector, sectors per cluster) hypothesis and the
// evidence gathered for it. The base record carries the geometry every reader uses; the fields here
// are the evidence and the metafile positions found for it.
//
// Evidence form (96 bytes, little-endian, after the base record's 104 bytes when a caller keeps it):
//   0 volumeSerialNumber u64   8 reservedKind u32   12 evidenceFlags u32   16 mftLocated u32
//  20 mftGroupsOnly u32       24 clusterCount u64  32 logFileSectorsFound u64
//  40 attrDefSectorsFound u64 48 upCaseSectorsFound u64  56 mftRecordSector u64
//  64 logFileRecordSector u64 72 attrDefRecordSector u64 80 upCaseRecordSector u64  88 bitmapSectors u64

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/ByteOrder.h"
#include "nodes/CSearchedPartitionInfo.h"

// Bits of evidenceFlags.
enum NTFSEvidence : uint32_t {
    kNTFSEvidencePrimaryBoot = 1,     // an NTFS boot sector at the start sector
    kNTFSEvidenceBackupBoot = 2,      // an NTFS boot sector at start + total sectors
    kNTFSEvidenceMftConfirmed = 4,    // the $MFT records and their mirror both lie where this start puts them
    kNTFSEvidenceMftRecord = 8,       // an "$MFT" record whose own first data cluster places the volume here
    kNTFSEvidenceMftMirrorPair = 16,  // an $MFT/$MFTMirr copy read as the mirror places the volume here
    kNTFSEvidenceIndexRecord = 32,    // an INDX block lies where its folder's index runs say
    kNTFSEvidenceLogFileRestart1 = 64,
    kNTFSEvidenceLogFileRestart2 = 128,
};

class CSearchedNTFSPartitionInfo : public CSearchedPartitionInfo {
public:
    static constexpr size_t kEvidenceSize = 96;

    explicit CSearchedNTFSPartitionInfo(uint32_t sectorSize = 512);
    uint32_t GetKind() override { return 0; }

    void WriteEvidence(std::span<uint8_t, kEvidenceSize> out) const;
    // kError: fewer than 96 bytes; kNotThisStructure: evidence bits outside the table or flags other
    // than 0/1. On anything but kValid the record is unchanged.
    ParseResult ReadEvidence(std::span<const uint8_t> bytes);

    uint64_t volumeSerialNumber = 0;
    uint32_t reservedKind = 2;
    uint32_t evidenceFlags = 0;
    uint32_t mftLocated = 0;
    uint32_t mftGroupsOnly = 0;
    uint64_t clusterCount = UINT64_MAX;
    uint64_t logFileSectorsFound = UINT64_MAX;
    uint64_t attrDefSectorsFound = UINT64_MAX;
    uint64_t upCaseSectorsFound = UINT64_MAX;
    uint64_t mftRecordSector = UINT64_MAX;
    uint64_t logFileRecordSector = UINT64_MAX;
    uint64_t attrDefRecordSector = UINT64_MAX;
    uint64_t upCaseRecordSector = UINT64_MAX;
    uint64_t bitmapSectors = UINT64_MAX;

    // Kept in memory only: what the boot sector said (0 when no boot sector made the record).
    uint64_t bootTotalSectors = 0;
    uint64_t bootMftCluster = UINT64_MAX;
};

// The points of the evidence bits and the metafile counts (at most 140).
uint64_t ScoreNTFSPartitionCandidate(const CSearchedNTFSPartitionInfo& c);
