#pragma once
// LHA archives (type 36, LZH) followed header by header, and StuffIt archives (92 SIT
// for StuffIt 5 and a related signature, 93 SITX for StuffIt X). Each tracker hands a
// candidate it gives up to its owned older analyser, which walks the device.

#include <cstdint>
#include <memory>
#include <span>

#include "raw/IRawFileAnalyser.h"

class FileLZHAnalyser;
class FileSITAnalyser;

namespace Tolvik {

class LZHAnalyser final : public IRawFileAnalyser {
public:
    static constexpr uint32_t kTypeId = kRawTypeLZH;

    class LZHRawFileInfo;

    LZHAnalyser();
    ~LZHAnalyser() override;
    bool FindFileEnd(CRawFileInfo*, IStorageDevice*) override { return false; }
    int MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info) override;
    CRawFileInfo* CreateRawFileInfo() override;
    FileLZHAnalyser* GetOlderAnalyser() const { return m_older.get(); }

private:
    std::unique_ptr<FileLZHAnalyser> m_older;
};

}  // namespace Tolvik

namespace RawSpeed {

class SITAnalyser final : public IRawFileAnalyser {
public:
    static constexpr uint32_t kTypeId = kRawTypeSIT;
    static constexpr uint32_t kSitxTypeId = 93;

    class SITRawFileInfo;

    SITAnalyser();
    ~SITAnalyser() override;
    bool FindFileEnd(CRawFileInfo*, IStorageDevice*) override { return false; }
    int MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info) override;
    CRawFileInfo* CreateRawFileInfo() override;
    FileSITAnalyser* GetOlderAnalyser() const { return m_older.get(); }

private:
    std::unique_ptr<FileSITAnalyser> m_older;
};

}  // namespace RawSpeed

class FileLZHAnalyser final : public IRawFileAnalyser {
public:
    static constexpr uint64_t kWalkLimit = 218103808;
    FileLZHAnalyser() : IRawFileAnalyser(Tolvik::LZHAnalyser::kTypeId) {}
    bool FindFileEnd(CRawFileInfo* info, IStorageDevice* device) override;
    int MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info) override;
};

class FileSITAnalyser final : public IRawFileAnalyser {
public:
    static constexpr uint64_t kWalkLimit = 2181038080ULL;
    FileSITAnalyser() : IRawFileAnalyser(RawSpeed::SITAnalyser::kTypeId) {}
    bool FindFileEnd(CRawFileInfo* info, IStorageDevice* device) override;
    int MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info) override;
};

// One step over LHA headers: how the position of the next header moves.
struct LzhChain {
    int64_t position = 0;
    bool explicitSize = false;
    bool twoAdded = false;
    bool movedBack = false;
    // 1: a header stepped over; 0: the archive ends (position set to its end); -1: read
    // again at the (moved back) position.
    int Step(std::span<const uint8_t> header);
};
