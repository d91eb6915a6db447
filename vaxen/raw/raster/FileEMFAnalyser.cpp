/*
 * Recognises a metafile by fixed fields of a single sector and reports the size its header states;
 * a zero size is no match.
 */
#include "raw/raster/FileEMFAnalyser.h"

#include "base/ByteOrder.h"

int FileEMFAnalyser::MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info)
{
    if (sector.size() < 60) return 0;
    if (LoadLE32(&sector[40]) != 0x464D4520 || LoadLE16(&sector[58]) != 0) return 0;
    const uint32_t size = LoadLE32(&sector[48]);
    if (size == 0) return 0;
    if (info) {
        info->typeId = kRawTypeEMF;
        info->size = size;
    }
    return 1;
}
