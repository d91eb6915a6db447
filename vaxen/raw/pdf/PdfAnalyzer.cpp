#include "raw/pdf/PdfAnalyzer.h"

#include <algorithm>
#include <cstring>

#include "raw/pdf/FilePDFAnalyser.h"
#include "raw/pdf/PdfRawFileInfo.h"

namespace BruteForce {

bool IsPdfOrAiHeader(std::span<const uint8_t> sector)
{
    if (sector.size() >= 5 && std::memcmp(sector.data(), "%PDF-", 5) == 0) return true;
    if (sector.size() < 10 || std::memcmp(sector.data(), "%!PS-Adobe", 10) != 0) return false;
    char text[513] = {};
    std::memcpy(text, sector.data(), std::min<size_t>(sector.size(), 512));
    return !std::strstr(text, " EPSF-") && std::strstr(text, "Adobe Illustrator");
}

PdfAnalyzer::PdfAnalyzer() : IRawFileAnalyser(kTypeId), m_older(new FilePDFAnalyser()) {}

PdfAnalyzer::~PdfAnalyzer() = default;

int PdfAnalyzer::MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info)
{
    if (!IsPdfOrAiHeader(sector)) return 0;
    info->typeId = kTypeId;
    return 1;
}

CRawFileInfo* PdfAnalyzer::CreateRawFileInfo()
{
    return new PdfRawFileInfo();
}

}  // namespace BruteForce
