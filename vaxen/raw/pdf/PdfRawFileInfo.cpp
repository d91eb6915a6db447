#include "raw/pdf/PdfRawFileInfo.h"

#include <algorithm>
#include <cstring>

#include "raw/RawCarvingRoutines.h"
#include "raw/RawScanContext.h"
#include "raw/pdf/FilePDFAnalyser.h"

using PdfRawFileInfo = BruteForce::PdfAnalyzer::PdfRawFileInfo;

namespace {

const uint8_t kEof[5] = {'%', '%', 'E', 'O', 'F'};

// The line end after "%%EOF" (CR, LF or CR LF) at the given window offset, in bytes.
uint64_t LineEndAfter(std::span<const uint8_t> window, uint64_t at)
{
    if (at < window.size() && window[at] == '\r') {
        return (at + 1 < window.size() && window[at + 1] == '\n') ? 2 : 1;
    }
    return (at < window.size() && window[at] == '\n') ? 1 : 0;
}

// Whether "startxref" stands in the 64 bytes before the window offset: the trailer of a whole file.
bool TrailerBefore(std::span<const uint8_t> window, uint64_t eofAt)
{
    const uint64_t from = eofAt > 64 ? eofAt - 64 : 0;
    static const char kStartXref[] = "startxref";
    return std::search(window.begin() + static_cast<ptrdiff_t>(from),
                       window.begin() + static_cast<ptrdiff_t>(eofAt), kStartXref,
                       kStartXref + 9) != window.begin() + static_cast<ptrdiff_t>(eofAt);
}

}  // namespace

PdfRawFileInfo::PdfRawFileInfo()
{
    typeId = BruteForce::PdfAnalyzer::kTypeId;
    work0 = kMinEnd;
    work1 = 0;
}

void PdfRawFileInfo::EndTracking(std::span<const uint8_t>, int64_t)
{
    auto* owner = dynamic_cast<BruteForce::PdfAnalyzer*>(analyser);
    analyser = owner ? owner->GetOlderAnalyser() : nullptr;
}

void PdfRawFileInfo::CheckAiHeader(std::span<const uint8_t> bytes)
{
    char text[4096] = {};
    const size_t n = std::min<size_t>(bytes.size(), 4095);
    std::memcpy(text, bytes.data(), n);
    if (bytes.size() < 10) return;
    for (size_t i = 0; i + 10 <= n; ++i) {
        if (std::memcmp(text + i, "%!PS-Adobe", 10) == 0) {
            if (std::strstr(text + i, "Adobe Illustrator")) typeId = BruteForce::PdfAnalyzer::kAiTypeId;
            return;
        }
    }
}

void PdfRawFileInfo::BuildName(const DocumentTags& tags)
{
    std::string a;
    if (!m_infoWanted) {
        a = !tags.lastAuthor.empty() ? tags.lastAuthor
            : !tags.author.empty()   ? tags.author
            : !tags.producer.empty() ? tags.producer
                                     : "unknown";
        nameStem = a;
    }
    if (!tags.title.empty())
        nameStem = tags.title + tags.modified;
    else if (!tags.lastAuthor.empty())
        nameStem = tags.lastAuthor + tags.modified;
    else if (!tags.author.empty())
        nameStem = tags.author + tags.modified;
    else if (tags.producer.empty())
        nameStem = tags.created;
    else
        nameStem = tags.producer + tags.modified;
    if (!m_infoWanted && (!nameStem.empty() || !tags.created.empty()))
        SetGroup(typeId != BruteForce::PdfAnalyzer::kTypeId ? kRawGroupAi : kRawGroupPdf, a);
    if (!tags.created.empty()) timeText = tags.created;
}

int PdfRawFileInfo::FeedSector(std::span<const uint8_t> sector, int64_t sectorNumber, RawScanContext* context)
{
    const uint64_t sectorSize = sector.size();
    if (!context || sectorSize < 64 || sectorNumber < startSector ||
        context->sectorOffset > context->window.size())
        return 2;
    // Another PDF starting at a sector of this one ends its search there: its end is a guess (the
    // walk after the scan stops at the next PDF header too). A disk of PDF headers so keeps one
    // of them followed at a time instead of one for every sector.
    if (sectorNumber > startSector && context->newTracker && context->newTracker->analyser == analyser) {
        BuildName(m_tags);
        size = (sectorNumber - startSector) * static_cast<int64_t>(sectorSize);
        endGuessed = true;
        return 1;
    }
    const std::span<const uint8_t> window = context->window;
    const std::span<const uint8_t> toBlockEnd = window.subspan(context->sectorOffset);
    if (m_infoWanted) {
        m_moreInBlock = context->blockEndSector > sectorNumber + 1;
        if (m_reader.FindInfo(sector, toBlockEnd, m_moreInBlock, &m_tags)) {
            if (m_tags.author.find("Illustrator") != std::string::npos)
                typeId = BruteForce::PdfAnalyzer::kAiTypeId;
            m_infoWanted = false;
        }
    }
    if (m_firstSector) {
        CheckAiHeader(toBlockEnd.first(
            std::min<uint64_t>(toBlockEnd.size(), m_moreInBlock ? 2 * sectorSize : sectorSize)));
        m_firstSector = false;
    }
    const uint64_t bytes = static_cast<uint64_t>(sectorNumber - startSector) * sectorSize;
    if (bytes > m_limit) {
        size = 0;
        return 1;
    }
    // Each "%%EOF" is judged in the sector that holds its last byte; the line after it ends the
    // document unless an incremental update follows, whatever else follows it.
    const uint64_t at = context->sectorOffset;
    const uint64_t lead = sectorNumber > startSector ? std::min<uint64_t>(4, at) : 0;
    const uint64_t stop = std::min<uint64_t>(at + sectorSize, window.size());
    for (uint64_t i = at - lead; i + 5 <= stop; ++i) {
        const void* hit = memmem(window.data() + i, stop - i, kEof, 5);
        if (!hit) break;
        i = static_cast<uint64_t>(static_cast<const uint8_t*>(hit) - window.data());
        // Below 20,480 bytes an end is taken only after a cross-reference trailer: an incremental
        // update's marker mid-file has one too, but a small file is no longer run into the next.
        if (bytes < static_cast<uint64_t>(work0 + work1) && !TrailerBefore(window, i)) continue;
        const uint64_t end = i + 5 + LineEndAfter(window, i + 5);
        if (BruteForce::PdfUpdateFollows(window.subspan(end))) continue;
        BuildName(m_tags);
        size = static_cast<int64_t>(bytes + end - at);
        return 1;
    }
    return 2;
}
