#pragma once
// Mapping pairs (NTFS run lists), the run-entry lists the NTFS code walks, the two NTFS kinds of the
// shared run list, and a compact encoded form of a run list (a file's properties and node keep the
// list itself: a file in one piece costs its node no more than that).
//
// A pair: header byte (low nibble L = bytes of the length, high nibble O = bytes of the offset), L
// bytes of length in clusters (unsigned), O bytes of offset (signed, relative to the previous run that
// had one); O = 0 is a sparse run. A header of 0 ends the list.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/ByteOrder.h"
#include "nodes/CDataRunList.h"
#include "ntfs/NTFSAttributes.h"

struct NTFSRunEntry {
    int64_t lcn = 0;  // -1 for a sparse run
    uint64_t vcn = 0;
    uint64_t length = 0;  // clusters
};
using NTFSRunEntryList = std::vector<NTFSRunEntry>;

// Field sizes up to 4 bytes, a header below 0x80, and the terminating 0 inside the bytes.
bool CheckNTFSDataRuns(std::span<const uint8_t> pairs);
// Appends one entry per pair. Field sizes of 1 to 8 bytes are read (a larger one, or a pair that runs
// past the bytes, stops the decoding with kError and keeps what was decoded before it); lengths and
// VCNs that would wrap stop it too, and so does a cluster number below zero. kValid when the
// terminating 0 or the end of the bytes was reached.
ParseResult DecodeNTFSDataRuns(std::span<const uint8_t> pairs, NTFSRunEntryList* list);
// Nothing when the check fails; else decodes, adds startVcn to every entry and appends them. False
// when the pairs could not be read to their end (what was decoded before stays).
bool AppendNTFSDataRunsAt(NTFSRunEntryList* list, std::span<const uint8_t> pairs, uint64_t startVcn);
// Total of the length fields of checked pairs.
uint64_t SumNTFSDataRunLengths(std::span<const uint8_t> pairs);

int64_t NTFSRunEntryVcnToLcn(const NTFSRunEntryList& list, uint64_t vcn);
int64_t NTFSRunEntryLcnToVcn(const NTFSRunEntryList& list, int64_t lcn);
uint64_t NTFSRunEntryTotal(const NTFSRunEntryList& list);  // saturates at UINT64_MAX
void CopyNTFSRunEntries(const NTFSRunEntryList& from, NTFSRunEntryList* to);
void SortNTFSRunEntriesByVcn(NTFSRunEntryList* list);  // stable

// The run list of a non-resident $DATA: one DataRun per pair, not merged. List type 2.
class CNoneResidentNTFSDataRunList : public CDataRunList {
public:
    const uint8_t* GetResidentData() override { return nullptr; }
    uint32_t GetListType() override { return kDataRunListNTFSNonResident; }
    IDataRunList* Clone() override;
    // Appends the decoded pairs (DecodeNTFSDataRuns); true.
    bool Parse(std::span<const uint8_t> pairs);
    void AppendRun(const DataRun& run) { m_runs.push_back(run); }
};

// The run list of a resident $DATA: one run {sector of the record, 1} and the value's byte offset
// inside that record. List type 1. GetResidentData answers the offset as a pointer-sized number
// (the shared interface has no other slot); ResidentValueOffset answers it typed.
class CResidentNTFSDataRunList : public CDataRunList {
public:
    CResidentNTFSDataRunList() { m_resident = 1; }
    uint32_t IsResident() override { return 1; }
    const uint8_t* GetResidentData() override;
    uint32_t GetListType() override { return kDataRunListNTFSResident; }
    IDataRunList* Clone() override;
    void SetRun(int64_t start, uint64_t length, uint32_t valueOffset);
    uint32_t ResidentValueOffset() const { return m_valueOffset; }

private:
    // Inside a record (at most kNTFSMaxRecordSize bytes), as the encoded form keeps it: 16 bits.
    uint16_t m_valueOffset = 0;
};

// A new byte string of mapping pairs (smallest signed field sizes, sparse runs without offset) ending
// in 0; empty for a list without runs.
std::vector<uint8_t> EncodeNTFSDataRuns(IDataRunList* list);

struct NTFSEncodedRunList {
    uint16_t residentValueOffset = 0;  // 0 for a non-resident list
    std::vector<uint8_t> pairs;        // ending in 0
};
// Null for a list without runs. A resident list's offset is what its GetResidentData answers.
std::unique_ptr<NTFSEncodedRunList> EncodeNTFSRunListRecord(IDataRunList* list);
size_t NTFSEncodedRunLength(const NTFSEncodedRunList* record);
// A new list owned by the caller (Release); null without pairs.
IDataRunList* DecodeNTFSRunListRecord(const NTFSEncodedRunList* record);

// The attribute's mapping pairs, checked, decoded into list. False for pairs that fail the check.
bool DecodeAttributeDataRuns(std::span<const uint8_t> attribute, NTFSRunEntryList* list);
// Sum of the attribute's run lengths, or -1 for a malformed attribute.
int64_t GetAttributeTotalClusters(std::span<const uint8_t> attribute);

// The view of one non-resident attribute's runs (no code path makes an object of it; its operations
// work on the attribute's bytes).
class CNTFSFileRecordDataRunsAttribute : public CNTFSFileRecordAttribute {
public:
    static bool Decode(std::span<const uint8_t> attribute, NTFSRunEntryList* list)
    {
        return DecodeAttributeDataRuns(attribute, list);
    }
    static int64_t GetTotalClusters(std::span<const uint8_t> attribute)
    {
        return GetAttributeTotalClusters(attribute);
    }
};
// The volume's sectors per cluster estimated from one non-resident attribute (initialized size over
// clusters over sectorSize, rounded up to a power of two up to 128), 0 when it cannot be estimated.
uint32_t EstimateSectorsPerCluster(std::span<const uint8_t> attribute, uint32_t sectorSize);
