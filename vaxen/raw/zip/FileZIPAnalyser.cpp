#include "raw/zip/FileZIPAnalyser.h"

#include <strings.h>
#include <algorithm>

#include <cstring>

#include "base/ByteOrder.h"
#include "devices/IStorageDevice.h"
#include "raw/CSectorWindowReader.h"
#include "raw/RawCarvingRoutines.h"
#include "raw/zip/ZIPRawFileInfo.h"
#include "raw/zip/ZipContentSniffer.h"
#include "raw/zip/ZipMemberCheck.h"

bool FileZIPAnalyser::IsIpaArchive(std::span<const uint8_t> sector)
{
    if (sector.size() <= 30) return false;
    const std::span<const uint8_t> name = sector.subspan(30);
    for (const char* prefix :
         {"Payload", "iTunesArtwork", "iTunesMetadata.plist", "Container", "WatchKitSupport", "META-INF"}) {
        const size_t n = std::strlen(prefix);
        if (name.size() >= n && strncasecmp(reinterpret_cast<const char*>(name.data()), prefix, n) == 0)
            return true;
    }
    return false;
}

int FileZIPAnalyser::MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info)
{
    info->typeId = IsIpaArchive(sector) ? kIpaTypeId : kTypeId;
    return 1;
}

CRawFileInfo* FileZIPAnalyser::CreateRawFileInfo()
{
    return new ZIPRawFileInfo();
}

void FileZIPAnalyser::NoteFirstMember(std::span<const uint8_t> record)
{
    m_office = false;
    m_cdr = false;
    if (GetZipRecordKind(record) != ZipRecordKind::kLocal) return;
    const size_t length = std::min<size_t>(LoadLE16(record.data() + 26), record.size() - 30);
    const std::string name(reinterpret_cast<const char*>(record.data() + 30), length);
    m_office = name == "[Content_Types].xml" || name == "docProps/app.xml" || name == "Categories.xml" ||
               name.find("doc") != std::string::npos || name.find("ppt") != std::string::npos;
    m_cdr = name == "content/riffData.cdr";
}

namespace {

// Whether the end record at `at` of the candidate closes the archive the walk followed from its start.
bool EndRecordCloses(CSectorWindowReader& reader, uint64_t at, const ZipDirectoryFit& fit)
{
    // With the 76 bytes before it, where a Zip64 end record and locator may stand.
    const uint64_t from = at >= 76 ? at - 76 : 0;
    const size_t i = static_cast<size_t>(at - from);
    uint8_t record[98];
    if (!reader.Copy(from, record, i + 22)) return false;
    return fit.Closes({record, i + 22}, i, at);
}

}  // namespace

uint64_t FileZIPAnalyser::FindZipEnd(IStorageDevice* device, int64_t startSector, uint64_t offset,
                                     bool* exact, uint64_t* endAt, bool* insideWhole)
{
    *exact = false;
    int wholeLooks = 0;
    CSectorWindowReader reader;
    reader.Open(device, static_cast<uint64_t>(startSector));
    for (uint64_t unit = offset; unit - offset <= kEndSearchLimit; unit += 512) {
        const uint8_t* data = reader.GetData(unit);
        if (!data || reader.Available(unit) < 512) return unit;
        // The unit is copied out: each check below reads through the same window, which may move.
        uint8_t unitBytes[512];
        std::memcpy(unitBytes, data, sizeof unitBytes);
        for (uint32_t i = 0; i < 512; ++i) {
            if (unitBytes[i] != 'P') continue;
            // With the 76 bytes before it, where a Zip64 end record and locator may stand.
            const uint64_t from = unit + i >= 76 ? unit + i - 76 : 0;
            const size_t at = static_cast<size_t>(unit + i - from);
            uint8_t record[98];
            if (!reader.Copy(from, record, at + 22)) continue;
            if (IsZipEndAt({record, at + 22}, at, unit + i)) {
                *exact = true;
                *endAt = unit + i;
                return unit + i + 22 + LoadLE16(record + at + 20);
            }
            // One that closes an archive starting at an earlier sector, which lies whole from there:
            // this candidate is a piece of it (a few such looks at most).
            if (LoadLE32(record + at) == 0x06054B50 && wholeLooks < kWholeLooks) {
                ++wholeLooks;
                if (InsideWholeArchive(device, startSector, unit + i)) {
                    *endAt = unit + i;
                    *insideWhole = true;
                    return unit + i + 22 + LoadLE16(record + at + 20);
                }
            }
        }
        data = reader.GetData(unit);
        if (!data || reader.Available(unit) < 512) return unit;
        if (LoadLE32(data + 508) != 0) continue;
        for (uint32_t i = 0; i <= 508; ++i) {
            if (data[i] == 'P' && data[i + 1] == 'K' && data[i + 2] == 5 && data[i + 3] == 6) {
                const uint8_t* end = reader.GetData(unit + i);
                if (!end || reader.Available(unit + i) < 22) return unit + i;
                *endAt = unit + i;
                return unit + i + 22 + LoadLE16(end + 20);
            }
        }
    }
    return offset + kEndSearchLimit;
}

bool FileZIPAnalyser::WalkRecords(IStorageDevice* device, int64_t startSector, Walk* walk)
{
    CSectorWindowReader reader;
    reader.Open(device, static_cast<uint64_t>(startSector));
    const uint8_t* first = reader.GetData(0);
    if (!first) return false;
    const std::span<const uint8_t> head(first, reader.Available(0));
    walk->kind = IsIpaArchive(head) ? kIpaTypeId : kTypeId;
    if (!IsZipRecord(head)) return false;
    NoteFirstMember(head);
    ZipRecordRead read;
    if (!ZipContentSniffer::ReadRecord(head, m_office, &walk->kind, &read)) return false;
    walk->firstName = read.name;
    uint64_t offset = read.length;
    ZipDirectoryFit fit;
    if (head.size() >= 30 && GetZipRecordKind(head) == ZipRecordKind::kLocal &&
        LoadLE32(head.data() + 18) == 0 && LoadLE32(head.data() + 22) == 0 &&
        (LoadLE16(head.data() + 6) & 0x0008) != 0) {
        // The first member's sizes follow its data: only the end record tells where the archive ends.
        offset = FindZipEnd(device, startSector, offset, &walk->exact, &walk->endAt, &walk->insideWhole);
    }
    bool described = (read.flags & 0x0008) != 0;  // the member walked states its sizes after its data too
    while (!walk->exact && offset <= kWalkLimit) {
        const uint8_t* r = reader.GetData(offset);
        if (!r) break;
        if (described && reader.Available(offset) >= 4 && !IsZipRecord({r, reader.Available(offset)})) {
            // The data descriptor after its data: 12 bytes, 16 with its signature, 20 or 24 for Zip64.
            uint8_t next[24 + 30];
            if (!reader.Copy(offset, next, sizeof next)) break;
            size_t skip = 0;
            for (const size_t k : {size_t{16}, size_t{24}, size_t{12}, size_t{20}})
                if (skip == 0 && (k % 8 == 4 || LoadLE32(next) == 0x08074B50) &&
                    IsZipRecord({next + k, sizeof next - k}))
                    skip = k;
            if (skip == 0) break;
            offset += skip;
            described = false;
            continue;
        }
        const std::span<const uint8_t> record(r, reader.Available(offset));
        if (!IsZipRecord(record) || !ZipContentSniffer::ReadRecord(record, m_office, &walk->kind, &read))
            break;
        described = read.kind == ZipRecordKind::kLocal && (read.flags & 0x0008) != 0;
        if (record.size() < 26) break;
        if (read.kind == ZipRecordKind::kCentral) fit.NoteCentral(record, offset);
        if (read.kind == ZipRecordKind::kEnd) {
            // An end record whose directory does not fit the carved start closes an archive whose
            // start lies elsewhere (this one's tail): where this copy ends is not known.
            walk->exact = EndRecordCloses(reader, offset, fit);
            walk->endAt = offset;
            walk->endWalked = true;
            offset += read.length;
            break;
        }
        if (LoadLE32(r + 18) != 0 || LoadLE32(r + 22) != 0) {
            offset += read.length;
        } else {
            offset = FindZipEnd(device, startSector, offset, &walk->exact, &walk->endAt, &walk->insideWhole);
            break;
        }
    }
    walk->offset = offset;
    return true;
}

bool FileZIPAnalyser::InsideWholeArchive(IStorageDevice* device, int64_t startSector, uint64_t endAt)
{
    // The walk from the earlier start looks at no start earlier still: one level, whatever the disk holds.
    if (m_lookingInside) return false;
    CSectorWindowReader reader;
    reader.Open(device, static_cast<uint64_t>(startSector));
    const uint32_t sectorSize = reader.GetSectorSize();
    // The end record, with the Zip64 end record and locator that may stand in the 76 bytes before it.
    const uint64_t from = endAt >= 76 ? endAt - 76 : 0;
    const size_t i = static_cast<size_t>(endAt - from);
    uint8_t record[98];
    if (sectorSize == 0 || !reader.Copy(from, record, i + 22)) return false;
    const uint8_t* end = record + i;
    if (LoadLE32(end) != 0x06054B50 || LoadLE16(end + 4) != 0 || LoadLE16(end + 6) != 0) return false;
    uint64_t directory = LoadLE32(end + 16);
    uint64_t directorySize = LoadLE32(end + 12);
    uint64_t directoryEnd = endAt;
    if (directory == 0xFFFFFFFF && i == 76 && LoadLE32(end - 20) == 0x07064B50 &&
        LoadLE32(record) == 0x06064B50) {
        directorySize = LoadLE64(record + 40);
        directory = LoadLE64(record + 48);
        directoryEnd = endAt - 76;
    }
    // Where the archive starts, counted back from its directory: a whole number of sectors before
    // the candidate, on the device.
    if (directorySize > directoryEnd || directory <= directoryEnd - directorySize) return false;
    const uint64_t before = directory - (directoryEnd - directorySize);
    if (before % sectorSize != 0) return false;
    const uint64_t sectors = before / sectorSize;
    if (startSector < 0 || sectors > static_cast<uint64_t>(startSector)) return false;
    const int64_t archiveStart = startSector - static_cast<int64_t>(sectors);
    // The scan takes a local header there for an archive's start; its walk closes on this same record.
    uint8_t local[30];
    CSectorWindowReader atStart;
    atStart.Open(device, static_cast<uint64_t>(archiveStart));
    if (!atStart.Copy(0, local, sizeof local) ||
        GetZipRecordKind({local, sizeof local}) != ZipRecordKind::kLocal)
        return false;
    const bool office = m_office;
    const bool cdr = m_cdr;
    Walk walk;
    m_lookingInside = true;
    const bool walked = WalkRecords(device, archiveStart, &walk);
    m_lookingInside = false;
    m_office = office;
    m_cdr = cdr;
    return walked && walk.exact && walk.endAt == endAt + before;
}

bool FileZIPAnalyser::FindFileEnd(CRawFileInfo* info, IStorageDevice* device)
{
    if (!info || !device) return false;
    Walk walk;
    if (!WalkRecords(device, info->startSector, &walk)) {
        info->size = 0;
        return false;
    }
    // An end record that closes no archive starting here ends the tail of one that starts earlier:
    // when that archive lies whole from its own start, it is carved from there, and this piece of it
    // is no file of its own.
    if (walk.insideWhole ||
        (walk.endWalked && !walk.exact && InsideWholeArchive(device, info->startSector, walk.endAt))) {
        info->size = 0;
        return false;
    }
    uint64_t offset = walk.offset;
    uint32_t kind = walk.kind;
    if (m_cdr && !m_office) kind = kCdrTypeId;

    CSectorWindowReader reader;
    reader.Open(device, static_cast<uint64_t>(info->startSector));
    const uint32_t sectorSize = reader.GetSectorSize();
    const uint64_t endSector = offset / sectorSize * sectorSize;
    const uint8_t* last = reader.GetData(endSector);
    if (walk.exact || walk.endWalked) {
    } else if (last && reader.Available(endSector) >= sectorSize && LoadLE32(last + sectorSize - 4) != 0) {
        // The archive runs on to zero fill.
        offset = endSector;
        while (offset <= kZeroFillLimit) {
            const uint8_t* s = reader.GetData(offset);
            if (!s || reader.Available(offset) < sectorSize) break;
            bool zero = true;
            for (uint32_t i = sectorSize - 16; i < sectorSize; ++i) zero = zero && s[i] == 0;
            if (zero) {
                offset += sectorSize - 16;
                break;
            }
            offset += sectorSize;
        }
    } else if (!last) {
        offset = endSector;
    }
    info->typeId = kind;
    info->size = ClampToDevice(static_cast<int64_t>(offset), device, info->startSector);
    // Without its end record the archive's end is where the walk stopped: a copy cut short ends so.
    info->endGuessed = !walk.exact;
    info->SetName(walk.firstName);
    return true;
}

void FileZIPAnalyser::ProveExtent(CRawFileInfo* info, IStorageDevice* device)
{
    if (!info || !device || info->size <= 0 || info->endGuessed || info->startSector < 0) return;
    CSectorWindowReader reader;
    reader.Open(device, static_cast<uint64_t>(info->startSector));
    const uint32_t sectorSize = reader.GetSectorSize();
    uint64_t used = 0;
    const auto take = [&](uint64_t bytes) {
        if (bytes > kMemberCheckLimit - used || !m_budget.Take(info->startSector, sectorSize, bytes))
            return false;
        used += bytes;
        return true;
    };
    // Its size stays, zeros in it included: its records reach its end record, and what was written
    // over lies inside one of its members.
    if (CheckZipMembers(reader, static_cast<uint64_t>(info->size), take) == ZipMembersVerdict::kFail) {
        info->endGuessed = true;
        info->keepsZeroEnd = true;
    }
}
