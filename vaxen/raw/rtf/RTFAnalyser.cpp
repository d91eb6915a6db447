#include "raw/rtf/RTFAnalyser.h"

#include <cinttypes>
#include <cstdio>

#include "raw/RawCarvingRoutines.h"
#include "raw/RawScanContext.h"
#include "raw/rtf/FileRTFAnalyser.h"

namespace RawSpeed {

class RTFAnalyser::RTFRawFileInfo final : public CRawFileInfo {
public:
    explicit RTFRawFileInfo(RTFAnalyser* owner) : m_owner(owner) {}

    bool IsIncremental() override { return true; }
    void EndTracking(std::span<const uint8_t>, int64_t) override { analyser = m_owner->GetOlderAnalyser(); }
    int FeedSector(std::span<const uint8_t> sector, int64_t sectorNumber, RawScanContext* context) override
    {
        const auto sectorSize = static_cast<int64_t>(sector.size());
        if (sectorSize < 32 || sectorNumber < startSector) return 2;
        const int64_t offset = (sectorNumber - startSector) * sectorSize;
        int64_t end = 0;
        if (offset > m_limit) {
            end = offset;
        } else {
            if (offset < m_minimumOffset || !context || context->zeroTail < 8) return 2;
            // Just past the last non-zero byte, and the zero byte after it.
            end = offset + FindZeroTail(sector.data(), static_cast<int32_t>(sectorSize)) + 1;
        }
        char stem[64];
        std::snprintf(stem, sizeof stem, "%" PRId64 "-%" PRId64 "_", startSector, sectorNumber);
        SetName(stem);
        size = end;
        return 1;
    }

private:
    RTFAnalyser* m_owner;
    int64_t m_minimumOffset = 20;
    int64_t m_limit = kTrackLimit;
};

RTFAnalyser::RTFAnalyser() : IRawFileAnalyser(kTypeId), m_older(std::make_unique<FileRTFAnalyser>()) {}

RTFAnalyser::~RTFAnalyser() = default;

int RTFAnalyser::MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info)
{
    if (sector.size() < 5 || sector[4] != 'f') return 0;
    if (info) info->typeId = kTypeId;
    return 1;
}

CRawFileInfo* RTFAnalyser::CreateRawFileInfo()
{
    return new RTFRawFileInfo(this);
}

}  // namespace RawSpeed
