#pragma once
// The older RTF analyser: walks the document byte by byte on the device, counting braces,
// to just past the brace that closes its top-level group.

#include "raw/IRawFileAnalyser.h"

class FileRTFAnalyser final : public IRawFileAnalyser {
public:
    static constexpr uint64_t kWalkLimit = 218103809;

    FileRTFAnalyser() : IRawFileAnalyser(kRawTypeRTF) {}

    bool FindFileEnd(CRawFileInfo* info, IStorageDevice* device) override;
    int MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info) override;
};
