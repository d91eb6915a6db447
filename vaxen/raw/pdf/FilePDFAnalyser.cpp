#include "raw/pdf/FilePDFAnalyser.h"

#include <algorithm>
#include <cstring>

#include "base/ByteOrder.h"
#include "raw/CSectorWindowReader.h"
#include "raw/RawCarvingRoutines.h"
#include "raw/pdf/PdfAnalyzer.h"

namespace {

int64_t FindEof(const uint8_t* bytes, size_t length)
{
    static const char kEof[] = "%%EOF";
    const uint8_t* it = std::search(bytes, bytes + length, kEof, kEof + 5);
    return it == bytes + length ? -1 : it - bytes;
}

}  // namespace

int FilePDFAnalyser::MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info)
{
    if (!BruteForce::IsPdfOrAiHeader(sector)) return 0;
    info->typeId = 50;
    return 1;
}

bool FilePDFAnalyser::FindFileEnd(CRawFileInfo* info, IStorageDevice* device)
{
    if (!info || !device) return false;
    CSectorWindowReader reader;
    reader.Open(device, static_cast<uint64_t>(info->startSector));
    uint64_t k = 0;
    for (; k < 1024; ++k) {
        const uint8_t* data = reader.GetData(k);
        if (!data) return false;
        const uint64_t available = std::min<uint64_t>(reader.Available(k), 4096);
        if (available >= 10 && std::memcmp(data, "%!PS-Adobe", 10) == 0) {
            char text[4097] = {};
            std::memcpy(text, data, available);
            if (std::strstr(text, "Adobe Illustrator")) {
                info->typeId = 5;
                break;
            }
        }
    }
    const uint32_t sectorSize = reader.GetSectorSize();
    uint64_t pos = (k % sectorSize == 0) ? k : 2048;
    while (pos <= kWalkLimit) {
        const uint8_t* data = reader.GetData(pos);
        if (!data || reader.Available(pos) < sectorSize) return false;
        if (pos != 0 && std::memcmp(data, "%PDF-", 5) == 0) break;  // another PDF begins here
        if (LoadLE32(data + sectorSize - 4) == 0) {
            const int64_t q = FindEof(data, sectorSize);
            if (q >= 0) {
                pos += static_cast<uint64_t>(q) + 7;
                break;
            }
            if (pos >= 5) {
                // Across the boundary with the previous sector.
                const uint8_t* before = reader.GetData(pos - 5);
                if (before && reader.Available(pos - 5) >= 10 && FindEof(before, 10) >= 0) {
                    pos += sectorSize + 5;
                    break;
                }
            }
        }
        pos += sectorSize;
    }
    info->size = ClampToDevice(static_cast<int64_t>((pos + sectorSize - 1) / sectorSize * sectorSize), device,
                               info->startSector);
    return true;
}
