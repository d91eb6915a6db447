/*
 * Finds where LHA and StuffIt archives end so that they can be cut out of raw sectors. MatchHeader
 * accepts a start sector, CreateRawFileInfo hands out a tracker, and FeedSector takes the sectors
 * that follow, returning 2 to ask for more and 1 once size is set. LzhChain holds the
 * header-to-header arithmetic that the LZH tracker and FileLZHAnalyser share, so a change to Step
 * moves both results. EndTracking swaps the candidate's analyser for the older one, whose
 * FindFileEnd reads the device itself instead of the scan window.
 */
#include "raw/lzh/LzhSitAnalysers.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/ByteOrder.h"
#include "raw/CSectorWindowReader.h"
#include "raw/RawCarvingRoutines.h"
#include "raw/RawScanContext.h"

namespace {

// The five method characters sit at bytes 2 to 6, behind the length byte and one more, so a span
// under 7 bytes is refused before the compare.
bool MethodIs(std::span<const uint8_t> h, const char* method)
{
    return h.size() >= 7 && std::memcmp(h.data() + 2, method, 5) == 0;
}

// Stem(100, 250, true) gives "100-250_" and false leaves the underscore off.
std::string Stem(int64_t start, int64_t sector, bool underscore)
{
    char text[64];
    std::snprintf(text, sizeof(text), underscore ? "%" PRId64 "-%" PRId64 "_" : "%" PRId64 "-%" PRId64, start,
                  sector);
    return text;
}

const uint8_t kAltSignature[16] = {0x57, 0x45, 0x42, 0x42, 0x41, 0x49, 0x4B, 0x45,
                                   0x66, 0x66, 0xEB, 0xB4, 0xA3, 0x74, 0xBD, 0x7B};

// The caller must have checked that eight bytes can be read at p; the fourth has three accepted
// values.
bool SitxMarkerAt(const uint8_t* p)
{
    return p[0] == 0x02 && p[1] == 0xD7 && p[2] == 0x0A && (p[3] == 0x19 || p[3] == 0x3B || p[3] == 0x10) &&
           p[4] == 0x98 && p[5] == 0xF6 && p[6] == 0x42 && p[7] == 0x88;
}

}  // namespace

// Moves position by the header length h[0] plus, except for -lhd-, the packed size at bytes 7 to
// 10. Until an -lhd- or -lh7- header sets explicitSize, two more bytes are added for each header,
// and a failed read takes them back to try again. Length 30 and packed size 100 lead from 0 to
// 132; if 132 holds no header, 130 is tried.
int LzhChain::Step(std::span<const uint8_t> h)
{
    const bool readable = h.size() >= 11;
    const int64_t length = readable ? h[0] : 0;
    const int64_t packed = readable ? LoadLE32(h.data() + 7) : 0;
    if (readable && (MethodIs(h, "-lh5-") || MethodIs(h, "-lh0-"))) {
        position += explicitSize ? length + packed : length + packed + 2;
        if (!explicitSize) twoAdded = true;
        movedBack = false;
        return 1;
    }
    if (readable && MethodIs(h, "-lhd-")) {
        position += length;
        explicitSize = true;
        movedBack = false;
        return 1;
    }
    if (readable && MethodIs(h, "-lh7-")) {
        position += length + packed;
        explicitSize = true;
        movedBack = false;
        return 1;
    }
    if (twoAdded) {
        // Cleared before the retry, so a second failure in a row ends the chain instead of moving
        // back again.
        twoAdded = false;
        position -= 2;
        movedBack = true;
        return -1;
    }
    // Both ways the end is one byte past the position tried first: 132 + 1, or 130 + 3 after a
    // move back, is 133.
    position += movedBack ? 3 : 1;
    return 0;
}

namespace Tolvik {

class LZHAnalyser::LZHRawFileInfo final : public CRawFileInfo {
public:
    static constexpr int64_t kLimit = 209715200;

    LZHRawFileInfo() { typeId = kTypeId; }
    bool IsIncremental() override { return true; }
    // The LZHAnalyser owns the older analyser, so the pointer set here is good only while that
    // object lives. An analyser of another type leaves null.
    void EndTracking(std::span<const uint8_t>, int64_t) override
    {
        auto* owner = dynamic_cast<LZHAnalyser*>(analyser);
        analyser = owner ? owner->GetOlderAnalyser() : nullptr;
    }
    int FeedSector(std::span<const uint8_t> s, int64_t sectorNumber, RawScanContext* context) override
    {
        if (!context || sectorNumber < startSector || s.empty()) return 2;
        const int64_t rel = (sectorNumber - startSector) * static_cast<int64_t>(s.size());
        if (rel >= 10 * kLimit) return Finish(sectorNumber, kLimit);
        const int64_t windowEnd = rel + static_cast<int64_t>(s.size());
        // The next header lies beyond this sector, so there is nothing to read yet.
        if (windowEnd <= m_chain.position) return 2;
        // An -lhd- header of length 0 leaves position where it is, and this count is what ends
        // such a loop.
        for (int i = 0; i < 1025; ++i) {
            // The header in the block buffer, never before or past it.
            const int64_t at = static_cast<int64_t>(context->sectorOffset) + (m_chain.position - rel);
            if (at < 0 || at >= static_cast<int64_t>(context->window.size())) return 2;
            const std::span<const uint8_t> h = context->window.subspan(static_cast<size_t>(at));
            if (h.size() < 11 && m_chain.position + 11 > windowEnd) return 2;  // wait for more bytes
            const int step = m_chain.Step(h.first(std::min<size_t>(h.size(), 16)));
            if (step == 0) return Finish(sectorNumber, m_chain.position);
            if (m_chain.position >= windowEnd) return 2;
        }
        return 2;
    }

private:
    int Finish(int64_t sectorNumber, int64_t end)
    {
        nameStem = Stem(startSector, sectorNumber, true);
        size = end;
        return 1;
    }
    LzhChain m_chain;
};

LZHAnalyser::LZHAnalyser() : IRawFileAnalyser(kTypeId), m_older(new FileLZHAnalyser()) {}
LZHAnalyser::~LZHAnalyser() = default;

// A leading -lh7- header is accepted here but not by FileLZHAnalyser, although the shared Step
// follows it in both.
int LZHAnalyser::MatchHeader(std::span<const uint8_t> s, CRawFileInfo* info)
{
    if (!(MethodIs(s, "-lh5-") || MethodIs(s, "-lh0-") || MethodIs(s, "-lhd-") || MethodIs(s, "-lh7-")))
        return 0;
    info->typeId = kTypeId;
    return 1;
}

CRawFileInfo* LZHAnalyser::CreateRawFileInfo()
{
    return new LZHRawFileInfo();
}

}  // namespace Tolvik

int FileLZHAnalyser::MatchHeader(std::span<const uint8_t> s, CRawFileInfo* info)
{
    if (!(MethodIs(s, "-lh5-") || MethodIs(s, "-lh0-") || MethodIs(s, "-lhd-"))) return 0;
    info->typeId = Tolvik::LZHAnalyser::kTypeId;
    return 1;
}

// Walks the chain on the device and rounds its end up to whole sectors: 1300 becomes 1536 with
// 512-byte sectors. An unreadable first header fails; running out of data later keeps the position
// reached.
bool FileLZHAnalyser::FindFileEnd(CRawFileInfo* info, IStorageDevice* device)
{
    if (!info || !device) return false;
    CSectorWindowReader reader;
    reader.Open(device, static_cast<uint64_t>(info->startSector));
    if (!reader.GetData(0)) return false;
    LzhChain chain;
    for (int i = 0; i < 2048; ++i) {
        if (chain.position < 0) return false;
        const uint8_t* p = reader.GetData(static_cast<uint64_t>(chain.position));
        if (!p) break;
        const int64_t before = chain.position;
        // A result of -1 needs no branch of its own, as the next pass reads at the position moved
        // back.
        const int step =
            chain.Step({p, std::min<uint64_t>(reader.Available(static_cast<uint64_t>(before)), 16)});
        if (step == 0) {
            if (before == 0) return false;
            chain.position = before;  // the walk stops at the header it cannot read
            break;
        }
        if (chain.position > static_cast<int64_t>(kWalkLimit)) break;
    }
    const uint64_t s = reader.GetSectorSize();
    const uint64_t end = (static_cast<uint64_t>(chain.position) + s - 1) / s * s;
    info->size = ClampToDevice(static_cast<int64_t>(end), device, info->startSector);
    return true;
}

namespace RawSpeed {

class SITAnalyser::SITRawFileInfo final : public CRawFileInfo {
public:
    static constexpr int64_t kLimit = 2000000000;

    SITRawFileInfo() { typeId = kTypeId; }
    bool IsIncremental() override { return true; }
    void EndTracking(std::span<const uint8_t>, int64_t) override
    {
        auto* owner = dynamic_cast<SITAnalyser*>(analyser);
        analyser = owner ? owner->GetOlderAnalyser() : nullptr;
    }
    // The first sector fed settles which of three forms this is. SIT takes its length from that
    // sector, the alternate signature ends at zero fill, and SITX ends at zero fill with a marker
    // near its start.
    int FeedSector(std::span<const uint8_t> s, int64_t sectorNumber, RawScanContext* context) override
    {
        if (!context || sectorNumber < startSector || s.size() < 88) return 2;
        const int64_t rel = (sectorNumber - startSector) * static_cast<int64_t>(s.size());
        if (m_first) {
            m_alternate = std::memcmp(s.data(), kAltSignature, 16) == 0;
            if (s[7] == ' ')
                m_sit5 = true, typeId = kTypeId;
            else if (s[7] == '!')
                m_sit5 = false, typeId = kSitxTypeId;
            m_first = false;
        }
        if (m_alternate) {
            if (context->zeroTail < 9) return 2;
            // A tail that starts at byte 100 of the fourth 512-byte sector gives 1536 + 100 =
            // 1636.
            size = rel + FindZeroTail(s.data(), static_cast<int32_t>(s.size()));
            nameStem = Stem(startSector, sectorNumber, false);
            return 1;
        }
        if (m_sit5) {
            // A length of 0 is no length: the walk decides (and drops the candidate).
            const uint32_t length = LoadBE32(s.data() + 84);
            size = length == 0 ? 0 : std::min<int64_t>(length, kLimit);
            return 1;
        }
        if (context->zeroTail < 4) return 2;
        if (rel > kLimit) {
            size = kLimit;
            endGuessed = true;  // no zero fill within the cap
            nameStem = Stem(startSector, sectorNumber, true);
            return 1;
        }
        const int64_t z = FindZeroTail(s.data(), static_cast<int32_t>(s.size()));
        const bool previous = sectorNumber > context->windowFirstSector + 1;
        // Tries 20 start positions, from 19 bytes before the fill up to the fill itself. A
        // negative p lies in the sector before, which is read from the window.
        for (int64_t p = z - 19; p <= z; ++p) {
            const int64_t at = static_cast<int64_t>(context->sectorOffset) + p;
            if (!previous && p < 0) continue;
            if (at < 0 || at + 8 > static_cast<int64_t>(context->window.size())) continue;
            if (SitxMarkerAt(context->window.data() + at)) {
                size = rel + z;
                nameStem = Stem(startSector, sectorNumber, false);
                return 1;
            }
        }
        return 2;
    }

private:
    bool m_sit5 = true;
    bool m_first = true;
    bool m_alternate = false;
};

SITAnalyser::SITAnalyser() : IRawFileAnalyser(kTypeId), m_older(new FileSITAnalyser()) {}
SITAnalyser::~SITAnalyser() = default;

// The type set here is provisional: FeedSector changes it to SITX when byte 7 is '!'.
int SITAnalyser::MatchHeader(std::span<const uint8_t> s, CRawFileInfo* info)
{
    if (s.size() < 16) return 0;
    if (std::memcmp(s.data() + 4, "fIt", 3) != 0 && std::memcmp(s.data(), kAltSignature, 16) != 0) return 0;
    info->typeId = kTypeId;
    return 1;
}

CRawFileInfo* SITAnalyser::CreateRawFileInfo()
{
    return new SITRawFileInfo();
}

}  // namespace RawSpeed

int FileSITAnalyser::MatchHeader(std::span<const uint8_t> s, CRawFileInfo*)
{
    return s.size() >= 7 && std::memcmp(s.data() + 4, "fIt", 3) == 0 ? 1 : 0;
}

// Uses the recorded length for SIT and searches sector by sector for the end marker of SITX. A
// search that finds none still succeeds, with the offset where it stopped as the size.
bool FileSITAnalyser::FindFileEnd(CRawFileInfo* info, IStorageDevice* device)
{
    if (!info) return false;
    // Cleared first, so that the failures below leave a size of 0.
    info->size = 0;
    if (!device) return false;
    CSectorWindowReader reader;
    reader.Open(device, static_cast<uint64_t>(info->startSector));
    const uint8_t* head = reader.GetData(0);
    if (!head || reader.Available(0) < 88) return false;
    if (head[7] == ' ') {
        info->typeId = RawSpeed::SITAnalyser::kTypeId;
        info->size = ClampToDevice(std::min<int64_t>(LoadBE32(head + 84), static_cast<int64_t>(kWalkLimit)),
                                   device, info->startSector);
        return true;
    }
    if (head[7] != '!') return false;
    info->typeId = RawSpeed::SITAnalyser::kSitxTypeId;
    const uint64_t s = reader.GetSectorSize();  // the walked device's own sector size
    uint64_t offset = 0;
    for (; offset <= kWalkLimit; offset += s) {
        const uint8_t* p = reader.GetData(offset);
        if (!p || reader.Available(offset) < s) break;
        // Only a sector that ends in two zero bytes is searched for the marker.
        if (p[s - 1] != 0 || p[s - 2] != 0) continue;
        for (uint64_t i = 0; i + 3 <= s; ++i) {
            if (p[i] == 0x02 && p[i + 1] == 0xD7 && p[i + 2] == 0x0A) {
                if (i + 8 <= s && p[i + 4] == 0x98 && p[i + 5] == 0xF6 && p[i + 6] == 0x42 &&
                    p[i + 7] == 0x88) {
                    // The fourth marker byte tells how many bytes follow the marker: at offset
                    // 1024, i = 100 and 0x19, the end is 1024 + 100 + 8 + 4 = 1136.
                    const uint64_t extra = p[i + 3] == 0x19 ? 4 : p[i + 3] == 0x3B ? 5 : 6;
                    info->size = ClampToDevice(static_cast<int64_t>(offset + i + 8 + extra), device,
                                               info->startSector);
                } else {
                    // The first three bytes without the rest of the marker put the end at this
                    // sector's start.
                    info->size = ClampToDevice(static_cast<int64_t>(offset), device, info->startSector);
                }
                return true;
            }
        }
        // Looks again from 16 bytes before the sector, for a marker in the tail of the previous
        // one, which was passed over if it did not end in zeros. The size then takes in the whole
        // current sector.
        const uint64_t from = offset > 16 ? offset - 16 : offset;
        const uint8_t* q = reader.GetData(from);
        if (q && reader.Available(from) >= 32) {
            for (uint64_t i = 0; i + 8 <= 32; ++i) {
                if (SitxMarkerAt(q + i)) {
                    info->size = ClampToDevice(static_cast<int64_t>(offset + s), device, info->startSector);
                    return true;
                }
            }
        }
    }
    info->size = ClampToDevice(static_cast<int64_t>(offset), device, info->startSector);
    return true;
}
