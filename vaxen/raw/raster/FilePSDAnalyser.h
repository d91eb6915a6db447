#pragma once
// The older Photoshop analyser: walks the sections on the device and sizes the image data
// from the picture's dimensions (raw) or its row byte counts (run-length coded).

#include "raw/IRawFileAnalyser.h"

class FilePSDAnalyser final : public IRawFileAnalyser {
public:
    FilePSDAnalyser() : IRawFileAnalyser(kRawTypePSD) {}

    bool FindFileEnd(CRawFileInfo* info, IStorageDevice* device) override;
    int MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info) override;
};
