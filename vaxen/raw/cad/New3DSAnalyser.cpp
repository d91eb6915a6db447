/*
 * Finds where a 3D file ends, either from sectors as they are fed in or by reading the device. The
 * tracker settles on mesh or image from the first sector it accepts; an image is sized at once,
 * while a mesh is followed from chunk to chunk with the position kept between calls. EndTracking
 * switches the file to the File3DSAnalyser owned by New3DSAnalyser, whose FindFileEnd walks the
 * chunks again from the start.
 */
#include "raw/cad/New3DSAnalyser.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "base/ByteOrder.h"
#include "raw/CSectorWindowReader.h"
#include "raw/TrackerWindow.h"

namespace RawSpeed {

class New3DSAnalyser::New3DSRawFileInfo final : public CRawFileInfo {
public:
    explicit New3DSRawFileInfo(New3DSAnalyser* owner) : m_owner(owner) {}

    bool IsIncremental() override { return true; }
    void EndTracking(std::span<const uint8_t>, int64_t) override { analyser = m_owner->GetOlderAnalyser(); }
    int FeedSector(std::span<const uint8_t> sector, int64_t sectorNumber, RawScanContext* context) override;

private:
    int Finish(int64_t sectorNumber, int64_t end)
    {
        char stem[64];
        std::snprintf(stem, sizeof stem, "%" PRId64 "-%" PRId64 "_", startSector, sectorNumber);
        SetName(stem);
        size = end;
        return 1;
    }

    // Not owned. EndTracking takes a pointer to an object that the owner holds, so the owner must
    // outlive both this object and the use of that pointer.
    New3DSAnalyser* m_owner;
    int64_t m_position = 0;
    int64_t m_limit = kTrackLimit;
    uint64_t m_id = 0;
    uint64_t m_nextId = 0;
    uint64_t m_length = 0;
    bool m_mesh = true;
    bool m_firstSector = true;
    bool m_fresh = true;
    uint32_t m_imageUnits = 0;
};

// Returns 2 while the walk has to wait for another sector and 1 when it stops. Only a stop through
// Finish sets the name and size; the other returns of 1 leave them as they were.
int New3DSAnalyser::New3DSRawFileInfo::FeedSector(std::span<const uint8_t> sector, int64_t sectorNumber,
                                                  RawScanContext* context)
{
    const auto sectorSize = static_cast<int64_t>(sector.size());
    if (sectorSize < 512 || sectorNumber < startSector) return 2;
    const int64_t offset = (sectorNumber - startSector) * sectorSize;
    // The first accepted sector is taken for the file's header, so feeding has to begin at
    // startSector. The minimum of 512 bytes checked above keeps the read at 0x104 inside it.
    if (m_firstSector) {
        m_firstSector = false;
        m_mesh = LoadLE16(&sector[0]) == 0x4D4D;
        m_imageUnits = LoadLE32(&sector[0x104]);
    }
    if (offset > 5 * m_limit) return 1;
    if (!m_mesh) {
        // The header counts units of 512 bytes: 0x100000 units make 536870912 bytes, while
        // 0x200000 would make 1073741824 and are cut to 1000000000. A count above 1000000000 is
        // replaced by a fixed size.
        const int64_t end = m_imageUnits > 1000000000u
                                ? 200000000
                                : std::min<int64_t>(int64_t{m_imageUnits} * 512, 1000000000);
        return Finish(sectorNumber, end);
    }
    auto u16 = [&](int64_t at, uint64_t* out) {
        const uint8_t* p = TrackerBytesAt(sector, context, offset, at, 2);
        if (!p) return false;
        *out = LoadLE16(p);
        return true;
    };
    // Each step moves on by at least one record; a chain that does not is cut short.
    for (int steps = 0; steps < 4096; ++steps) {
        // The position may lie many sectors ahead. With 512-byte sectors, a main chunk of length
        // 5000 at 0 moves it to 5000, and the calls return 2 until the sector at offset 4608
        // arrives; if no main chunk starts there or 88 bytes on, the size is 5000.
        if (m_position < offset || m_position >= offset + sectorSize) return 2;
        if (m_position + 88 > offset + sectorSize) {
            if (!u16(m_position, &m_id) || !u16(m_position + 2, &m_length)) return 1;
            m_position += 88;
            m_fresh = false;
            continue;
        }
        if (m_fresh && (!u16(m_position, &m_id) || !u16(m_position + 2, &m_length))) return 1;
        uint64_t further = 0;
        if (!u16(m_position + 88, &further)) return 1;
        if (m_fresh) m_nextId = further;
        if (further == 0x4D4D) {
            m_position += 88;
            continue;
        }
        if (!m_fresh) m_position -= 88;
        if (m_id != 0x4D4D) return Finish(sectorNumber, m_position);
        const int64_t start = m_position;
        m_position += 88;
        if (m_nextId != 0) {
            // A length below 89 would not lead past the 88 bytes already stepped over, so the file
            // ends there.
            if (m_length < 89) return Finish(sectorNumber, m_position);
            m_position = start + static_cast<int64_t>(m_length);
            m_fresh = true;
        }
    }
    return 1;
}

New3DSAnalyser::New3DSAnalyser() : IRawFileAnalyser(kTypeId), m_older(std::make_unique<File3DSAnalyser>()) {}

// Defined where File3DSAnalyser is a complete type, which unique_ptr needs in order to delete it.
New3DSAnalyser::~New3DSAnalyser() = default;

int New3DSAnalyser::MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info)
{
    if (sector.size() < 512) return 0;
    const bool mesh = LoadLE16(&sector[0]) == 0x4D4D && LoadLE16(&sector[16]) == 0x3D3D;
    if (!mesh && std::memcmp(&sector[256], "NCSD", 4) != 0) return 0;
    if (info) info->typeId = kTypeId;
    return 1;
}

CRawFileInfo* New3DSAnalyser::CreateRawFileInfo()
{
    return new New3DSRawFileInfo(this);
}

}  // namespace RawSpeed

int File3DSAnalyser::MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info)
{
    if (sector.size() < 512 || std::memcmp(&sector[256], "NCSD", 4) == 0) return 0;
    // Either id in its place is enough here, whereas New3DSAnalyser::MatchHeader asks for both.
    if (LoadLE16(&sector[0]) != 0x4D4D && LoadLE16(&sector[16]) != 0x3D3D) return 0;
    if (info) info->typeId = kRawType3DS;
    return 1;
}

bool File3DSAnalyser::FindFileEnd(CRawFileInfo* info, IStorageDevice* device)
{
    if (!info || !device || info->startSector < 0) return false;
    CSectorWindowReader reader;
    reader.Open(device, static_cast<uint64_t>(info->startSector));
    uint64_t offset = 0;
    while (offset <= kWalkLimit) {
        uint8_t head[4];
        uint8_t further[2];
        if (!reader.Copy(offset, head, 4) || !reader.Copy(offset + 88, further, 2)) return false;
        const uint16_t next = LoadLE16(further);
        if (next == 0x4D4D) {
            offset += 88;
            continue;
        }
        const uint16_t length = LoadLE16(head + 2);
        // The zero length has to stop the walk, as the offset would otherwise stand still and the
        // loop would not end. The size is the offset of the chunk at which the walk stopped.
        if (next == 0 || LoadLE16(head) != 0x4D4D || length == 0) break;
        offset += length;
    }
    info->size = static_cast<int64_t>(offset);
    return true;
}
