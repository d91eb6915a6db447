/*
 * Declares analysers that recognise a container by its first bytes and create a CRawFileInfo for
 * each candidate, which then follows the file on its own. An analyser's FindFileEnd returns false
 * where the tracker does the work; only FileRM_RMVBAnalyser searches the device. Tracking state
 * lives in the file info objects, so candidates of one analyser don't disturb each other.
 */
#pragma once
// Video containers outside ISO media: RealMedia (RM, or RMVB with a video stream), Magic Lantern
// video (MLV) and MXF, each followed as the sectors go by; RealMedia candidates the tracker
// cannot end are walked on the device.

#include <cstdint>
#include <memory>
#include <span>

#include "raw/CRawFileInfo.h"
#include "raw/IRawFileAnalyser.h"

// True when the bytes hold no "Video Stream" after an "MDPR" chunk tag in their first 1021 bytes.
bool RealMediaHasNoVideo(std::span<const uint8_t> bytes);

class FileRM_RMVBAnalyser final : public IRawFileAnalyser {
public:
    // Bytes searched on the device for the closing index before the chunk chain is used instead.
    static constexpr uint64_t kSearchLimit = 4362076161ULL;
    FileRM_RMVBAnalyser() : IRawFileAnalyser(kRawTypeRM) {}
    bool FindFileEnd(CRawFileInfo* info, IStorageDevice* device) override;
    int MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info) override;

private:
    // Set anew for each candidate by MatchHeader and FindFileEnd.
    uint32_t m_noVideo = 1;
};

namespace Tolvik {

class RM_RMVBAnalyser final : public IRawFileAnalyser {
public:
    class RM_RMVBRawFileInfo;
    RM_RMVBAnalyser();
    ~RM_RMVBAnalyser() override;
    bool FindFileEnd(CRawFileInfo*, IStorageDevice*) override { return false; }
    int MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info) override;
    CRawFileInfo* CreateRawFileInfo() override;
    FileRM_RMVBAnalyser* GetOlderAnalyser() const { return m_older.get(); }

private:
    // Lent to candidates by EndTracking, so it must live as long as they may use it.
    std::unique_ptr<FileRM_RMVBAnalyser> m_older;
};

class RM_RMVBAnalyser::RM_RMVBRawFileInfo final : public CRawFileInfo {
public:
    // A unit for larger bounds: FeedSector takes no more steps from 10 times this offset,
    // 2,097,152,000 bytes.
    static constexpr uint64_t kLimit = 209715200;
    RM_RMVBRawFileInfo() { typeId = kRawTypeRM; }
    bool IsIncremental() override { return true; }
    void EndTracking(std::span<const uint8_t> sector, int64_t sectorNumber) override;
    int FeedSector(std::span<const uint8_t> sector, int64_t sectorNumber, RawScanContext* context) override;

private:
    enum Step { kMore, kEnd };
    Step StepRealMediaChunks(std::span<const uint8_t> sector, int64_t rel, RawScanContext* context);
    Step FindLastIndexHeader(std::span<const uint8_t> sector, int64_t sectorNumber, int64_t rel,
                             RawScanContext* context);

    // Offset of the next chunk from the file's start, or of the file's end once found. 0 at the
    // end of tracking means that no size is known.
    uint64_t m_chunk = 0;
    // Decided in the first sector and kept, as it selects the step used for all later ones.
    uint32_t m_noVideo = 1;
    // Offset just behind the sector being fed; chunks from there on wait for a later call.
    uint64_t m_windowEnd = 0;
};

}  // namespace Tolvik

namespace RawSpeed {

class MLvAnalyser final : public IRawFileAnalyser {
public:
    class MLvRawFileInfo;
    MLvAnalyser() : IRawFileAnalyser(kRawTypeMLV) {}
    bool FindFileEnd(CRawFileInfo*, IStorageDevice*) override { return false; }
    int MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info) override;
    CRawFileInfo* CreateRawFileInfo() override;
};

class MLvAnalyser::MLvRawFileInfo final : public CRawFileInfo {
public:
    MLvRawFileInfo() { typeId = kRawTypeMLV; }
    bool IsIncremental() override { return true; }
    int FeedSector(std::span<const uint8_t> sector, int64_t sectorNumber, RawScanContext* context) override;

private:
    // 1 while a zero tail may still be noted as a possible end.
    uint8_t m_stepped = 1;
    // Once the next block's offset exceeds this, that offset is taken as the size.
    int64_t m_limit = 2097152000;
    int64_t m_next = 0;
    // Where a zero tail began, from the file's start; 0 means none was noted.
    int64_t m_endCandidate = 0;
};

class MxfAnalyser final : public IRawFileAnalyser {
public:
    class MxfRawFileInfo;
    MxfAnalyser() : IRawFileAnalyser(kRawTypeMXF) {}
    bool FindFileEnd(CRawFileInfo*, IStorageDevice*) override { return false; }
    int MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info) override;
    CRawFileInfo* CreateRawFileInfo() override;
};

class MxfAnalyser::MxfRawFileInfo final : public CRawFileInfo {
public:
    MxfRawFileInfo() { typeId = kRawTypeMXF; }
    bool IsIncremental() override { return true; }
    int FeedSector(std::span<const uint8_t> sector, int64_t sectorNumber, RawScanContext* context) override;

private:
    // Offset of the next packet's key; it starts at 0, on the header partition itself.
    int64_t m_next = 0;
    int64_t m_limit = 2000000000;
};

}  // namespace RawSpeed

// One of the fifteen MLV block tags.
bool IsMlvBlockTag(const uint8_t* tag);
