// The AutoCAD 2007 file-header decoder and the DWG tracker over the input as a block of sectors,
// and the deferred TIFF walk over the input as a device (maker structures of Sony A100, Kodak
// and Panasonic files included).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "raw/RawScanContext.h"
#include "raw/cad/CDWGAnalyser.h"
#include "raw/cad/DwgR2007Header.h"
#include "raw/tiff/FileTIFAnalyser.h"
#include "support/MemoryDevice.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > (1u << 20)) return 0;
    uint64_t fileSize = 0;
    DwgR2007Header::Parse(std::span<const uint8_t>(data, size), &fileSize);
    uint8_t head[DwgR2007Header::kExpandedBytes];
    DwgR2007Header::ExpandHead(std::span<const uint8_t>(data, size), head);

    std::vector<uint8_t> bytes(data, data + size);
    bytes.resize((bytes.size() + 511) / 512 * 512 + 512, 0);
    BruteForce::CDWGAnalyser dwg;
    CRawFileInfo scratch;
    if (dwg.MatchHeader(bytes, &scratch) == 1) {
        std::unique_ptr<CRawFileInfo> tracker(dwg.CreateRawFileInfo());
        const size_t count = bytes.size() / 512;
        for (size_t i = 0; i < count; ++i) {
            RawScanContext context;
            context.window = bytes;
            context.sectorOffset = i * 512;
            context.blockEndSector = static_cast<int64_t>(count);
            context.zeroTail = RawZeroTailBytes(&bytes[i * 512], 512);
            if (tracker->FeedSector(std::span<const uint8_t>(&bytes[i * 512], 512), static_cast<int64_t>(i),
                                    &context) == 1)
                break;
        }
    }

    kvtest::MemoryDevice device(bytes, 512);
    FileTIFAnalyser tiff;
    CRawFileInfo info;
    if (tiff.MatchHeader(bytes, &info) == 1) tiff.FindFileEnd(&info, &device);
    return 0;
}
