#include "raw/raster/FileICOAnalyser.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "base/ByteOrder.h"
#include "raw/CSectorWindowReader.h"

namespace {

// An icon's image is a bitmap without its file header (an information header of one of the known
// sizes) or a whole PNG.
bool IconImageStartsAt(std::span<const uint8_t> sector, uint64_t at)
{
    static constexpr uint8_t kPng[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    if (at + sizeof kPng > sector.size()) return false;
    if (std::memcmp(&sector[at], kPng, sizeof kPng) == 0) return true;
    const uint32_t header = LoadLE32(&sector[at]);
    return header == 12 || header == 40 || header == 52 || header == 56 || header == 108 || header == 124;
}

}  // namespace

int FileICOAnalyser::MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info)
{
    if (sector.size() < 6 + 16 * 16) return 0;
    const uint16_t kind = LoadLE16(&sector[2]);
    const uint16_t count = LoadLE16(&sector[4]);
    if ((kind != 1 && kind != 2) || count < 1 || count > 16) return 0;
    const uint64_t directoryEnd = 6 + uint64_t{count} * 16;
    uint64_t size = 6;
    uint64_t firstImage = UINT64_MAX;
    for (uint16_t i = 0; i < count; ++i) {
        const uint8_t* entry = &sector[6 + size_t{i} * 16];
        if (entry[3] != 0 || LoadLE16(entry + 6) > 256) return 0;
        // An icon's colour planes are 0 or 1 (a cursor keeps its hot spot there).
        if (kind == 1 && LoadLE16(entry + 4) > 1) return 0;
        const uint32_t imageSize = LoadLE32(entry + 8);
        const uint32_t imageAt = LoadLE32(entry + 12);
        if (imageSize > 0xA00000 || imageAt > 0xA00000 || imageAt < directoryEnd) return 0;
        firstImage = std::min<uint64_t>(firstImage, imageAt);
        size += uint64_t{imageSize} + 16;
    }
    if (size > 0x100000) return 0;
    // The images follow the directory, the first right after it: a run of bytes that only looks like
    // a directory points elsewhere, or at no image.
    if (firstImage != directoryEnd || !IconImageStartsAt(sector, firstImage)) return 0;
    if (info) {
        info->typeId = kind == 1 ? kRawTypeICO : kRawTypeCUR;
        info->size = static_cast<int64_t>(size);
    }
    return 1;
}

void FileICOAnalyser::ProveExtent(CRawFileInfo* info, IStorageDevice* device)
{
    if (!info || !device || info->size <= 0 || info->endGuessed || info->startSector < 0) return;
    CSectorWindowReader reader;
    reader.Open(device, static_cast<uint64_t>(info->startSector), 2);
    uint8_t directory[6 + 16 * 16];
    if (!reader.Copy(0, directory, 6)) return;
    const uint16_t count = LoadLE16(directory + 4);
    if (count < 1 || count > 16 || !reader.Copy(6, directory + 6, size_t{count} * 16)) return;
    const uint64_t size = static_cast<uint64_t>(info->size);
    for (uint16_t i = 0; i < count && !info->endGuessed; ++i) {
        const uint8_t* entry = directory + 6 + size_t{i} * 16;
        const uint64_t imageSize = LoadLE32(entry + 8);
        const uint64_t imageAt = LoadLE32(entry + 12);
        uint8_t header[40];
        if (imageAt + imageSize > size || imageSize < sizeof header ||
            !reader.Copy(imageAt, header, sizeof header))
            continue;
        // A bitmap without its file header, its height counting the rows of the mask after its own.
        const int64_t width = static_cast<int32_t>(LoadLE32(header + 4));
        const int64_t height = static_cast<int32_t>(LoadLE32(header + 8)) / 2;
        const uint32_t bits = LoadLE16(header + 14);
        const uint32_t used = LoadLE32(header + 32);
        if (LoadLE32(header) != 40 || LoadLE32(header + 16) != 0 || (bits != 1 && bits != 4 && bits != 8) ||
            width <= 0 || width > 256 || height < 3 || height > 256 || used > (1u << bits))
            continue;
        FileBMPAnalyser::PalettePicture picture;
        picture.palette = imageAt + sizeof header;
        picture.entries = used ? used : 1u << bits;
        picture.pixels = picture.palette + picture.entries * 4;
        picture.bits = bits;
        picture.across = static_cast<uint64_t>(width);
        picture.stride = static_cast<uint64_t>((width * bits + 31) / 32 * 4);
        picture.rows = static_cast<uint64_t>(height);
        // The mask's rows follow the picture's in the image.
        picture.endsTheFile = false;
        if (picture.pixels + picture.stride * picture.rows > imageAt + imageSize) continue;
        m_rows.ProvePaletteRows(info, device, picture);
    }
}
