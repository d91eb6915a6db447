/*
 * Ends a CRW file at one of three end records, found either in sectors as they are fed in or by a
 * walk over the device. Both ways share the header check and FindMarker, and both look for a
 * record inside the sector first and then across its start. The tracker keeps no progress of its
 * own and judges each sector afresh. FileCRWAnalyser, which EndTracking puts in its place,
 * remembers between calls which device sectors it has already searched, so overlapping candidates
 * do not read them again.
 */
#include "raw/cameraraw/CRWAnalyser.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/ByteOrder.h"
#include "devices/IStorageDevice.h"
#include "raw/CSectorWindowReader.h"
#include "raw/RawCarvingRoutines.h"
#include "raw/TrackerWindow.h"

namespace {

// The end records 07 28 kind 00 00 00 and the bytes that follow each.
struct EndMarker {
    uint8_t kind;
    int64_t follows;
};
constexpr EndMarker kMarkers[3] = {{0xA8, 70}, {0xB2, 60}, {0xE4, 50}};

// The first position (from 0 to n - length) where a marker's first `length` bytes stand; -1.
int64_t FindMarker(const uint8_t* bytes, int64_t n, int64_t length, const EndMarker** which)
{
    for (int64_t p = 0; p + length <= n; ++p) {
        if (bytes[p] != 0x07 || bytes[p + 1] != 0x28) continue;
        for (const EndMarker& m : kMarkers) {
            const uint8_t full[6] = {0x07, 0x28, m.kind, 0, 0, 0};
            // With a length of 5 the record's last zero goes untested; with 6 the whole record
            // must match. The loop bound keeps the compared bytes inside n either way.
            if (std::memcmp(bytes + p, full, static_cast<size_t>(length)) == 0) {
                *which = &m;
                return p;
            }
        }
    }
    return -1;
}

}  // namespace

namespace Tolvik {

// Bytes 0 to 3 are not examined here; the registry rows for this analyser carry them as keys, 49
// 49 1A 00 and 4D 4D 1A 00. Both MatchHeader methods rely on this check.
bool IsCrwHeader(std::span<const uint8_t> s)
{
    if (s.size() < 18 || s[4] != 0 || s[5] != 0 || std::memcmp(&s[6], "HEAP", 4) != 0) return false;
    const bool kind = std::memcmp(&s[10], "CCDR", 4) == 0 || std::memcmp(&s[10], "TIFP", 4) == 0 ||
                      std::memcmp(&s[10], "ARCH", 4) == 0;
    return kind && s[14] == 2 && s[15] == 0;
}

class CRWAnalyser::CRWRawFileInfo final : public CRawFileInfo {
public:
    explicit CRWRawFileInfo(CRWAnalyser* owner) : m_owner(owner) {}

    bool IsIncremental() override { return true; }
    void EndTracking(std::span<const uint8_t>, int64_t) override { analyser = m_owner->GetOlderAnalyser(); }
    int FeedSector(std::span<const uint8_t> sector, int64_t sectorNumber, RawScanContext* context) override
    {
        const auto sectorSize = static_cast<int64_t>(sector.size());
        if (sectorSize < 32 || sectorNumber < startSector) return 1;
        const int64_t offset = (sectorNumber - startSector) * sectorSize;
        // End records before this offset are ignored, so a match in the early part of the file
        // cannot cut it short.
        if (offset < kMinimumOffset) return 2;
        int64_t end = 0;
        if (offset >= kTrackLimit) {
            end = kTrackLimit;
        } else {
            if (!context || context->zeroTail < 9) return 2;
            const int64_t data = FindZeroTail(sector.data(), static_cast<int32_t>(sectorSize));
            const EndMarker* which = nullptr;
            int64_t hit = FindMarker(sector.data(), data, 5, &which);
            if (hit >= 0) {
                end = offset + hit + which->follows;
            } else if (sectorNumber >= 2 && sectorNumber > context->windowFirstSector) {
                // Covers a record that begins in the previous sector: 86 bytes on each side of the
                // boundary. That sector has to be within the window, hence the comparison with
                // windowFirstSector.
                const uint8_t* around = TrackerBytesAt(sector, context, offset, offset - 86, 172);
                if (around && (hit = FindMarker(around, 172, 5, &which)) >= 0)
                    end = offset - 86 + hit + which->follows;
            }
            if (end == 0) return 2;
            // After a B2 record, non-zero bytes at the computed end push it on by 10. A record at
            // 409700 gives 409760, which is byte 160 of a 512-byte sector; if the four bytes there
            // are not all zero, the end becomes 409770.
            if (which->kind == 0xB2) {
                const int64_t at = end % sectorSize;
                if (at + 4 <= sectorSize && LoadLE32(&sector[static_cast<size_t>(at)]) != 0) end += 10;
            }
        }
        char stem[64];
        std::snprintf(stem, sizeof stem, "%" PRId64 "-%" PRId64 "_", startSector, sectorNumber);
        SetName(stem);
        size = end;
        return 1;
    }

private:
    CRWAnalyser* m_owner;
};

CRWAnalyser::CRWAnalyser() : IRawFileAnalyser(kTypeId), m_older(std::make_unique<FileCRWAnalyser>()) {}

// Defaulted here because deleting m_older needs the full FileCRWAnalyser type.
CRWAnalyser::~CRWAnalyser() = default;

int CRWAnalyser::MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info)
{
    if (!IsCrwHeader(sector)) return 0;
    if (info) info->typeId = kTypeId;
    return 1;
}

CRawFileInfo* CRWAnalyser::CreateRawFileInfo()
{
    return new CRWRawFileInfo(this);
}

}  // namespace Tolvik

int FileCRWAnalyser::MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info)
{
    if (!Tolvik::IsCrwHeader(sector)) return 0;
    if (info) info->typeId = kRawTypeCRW;
    return 1;
}

FileCRWAnalyser::Look FileCRWAnalyser::LookAt(CSectorWindowReader& reader, uint64_t offset, uint64_t* end)
{
    const uint32_t sectorSize = reader.GetSectorSize();
    uint8_t sector[CSectorWindowReader::kMaxSectorSize];
    if (!reader.Copy(offset, sector, sectorSize)) return Look::kUnreadable;
    // An end is accepted only in a sector whose last four bytes are zero, and this holds for a
    // record across the boundary too.
    if (LoadLE32(&sector[sectorSize - 4]) != 0) return Look::kNoEnd;
    const EndMarker* which = nullptr;
    // The last start tried is sectorSize - 7. A record at sectorSize - 6 would have its non-zero
    // kind byte among the last four bytes, which the test above has already ruled out.
    const int64_t hit = FindMarker(sector, sectorSize - 6 + 5, 6, &which);
    if (hit >= 0) {
        *end = offset + static_cast<uint64_t>(hit) + static_cast<uint64_t>(which->follows);
        return Look::kEnd;
    }
    // A record across the boundary with the previous sector.
    uint8_t around[91 + 5];
    // Takes 80 bytes before the sector and 16 inside it. The file's first sector has nothing
    // before it, so its own first 96 bytes are searched instead.
    const uint64_t from = offset >= sectorSize ? offset - 80 : 0;
    if (reader.Copy(from, around, sizeof around)) {
        const int64_t at = FindMarker(around, static_cast<int64_t>(sizeof around), 6, &which);
        if (at >= 0) {
            *end = from + static_cast<uint64_t>(at) + 70;
            return Look::kEnd;
        }
    }
    return Look::kNoEnd;
}

bool FileCRWAnalyser::FindFileEnd(CRawFileInfo* info, IStorageDevice* device)
{
    if (!info || !device || info->startSector < 0) return false;
    const uint32_t sectorSize = device->GetSectorSize();
    if (sectorSize < 128 || sectorSize > CSectorWindowReader::kMaxSectorSize) return false;
    // What was learned holds for one device and one sector size only, so a change of either
    // discards it.
    if (device != m_knownDevice || sectorSize != m_knownSectorSize) {
        m_knownDevice = device;
        m_knownSectorSize = sectorSize;
        m_knownFrom = m_knownTo = m_endByte = -1;
    }
    CSectorWindowReader reader;
    reader.Open(device, static_cast<uint64_t>(info->startSector));
    const int64_t start = info->startSector;
    const int64_t lastK = static_cast<int64_t>(kWalkLimit / sectorSize);
    info->size = static_cast<int64_t>(kWalkLimit);
    for (int64_t k = 0; k <= lastK; ++k) {
        const int64_t s = start + k;
        // The first sector has no previous sector of the file: it is always looked at itself.
        if (k > 0 && s > m_knownFrom && s < m_knownTo) {
            // Lands on m_knownTo after the loop's own increment. If sectors 101 to 109 are known
            // to be empty and m_knownTo is 110, a file starting at 105 goes from k = 1 to k = 5. A
            // jump beyond lastK ends the loop with the capped size.
            k = m_knownTo - start - 1;
            continue;
        }
        if (k > 0 && s > m_knownFrom && s == m_knownTo && m_endByte >= 0) {
            // The remembered end is an absolute device byte, so each candidate subtracts its own
            // start from it.
            info->size = m_endByte - start * int64_t{sectorSize};
            return true;
        }
        const uint64_t offset = static_cast<uint64_t>(k) * sectorSize;
        uint64_t end = 0;
        const Look look = LookAt(reader, offset, &end);
        if (look == Look::kUnreadable) {
            // An unreadable sector ends the file with the bytes before it, not with a padded size.
            info->size = static_cast<int64_t>(offset);
            info->endGuessed = true;
            return offset != 0;
        }
        // The first sector's result stays out of the shared knowledge, because LookAt searched it
        // without the bytes of the sector before.
        if (k > 0) {
            // A sector that does not continue the known stretch starts a new one, and the old
            // stretch and its end are forgotten. Otherwise the stretch would claim sectors that
            // were not read.
            if (s != m_knownTo || s <= m_knownFrom) {
                m_knownFrom = s - 1;
                m_endByte = -1;
            }
            m_knownTo = look == Look::kEnd ? s : s + 1;
            if (look == Look::kEnd) m_endByte = start * int64_t{sectorSize} + static_cast<int64_t>(end);
        }
        if (look == Look::kEnd) {
            info->size = static_cast<int64_t>(end);
            return true;
        }
    }
    // No end within the walk's cap: its size is the cap, a guess.
    info->endGuessed = true;
    return true;
}
