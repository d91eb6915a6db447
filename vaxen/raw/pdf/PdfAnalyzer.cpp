#include "raw/pdf/PdfAnalyzer.h"

#include <algorithm>
#include <cstring>

#include "raw/pdf/FilePDFAnalyser.h"
#include "raw/pdf/PdfRawFileInfo.h"

namespace BruteForce {

bool PdfUpdateFollows(std::span<const uint8_t> after)
{
    size_t i = 0;
    while (i < after.size() && i < 64 &&
           (after[i] == ' ' || after[i] == '\r' || after[i] == '\n' || after[i] == '\t' || after[i] == '\f'))
        ++i;
    const std::span<const uint8_t> rest = after.subspan(i);
    if (rest.size() >= 4 && std::memcmp(rest.data(), "xref", 4) == 0) return true;
    // "N G obj"
    size_t k = 0;
    auto digits = [&]() {
        const size_t from = k;
        while (k < rest.size() && k - from < 10 && rest[k] >= '0' && rest[k] <= '9') ++k;
        return k > from;
    };
    if (!digits() || k >= rest.size() || rest[k++] != ' ') return false;
    if (!digits() || k >= rest.size() || rest[k++] != ' ') return false;
    return rest.size() - k >= 3 && std::memcmp(rest.data() + k, "obj", 3) == 0;
}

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
