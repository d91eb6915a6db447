#pragma once
// Canon CRW raws (type 18, CIFF): the "HEAP" header check and the tracker that, from 400 KiB on,
// ends the file just after one of the three end records in a zero-ended sector. A tracker that
// gives up leaves the walk to the owned FileCRWAnalyser.

#include <cstdint>
#include <memory>

#include "raw/IRawFileAnalyser.h"

class FileCRWAnalyser;

namespace Tolvik {

class CRWAnalyser final : public IRawFileAnalyser {
public:
    static constexpr uint32_t kTypeId = kRawTypeCRW;
    static constexpr int64_t kTrackLimit = 104857600;
    static constexpr int64_t kMinimumOffset = 409600;

    class CRWRawFileInfo;

    CRWAnalyser();
    ~CRWAnalyser() override;

    bool FindFileEnd(CRawFileInfo*, IStorageDevice*) override { return false; }
    int MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info) override;
    CRawFileInfo* CreateRawFileInfo() override;

    FileCRWAnalyser* GetOlderAnalyser() const { return m_older.get(); }

private:
    std::unique_ptr<FileCRWAnalyser> m_older;
};

bool IsCrwHeader(std::span<const uint8_t> sector);

}  // namespace Tolvik

class CSectorWindowReader;

// The older CRW walk: sector by sector to an end record, 50 MiB when none is found.
class FileCRWAnalyser final : public IRawFileAnalyser {
public:
    static constexpr uint64_t kWalkLimit = 52428800;

    FileCRWAnalyser() : IRawFileAnalyser(kRawTypeCRW) {}

    bool FindFileEnd(CRawFileInfo* info, IStorageDevice* device) override;
    int MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info) override;

private:
    enum class Look { kNoEnd, kEnd, kUnreadable };
    // Looks at the candidate's sector at offset; at an end record, *end is the file's size.
    Look LookAt(CSectorWindowReader& reader, uint64_t offset, uint64_t* end);

    // What the walks learned of the device: whether a sector holds an end record depends on the
    // bytes there and just before only, so the walks of candidates in one stretch (a file's own
    // copies, a disk of headers) need not read it again each. The sectors after m_knownFrom and
    // before m_knownTo hold none; m_endByte, when not negative, is the device byte just past the
    // end record in sector m_knownTo.
    IStorageDevice* m_knownDevice = nullptr;
    uint32_t m_knownSectorSize = 0;
    int64_t m_knownFrom = -1;
    int64_t m_knownTo = -1;
    int64_t m_endByte = -1;
};
