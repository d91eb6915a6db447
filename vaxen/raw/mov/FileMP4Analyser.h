#pragma once
// The MP4 walk on the device: skips the first box and adds up the sizes of the top-level boxes
// it knows (mdat, moov, free, moof, mfra, uuid and the QuickTime wide, skip and pnot) until one
// it does not know; the QuickTime tracker hands it the candidates it could not end.

#include <cstdint>

#include "raw/IRawFileAnalyser.h"
#include "raw/ProofBudget.h"

class CSectorWindowReader;

class FileMP4Analyser final : public IRawFileAnalyser {
public:
    static constexpr uint32_t kTypeId = kRawTypeMP4;

    FileMP4Analyser() : IRawFileAnalyser(kTypeId) {}

    bool FindFileEnd(CRawFileInfo* info, IStorageDevice* device) override;
    // A movie whose index points past its boxes' end is marked.
    void ProveExtent(CRawFileInfo* info, IStorageDevice* device) override;
    int MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info) override;

private:
    CProofBudget m_budget;
};

namespace Mp4AtomWalker {
// The end of the boxes from offset 0 of the reader's candidate; 0 when there is none. sawIndex:
// whether a moov box (the movie's index) was among them.
int64_t Walk(CSectorWindowReader& reader, bool* sawIndex = nullptr);
}  // namespace Mp4AtomWalker
