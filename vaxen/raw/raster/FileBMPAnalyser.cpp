#include "raw/raster/FileBMPAnalyser.h"

#include <cstdlib>

#include "base/ByteOrder.h"

int FileBMPAnalyser::MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info)
{
    if (sector.size() < 54 || sector[0] != 'B' || sector[1] != 'M') return 0;
    if (LoadLE16(&sector[6]) != 0 || LoadLE16(&sector[8]) != 0) return 0;
    const uint32_t headerSize = LoadLE32(&sector[14]);
    if (headerSize != 40 && headerSize != 124) return 0;
    if (info) {
        info->typeId = kRawTypeBMP;
        const uint32_t stated = LoadLE32(&sector[2]);
        info->size = stated;
        // The rows the header gives, for uncompressed pixels: a size that cannot hold them, or that
        // claims far more than they take (without a colour profile after them), is no proof of the
        // file's end.
        const int64_t width = static_cast<int32_t>(LoadLE32(&sector[18]));
        const int64_t height = std::llabs(static_cast<int32_t>(LoadLE32(&sector[22])));
        const uint32_t bits = LoadLE16(&sector[28]);
        const uint32_t compression = LoadLE32(&sector[30]);
        const uint32_t pixels = LoadLE32(&sector[10]);
        const bool plain = compression == 0 || compression == 3;
        if (plain && width > 0 && width <= 1 << 20 && height <= 1 << 20 &&
            (bits == 1 || bits == 4 || bits == 8 || bits == 16 || bits == 24 || bits == 32)) {
            const int64_t stride = (width * bits + 31) / 32 * 4;
            const int64_t rows = int64_t{pixels} + stride * height;
            if (stated < rows || (headerSize == 40 && stated > rows + 1024)) {
                info->size = stated < rows ? rows : stated;
                info->endGuessed = true;
            }
        }
    }
    return 1;
}
