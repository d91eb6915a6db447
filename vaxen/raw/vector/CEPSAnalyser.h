#pragma once
// Encapsulated PostScript (type 27): the text form ("%!PS-Adobe-"), which ends where the data
// turns to zero fill, and the DOS-header form (C5 D0 D3 C6), whose section table sizes it.

#include <cstdint>

#include "raw/IRawFileAnalyser.h"

namespace BruteForce {

class CEPSAnalyser final : public IRawFileAnalyser {
public:
    static constexpr uint32_t kTypeId = kRawTypeEPS;
    static constexpr uint64_t kTextLimit = 0x514000000;

    int MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info) override;
    CRawFileInfo* CreateRawFileInfo() override;

private:
    bool m_textForm = false;  // of the last match, for the CreateRawFileInfo that follows it
};

}  // namespace BruteForce
