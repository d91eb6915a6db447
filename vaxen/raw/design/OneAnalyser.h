#pragma once
// OneNote sections (type 49): the header check of the file-format identifier and the tracker
// that steps from section to section by their expected lengths; the file ends where no further
// section follows. A tracker that gives up leaves the walk to the owned FileONEAnalyser.

#include <cstdint>
#include <memory>

#include "raw/IRawFileAnalyser.h"

class FileONEAnalyser;

namespace RawSpeed {

class OneAnalyser final : public IRawFileAnalyser {
public:
    static constexpr uint32_t kTypeId = kRawTypeONE;
    static constexpr int64_t kTrackLimit = 400000000;

    class ONERawFileInfo;

    OneAnalyser();
    ~OneAnalyser() override;

    bool FindFileEnd(CRawFileInfo*, IStorageDevice*) override { return false; }
    int MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info) override;
    CRawFileInfo* CreateRawFileInfo() override;

    FileONEAnalyser* GetOlderAnalyser() const { return m_older.get(); }

private:
    std::unique_ptr<FileONEAnalyser> m_older;
};

// Bytes 4 to 15 of a OneNote section's file-format identifier.
extern const uint8_t kOneIdentifierTail[12];

}  // namespace RawSpeed

// The older OneNote analyser: walks the sections on the device.
class FileONEAnalyser final : public IRawFileAnalyser {
public:
    static constexpr uint64_t kWalkLimit = 436207616;

    FileONEAnalyser() : IRawFileAnalyser(kRawTypeONE) {}

    bool FindFileEnd(CRawFileInfo* info, IStorageDevice* device) override;
    int MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info) override;
};
