/*
 * Matches three XML kinds by their opening text and sizes a candidate by reading the device from
 * its start sector. The walk stops at the first sector whose last two bytes are zero. If that
 * never comes, the size is what was walked and the end is marked as guessed.
 */
#include "raw/vector/FileSVGAnalyser.h"

#include <cstring>
#include <vector>

#include "devices/IStorageDevice.h"
#include "raw/CSectorWindowReader.h"
#include "raw/RawCarvingRoutines.h"
#include "raw/vector/SVGAnalyser.h"

int FileSVGAnalyser::MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info)
{
    if (sector.size() < 64) return 0;
    uint32_t type = 0;
    if (Tolvik::StartsWithAnyCase(sector, 0, "<?xml") && Tolvik::StartsWithAnyCase(sector, 57, "<gpx"))
        type = 130;
    else if (Tolvik::StartsWithAnyCase(sector, 0, "<?xml") &&
             Tolvik::StartsWithAnyCase(sector, 39, "<!DOCTYPE plist"))
        type = 131;
    else if (std::memcmp(sector.data(), "<?xml version=\"", 15) == 0 &&
             Tolvik::HoldsSvgOpening(sector.first(std::min<size_t>(2048, sector.size()))))
        type = 91;
    if (type == 0) return 0;
    if (info) info->typeId = type;
    return 1;
}

bool FileSVGAnalyser::FindFileEnd(CRawFileInfo* info, IStorageDevice* device)
{
    if (!info || !device || info->startSector < 0) return false;
    const uint32_t sectorSize = device->GetSectorSize();
    // The end test reads the last two bytes, so a sector needs at least two.
    if (sectorSize < 2 || sectorSize > CSectorWindowReader::kMaxSectorSize) return false;
    CSectorWindowReader reader;
    reader.Open(device, static_cast<uint64_t>(info->startSector));
    std::vector<uint8_t> sector(sectorSize);
    uint64_t offset = 0;
    // Replaces whatever type MatchHeader set, 130 and 131 included.
    info->typeId = kRawTypeSVG;
    bool ended = false;
    // With 512-byte sectors the last one read starts at 5242880; a walk that finds no end stops
    // with the offset at 5243392.
    for (; offset < kWalkLimit; offset += sectorSize) {
        // A failed read leaves the offset at that sector, so the size counts just the sectors
        // before it.
        if (!reader.Copy(offset, sector.data(), sector.size())) break;
        if (sector[sectorSize - 1] != 0 || sector[sectorSize - 2] != 0) continue;
        // The first sector ending in zeros: the text ends at its last non-zero byte.
        offset += static_cast<uint64_t>(FindZeroTail(sector.data(), static_cast<int32_t>(sectorSize)));
        ended = true;
        break;
    }
    info->size = static_cast<int64_t>(offset);
    // The walk's limit, the device's end or a sector it could not read came first: not its end.
    if (!ended) info->endGuessed = true;
    return true;
}
