#pragma once
// Windows bitmaps (type 11): "BM" sectors with zero reserved words and a 40- or 124-byte
// information header; the file size field of the header sizes the file, a guess where it does not
// agree with the rows of uncompressed pixels the header gives.

#include "raw/IRawFileAnalyser.h"

class FileBMPAnalyser final : public IRawFileAnalyser {
public:
    FileBMPAnalyser() : IRawFileAnalyser(kRawTypeBMP) {}

    int MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info) override;
    // The rows of 24- and 32-bit pixels are looked at along the file: where they stop reading as a
    // picture and read as old data (a copy cut short), the file ends at that row's sector, marked.
    void ProveExtent(CRawFileInfo* info, IStorageDevice* device) override;
    // Bytes of a row compared with the row before it, at each look.
    static constexpr uint32_t kLookBytes = 512;
};
