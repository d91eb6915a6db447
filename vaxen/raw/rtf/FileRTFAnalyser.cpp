/*
 * Finds the end of an RTF document on the device by tracking brace depth one byte at a time. A NUL
 * inside an open group, unreadable data or the walk's cap also stop it, and the size is then
 * marked as guessed.
 */
#include "raw/rtf/FileRTFAnalyser.h"

#include "raw/CSectorWindowReader.h"

int FileRTFAnalyser::MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info)
{
    if (sector.size() < 5 || sector[4] != 'f') return 0;
    if (info) info->typeId = kRawTypeRTF;
    return 1;
}

bool FileRTFAnalyser::FindFileEnd(CRawFileInfo* info, IStorageDevice* device)
{
    if (!info || !device || info->startSector < 0) return false;
    CSectorWindowReader reader;
    reader.Open(device, static_cast<uint64_t>(info->startSector));
    uint8_t previous = 0;
    if (!reader.GetData(0) || !reader.Copy(4, &previous, 1)) return false;
    int64_t depth = 1;  // the opening brace at offset 0
    for (uint64_t offset = 6; offset < kWalkLimit; ++offset) {
        const uint8_t* p = reader.GetData(offset);
        if (!p || reader.Available(offset) == 0) {
            info->size = static_cast<int64_t>(offset);
            info->endGuessed = true;
            return false;
        }
        const uint8_t current = *p;
        // Depth follows the byte before the current one, so offset already stands just past a
        // closing brace when it counts: in "{\rtf1 a}" the brace at 8 gives size 9.
        if (previous == '{') ++depth;
        if (previous == '}') --depth;
        // A '{' directly after the closing brace keeps the walk going into that group.
        if (depth == 0 && current != '{') {
            info->size = static_cast<int64_t>(offset);
            return true;
        }
        if (current == 0 && depth != 0) {
            info->size = static_cast<int64_t>(offset);
            info->endGuessed = true;
            return false;
        }
        previous = current;
    }
    // Groups still open at the walk's cap: the closing brace was not seen.
    info->size = static_cast<int64_t>(kWalkLimit);
    info->endGuessed = true;
    return true;
}
