#pragma once
// Finds the $AttrDef of NTFS volumes during the deep scan. Every NTFS 3.1 volume is formatted with
// the same 2560-byte $AttrDef (16 entries of 160 bytes: UTF-16 name padded to 128 bytes, u32 type,
// u32 display rule, u32 collation rule, u32 flags, i64 minimum and i64 maximum size; the last entry
// all zeros). Sectors equal to one of its five 512-byte sectors are collected; "$AttrDef" FILE
// records (record 4) with their runs are collected too. At the end a candidate volume counts the
// matching sectors inside its $AttrDef record's runs placed at its start: all five found is evidence
// that the start and the cluster size are right.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "ntfs/CNTFSAttributeStream.h"
#include "ntfs/CSectorExtentList.h"

class CSearchedNTFSPartitionInfo;

class CNTFSAttrDefLocator {
public:
    static constexpr size_t kContentBytes = 2560;
    static constexpr size_t kMaxRecords = 500000;
    static const std::array<uint8_t, kContentBytes>& StandardContent();

    // sector: 512 bytes. True (and the sector collected) when it equals one of the five sectors.
    bool MatchSector(uint64_t s, std::span<const uint8_t> sector);
    // record: a valid, fixed-up "$AttrDef" record.
    void AddRecord(uint64_t s, std::span<const uint8_t> record, uint32_t sectorSize);
    // Sets the candidate's attrDefRecordSector (when its record is known) and attrDefSectorsFound.
    void Evaluate(CSearchedNTFSPartitionInfo* c, uint32_t recordSectors) const;

    const CSectorExtentList& Sectors() const { return m_sectors; }
    const std::vector<CNTFSAttributeStream>& Records() const { return m_records; }

private:
    std::vector<CNTFSAttributeStream> m_records;
    CSectorExtentList m_sectors;
};
