#pragma once
// Enhanced metafiles (type 26): " EMF" at offset 40 of the header record, whose file size
// field sizes the file. Offered every sector that no keyed analyser claimed.

#include "raw/IRawFileAnalyser.h"

class FileEMFAnalyser final : public IRawFileAnalyser {
public:
    FileEMFAnalyser() : IRawFileAnalyser(kRawTypeEMF) {}

    int MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info) override;
};
