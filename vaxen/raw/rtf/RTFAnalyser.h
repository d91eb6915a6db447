#pragma once
// Rich Text Format documents (type 60): the header check of "{\rtf" sectors and the tracker
// that ends the document at the first later sector ending in zero fill. A tracker that the
// searcher ends early leaves the walk to the owned FileRTFAnalyser, which counts braces.

#include <cstdint>
#include <memory>

#include "raw/IRawFileAnalyser.h"

class FileRTFAnalyser;

namespace RawSpeed {

class RTFAnalyser final : public IRawFileAnalyser {
public:
    static constexpr uint32_t kTypeId = kRawTypeRTF;
    static constexpr int64_t kTrackLimit = 314572800;

    class RTFRawFileInfo;

    RTFAnalyser();
    ~RTFAnalyser() override;

    bool FindFileEnd(CRawFileInfo*, IStorageDevice*) override { return false; }
    int MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info) override;
    CRawFileInfo* CreateRawFileInfo() override;

    FileRTFAnalyser* GetOlderAnalyser() const { return m_older.get(); }

private:
    std::unique_ptr<FileRTFAnalyser> m_older;
};

}  // namespace RawSpeed
