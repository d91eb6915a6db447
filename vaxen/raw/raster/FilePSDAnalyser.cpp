/*
 * Sizes a Photoshop file by following its length-prefixed sections to the image data. MatchHeader
 * accepts whatever sector it is offered, so the header's fields are checked in FindFileEnd, which
 * fails on an unreadable section or a compression other than 0 and 1.
 */
#include "raw/raster/FilePSDAnalyser.h"

#include "base/ByteOrder.h"
#include "raw/CSectorWindowReader.h"

int FilePSDAnalyser::MatchHeader(std::span<const uint8_t> /*sector*/, CRawFileInfo* info)
{
    if (info) info->typeId = kRawTypePSD;
    return 1;
}

bool FilePSDAnalyser::FindFileEnd(CRawFileInfo* info, IStorageDevice* device)
{
    if (!info || !device || info->startSector < 0) return false;
    CSectorWindowReader reader;
    reader.Open(device, static_cast<uint64_t>(info->startSector));
    uint8_t head[30];
    if (!reader.Copy(0, head, sizeof head)) return false;
    if (head[4] != 0 || head[5] != 1 || LoadBE32(head + 6) != 0 || LoadBE16(head + 10) != 0) return false;
    const uint32_t channels = LoadBE16(head + 12);
    const uint32_t height = LoadBE32(head + 14);
    const uint32_t width = LoadBE32(head + 18);
    const uint32_t depth = LoadBE16(head + 22);
    uint8_t field[4];
    // 26 header bytes and a 4-byte length come before the colour data: a length of 768 puts the
    // resources at 798.
    const uint64_t resourcesAt = 30 + uint64_t{LoadBE32(head + 26)};
    if (!reader.Copy(resourcesAt, field, 4)) return false;
    const uint64_t layerAt = resourcesAt + 4 + LoadBE32(field);
    if (!reader.Copy(layerAt, field, 4)) return false;
    const uint64_t imageAt = layerAt + 4 + LoadBE32(field);
    uint8_t word[2];
    if (!reader.Copy(imageAt, word, 2)) return false;
    const uint16_t compression = LoadBE16(word);
    if (compression == 0) {
        // Three channels of 8 bits at 100 by 100 give 240000 bits, so 30000 bytes follow the
        // compression word.
        const uint32_t bits = channels * depth * height * width;  // the header's 32-bit product
        info->size = static_cast<int64_t>(imageAt + 2 + bits / 8);
        return true;
    }
    if (compression != 1) return false;
    const uint64_t rows = uint64_t{height} * channels;
    if (rows == 0 || imageAt > 218103806) {
        info->size = static_cast<int64_t>(imageAt + 2);
        return true;
    }
    uint64_t countAt = imageAt + 2;
    uint32_t sum = 0;
    for (uint64_t i = 0; i < rows && countAt < 218103807; ++i, countAt += 2) {
        if (!reader.Copy(countAt, word, 2)) return false;
        sum += LoadBE16(word);
    }
    // The loop leaves countAt just past the table of 2-byte row counts, where the packed rows
    // begin, so adding their sum gives the end.
    info->size = static_cast<int64_t>(countAt + sum);
    return true;
}
