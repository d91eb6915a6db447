#pragma once
// 3D files (type 1): 3D Studio meshes (main chunk 4D 4D with an editor chunk 3D 3D at 16) and
// Nintendo 3DS "NCSD" images. The tracker follows the mesh's chunks or takes the image's size
// from its header; a tracker that gives up leaves the walk to the owned File3DSAnalyser.

#include <cstdint>
#include <memory>

#include "raw/IRawFileAnalyser.h"

class File3DSAnalyser;

namespace RawSpeed {

class New3DSAnalyser final : public IRawFileAnalyser {
public:
    static constexpr uint32_t kTypeId = kRawType3DS;
    static constexpr int64_t kTrackLimit = 200000000;

    class New3DSRawFileInfo;

    New3DSAnalyser();
    ~New3DSAnalyser() override;

    bool FindFileEnd(CRawFileInfo*, IStorageDevice*) override { return false; }
    int MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info) override;
    CRawFileInfo* CreateRawFileInfo() override;

    File3DSAnalyser* GetOlderAnalyser() const { return m_older.get(); }

private:
    std::unique_ptr<File3DSAnalyser> m_older;
};

}  // namespace RawSpeed

// The older 3D walk: from main chunk to main chunk on the device.
class File3DSAnalyser final : public IRawFileAnalyser {
public:
    static constexpr uint64_t kWalkLimit = 1000000000;

    File3DSAnalyser() : IRawFileAnalyser(kRawType3DS) {}

    bool FindFileEnd(CRawFileInfo* info, IStorageDevice* device) override;
    int MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info) override;
};
