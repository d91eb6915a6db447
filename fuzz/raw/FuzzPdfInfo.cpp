// The PDF information reader over the input as the sector being fed (its first 512 bytes) and
// the rest of the block after it, and the PDF tracker fed those sectors.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "raw/RawScanContext.h"
#include "raw/pdf/PdfAnalyzer.h"
#include "raw/pdf/PdfInfoReader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 65536) return 0;
    std::vector<uint8_t> block(data, data + size);
    block.resize((block.size() + 511) / 512 * 512 + 512, 0);
    PdfInfoReader reader;
    DocumentTags tags;
    reader.FindInfo(std::span<const uint8_t>(block.data(), 512), block, true, &tags);

    BruteForce::PdfAnalyzer analyser;
    std::unique_ptr<CRawFileInfo> tracker(analyser.CreateRawFileInfo());
    const size_t count = block.size() / 512;
    for (size_t i = 0; i < count; ++i) {
        RawScanContext context;
        context.window = block;
        context.sectorOffset = i * 512;
        context.blockEndSector = static_cast<int64_t>(count);
        context.zeroTail = RawZeroTailBytes(&block[i * 512], 512);
        if (tracker->FeedSector(std::span<const uint8_t>(&block[i * 512], 512), static_cast<int64_t>(i),
                                &context) == 1)
            break;
    }
    return 0;
}
