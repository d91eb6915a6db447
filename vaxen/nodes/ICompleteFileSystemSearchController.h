#pragma once
// A searcher fed every block of a device during a deep scan.
//
// Call order of a deep scan: SetDevice (the read-ahead cache device), SetBlockSectors,
// SetTreeBuilder, SetBitArray and, unless a saved scan is read back, BeginSearch; then AnalyzeBlock
// for each block from sector 0 on; then EndSearch(IProgress::IsBuildResults()). All calls come from
// the scan's worker thread.

#include <cstdint>
#include <string>

#include "base/ResultCode.h"
#include "nodes/IFileSystemSearchController.h"
#include "nodes/RawHitMap.h"

class IStorageDevice;
class IProgress;
class CBitArray;

class ICompleteFileSystemSearchController : public IFileSystemSearchController {
public:
    // The device the blocks come from; not owned.
    virtual void SetDevice(IStorageDevice* device) = 0;
    // Sectors per block.
    virtual void SetBlockSectors(uint32_t sectors) = 0;
    // Prepares buffers and lists and registers the searcher's root with the tree builder.
    virtual void BeginSearch() = 0;
    // Finishes; a non-zero flag builds the partitions found and their trees and calls
    // IDirectoryTreeBuilder::FlashBuild.
    virtual void EndSearch(uint32_t buildResults) = 0;
    // Examines one block, whose sectors are read from the device given to SetDevice.
    virtual void AnalyzeBlock(int64_t firstSector, int64_t sectorCount) = 0;
    // The defaults accept the call and do nothing.
    virtual void SetProgress(IProgress* /*progress*/) {}
    virtual void SetBitArray(CBitArray* /*bits*/) {}
    virtual void SetRawHitMap(RawHitMap* /*hits*/) {}
    virtual CBitArray* GetBitArray() { return nullptr; }
    virtual void SetKnownVolume(uint32_t /*known*/) {}
    // After EndSearch: a note when the searcher met structures of a volume it could not read (so
    // that files it holds may be missing from the results), with a line saying what; 0 otherwise.
    virtual ResultCode GetEndNote(std::string* /*text*/) { return kResultOk; }
};
