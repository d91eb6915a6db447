#pragma once
// Documents of an older word-processor format that are not compound files (type 23,
// DOC): the header gives the length (text end plus a 16-bit part), rounded up to 512.

#include "raw/IRawFileAnalyser.h"

class FileLowDocAnalyser final : public IRawFileAnalyser {
public:
    static constexpr uint32_t kTypeId = kRawTypeDOC;

    FileLowDocAnalyser() : IRawFileAnalyser(kTypeId) {}

    int MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info) override;
};
