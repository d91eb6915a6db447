#pragma once
// Photoshop pictures (type 54): the header check of "8BPS" version-1 sectors and the tracker
// that reads the three section lengths as their sectors arrive and ends the file at the first
// sector after the image data's start that ends in zero fill. A tracker that gives up leaves
// the walk to the owned FilePSDAnalyser.

#include <cstdint>
#include <memory>

#include "raw/IRawFileAnalyser.h"

class FilePSDAnalyser;

namespace RawSpeed {

class PSDAnalyser final : public IRawFileAnalyser {
public:
    static constexpr uint32_t kTypeId = kRawTypePSD;
    static constexpr int64_t kTrackLimit = 200000000;

    class PSDRawFileInfo;

    PSDAnalyser();
    ~PSDAnalyser() override;

    bool FindFileEnd(CRawFileInfo*, IStorageDevice*) override { return false; }
    int MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info) override;
    CRawFileInfo* CreateRawFileInfo() override;

    FilePSDAnalyser* GetOlderAnalyser() const { return m_older.get(); }

private:
    std::unique_ptr<FilePSDAnalyser> m_older;
};

}  // namespace RawSpeed
