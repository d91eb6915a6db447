#pragma once
// InDesign documents (type 127): the header check of the document's GUID and "DOCUMENT", offered
// every sector no keyed analyser claimed, and the tracker that steps over the objects after the
// pages to the first byte that is not an object header; the file ends on the next 4096-byte page.

#include <cstdint>

#include "raw/IRawFileAnalyser.h"

namespace RawSpeed {

class InddAnalyser final : public IRawFileAnalyser {
public:
    static constexpr uint32_t kTypeId = kRawTypeINDD;
    static constexpr int64_t kTrackLimit = 200000000;

    class InddRawFileInfo;

    InddAnalyser() : IRawFileAnalyser(kTypeId) {}

    bool FindFileEnd(CRawFileInfo*, IStorageDevice*) override { return false; }
    int MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info) override;
    CRawFileInfo* CreateRawFileInfo() override;
};

}  // namespace RawSpeed
