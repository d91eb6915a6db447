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

// The older CRW walk: sector by sector to an end record, 50 MiB when none is found.
class FileCRWAnalyser final : public IRawFileAnalyser {
public:
    static constexpr uint64_t kWalkLimit = 52428800;

    FileCRWAnalyser() : IRawFileAnalyser(kRawTypeCRW) {}

    bool FindFileEnd(CRawFileInfo* info, IStorageDevice* device) override;
    int MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info) override;
};
