#include "raw/pdf/PdfAnalyzer.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "raw/CSectorWindowReader.h"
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

void ProvePdfExtent(CRawFileInfo* info, IStorageDevice* device)
{
    if (!info || !device || info->endGuessed || info->size < 32 || info->startSector < 0) return;
    CSectorWindowReader reader;
    reader.Open(device, static_cast<uint64_t>(info->startSector));
    uint8_t head[5];
    if (!reader.Copy(0, head, 5) || std::memcmp(head, "%PDF-", 5) != 0) return;
    const uint64_t size = static_cast<uint64_t>(info->size);
    const uint64_t tailBytes = std::min<uint64_t>(size, 1024);
    std::vector<uint8_t> tail(static_cast<size_t>(tailBytes));
    if (!reader.Copy(size - tailBytes, tail.data(), tail.size())) return;
    static const char kStartXref[] = "startxref";
    auto found = std::find_end(tail.begin(), tail.end(), kStartXref, kStartXref + 9);
    if (found == tail.end()) return;
    size_t i = static_cast<size_t>(found - tail.begin()) + 9;
    while (i < tail.size() && (tail[i] == ' ' || tail[i] == '\r' || tail[i] == '\n' || tail[i] == '\t')) ++i;
    uint64_t offset = 0;
    size_t digits = 0;
    for (; i < tail.size() && tail[i] >= '0' && tail[i] <= '9' && digits < 19; ++i, ++digits)
        offset = offset * 10 + (tail[i] - '0');
    if (digits == 0) return;
    uint8_t there[64] = {};
    const size_t n = static_cast<size_t>(std::min<uint64_t>(sizeof there, size > offset ? size - offset : 0));
    if (n == 0 || !reader.Copy(offset, there, n) || !PdfUpdateFollows(std::span<const uint8_t>(there, n)))
        info->endGuessed = true;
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
