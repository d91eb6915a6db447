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
                                     bool* exact)
{
    *exact = false;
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
                return unit + i + 22 + LoadLE16(record + at + 20);
            }
        }
        data = reader.GetData(unit);
        if (!data || reader.Available(unit) < 512) return unit;
        if (LoadLE32(data + 508) != 0) continue;
        for (uint32_t i = 0; i <= 508; ++i) {
            if (data[i] == 'P' && data[i + 1] == 'K' && data[i + 2] == 5 && data[i + 3] == 6) {
                const uint8_t* end = reader.GetData(unit + i);
                if (!end || reader.Available(unit + i) < 22) return unit + i;
                return unit + i + 22 + LoadLE16(end + 20);
            }
        }
    }
    return offset + kEndSearchLimit;
}

bool FileZIPAnalyser::FindFileEnd(CRawFileInfo* info, IStorageDevice* device)
{
    if (!info || !device) return false;
    CSectorWindowReader reader;
    reader.Open(device, static_cast<uint64_t>(info->startSector));
    const uint8_t* first = reader.GetData(0);
    if (!first) return false;
    const std::span<const uint8_t> head(first, reader.Available(0));
    uint32_t kind = IsIpaArchive(head) ? kIpaTypeId : kTypeId;
    if (!IsZipRecord(head)) {
        info->size = 0;
        return false;
    }
    NoteFirstMember(head);
    ZipRecordRead read;
    if (!ZipContentSniffer::ReadRecord(head, m_office, &kind, &read)) return false;
    const std::string firstName = read.name;
    uint64_t offset = read.length;
    bool exact = false;         // the walk reached the end record of this archive: it ends there
    bool otherClosing = false;  // it reached one that closes an archive starting elsewhere
    ZipDirectoryFit fit;
    if (head.size() >= 30 && GetZipRecordKind(head) == ZipRecordKind::kLocal &&
        LoadLE32(head.data() + 18) == 0 && LoadLE32(head.data() + 22) == 0 &&
        (LoadLE16(head.data() + 6) & 0x0008) != 0) {
        // The first member's sizes follow its data: only the end record tells where the archive ends.
        offset = FindZipEnd(device, info->startSector, offset, &exact);
    }
    while (!exact && offset <= kWalkLimit) {
        const uint8_t* r = reader.GetData(offset);
        if (!r) break;
        const std::span<const uint8_t> record(r, reader.Available(offset));
        if (!IsZipRecord(record) || !ZipContentSniffer::ReadRecord(record, m_office, &kind, &read)) break;
        if (record.size() < 26) break;
        if (read.kind == ZipRecordKind::kCentral) fit.NoteCentral(record, offset);
        if (read.kind == ZipRecordKind::kEnd) {
            // An end record whose directory does not fit the carved start closes an archive whose
            // start lies elsewhere (this one's tail): where this copy ends is not known.
            exact = EndRecordCloses(reader, offset, fit);
            otherClosing = !exact;
            offset += read.length;
            break;
        }
        if (LoadLE32(r + 18) != 0 || LoadLE32(r + 22) != 0) {
            offset += read.length;
        } else {
            offset = FindZipEnd(device, info->startSector, offset, &exact);
            break;
        }
    }
    if (m_cdr && !m_office) kind = kCdrTypeId;

    const uint32_t sectorSize = reader.GetSectorSize();
    const uint64_t endSector = offset / sectorSize * sectorSize;
    const uint8_t* last = reader.GetData(endSector);
    if (exact || otherClosing) {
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
    info->endGuessed = !exact;
    info->SetName(firstName);
    return true;
}
