#pragma once
// One candidate carved file, from its header sector to its end. Analysers fill
// a fresh record as scratch when they check a header; the carver keeps the ones
// it tracks. Only what the header checks and the FAT start-cluster recovery
// need is here so far.

#include <cstdint>
#include <string>

class IRawFileAnalyser;
struct RawScanContext;

class CRawFileInfo {
public:
    CRawFileInfo() = default;
    virtual ~CRawFileInfo() = default;
    CRawFileInfo(const CRawFileInfo&) = delete;
    CRawFileInfo& operator=(const CRawFileInfo&) = delete;

    // True: fed sector by sector; false: its end is found by a walk of its analyser.
    virtual bool IsIncremental() { return false; }
    // Called when tracking ends without an end found.
    virtual void EndTracking(const uint8_t* /*sector*/, int64_t /*sectorNumber*/) {}
    // 2: more sectors needed; 1: done (size set) or given up (size 0).
    virtual int FeedSector(const uint8_t* /*sector*/, int32_t /*sectorSize*/, int64_t /*sectorNumber*/,
                           RawScanContext* /*context*/)
    {
        return 2;
    }

    int64_t startSector = 0;
    int64_t size = 0;  // bytes; 0 until known
    uint32_t typeId = 0;
    uint32_t analyserTypeId = 0xFFFF;
    std::string nameStem;
    std::string timeText;
    int32_t groupKind = -1;
    std::string groupName;
    IRawFileAnalyser* analyser = nullptr;  // not owned
    int64_t work0 = 0;
    int64_t work1 = 0;
};
