/*
 * Finds where a RAR archive ends by walking its chain of blocks: a 7-byte marker, then headers
 * that each tell how far on the next one lies. RarBlockHeader judges and measures one header. The
 * tracker, RARRawFileInfo, walks while sectors are fed and keeps the next header's offset between
 * calls. EndTracking passes the candidate to FileRARAnalyser, whose FindFileEnd walks the chain
 * again from the start on the device.
 */
#include "raw/archive/RARAnalyser.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "base/ByteOrder.h"
#include "raw/CSectorWindowReader.h"
#include "raw/RawCarvingRoutines.h"
#include "raw/RawScanContext.h"

namespace {

bool IsRarMarker(std::span<const uint8_t> s)
{
    static const uint8_t kMarker[7] = {'R', 'a', 'r', '!', 0x1A, 0x07, 0x00};
    return s.size() >= 7 && std::memcmp(s.data(), kMarker, 7) == 0;
}

}  // namespace

bool RarBlockHeader::IsValid(std::span<const uint8_t> h)
{
    if (h.size() < 7) return false;
    const uint8_t type = h[2];
    switch (type) {
        case 0x73:
        case 0x75:
        case 0x76:
        case 0x78:
        case 0x7A:
        case 0x7B:
            return true;
        case 0x74:
            // A member may be stored larger than it is; only the host system is checked.
            return h.size() >= 16 && h[15] < 5;
        case 0x77:
            return h.size() >= 14 && h[13] == 0;
        default:
            return false;
    }
}

bool RarBlockHeader::GetBlockSize(std::span<const uint8_t> h, uint64_t* size)
{
    if (!IsValid(h)) return false;
    const uint16_t headerSize = LoadLE16(h.data() + 5);
    // The type, flags and size fields alone take 7 bytes. Refusing less also means a measured
    // block is never empty, so both walks move forward at each step.
    if (headerSize < 7) return false;
    const uint8_t type = h[2];
    auto added = [&]() -> int64_t { return h.size() >= 11 ? LoadLE32(h.data() + 7) : -1; };
    switch (type) {
        case 0x73:
            if (headerSize < 10) return false;
            *size = headerSize;
            return true;
        case 0x74:
        case 0x77:
            if (added() < 0) return false;
            *size = uint64_t(added()) + headerSize;
            return true;
        case 0x75:
            // This type carries a 16-bit length at offset 7, not the 32-bit one: a header of 13
            // bytes with a length of 1000 gives a block of 1013.
            if (h.size() < 9) return false;
            *size = uint64_t{LoadLE16(h.data() + 7)} + headerSize;
            return true;
        case 0x76:
            *size = headerSize;
            return true;
        default:  // 0x78, 0x7A, 0x7B
            if (headerSize < 10 || added() < 0) return false;
            *size = uint64_t(added()) + headerSize;
            return true;
    }
}

// The end block is matched whole because GetBlockSize refuses it: its type byte is 0x7B and its
// header size 7, below the 10 asked of that type. Callers have to test for it separately.
bool RarBlockHeader::IsEndOfArchive(std::span<const uint8_t> h)
{
    static const uint8_t kEnd[7] = {0xC4, 0x3D, 0x7B, 0x00, 0x40, 0x07, 0x00};
    return h.size() >= 7 && std::memcmp(h.data(), kEnd, 7) == 0;
}

namespace RawSpeed {

class RARAnalyser::RARRawFileInfo final : public CRawFileInfo {
public:
    static constexpr int64_t kLimit = 1073741824;

    RARRawFileInfo() { typeId = kTypeId; }
    bool IsIncremental() override { return true; }
    // Swaps the analyser for the older one, so that a later search for the end goes to the device
    // walk. A candidate of another analyser class is left with none.
    void EndTracking(std::span<const uint8_t>, int64_t) override
    {
        auto* owner = dynamic_cast<RARAnalyser*>(analyser);
        analyser = owner ? owner->GetOlderAnalyser() : nullptr;
    }
    int FeedSector(std::span<const uint8_t> sector, int64_t sectorNumber, RawScanContext* context) override
    {
        if (!context || sectorNumber < startSector) return 2;
        const int64_t s = static_cast<int64_t>(sector.size());
        const int64_t rel = (sectorNumber - startSector) * s;
        // Past the limit the file is closed at the last block boundary reached, not at the current
        // sector.
        if (rel > kLimit) return Finish(sectorNumber, m_next);
        // Only a sector near the next header is worth a look. With 512-byte sectors and rel 1024,
        // m_next has to lie from 1025 to 1546.
        if (!m_pending || m_next <= rel || m_next > rel + s + 10) return 2;
        // Headers are read from the block buffer, never past the block's end.
        auto at = [&](int64_t offset, size_t want) -> std::span<const uint8_t> {
            // Turns a file offset into a window index: with the sector at 4096 in the window and
            // rel 1024, file offset 1100 is index 4172. An index outside the window gives an empty
            // span.
            const int64_t w = static_cast<int64_t>(context->sectorOffset) + (offset - rel);
            if (w < 0 || w >= static_cast<int64_t>(context->window.size())) return {};
            return context->window.subspan(
                static_cast<size_t>(w),
                std::min<size_t>(want, context->window.size() - static_cast<size_t>(w)));
        };
        for (int guard = 0; m_next <= rel + s + 10 && guard < 4096; ++guard) {
            uint64_t block = 0;
            // The first block is measured right after the marker, where m_next still stands: a
            // 13-byte block moves it from 7 to 20.
            if (m_first) {
                if (!RarBlockHeader::GetBlockSize(at(7, 505), &block)) return 2;
                m_next += static_cast<int64_t>(block);
                m_first = false;
                continue;
            }
            const std::span<const uint8_t> h = at(m_next, 32);
            if (h.size() < 32 && static_cast<int64_t>(context->sectorOffset) + (m_next - rel) + 32 >
                                     static_cast<int64_t>(context->window.size())) {
                return 2;  // the header lies past the block: the next block shows it
            }
            // This has to come before GetBlockSize, which would take the end block for a broken
            // header. The 7 added keeps the end block in the file.
            if (RarBlockHeader::IsEndOfArchive(h)) return Finish(sectorNumber, m_next + 7);
            if (!RarBlockHeader::GetBlockSize(h, &block)) {
                m_pending = false;
                break;
            }
            m_next += static_cast<int64_t>(block);
        }
        return 2;
    }

private:
    int Finish(int64_t sectorNumber, int64_t end)
    {
        char stem[64];
        std::snprintf(stem, sizeof(stem), "%" PRId64 "-%" PRId64 "_", startSector, sectorNumber);
        nameStem = stem;
        size = end;
        return 1;
    }

    // File offset of the next header to read, counted from the archive's start; 7 skips the
    // marker.
    int64_t m_next = 7;
    bool m_pending = true;
    bool m_first = true;
};

RARAnalyser::RARAnalyser() : IRawFileAnalyser(kTypeId), m_older(new FileRARAnalyser()) {}

RARAnalyser::~RARAnalyser() = default;

int RARAnalyser::MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info)
{
    if (!IsRarMarker(sector)) return 0;
    info->typeId = kTypeId;
    return 1;
}

CRawFileInfo* RARAnalyser::CreateRawFileInfo()
{
    return new RARRawFileInfo();
}

}  // namespace RawSpeed

int FileRARAnalyser::MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info)
{
    if (!IsRarMarker(sector)) return 0;
    info->typeId = RawSpeed::RARAnalyser::kTypeId;
    return 1;
}

bool FileRARAnalyser::FindFileEnd(CRawFileInfo* info, IStorageDevice* device)
{
    if (!info || !device) return false;
    CSectorWindowReader reader;
    reader.Open(device, static_cast<uint64_t>(info->startSector));
    auto at = [&](uint64_t offset, size_t want) -> std::span<const uint8_t> {
        const uint8_t* p = reader.GetData(offset);
        if (!p) return {};
        return {p, std::min<size_t>(want, reader.Available(offset))};
    };
    uint64_t block = 0;
    if (at(0, 1).empty() || !RarBlockHeader::GetBlockSize(at(7, 505), &block)) return false;
    uint64_t offset = block + 7;
    // The walk stops at the first header that cannot be measured, the end block among them, or
    // once the offset passes the limit.
    while (offset <= kWalkLimit) {
        const std::span<const uint8_t> h = at(offset, 32);
        // No bytes can be read where a block should start, so no end is given and info's size
        // stays as it was.
        if (h.empty()) return false;
        if (!RarBlockHeader::GetBlockSize(h, &block)) break;
        offset += block;
    }
    if (RarBlockHeader::IsEndOfArchive(at(offset, 7))) offset += 7;
    // Block sizes come from the archive itself, so their sum may run past the device.
    info->size = ClampToDevice(static_cast<int64_t>(offset), device, info->startSector);
    return true;
}
