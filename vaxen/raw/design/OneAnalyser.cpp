/*
 * Sizes a OneNote file by adding up the lengths of the sections that follow one another. The
 * tracker does so on fed sectors, keeping the next section's expected place between calls; the
 * older walk does it with reads from the device. Both go on only while the identifier bytes recur
 * at that place. EndTracking hands the info to the older analyser, which OneAnalyser owns and
 * which must therefore outlive the info's use of it.
 */
#include "raw/design/OneAnalyser.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "base/ByteOrder.h"
#include "raw/CSectorWindowReader.h"
#include "raw/TrackerWindow.h"

namespace RawSpeed {

// The extern declaration in the header gives this array external linkage; a const array would
// otherwise be local to this file.
const uint8_t kOneIdentifierTail[12] = {0x8C, 0xD8, 0xA7, 0x4D, 0xAE, 0xB1,
                                        0x53, 0x78, 0xD0, 0x29, 0x96, 0xD3};

namespace {

// A section's expected length: the 64-bit value at 196, or at 100 when that is zero.
int64_t SectionLength(const uint8_t* section)
{
    const uint64_t expected = LoadLE64(section + 196);
    return static_cast<int64_t>(expected != 0 ? expected : LoadLE64(section + 100));
}

}  // namespace

class OneAnalyser::ONERawFileInfo final : public CRawFileInfo {
public:
    explicit ONERawFileInfo(OneAnalyser* owner) : m_owner(owner) {}

    bool IsIncremental() override { return true; }
    void EndTracking(std::span<const uint8_t>, int64_t) override { analyser = m_owner->GetOlderAnalyser(); }
    int FeedSector(std::span<const uint8_t> sector, int64_t sectorNumber, RawScanContext* context) override
    {
        const auto sectorSize = static_cast<int64_t>(sector.size());
        if (sectorSize < 512 || sectorNumber < startSector) return 2;
        const int64_t offset = (sectorNumber - startSector) * sectorSize;
        if (m_firstSector) {
            m_firstSector = false;
            m_position = SectionLength(sector.data());
        }
        if (offset > m_limit) return 1;
        // The section's end must fall in this sector, its far edge included, with enough of the
        // block behind it for the 204 bytes that SectionLength reads up to.
        if (m_position <= offset || m_position > offset + sectorSize || !context ||
            context->blockEndSector - sectorNumber < 3)
            return 2;
        const uint8_t* next = TrackerBytesAt(sector, context, offset, m_position, 204);
        if (next && std::memcmp(next + 4, kOneIdentifierTail, 12) == 0) {
            const int64_t length = SectionLength(next);
            // The position stays where it is and soon lies behind the sectors fed, so the tracker
            // runs on to its limit and stops without a size.
            if (length <= 0 || length > m_limit || m_position + length > m_limit) return 2;
            m_position += length;
            return 2;
        }
        char stem[64];
        std::snprintf(stem, sizeof stem, "%" PRId64 "-%" PRId64 "_", startSector, sectorNumber);
        SetName(stem);
        // No section follows, or its bytes could not be had: the file ends where the last one did.
        size = m_position;
        return 1;
    }

private:
    OneAnalyser* m_owner;
    int64_t m_position = 0;
    int64_t m_limit = kTrackLimit;
    bool m_firstSector = true;
};

OneAnalyser::OneAnalyser() : IRawFileAnalyser(kTypeId), m_older(std::make_unique<FileONEAnalyser>()) {}

OneAnalyser::~OneAnalyser() = default;

// The first four bytes are left out of the comparison; the registry row for this analyser is keyed
// on four bytes of its own.
int OneAnalyser::MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info)
{
    if (sector.size() < 512 || std::memcmp(&sector[4], kOneIdentifierTail, 12) != 0) return 0;
    if (info) info->typeId = kTypeId;
    return 1;
}

CRawFileInfo* OneAnalyser::CreateRawFileInfo()
{
    return new ONERawFileInfo(this);
}

}  // namespace RawSpeed

int FileONEAnalyser::MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info)
{
    if (sector.size() < 512 || std::memcmp(&sector[4], RawSpeed::kOneIdentifierTail, 12) != 0) return 0;
    if (info) info->typeId = kRawTypeONE;
    return 1;
}

// Sections of 5000 and 3000 bytes give 8000. If not even the first section can be read or
// recognised, the size is 0 and the result still true.
bool FileONEAnalyser::FindFileEnd(CRawFileInfo* info, IStorageDevice* device)
{
    if (!info || !device || info->startSector < 0) return false;
    CSectorWindowReader reader;
    reader.Open(device, static_cast<uint64_t>(info->startSector));
    uint64_t offset = 0;
    uint8_t section[204];
    while (offset <= kWalkLimit && reader.Copy(offset, section, sizeof section) &&
           std::memcmp(section + 4, RawSpeed::kOneIdentifierTail, 12) == 0) {
        uint64_t length = LoadLE64(section + 196);
        if (length == 0) length = LoadLE64(section + 100);
        if (length == 0 || length > kWalkLimit) {
            // A length of zero would loop for ever and an oversized one cannot be followed, so the
            // size becomes the limit itself.
            offset = kWalkLimit;
            break;
        }
        offset += length;
    }
    info->size = static_cast<int64_t>(offset);
    return true;
}
