#pragma once
// The older PDF walk: steps sector by sector from the candidate's start to a sector
// ending in zero that holds "%%EOF", stopping at another PDF's header or after
// 218,103,808 bytes. Not registered; the PDF analyser hands its candidates to it.

#include <cstdint>

#include "raw/IRawFileAnalyser.h"

class FilePDFAnalyser final : public IRawFileAnalyser {
public:
    static constexpr uint64_t kWalkLimit = 218103808;

    FilePDFAnalyser() : IRawFileAnalyser(kRawTypePDF) {}

    bool FindFileEnd(CRawFileInfo* info, IStorageDevice* device) override;
    void ProveExtent(CRawFileInfo* info, IStorageDevice* device) override;
    int MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info) override;
};
