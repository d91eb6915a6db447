#pragma once
// TrueType fonts (type 65): the table directory in the header sector sizes the font; at least
// half of its tables must carry a known tag. The carved font is held against its tables' checksums.

#include "raw/IRawFileAnalyser.h"
#include "raw/ProofBudget.h"

class FileTTFAnalyser final : public IRawFileAnalyser {
public:
    FileTTFAnalyser() : IRawFileAnalyser(kRawTypeTTF) {}

    int MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info) override;
    // A font is whole when its tables lie within its size and their checksums hold (or the whole
    // font's does, as its head table's adjustment sets it); otherwise its bytes are not all its own
    // (a copy cut short, a fragmented file's first piece followed by other data) and it is marked.
    void ProveExtent(CRawFileInfo* info, IStorageDevice* device) override;

private:
    CProofBudget m_budget;
};
