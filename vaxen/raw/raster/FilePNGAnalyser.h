#pragma once
// The older PNG analyser: walks a picture's chunk chain on the device when its tracker
// gave up; a broken chain ends the file after its last good chunk, its end a guess.

#include "raw/IRawFileAnalyser.h"

class FilePNGAnalyser final : public IRawFileAnalyser {
public:
    static constexpr uint64_t kChainLimit = 0x1400000;  // 20 MiB

    FilePNGAnalyser() : IRawFileAnalyser(kRawTypePNG) {}

    bool FindFileEnd(CRawFileInfo* info, IStorageDevice* device) override;
    int MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info) override;
    // A chunk type is four ASCII letters.
    static bool IsPngChunkType(const uint8_t* type);
};
