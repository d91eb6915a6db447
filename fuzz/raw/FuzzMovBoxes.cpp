// The QuickTime/MP4 box parsers on their own: the header checks, the tracker fed the input as
// one block of 512-byte sectors (with its window, as the searcher feeds it), its Exif and
// device-name reads, its hand-over, the 64-bit box walk and the read of the index's sample tables
// on a memory device.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "raw/CSectorWindowReader.h"
#include "raw/RawScanContext.h"
#include "raw/mov/FileMP4Analyser.h"
#include "raw/mov/MovAnalyzer.h"
#include "raw/mov/MovRawFileInfo.h"
#include "raw/mov/MovieSampleTables.h"
#include "raw/mov/Mp4Analyzer.h"
#include "support/MemoryDevice.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    constexpr size_t kSector = 512;
    if (size < 1 || size > (1u << 20)) return 0;
    std::vector<uint8_t> block(data, data + size);
    block.resize((block.size() + kSector - 1) / kSector * kSector, 0);
    const std::span<const uint8_t> first(block.data(), kSector);

    BruteForce::MovAnalyzer mov;
    BruteForce::Mp4Analyzer mp4;
    BruteForce::C3GPAnalyser g3;
    for (BruteForce::MovAnalyzer* analyser :
         {&mov, static_cast<BruteForce::MovAnalyzer*>(&mp4), static_cast<BruteForce::MovAnalyzer*>(&g3)}) {
        CRawFileInfo scratch;
        if (analyser->MatchHeader(first, &scratch) != 1) continue;
        std::unique_ptr<CRawFileInfo> tracker(analyser->CreateRawFileInfo());
        tracker->typeId = scratch.typeId;
        tracker->analyser = analyser;
        const size_t count = block.size() / kSector;
        int result = 2;
        for (size_t i = 0; i < count && result != 1; ++i) {
            RawScanContext context;
            context.window = block;
            context.sectorOffset = i * kSector;
            context.windowFirstSector = 0;
            context.blockEndSector = static_cast<int64_t>(count);
            context.zeroTail = RawZeroTailBytes(&block[i * kSector], kSector);
            result = tracker->FeedSector(std::span<const uint8_t>(&block[i * kSector], kSector),
                                         static_cast<int64_t>(i), &context);
        }
        if (result != 1) tracker->EndTracking({}, -1);
        break;
    }
    kvtest::MemoryDevice device(block, kSector);
    FileMP4Analyser walker;
    CRawFileInfo info;
    walker.FindFileEnd(&info, &device);
    CSectorWindowReader reader;
    reader.Open(&device, 0);
    ReadMovieReach(reader, block.size(), [](uint64_t) { return true; });
    return 0;
}
