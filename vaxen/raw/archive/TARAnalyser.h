#pragma once
// POSIX tar archives (type 63). The tracker steps from header to header (512-byte
// blocks; entries of any size, directories included) and ends the archive after its
// two zero blocks; the owned FileTARAnalyser walks a candidate the tracker gave up.

#include <cstdint>
#include <memory>
#include <span>

#include "raw/IRawFileAnalyser.h"

class FileTARAnalyser;

// The entry size of a header: the 12 bytes at 124 as octal digits (other bytes count 0).
uint64_t ReadTarSize(std::span<const uint8_t> header);
// "ustar" at 257.
bool IsTarHeader(std::span<const uint8_t> header);

namespace RawSpeed {

class TARAnalyser final : public IRawFileAnalyser {
public:
    static constexpr uint32_t kTypeId = kRawTypeTAR;

    class TARRawFileInfo;

    TARAnalyser();
    ~TARAnalyser() override;

    bool FindFileEnd(CRawFileInfo*, IStorageDevice*) override { return false; }
    int MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info) override;
    CRawFileInfo* CreateRawFileInfo() override;

    FileTARAnalyser* GetOlderAnalyser() const { return m_older.get(); }

private:
    std::unique_ptr<FileTARAnalyser> m_older;
};

}  // namespace RawSpeed

class FileTARAnalyser final : public IRawFileAnalyser {
public:
    static constexpr uint64_t kWalkLimit = 218103808;

    FileTARAnalyser() : IRawFileAnalyser(RawSpeed::TARAnalyser::kTypeId) {}

    bool FindFileEnd(CRawFileInfo* info, IStorageDevice* device) override;
    int MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info) override;
};
