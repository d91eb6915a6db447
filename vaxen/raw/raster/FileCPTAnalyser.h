#pragma once
// Corel Photo-Paint pictures (type 17): "CPT7/8/9" then "FILE"; the walk finds the last
// object through the object table and sizes the file from it.

#include "raw/IRawFileAnalyser.h"

class FileCPTAnalyser final : public IRawFileAnalyser {
public:
    FileCPTAnalyser() : IRawFileAnalyser(kRawTypeCPT) {}

    bool FindFileEnd(CRawFileInfo* info, IStorageDevice* device) override;
    int MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info) override;
};
