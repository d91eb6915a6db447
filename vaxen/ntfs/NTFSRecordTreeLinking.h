#pragma once
// Turns record summaries into file nodes and offers them to the tree builder in an order it can
// attach: first everything reachable from the root folder (record 5) level by level, then the
// directories the walk did not reach (parent 25 or more) with their direct children.

#include <cstdint>
#include <map>
#include <vector>

#include "ntfs/NTFSDataRuns.h"

class CCommonFileRecordInfo;
class CNTFSFileNode;
class IDirectoryTreeBuilder;

// An $MFT stream: its record sector, its runs and the length of one record in sectors.
struct CNTFSMftStream {
    uint64_t recordSector = 0;
    NTFSRunEntryList runs;
    uint32_t sectorsPerCluster = 0;
    uint32_t recordSectors = 2;
};

using RecordInfoMultimap = std::multimap<int64_t, CCommonFileRecordInfo*>;

CNTFSFileNode* LinkNTFSRecordTree(const std::vector<CCommonFileRecordInfo*>& records, CNTFSFileNode* root,
                                  const CNTFSMftStream& stream, uint64_t start, uint32_t sectorsPerCluster,
                                  IDirectoryTreeBuilder* builder, uint16_t partitionIndex,
                                  bool stopAfterFirst);
void IndexRecordInfosByParent(const std::vector<CCommonFileRecordInfo*>& records,
                              RecordInfoMultimap* multimap);
void LinkFromRoot(RecordInfoMultimap* multimap, CNTFSFileNode* root, const CNTFSMftStream& stream,
                  uint64_t start, uint32_t sectorsPerCluster, IDirectoryTreeBuilder* builder,
                  uint16_t partitionIndex);
void LinkUnreachedDirectories(RecordInfoMultimap* multimap, IDirectoryTreeBuilder* builder,
                              uint16_t partitionIndex, bool stopAfterFirst);
// The MFT record number of the record at sector, or -1 (outside the stream, or not at a record
// boundary).
int64_t RecordNumberFromSector(uint64_t sector, const CNTFSMftStream& stream, uint64_t start,
                               uint32_t sectorsPerCluster);
