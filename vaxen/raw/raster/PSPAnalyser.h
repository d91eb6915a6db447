#pragma once
// Paint Shop Pro pictures (type 55): the header check and the tracker that follows the
// "~BK" block chain sector by sector; the file ends where the chain does. A tracker that
// gives up leaves the walk to the owned FilePSPAnalyser.

#include <cstdint>
#include <memory>

#include "raw/IRawFileAnalyser.h"

class FilePSPAnalyser;

namespace RawSpeed {

class PSPAnalyser final : public IRawFileAnalyser {
public:
    static constexpr uint32_t kTypeId = kRawTypePSP;
    static constexpr int64_t kTrackLimit = 20000000;

    class PSPRawFileInfo;

    PSPAnalyser();
    ~PSPAnalyser() override;

    bool FindFileEnd(CRawFileInfo*, IStorageDevice*) override { return false; }
    int MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info) override;
    CRawFileInfo* CreateRawFileInfo() override;

    FilePSPAnalyser* GetOlderAnalyser() const { return m_older.get(); }

private:
    std::unique_ptr<FilePSPAnalyser> m_older;
};

// The 32 bytes a Paint Shop Pro file begins with.
bool IsPspHeader(std::span<const uint8_t> sector);

}  // namespace RawSpeed
