/*
 * Looks for the end of a Sigma X3F raw in two ways: a tracker judges sectors as they are fed to
 * it, and an older walk reads them from the device. EndTracking points the info at the older
 * analyser, so that the walk can follow a tracker that found no end. Both search a sector for the
 * marker only when its last four bytes are zero, or accept a marker that fills those four bytes.
 * When a zero-ended sector holds no marker, both look back across its front edge.
 */
#include "raw/cameraraw/X3FAnalyser.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>

#include "devices/IStorageDevice.h"
#include "raw/CSectorWindowReader.h"
#include "raw/TrackerWindow.h"

namespace {

// Offset of the first "SECd" in the bytes, or -1.
int64_t FindSecd(const uint8_t* bytes, size_t n)
{
    static const char kMarker[] = "SECd";
    const uint8_t* end = bytes + n;
    const uint8_t* hit = std::search(bytes, end, kMarker, kMarker + 4);
    return hit == end ? -1 : hit - bytes;
}

// Needs n of at least 4; both callers turn down smaller sectors first.
bool LastFourZero(const uint8_t* sector, size_t n)
{
    return (sector[n - 4] | sector[n - 3] | sector[n - 2] | sector[n - 1]) == 0;
}

}  // namespace

namespace Tolvik {

class X3FAnalyser::X3FRawFileInfo final : public CRawFileInfo {
public:
    explicit X3FRawFileInfo(X3FAnalyser* owner) : m_owner(owner) {}

    bool IsIncremental() override { return true; }
    void EndTracking(std::span<const uint8_t>, int64_t) override { analyser = m_owner->GetOlderAnalyser(); }
    // Returns 2 while the end is still open and 1 when tracking is over. Only the last path sets
    // size, so a 1 from the early checks means no end was found.
    int FeedSector(std::span<const uint8_t> sector, int64_t sectorNumber, RawScanContext* context) override
    {
        const auto sectorSize = static_cast<int64_t>(sector.size());
        if (sectorSize < 32 || sectorNumber < startSector) return 1;
        const int64_t offset = (sectorNumber - startSector) * sectorSize;
        if (offset >= m_limit) return 1;
        int64_t end = 0;
        if (!LastFourZero(sector.data(), sector.size())) {
            if (std::memcmp(&sector[sector.size() - 4], "SECd", 4) != 0) return 2;
            end = offset + sectorSize;
        } else {
            int64_t hit = FindSecd(sector.data(), sector.size());
            if (hit >= 0) {
                // With 512-byte sectors, a marker at byte 100 of the sector at offset 5120 gives
                // 5120 + 100 + 76 = 5296.
                end = offset + hit + 76;
            } else {
                if (!context || sectorNumber - context->windowFirstSector <= 1) return 2;
                // The marker may sit in the sector before, which did not end in zeros, or straddle
                // the edge. At offset 5120 the search starts at 4864; a hit at 200 there is file
                // offset 5064 and gives 5140.
                const int64_t half = sectorSize / 2;
                const uint8_t* from = TrackerBytesAt(sector, context, offset, offset - half,
                                                     static_cast<size_t>(half + sectorSize));
                if (!from || (hit = FindSecd(from, static_cast<size_t>(half + sectorSize))) < 0) return 2;
                end = offset - half + hit + 76;
            }
        }
        char stem[64];
        std::snprintf(stem, sizeof stem, "%" PRId64 "-%" PRId64 "_", startSector, sectorNumber);
        SetName(stem);
        size = end;
        return 1;
    }

private:
    // Not owned: EndTracking reads through it, so the analyser must outlive its infos.
    X3FAnalyser* m_owner;
    int64_t m_limit = kTrackLimit;
};

X3FAnalyser::X3FAnalyser() : IRawFileAnalyser(kTypeId), m_older(std::make_unique<FileX3FAnalyser>()) {}

X3FAnalyser::~X3FAnalyser() = default;

// The sector's bytes are not looked at, so the choice by signature has to be made before this
// call.
int X3FAnalyser::MatchHeader(std::span<const uint8_t>, CRawFileInfo* info)
{
    if (info) info->typeId = kTypeId;
    return 1;
}

CRawFileInfo* X3FAnalyser::CreateRawFileInfo()
{
    return new X3FRawFileInfo(this);
}

}  // namespace Tolvik

int FileX3FAnalyser::MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info)
{
    if (sector.empty()) return 0;
    if (info) info->typeId = kRawTypeX3F;
    return 1;
}

bool FileX3FAnalyser::FindFileEnd(CRawFileInfo* info, IStorageDevice* device)
{
    if (!info || !device || info->startSector < 0) return false;
    const uint32_t sectorSize = device->GetSectorSize();
    if (sectorSize < 64 || sectorSize > CSectorWindowReader::kMaxSectorSize) return false;
    CSectorWindowReader reader;
    reader.Open(device, static_cast<uint64_t>(info->startSector));
    std::vector<uint8_t> sector(sectorSize);
    std::vector<uint8_t> around(sectorSize + 50);
    uint64_t offset = 0;
    uint64_t end = 0;
    for (; offset < kWalkLimit && end == 0; offset += sectorSize) {
        if (!reader.Copy(offset, sector.data(), sectorSize)) {
            // The first unreadable sector ends the file where it begins.
            end = offset;
            break;
        }
        if (!LastFourZero(sector.data(), sectorSize)) {
            // A directory marker filling the last four bytes ends the file with this sector.
            if (std::memcmp(&sector[sectorSize - 4], "SECd", 4) == 0) end = offset + sectorSize;
            continue;
        }
        const int64_t hit = FindSecd(sector.data(), sectorSize);
        if (hit >= 0) {
            end = offset + static_cast<uint64_t>(hit) + 76;
            break;
        }
        // The second look covers the previous sector and 50 bytes of this one, which catches a
        // marker split by the edge. A failed read here only moves the walk on.
        const uint64_t from = offset >= sectorSize ? offset - sectorSize : 0;
        if (reader.Copy(from, around.data(), around.size())) {
            const int64_t before = FindSecd(around.data(), around.size());
            if (before >= 0) end = from + static_cast<uint64_t>(before) + 76;
        }
    }
    info->typeId = kRawTypeX3F;
    // With no marker before kWalkLimit, the distance walked becomes the size.
    info->size = static_cast<int64_t>(end != 0 ? end : offset);
    return true;
}
