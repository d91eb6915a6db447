#include "raw/vector/CEPSAnalyser.h"

#include <algorithm>
#include <cstring>

#include "base/ByteOrder.h"
#include "raw/CZeroEndRawFileInfo.h"
#include "raw/RawScanContext.h"

namespace BruteForce {

namespace {

// The text form ends after its "%%EOF" line outside any embedded document, whatever follows;
// without one it runs to zero fill as before.
class EpsRawFileInfo final : public CZeroEndRawFileInfo {
public:
    EpsRawFileInfo(uint64_t limit) : CZeroEndRawFileInfo(limit, 1) {}

    int FeedSector(std::span<const uint8_t> sector, int64_t n, RawScanContext* context) override
    {
        if (context && !context->window.empty() &&
            context->sectorOffset + sector.size() <= context->window.size()) {
            const std::span<const uint8_t> w = context->window;
            const uint64_t at = context->sectorOffset;
            // Each comment is judged in the sector that holds its last byte.
            const uint64_t from = n > startSector ? at - std::min<uint64_t>(at, 15) : at;
            const uint64_t stop = at + sector.size();
            const int64_t before = (n - startSector) * static_cast<int64_t>(sector.size());
            for (uint64_t i = from; i + 5 <= stop; ++i) {
                const auto* hit = static_cast<const uint8_t*>(std::memchr(&w[i], '%', stop - i));
                if (!hit) break;
                i = static_cast<uint64_t>(hit - w.data());
                // DSC comments stand at a line's start ("(%%EOF)" in a procedure is no end).
                auto is = [&](const char* text) {
                    const size_t k = std::strlen(text);
                    return i > 0 && (w[i - 1] == '\n' || w[i - 1] == '\r') && i + k <= stop && i + k > at &&
                           std::memcmp(&w[i], text, k) == 0;
                };
                if (is("%%BeginDocument")) {
                    ++m_depth;
                } else if (is("%%EndDocument")) {
                    if (m_depth > 0) --m_depth;
                } else if (m_depth == 0 && is("%%EOF")) {
                    uint64_t end = i + 5;
                    if (end < w.size() && w[end] == '\r') ++end;
                    if (end < w.size() && w[end] == '\n') ++end;
                    size = before + static_cast<int64_t>(end - at);
                    return 1;
                }
            }
        }
        const int result = CZeroEndRawFileInfo::FeedSector(sector, n, context);
        return result;
    }

private:
    uint32_t m_depth = 0;
};

}  // namespace

int CEPSAnalyser::MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info)
{
    if (sector.size() >= 11 && std::memcmp(sector.data(), "%!PS-Adobe-", 11) == 0) {
        m_textForm = true;
        if (info) info->typeId = kTypeId;
        return 1;
    }
    if (sector.size() >= 28 && sector[0] == 0xC5 && sector[1] == 0xD0 && sector[2] == 0xD3 &&
        sector[3] == 0xC6) {
        m_textForm = false;
        // PostScript, WMF and TIFF sections: offset and length each; the file ends after the last.
        uint32_t end = 0;
        for (size_t at : {4, 12, 20})
            end = std::max(end, static_cast<uint32_t>(LoadLE32(&sector[at]) + LoadLE32(&sector[at + 4])));
        if (info) {
            info->typeId = kTypeId;
            info->size = end;
        }
        return 1;
    }
    return 0;
}

CRawFileInfo* CEPSAnalyser::CreateRawFileInfo()
{
    if (m_textForm) return new EpsRawFileInfo(kTextLimit);
    return new CRawFileInfo();
}

}  // namespace BruteForce
