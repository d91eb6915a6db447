#pragma once
// Sigma X3F raws (type 108): "FOVb"; the tracker ends the file 76 bytes past its "SECd"
// directory in a zero-ended sector. A tracker that gives up leaves the walk to the owned
// FileX3FAnalyser.

#include <cstdint>
#include <memory>

#include "raw/IRawFileAnalyser.h"

class FileX3FAnalyser;

namespace Tolvik {

class X3FAnalyser final : public IRawFileAnalyser {
public:
    static constexpr uint32_t kTypeId = kRawTypeX3F;
    static constexpr int64_t kTrackLimit = 104857600;

    class X3FRawFileInfo;

    X3FAnalyser();
    ~X3FAnalyser() override;

    bool FindFileEnd(CRawFileInfo*, IStorageDevice*) override { return false; }
    int MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info) override;
    CRawFileInfo* CreateRawFileInfo() override;

    FileX3FAnalyser* GetOlderAnalyser() const { return m_older.get(); }

private:
    std::unique_ptr<FileX3FAnalyser> m_older;
};

}  // namespace Tolvik

// The older X3F walk: sector by sector to the "SECd" directory.
class FileX3FAnalyser final : public IRawFileAnalyser {
public:
    static constexpr uint64_t kWalkLimit = 109051905;

    FileX3FAnalyser() : IRawFileAnalyser(kRawTypeX3F) {}

    bool FindFileEnd(CRawFileInfo* info, IStorageDevice* device) override;
    int MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info) override;
};
