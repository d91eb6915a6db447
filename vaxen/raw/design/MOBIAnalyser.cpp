/*
 * Sizes a Mobipocket book from its record list, with a tracker for sectors as they are fed and an
 * older walk that reads the device. Both take the record count from the header, go to the last
 * list entry and read the last record's offset there. The tracker also checks what that record
 * holds and falls back on zero fill, while the walk takes the offset as it is. EndTracking hands
 * the info to the older analyser.
 */
#include "raw/design/MOBIAnalyser.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "base/ByteOrder.h"
#include "raw/CSectorWindowReader.h"
#include "raw/RawCarvingRoutines.h"
#include "raw/RawScanContext.h"

namespace RawSpeed {

// Letter case in the label is ignored. The 78 bytes demanded also cover the four at 74, from which
// the list position is worked out.
bool IsMobiHeader(std::span<const uint8_t> sector)
{
    if (sector.size() < 78) return false;
    static const char kLabel[] = "BOOKMOBI";
    for (size_t i = 0; i < 8; ++i) {
        uint8_t c = sector[60 + i];
        if (c >= 'a' && c <= 'z') c = static_cast<uint8_t>(c - 32);
        if (c != static_cast<uint8_t>(kLabel[i])) return false;
    }
    return true;
}

class MOBIAnalyser::MOBIRawFileInfo final : public CRawFileInfo {
public:
    explicit MOBIRawFileInfo(MOBIAnalyser* owner) : m_owner(owner) {}

    bool IsIncremental() override { return true; }
    void EndTracking(std::span<const uint8_t>, int64_t) override { analyser = m_owner->GetOlderAnalyser(); }
    int FeedSector(std::span<const uint8_t> sector, int64_t sectorNumber, RawScanContext* context) override
    {
        const auto sectorSize = static_cast<int64_t>(sector.size());
        if (sectorSize < 512 || sectorNumber < startSector) return 2;
        const int64_t offset = (sectorNumber - startSector) * sectorSize;
        if (m_firstSector) {
            m_firstSector = false;
            // List entries are 8 bytes and start at 78, so the last of n is at 78 + 8 * (n - 1),
            // which is 8 * n + 70: ten records give 150.
            m_position = 8 * int64_t{static_cast<int32_t>(LoadBE32(&sector[74]))} + 70;
        }
        // The first position examined is the list entry, the second the record it points to. Both
        // may lie in one sector, hence a loop.
        while (!m_zeroTailMode && m_position >= offset && m_position < offset + sectorSize) {
            ++m_examined;
            if (m_position + 4 > offset + sectorSize) break;
            const uint8_t* p = &sector[static_cast<size_t>(m_position - offset)];
            if (p[0] == 0xE9 && p[1] == 0x8E && p[2] == 0x0D && p[3] == 0x0A)
                return Finish(sectorNumber, m_position + 4);
            // The last record is not the end marker, so only a zero tail can now end the book.
            if (m_examined >= 2) {
                m_zeroTailMode = true;
                break;
            }
            m_position = static_cast<int32_t>(LoadBE32(p));  // the last record's offset
        }
        if (offset > m_limit) {
            // Past the limit the tracker stops with no size of its own.
            size = 0;
            return 1;
        }
        if (m_zeroTailMode && context && context->zeroTail >= 9)
            return Finish(sectorNumber,
                          offset + FindZeroTail(sector.data(), static_cast<int32_t>(sectorSize)));
        return 2;
    }

private:
    int Finish(int64_t sectorNumber, int64_t end)
    {
        char stem[64];
        std::snprintf(stem, sizeof stem, "%" PRId64 "-%" PRId64 "_", startSector, sectorNumber);
        SetName(stem);
        size = end;
        return 1;
    }

    // Not owned; the analyser must outlive its infos, as EndTracking goes through it.
    MOBIAnalyser* m_owner;
    int32_t m_limit = kTrackLimit;
    uint32_t m_examined = 0;
    int64_t m_position = 0;
    bool m_zeroTailMode = false;
    bool m_firstSector = true;
};

MOBIAnalyser::MOBIAnalyser() : IRawFileAnalyser(kTypeId), m_older(std::make_unique<FileMOBIAnalyser>()) {}

MOBIAnalyser::~MOBIAnalyser() = default;

int MOBIAnalyser::MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info)
{
    if (!IsMobiHeader(sector)) return 0;
    if (info) info->typeId = kTypeId;
    return 1;
}

CRawFileInfo* MOBIAnalyser::CreateRawFileInfo()
{
    return new MOBIRawFileInfo(this);
}

int FileMOBIAnalyser::MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info)
{
    if (!IsMobiHeader(sector)) return 0;
    if (info) info->typeId = kRawTypeMOBI;
    return 1;
}

// Reads only two 4-byte values. A last record at 250000 gives a size of 250004; an unreadable
// value or an end at or below zero gives false and leaves info untouched.
bool FileMOBIAnalyser::FindFileEnd(CRawFileInfo* info, IStorageDevice* device)
{
    if (!info || !device || info->startSector < 0) return false;
    CSectorWindowReader reader;
    reader.Open(device, static_cast<uint64_t>(info->startSector));
    uint8_t b[4];
    if (!reader.Copy(74, b, 4)) return false;
    const int64_t at = 8 * int64_t{static_cast<int32_t>(LoadBE32(b))} + 70;
    if (at < 0 || !reader.Copy(static_cast<uint64_t>(at), b, 4)) return false;
    const int64_t last = static_cast<int32_t>(LoadBE32(b));
    if (last + 4 <= 0) return false;
    info->typeId = kRawTypeMOBI;
    info->size = last + 4;
    return true;
}

}  // namespace RawSpeed
