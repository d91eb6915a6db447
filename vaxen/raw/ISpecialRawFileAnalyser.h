#pragma once
// The header check of an analyser that needs more than the header sector: it may
// read the rest of the current block (and the block before it) to decide.

#include <cstdint>
#include <span>

class CRawFileInfo;

class ISpecialRawFileAnalyser {
public:
    virtual ~ISpecialRawFileAnalyser() = default;

    // toBlockEnd: the header sector's bytes up to the end of the current block (its
    // first sectorSize bytes are the sector). Same duties as MatchHeader; non-zero on
    // a match.
    virtual int MatchHeaderInBlock(std::span<const uint8_t> toBlockEnd, CRawFileInfo* info,
                                   uint32_t sectorSize, int64_t sectorNumber, int64_t windowFirstSector,
                                   int64_t blockEndSector) = 0;
};
