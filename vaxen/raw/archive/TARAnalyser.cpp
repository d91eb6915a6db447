/*
 * Finds where a tar archive ends by stepping from one entry header to the next, each step being
 * the 512-byte header plus the entry's data rounded up to whole blocks. The tracker does this on
 * sectors as they are fed, so it needs them in order, and keeps the next header's offset between
 * calls. When tracking ends early, it hands its info to the owned older analyser, which repeats
 * the walk by reading the device from the start sector.
 */
#include "raw/archive/TARAnalyser.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "raw/CSectorWindowReader.h"
#include "raw/RawCarvingRoutines.h"
#include "raw/RawScanContext.h"

// Eleven bytes are read, 124 to 134, so "00000001750" gives 1000. A header too short to hold the
// field gives 0.
uint64_t ReadTarSize(std::span<const uint8_t> h)
{
    if (h.size() < 136) return 0;
    uint64_t n = 0;
    for (int i = 0; i <= 10; ++i) {
        const uint8_t c = h[124 + i];
        n = n * 8 + ((c >= '0' && c <= '9') ? c - '0' : 0);
    }
    return n;
}

bool IsTarHeader(std::span<const uint8_t> h)
{
    return h.size() >= 262 && std::memcmp(h.data() + 257, "ustar", 5) == 0;
}

namespace {

bool IsZeroBlock(const uint8_t* b)
{
    for (int i = 0; i < 512; ++i)
        if (b[i]) return false;
    return true;
}

// Entry data is padded to whole blocks: 1000 becomes 1024, while 0 stays 0, so an empty entry
// advances the walk by its header alone.
uint64_t Round512(uint64_t n)
{
    return (n + 511) / 512 * 512;
}

}  // namespace

namespace RawSpeed {

class TARAnalyser::TARRawFileInfo final : public CRawFileInfo {
public:
    TARRawFileInfo() { typeId = kTypeId; }
    bool IsIncremental() override { return true; }
    void EndTracking(std::span<const uint8_t>, int64_t) override
    {
        // The tracker's own analyser always answers false in FindFileEnd, so the info must point
        // to the older one for a device walk to take place.
        auto* owner = dynamic_cast<TARAnalyser*>(analyser);
        analyser = owner ? owner->GetOlderAnalyser() : nullptr;
    }
    int FeedSector(std::span<const uint8_t> sector, int64_t sectorNumber, RawScanContext* context) override
    {
        if (!context || sectorNumber < startSector || sector.size() < 512) return 2;
        const uint64_t rel = static_cast<uint64_t>(sectorNumber - startSector) * sector.size();
        // Tar blocks are 512 bytes whatever the sector size: every header in this sector.
        while (m_next >= rel && m_next < rel + sector.size()) {
            const uint8_t* block = sector.data() + (m_next - rel);
            if (IsTarHeader({block, 512})) {
                m_next += 512 + Round512(ReadTarSize({block, 512}));
                continue;
            }
            // Two zero blocks end the archive; anything else ends it where it stands.
            char stem[64];
            std::snprintf(stem, sizeof(stem), "%" PRId64 "-%" PRId64 "_", startSector, sectorNumber);
            nameStem = stem;
            // With one entry of 1000 bytes, the next header is due at 1536; a zero block there
            // gives a size of 2560, the second zero block being counted without a look.
            size = static_cast<int64_t>(IsZeroBlock(block) ? m_next + 1024 : m_next);
            return 1;
        }
        return 2;
    }

private:
    uint64_t m_next = 0;  // offset of the next header
};

TARAnalyser::TARAnalyser() : IRawFileAnalyser(kTypeId), m_older(new FileTARAnalyser()) {}

TARAnalyser::~TARAnalyser() = default;

int TARAnalyser::MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info)
{
    if (!IsTarHeader(sector)) return 0;
    info->typeId = kTypeId;
    return 1;
}

CRawFileInfo* TARAnalyser::CreateRawFileInfo()
{
    return new TARRawFileInfo();
}

}  // namespace RawSpeed

int FileTARAnalyser::MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info)
{
    if (!IsTarHeader(sector)) return 0;
    info->typeId = RawSpeed::TARAnalyser::kTypeId;
    return 1;
}

bool FileTARAnalyser::FindFileEnd(CRawFileInfo* info, IStorageDevice* device)
{
    if (!info || !device) return false;
    CSectorWindowReader reader;
    reader.Open(device, static_cast<uint64_t>(info->startSector));
    uint64_t offset = 0;
    while (offset <= kWalkLimit) {
        const uint8_t* block = reader.GetData(offset);
        // A failed read at offset 0 rejects the candidate; later it keeps the length walked so
        // far.
        if (!block || reader.Available(offset) < 512) {
            if (offset == 0) return false;
            break;
        }
        if (!IsTarHeader({block, 512})) {
            if (offset == 0) return false;
            if (IsZeroBlock(block)) offset += 1024;  // the end-of-archive blocks
            break;
        }
        offset += 512 + Round512(ReadTarSize({block, 512}));
    }
    info->size = ClampToDevice(static_cast<int64_t>(offset), device, info->startSector);
    return true;
}
