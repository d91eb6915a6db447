/*
 * Sizes a picture by stepping over its blocks, from offset 36 until four bytes are not the block
 * marker; that offset is the file's end. A failed read gives no size.
 */
#include "raw/raster/FilePSPAnalyser.h"

#include "base/ByteOrder.h"
#include "raw/CSectorWindowReader.h"
#include "raw/raster/PSPAnalyser.h"

int FilePSPAnalyser::MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info)
{
    if (!RawSpeed::IsPspHeader(sector)) return 0;
    if (info) info->typeId = kRawTypePSP;
    return 1;
}

bool FilePSPAnalyser::FindFileEnd(CRawFileInfo* info, IStorageDevice* device)
{
    if (!info || !device || info->startSector < 0) return false;
    CSectorWindowReader reader;
    reader.Open(device, static_cast<uint64_t>(info->startSector));
    constexpr uint64_t kLimit = 218103808;
    uint64_t offset = 36;
    uint8_t block[10];
    while (offset <= kLimit) {
        if (!reader.Copy(offset, block, sizeof block)) return false;
        if (LoadLE32(block) != 0x4B427E) break;
        // The length excludes the 10-byte block header: 90 at offset 36 leads to 136.
        offset += uint64_t{LoadLE32(block + 6)} + 10;
    }
    if (offset < 512) return false;
    info->size = static_cast<int64_t>(offset);
    return true;
}
