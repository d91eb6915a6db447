/*
 * Recognises a PNG by bytes 4 to 7 of its signature, then finds its end by stepping from chunk
 * header to chunk header on the device. MatchHeader sets only the type; the size, and whether it
 * is a guess, come from FindFileEnd. Chunk data and checksums are not read.
 */
#include "raw/raster/FilePNGAnalyser.h"

#include <cstring>

#include "base/ByteOrder.h"
#include "raw/CSectorWindowReader.h"

int FilePNGAnalyser::MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info)
{
    if (sector.size() < 8 || sector[4] != 0x0D || sector[5] != 0x0A || sector[6] != 0x1A || sector[7] != 0x0A)
        return 0;
    if (info) info->typeId = kRawTypePNG;
    return 1;
}

bool FilePNGAnalyser::FindFileEnd(CRawFileInfo* info, IStorageDevice* device)
{
    if (!info || !device || info->startSector < 0) return false;
    CSectorWindowReader reader;
    reader.Open(device, static_cast<uint64_t>(info->startSector));
    uint8_t head[24];
    if (!reader.Copy(0, head, sizeof head) || std::memcmp(head + 12, "IHDR", 4) != 0) return false;
    const uint32_t width = LoadBE32(head + 16);
    const uint32_t height = LoadBE32(head + 20);
    if (width < 1 || width > 0x7FFFFFFF || height < 1 || height > 0x7FFFFFFF) return false;
    const uint64_t ihdrLength = LoadBE32(head + 8);
    // The 8-byte signature plus the first chunk's length, type and checksum (12 bytes) make 20:
    // with 13 bytes of IHDR data the next chunk starts at 33.
    uint64_t offset = ihdrLength + 20;
    bool ended = false;
    if (ihdrLength <= 20971500) {
        for (;;) {
            uint8_t chunk[8];
            // A failed read leaves the offset just after the last good chunk, so the size still
            // stands, as a guess.
            if (!reader.Copy(offset, chunk, sizeof chunk)) break;
            const uint64_t length = LoadBE32(chunk);
            // Past the last chunk of a picture cut short lie zeros or another file's bytes: no
            // chunk of four letters.
            if (length > kChainLimit || !IsPngChunkType(chunk + 4)) break;
            offset += length + 12;
            if (std::memcmp(chunk + 4, "IEND", 4) == 0) {
                ended = true;
                break;
            }
            // Tested after IEND, so a closing chunk that reaches past the limit still counts as a
            // true end.
            if (offset >= 20971521) break;
        }
    }
    info->size = static_cast<int64_t>(offset);
    // Without its IEND chunk the picture ends, at the most, with the last chunk its chain gave.
    info->endGuessed = !ended;
    return true;
}

bool FilePNGAnalyser::IsPngChunkType(const uint8_t* type)
{
    for (int i = 0; i < 4; ++i) {
        const uint8_t c = type[i];
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
    }
    return true;
}
