#pragma once
// One candidate carved file, from its header sector to its end. Analysers fill a
// fresh record as scratch when they check a header; the carving searcher keeps the
// ones it tracks as trackers (subclasses that follow their file sector by sector).

#include <cstdint>
#include <span>
#include <string>

#include "raw/RawFileTypeId.h"

class IRawFileAnalyser;
struct RawScanContext;

// The grouped view a carved file goes into (the "Label RAW" tree).
enum RawGroupKind : int32_t {
    kRawGroupNone = -1,
    kRawGroupArtists = 0,
    kRawGroupCamera = 1,
    kRawGroupOffice = 2,
    kRawGroupMov = 3,
    kRawGroupPdf = 4,
    kRawGroupAi = 5,
};

class CRawFileInfo {
public:
    CRawFileInfo() = default;
    virtual ~CRawFileInfo() = default;
    CRawFileInfo(const CRawFileInfo&) = delete;
    CRawFileInfo& operator=(const CRawFileInfo&) = delete;

    // True: fed sector by sector; false: its end is found by a walk of its analyser.
    virtual bool IsIncremental() { return false; }
    // Called when tracking ends without an end found: after FeedSector gave up (that
    // sector), when pushed out of the active trackers (the current sector) and at the
    // end of the scan (an empty span, sector -1). Usually hands the candidate to the
    // analyser's older walk by replacing the analyser field.
    virtual void EndTracking(std::span<const uint8_t> /*sector*/, int64_t /*sectorNumber*/) {}
    // Fed the header sector first, then following sectors in ascending order (some may
    // be left out). 2: more sectors needed; 1: done (size set) or given up (size 0).
    virtual int FeedSector(std::span<const uint8_t> /*sector*/, int64_t /*sectorNumber*/,
                           RawScanContext* /*context*/)
    {
        return 2;
    }

    // Stores the text, made safe by the carved-name rules, as the name stem.
    void SetName(const std::string& stem);
    // Stores the kind and the group name made safe by the same rules.
    void SetGroup(RawGroupKind kind, const std::string& name);
    void GetGroup(RawGroupKind* kind, std::string* name) const;

    int64_t startSector = 0;
    int64_t size = 0;  // bytes; 0 until known
    // No end was found: size is where the walk gave up (a cap, the device's end, the last chunk its
    // chain gave). The carver cuts it where zero sectors begin or the next carved file starts and
    // marks the file, so it is never passed off as whole; it also marks a file that holds or stopped
    // at unreadable sectors.
    bool endGuessed = false;
    // With endGuessed: the stated extent ends in a long stretch of zeros, which may be the file's
    // own (a sound's silence, a bitmap's black rows) or space never written after a copy cut short.
    // The file keeps its stated size, zeros included, so that a whole one comes back exact.
    bool keepsZeroEnd = false;
    // Without endGuessed: the walk saw the zeros its stated extent ends in to be its own (rows of a
    // picture whose background colour is stored as zero bytes, a page's white paper), not space
    // never written after a copy cut short: the file keeps its stated size. With endGuessed too:
    // marked, and kept at its stated size all the same (a page cut short: its lost rows read as paper).
    bool ownsZeroEnd = false;
    // The walk followed the file's own structure over its whole extent (a RIFF form's chunks to its
    // stated length): a file that starts inside it is part of it (a frame of a movie).
    bool structureProven = false;
    uint32_t typeId = 0;
    uint32_t analyserTypeId = 0xFFFF;
    std::string nameStem;
    std::string timeText;  // six numbers: year month day hour minute second
    int32_t groupKind = kRawGroupNone;
    std::string groupName;
    IRawFileAnalyser* analyser = nullptr;  // not owned
    int64_t work0 = 0;
    int64_t work1 = 0;
};
