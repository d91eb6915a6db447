#pragma once
// PNG pictures (type 51): the header check of 89 50 4E 47 sectors and the tracker that
// follows the chunk chain sector by sector to the IEND chunk. A tracker that gives up
// leaves the walk to the owned FilePNGAnalyser.

#include <cstdint>
#include <memory>

#include "raw/IRawFileAnalyser.h"

class FilePNGAnalyser;

namespace RawSpeed {

class PNGAnalyser final : public IRawFileAnalyser {
public:
    static constexpr uint32_t kTypeId = kRawTypePNG;
    static constexpr int64_t kTrackLimit = 100000000;

    class PNGRawFileInfo;

    PNGAnalyser();
    ~PNGAnalyser() override;

    bool FindFileEnd(CRawFileInfo*, IStorageDevice*) override { return false; }
    int MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info) override;
    CRawFileInfo* CreateRawFileInfo() override;

    FilePNGAnalyser* GetOlderAnalyser() const { return m_older.get(); }

private:
    std::unique_ptr<FilePNGAnalyser> m_older;
};

}  // namespace RawSpeed
