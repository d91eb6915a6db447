#pragma once
// Turns one base FILE record (through a record reader that also sees its extension records) into a
// properties object: name and parent from $FILE_NAME, times and attribute bits from
// $STANDARD_INFORMATION, the deleted flag from the record header, size and runs from the unnamed
// $DATA.

#include <cstdint>
#include <string>

#include "ntfs/NTFSDataRuns.h"

class CNTFSRecordReader;
class CNTFSFileProperties;

// sector: device sector of the base record; bytesPerCluster: a file whose size is 0 takes what its
// runs hold (0: it keeps 0);
// volumeClusters: clusters of the volume (0: not known) - parts of runs past it read as holes;
// outParent (may be null) receives the parent record number. Null when the reader has no record or
// the record has no usable $FILE_NAME.
CNTFSFileProperties* BuildNTFSFileNode(uint64_t sector, CNTFSRecordReader* reader, uint32_t bytesPerCluster,
                                       int64_t* outParent, uint64_t volumeClusters = 0);
// The same into properties the caller holds (fresh ones: a walk fills those inside each new node);
// scratch (not null) holds the runs while they are gathered, so a walk over many records reuses it.
// False where BuildNTFSFileNode answers null (properties then hold whatever was filled so far).
bool BuildNTFSFileProperties(CNTFSFileProperties* properties, uint64_t sector, CNTFSRecordReader* reader,
                             uint32_t bytesPerCluster, int64_t* outParent, uint64_t volumeClusters,
                             NTFSRunEntryList* scratch);
// A negative size becomes the run total in bytes (sectorsPerCluster x 512 per cluster).
void FixSizeFromRuns(CNTFSFileProperties* properties, uint32_t sectorsPerCluster);
// What a scan says of the files it listed whose records give no unnamed $DATA (kNTFSPropertyNoData):
// count, and the first of them as a record number or, bySector, as the sector it lies at.
std::string NTFSNoDataSentence(uint64_t count, bool bySector, uint64_t first);
// What a scan says of the deleted files it marked because the $Bitmap could not be read.
std::string NTFSNoBitmapSentence(uint64_t marked);
