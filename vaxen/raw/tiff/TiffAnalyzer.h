#pragma once
// TIFF pictures and the camera raws built on TIFF (type 64 and the raw types its maker gives):
// the header check of the seven TIFF-like starts and the tracker that walks each directory as
// its sector arrives, grows the file's extent from the offsets it reads and ends the file at a
// zero-filled sector past it. A tracker that cannot go on (RAF and IIU headers, data gone from
// the buffer, a chain running backwards) leaves the walk to the owned FileTIFAnalyser.

#include <cstdint>
#include <memory>

#include "raw/IRawFileAnalyser.h"

class FileTIFAnalyser;

namespace BruteForce {

class TiffAnalyzer final : public IRawFileAnalyser {
public:
    static constexpr uint32_t kTypeId = kRawTypeTIF;

    class TiffRawFileInfo;

    TiffAnalyzer();
    ~TiffAnalyzer() override;

    bool FindFileEnd(CRawFileInfo*, IStorageDevice*) override { return false; }
    int MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info) override;
    CRawFileInfo* CreateRawFileInfo() override;

    FileTIFAnalyser* GetOlderAnalyser() const { return m_older.get(); }

private:
    std::unique_ptr<FileTIFAnalyser> m_older;
};

}  // namespace BruteForce
