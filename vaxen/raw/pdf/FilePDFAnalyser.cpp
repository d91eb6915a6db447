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
    info->typeId = kRawTypePDF;
    return 1;
}

bool FilePDFAnalyser::FindFileEnd(CRawFileInfo* info, IStorageDevice* device)
{
    if (!info || !device) return false;
    CSectorWindowReader reader;
    reader.Open(device, static_cast<uint64_t>(info->startSector));
    // A PostScript header in the first 1 024 bytes whose next 4 KiB name Illustrator makes the
    // file an Illustrator file. The bytes are in one window: looked for there, not byte by byte.
    const uint8_t* head = reader.GetData(0);
    if (!head) return false;
    const uint64_t headAvailable = reader.Available(0);
    const uint64_t reach = std::min<uint64_t>(headAvailable, 1024 + 9);  // headers starting below 1 024
    uint64_t k = 0;
    for (;; ++k) {
        const void* hit = k < reach ? memmem(head + k, reach - k, "%!PS-Adobe", 10) : nullptr;
        if (!hit) {
            k = 1024;
            break;
        }
        k = static_cast<uint64_t>(static_cast<const uint8_t*>(hit) - head);
        const uint64_t available = std::min<uint64_t>(headAvailable - k, 4096);
        char text[4097] = {};
        std::memcpy(text, head + k, available);
        if (std::strstr(text, "Adobe Illustrator")) {
            info->typeId = kRawTypeAI;
            break;
        }
    }
    // Fewer than 1 024 bytes to read (the device's end): no document.
    if (k == 1024 && headAvailable < 1024) return false;
    const uint32_t sectorSize = reader.GetSectorSize();
    uint64_t pos = (k % sectorSize == 0) ? k : 2048;
    // The first "%%EOF" line that no incremental update follows ends the document, whatever
    // follows it on the disk.
    while (pos <= kWalkLimit) {
        const uint8_t* data = reader.GetData(pos);
        if (!data || reader.Available(pos) < sectorSize) return false;
        if (pos != 0 && std::memcmp(data, "%PDF-", 5) == 0) break;  // another PDF begins here
        // From 4 bytes before the sector, so a marker cut by the boundary is seen once.
        const uint64_t from = pos >= 4 ? pos - 4 : pos;
        const uint8_t* bytes = reader.GetData(from);
        const uint64_t available = bytes ? reader.Available(from) : 0;
        const uint64_t scan = std::min<uint64_t>(available, pos + sectorSize - from);
        bool ended = false;
        for (uint64_t i = 0; bytes && i + 5 <= scan; ++i) {
            const int64_t q = FindEof(bytes + i, scan - i);
            if (q < 0) break;
            i += static_cast<uint64_t>(q);
            uint64_t end = i + 5;
            if (end < available && bytes[end] == '\r') ++end;
            if (end < available && bytes[end] == '\n') ++end;
            if (BruteForce::PdfUpdateFollows({bytes + end, static_cast<size_t>(available - end)})) continue;
            pos = from + end;
            ended = true;
            break;
        }
        if (ended) {
            info->size = ClampToDevice(static_cast<int64_t>(pos), device, info->startSector);
            return true;
        }
        pos += sectorSize;
    }
    info->size = ClampToDevice(static_cast<int64_t>((pos + sectorSize - 1) / sectorSize * sectorSize), device,
                               info->startSector);
    // No "%%EOF" before the next PDF or the walk's limit: where the document ends is not known.
    info->endGuessed = true;
    return true;
}

void FilePDFAnalyser::ProveExtent(CRawFileInfo* info, IStorageDevice* device)
{
    BruteForce::ProvePdfExtent(info, device);
}
