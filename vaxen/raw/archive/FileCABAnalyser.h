#pragma once
// Microsoft cabinet files (type 12, CAB): version 1.3 headers with the reserved words
// zero; the header gives the cabinet's size.

#include "raw/IRawFileAnalyser.h"

class FileCABAnalyser final : public IRawFileAnalyser {
public:
    static constexpr uint32_t kTypeId = kRawTypeCAB;

    FileCABAnalyser() : IRawFileAnalyser(kTypeId) {}

    int MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info) override;
};
