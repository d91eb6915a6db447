/*
 * Recognises MP4-family files by the brand in their first box and finds their end by hopping from
 * box to box. MatchHeader sets the type and clears the size. FindFileEnd then walks the chain from
 * the start sector, clamps the result to the device and marks the end as guessed if no index was
 * met. The extent proof is handed to the movie sample table code.
 */
#include "raw/mov/FileMP4Analyser.h"

#include <strings.h>

#include <cstring>

#include "raw/CSectorWindowReader.h"
#include "raw/RawCarvingRoutines.h"
#include "raw/mov/MovieSampleTables.h"

namespace {

// Byte 12 is where the following box's type lies when this box is a bare 8-byte header.
bool TypeIs(const uint8_t* header, const char* type)
{
    return strncasecmp(reinterpret_cast<const char*>(header + 4), type, 4) == 0 ||
           strncasecmp(reinterpret_cast<const char*>(header + 12), type, 4) == 0;
}

}  // namespace

namespace Mp4AtomWalker {

// Zero means no usable chain; any other stop returns the end of the last accepted box. With a
// first box of 32 bytes, a moov of 1000 and then an unknown type, the result is 1032.
int64_t Walk(CSectorWindowReader& reader, bool* sawIndex)
{
    if (sawIndex) *sawIndex = false;
    uint8_t header[16];
    if (!reader.Copy(0, header, sizeof header)) return 0;
    const uint32_t first = RawReadU32(header, false);
    if (first < 1) return 0;
    // 64-bit offsets: a file past 2 GiB keeps growing instead of turning negative.
    int64_t offset = first;
    for (int box = 0; box < 500; ++box) {
        if (!reader.Copy(static_cast<uint64_t>(offset), header, sizeof header)) break;
        uint64_t size = RawReadU32(header, false);
        if (size < 1) break;
        if (size == 1) {
            if (!TypeIs(header, "mdat")) break;
            // The 64-bit size counts its own 16-byte header, so smaller values end the walk.
            size = (uint64_t{RawReadU32(header + 8, false)} << 32) | RawReadU32(header + 12, false);
            if (size == 0) return 0;
            if (size < 16) break;
        } else {
            bool known = false;
            for (const char* t : {"mdat", "moov", "free", "moof", "mfra", "uuid", "wide", "skip", "pnot"})
                known = known || TypeIs(header, t);
            if (!known || size < 8) break;
        }
        // Keeps the sum below from overflowing.
        if (size > static_cast<uint64_t>(INT64_MAX - offset)) break;
        if (sawIndex && TypeIs(header, "moov")) *sawIndex = true;
        offset += static_cast<int64_t>(size);
    }
    return offset;
}

}  // namespace Mp4AtomWalker

bool FileMP4Analyser::FindFileEnd(CRawFileInfo* info, IStorageDevice* device)
{
    if (!info || !device) return false;
    CSectorWindowReader reader;
    reader.Open(device, static_cast<uint64_t>(info->startSector));
    bool sawIndex = false;
    const int64_t end = Mp4AtomWalker::Walk(reader, &sawIndex);
    if (end <= 0) return false;
    info->size = ClampToDevice(end, device, info->startSector);
    // Without its index (moov) the chain stopped where the copy was cut: its end is not known.
    info->endGuessed = !sawIndex;
    return info->size > 0;
}

void FileMP4Analyser::ProveExtent(CRawFileInfo* info, IStorageDevice* device)
{
    ProveMovieExtent(info, device, &m_budget);
}

int FileMP4Analyser::MatchHeader(std::span<const uint8_t> s, CRawFileInfo* info)
{
    // Four size bytes plus the eight characters compared below.
    if (s.size() < 12) return 0;
    const char* p = reinterpret_cast<const char*>(s.data() + 4);
    uint32_t type = 0;
    if (!strncasecmp(p, "ftypisom", 8) || !strncasecmp(p, "ftypmp41", 8) || !strncasecmp(p, "ftypmp42", 8)) {
        type = kTypeId;
    } else if (!strncasecmp(p, "ftypM4A ", 8)) {
        type = 45;
    } else if (!strncasecmp(p, "ftypM4V ", 8)) {
        type = 46;
    }
    if (!type) return 0;
    if (info) {
        info->typeId = type;
        info->size = 0;
    }
    return 1;
}
