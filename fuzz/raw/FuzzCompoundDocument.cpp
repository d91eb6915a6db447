// The compound-document reader: the input as a summary-information stream and a directory,
// then as a compound file fed sector by sector to the tracker, walked on a memory device and its
// extent proven.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "raw/RawScanContext.h"
#include "raw/ole/FileOLEAnalyser.h"
#include "raw/ole/OlePropertySetReader.h"
#include "support/MemoryDevice.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > (1u << 20)) return 0;
    const std::span<const uint8_t> input(data, size);
    OlePropertySetReader reader;
    DocumentTags tags;
    reader.Read(input, &tags);
    CRawFileInfo classified;
    FileOLEAnalyser::ClassifyDirectory(input, &classified);

    std::vector<uint8_t> bytes(data, data + size);
    bytes.resize((bytes.size() + 511) / 512 * 512 + 512, 0);
    FileOLEAnalyser analyser;
    std::unique_ptr<CRawFileInfo> tracker(analyser.CreateRawFileInfo());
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
    kvtest::MemoryDevice device(bytes, 512);
    CRawFileInfo info;
    analyser.FindFileEnd(&info, &device);
    // The proof of the extent found (the directory's tree, the streams' records and first bytes),
    // also of an extent the header's counts did not vouch for.
    info.endGuessed = false;
    analyser.ProveExtent(&info, &device);
    return 0;
}
