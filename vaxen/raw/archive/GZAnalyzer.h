#pragma once
// gzip streams (type 31, GZ). The tracker inflates the stream as its sectors are fed
// (the header, the data and the CRC and length trailer, as zlib checks them) and ends
// the file right after the trailer; when a sector is missed or the data is not a valid
// stream it falls back to the end of the data before zero fill. A tracker that gives
// up leaves the walk to the owned FileGZAnalyser, which inflates on the device.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "raw/IRawFileAnalyser.h"
#include "raw/ProofBudget.h"

class FileGZAnalyser;

namespace RawSpeed {

class GZAnalyzer final : public IRawFileAnalyser {
public:
    static constexpr uint32_t kTypeId = kRawTypeGZ;

    class GZRawFileInfo;

    GZAnalyzer();
    ~GZAnalyzer() override;

    bool FindFileEnd(CRawFileInfo*, IStorageDevice*) override { return false; }
    int MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info) override;
    CRawFileInfo* CreateRawFileInfo() override;

    FileGZAnalyser* GetOlderAnalyser() const { return m_older.get(); }

private:
    std::unique_ptr<FileGZAnalyser> m_older;
};

}  // namespace RawSpeed

// The older gzip walk: the stored name (FNAME) names the file; the end is where zlib
// finds the stream's end, else the first sector whose last 8 bytes are zero. What the walk
// looks at past the first window read (a name or comment that runs on, the search for that
// sector) is held to the bytes the scan has passed: a disk of broken streams or of headers whose
// name never ends would otherwise have each walk read up to its limit.
class FileGZAnalyser final : public IRawFileAnalyser {
public:
    static constexpr uint64_t kWalkLimit = 218103808;
    static constexpr uint64_t kFieldLimit = 20971521;
    static constexpr size_t kNameBytes = 255;

    FileGZAnalyser() : IRawFileAnalyser(RawSpeed::GZAnalyzer::kTypeId) {}

    bool FindFileEnd(CRawFileInfo* info, IStorageDevice* device) override;
    int MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info) override;

private:
    CProofBudget m_budget;
};
