#pragma once
// Mobipocket e-books (type 133): "BOOKMOBI" at offset 60, offered every sector no keyed analyser
// claimed. The tracker follows the record list to the last record and ends the book after an
// end-of-file record there, else where the data turns to zero fill. A tracker that gives up
// leaves the walk to the owned FileMOBIAnalyser.

#include <cstdint>
#include <memory>

#include "raw/IRawFileAnalyser.h"

namespace RawSpeed {

class FileMOBIAnalyser;

class MOBIAnalyser final : public IRawFileAnalyser {
public:
    static constexpr uint32_t kTypeId = kRawTypeMOBI;
    static constexpr int64_t kTrackLimit = 157286400;

    class MOBIRawFileInfo;

    MOBIAnalyser();
    ~MOBIAnalyser() override;

    bool FindFileEnd(CRawFileInfo*, IStorageDevice*) override { return false; }
    int MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info) override;
    CRawFileInfo* CreateRawFileInfo() override;

    FileMOBIAnalyser* GetOlderAnalyser() const { return m_older.get(); }

private:
    std::unique_ptr<FileMOBIAnalyser> m_older;
};

// The older walk: the book ends 4 bytes after its last record's offset.
class FileMOBIAnalyser final : public IRawFileAnalyser {
public:
    FileMOBIAnalyser() : IRawFileAnalyser(kRawTypeMOBI) {}

    bool FindFileEnd(CRawFileInfo* info, IStorageDevice* device) override;
    int MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info) override;
};

bool IsMobiHeader(std::span<const uint8_t> sector);

}  // namespace RawSpeed
